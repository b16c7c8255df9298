/*
 * Writes a thread array through the ZVZFile section writer and then closes the file. The output is
 * one "threads" section holding an array per thread and, inside it, a hash per frame.
 */
#include "ruzoduve/crash/symbolication/ZVZSerializeSymbolicatedFramesOperation.h"

#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/support/ZVZFile.h"

namespace {

// Absent text becomes a null pointer, which the record holds as null. A present string is borrowed
// from the frame, which lives through the write.
const char* ZVZSerializeFramesText(const std::optional<std::string>& text) {
    return text ? text->c_str() : nullptr;
}

}  // namespace

void ZVZSerializeSymbolicatedFramesOperation::main() {
    ZVZFile file;
    if (!ZVZFileInitWithPathMode(&file, outputPath_.c_str(), false, false)) {
        ZVZErrorLog("Failed to create output file");
        return;
    }
    ZVZFileWriteSectionStart(&file, "threads");
    ZVZFileWriteArrayStart(&file);
    // Without a thread array the file still holds {"threads":[]}.
    if (threadArray()) {
        for (const auto& thread : *threadArray()) {
            ZVZFileWriteArrayStart(&file);
            for (const auto& frame : thread) {
                ZVZFileWriteHashStart(&file);
                ZVZFileWriteHashEntryString(&file, "symbol", ZVZSerializeFramesText(frame.symbol()));
                // Left out only when it repeats the symbol: a frame with no raw symbol carries null.
                if (!frame.rawSymbol() || frame.rawSymbol() != frame.symbol())
                    ZVZFileWriteHashEntryString(&file, "raw_symbol",
                                                ZVZSerializeFramesText(frame.rawSymbol()));
                ZVZFileWriteHashEntryUint64(&file, "offset", frame.offset());
                ZVZFileWriteHashEntryString(&file, "library", ZVZSerializeFramesText(frame.library()));
                ZVZFileWriteHashEnd(&file);
            }
            ZVZFileWriteArrayEnd(&file);
        }
    }
    ZVZFileWriteArrayEnd(&file);
    ZVZFileWriteSectionEnd(&file);
    ZVZFileClose(&file);
}
