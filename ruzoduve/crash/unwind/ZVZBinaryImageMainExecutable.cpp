/*
 * Writes the "executable" section of a metadata record from the main program's loaded facts:
 * architecture, identity, base and size, with fixed values for encryption and SDK versions.
 */
#include "ruzoduve/crash/unwind/ZVZBinaryImageMainExecutable.h"

#include "platform/crash/ElfImage.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"

bool ZVZBinaryImageRecordMainExecutable(ZVZFile* file) {
    crashrt::ImageFacts facts;
    // When the facts cannot be read, a warning is logged and the section is still written.
    if (!crashrt::mainExecutableFacts(facts)) ZVZSDKLOG_WARN("Error: file is invalid\n");
    ZVZFileWriteSectionStart(file, "executable");
    ZVZFileWriteHashStart(file);
    // A null architecture in the facts is replaced by the host's.
    ZVZFileWriteHashEntryString(file, "architecture",
                                facts.architecture ? facts.architecture : crashrt::hostArchitecture());
    ZVZFileWriteHashEntryString(file, "uuid", facts.uuidText);
    ZVZFileWriteHashEntryUint64(file, "base", facts.base);
    ZVZFileWriteHashEntryUint64(file, "size", facts.size);
    ZVZFileWriteHashEntryBoolean(file, "encrypted", false);
    ZVZFileWriteHashEntryString(file, "minimum_sdk_version", "0.0.0");
    ZVZFileWriteHashEntryString(file, "built_sdk_version", "0.0.0");
    ZVZFileWriteHashEnd(file);
    ZVZFileWriteSectionEnd(file);
    return true;
}
