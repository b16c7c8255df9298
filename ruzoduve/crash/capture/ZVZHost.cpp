/*
 * Collects host facts for a crash report. At start-up it fills the host context with a page size
 * clamped to 4096–16384 and the sandbox's Documents path, and on request it writes the "host"
 * metadata section: model, machine, OS build and display versions, platform names and locale. The
 * model and OS build are capped at 127 characters and become null when they are empty.
 */
#include "ruzoduve/crash/capture/ZVZHost.h"

#include <cstdlib>
#include <cstring>

#include "platform/crash/HostFacts.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"

size_t ZVZHostClampPageSize(size_t pageSize) {
    // Zero means the page size could not be read. For example, 0 gives 16384 with a warning, 2048
    // gives 4096, 65536 gives 16384, and 8192 is kept.
    if (pageSize == 0) {
        // The larger page is the safe guess: guard pages and the crash-time regions are
        // laid out in whole pages of it.
        ZVZSDKLOG_WARN("sysctlbyname failed while trying to get hw.pagesize\n");
        return 16384;
    }
    if (pageSize < 4096) return 4096;
    if (pageSize > 16384) return 16384;
    return pageSize;
}

size_t ZVZHostGetPageSize() {
    return ZVZHostClampPageSize(crashrt::pageSize());
}

bool ZVZHostIsRosettaTranslated() {
    return false;
}

void ZVZHostInitialize(ZVZHostReadOnlyContext* host) {
    // A null host context is ignored.
    if (!host) return;
    host->pageSize = ZVZHostGetPageSize();
    auto documents = fnd::FileManager::defaultManager().directory(fnd::SandboxDirectory::Documents);
    // Null when the sandbox reports no Documents directory.
    host->documentDirectoryPath = documents ? ZVZDupString(documents->c_str()) : nullptr;
}

fnd::OperatingSystemVersion ZVZHostGetOSVersion() {
    return fnd::Device::current().operatingSystemVersion();
}

std::string ZVZHostOSDisplayVersion() {
    auto version = ZVZHostGetOSVersion();
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
           std::to_string(version.patch);
}

std::optional<std::string> ZVZHostOSBuildVersion() {
    auto build = fnd::Device::current().systemBuild();
    // An empty build string becomes no value, and the metadata writer is then handed nullptr for
    // it.
    if (build.empty()) return std::nullopt;
    return build.substr(0, 127);
}

std::optional<std::string> ZVZHostModelInfo() {
    auto model = fnd::Device::current().modelIdentifier();
    if (model.empty()) return std::nullopt;
    return model.substr(0, 127);
}

std::string ZVZHostHardwareModel() {
    // 128 bytes, matching the 127-character cap used for the other host strings plus a terminator.
    char model[128];
    crashrt::hardwareModel(model, sizeof model);
    return model;
}

std::string ZVZHostLocaleIdentifier() {
    return fnd::Locale::currentIdentifier();
}

bool ZVZHostWriteMetadata(ZVZFile* file) {
    auto model = ZVZHostModelInfo();
    auto build = ZVZHostOSBuildVersion();
    ZVZFileWriteSectionStart(file, "host");
    ZVZFileWriteHashStart(file);
    ZVZFileWriteHashEntryString(file, "model", model ? model->c_str() : nullptr);
    // Each temporary string lives until the end of its full expression, so its c_str() stays valid
    // for the whole write call.
    ZVZFileWriteHashEntryString(file, "machine", ZVZHostHardwareModel().c_str());
    ZVZFileWriteHashEntryString(file, "os_build_version", build ? build->c_str() : nullptr);
    ZVZFileWriteHashEntryString(file, "os_display_version", ZVZHostOSDisplayVersion().c_str());
    ZVZFileWriteHashEntryString(file, "platform", ZVZApplicationGetPlatform().c_str());
    ZVZFileWriteHashEntryString(file, "ruzoduve_platform", ZVZApplicationGetRuzoduvePlatform().c_str());
    ZVZFileWriteHashEntryString(file, "locale", ZVZHostLocaleIdentifier().c_str());
    ZVZFileWriteHashEnd(file);
    ZVZFileWriteSectionEnd(file);
    // Always reports success; write errors are not checked here.
    return true;
}
