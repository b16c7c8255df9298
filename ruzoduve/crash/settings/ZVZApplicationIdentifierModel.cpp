/*
 * Identifies the running build from its executable's bytes. The file is mapped, read as Mach-O if
 * its magic matches and otherwise as ELF. Each slice's architecture name and UUID text go into a
 * map, and Mach-O version-minimum commands supply SDK versions. The map is hashed once into the
 * build instance ID. Parsing copies out only strings and numbers, so the mapping can be released
 * before the model is returned. Bundle values are not stored: each accessor asks the application
 * layer when called.
 */
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/crash/ElfImage.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"
#include "ruzoduve/crash/unwind/ZVZMachO.h"

namespace {

// Decimal fields joined by dots, e.g. {14, 5, 3} gives "14.5.3".
std::string ZVZApplicationIdentifierModelVersionText(const ZVZApplicationIdentifierModelVersion& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.bugfix);
}

}  // namespace

std::shared_ptr<ZVZApplicationIdentifierModel> ZVZApplicationIdentifierModel::init() {
    char path[4096];
    size_t length = crashrt::mainExecutablePath(path, sizeof path);
    // A zero length from mainExecutablePath is taken as failure, so init() answers null.
    if (length == 0) return nullptr;
    return initWithExecutablePath(std::string(path, length));
}

std::shared_ptr<ZVZApplicationIdentifierModel> ZVZApplicationIdentifierModel::initWithExecutablePath(
    const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into any process exec'd while it is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    // Directories, other non-regular files and empty files are rejected here; mmap would refuse a
    // zero length anyway.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        ::close(fd);
        return nullptr;
    }
    size_t length = size_t(st.st_size);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return nullptr;
    auto model = initWithExecutableBytes(static_cast<const uint8_t*>(mapped), length);
    ::munmap(mapped, length);
    return model;
}

std::shared_ptr<ZVZApplicationIdentifierModel> ZVZApplicationIdentifierModel::initWithExecutableBytes(
    const uint8_t* bytes, size_t length) {
    if (!bytes || length == 0) return nullptr;
    auto model = std::make_shared<ZVZApplicationIdentifierModel>(Tag{});
    // Mach-O is tried first. readMachO fails only on a magic mismatch, so a file with Mach-O magic
    // is never tried as ELF, even if no UUID was found.
    if (!model->readMachO(bytes, length) && !model->readELF(bytes, length)) return nullptr;
    model->buildInstanceID_ = buildInstanceIDForMap(model->architectureUUIDMap_);
    return model;
}

bool ZVZApplicationIdentifierModel::readMachO(const uint8_t* bytes, size_t length) {
    if (length < 4) return false;
    uint32_t magic;
    // memcpy reads the magic without assuming the bytes are aligned.
    std::memcpy(&magic, bytes, 4);
    // Fat headers are stored big-endian, so the swapped value is compared for them. Thin headers
    // are matched in both byte orders through the Cigam constants.
    uint32_t big = __builtin_bswap32(magic);
    bool machO = magic == kZVZMachOMagic32 || magic == kZVZMachOMagic64 || magic == kZVZMachOCigam32 ||
                 magic == kZVZMachOCigam64 || big == kZVZMachOFatMagic || big == kZVZMachOFatMagic64;
    if (!machO) return false;
    ZVZMachOEnumerateSlicesAtAddress(bytes, length, [&](const ZVZMachOSliceRecord& slice) {
        const char* name = ZVZMachOSliceGetArchitectureName(&slice);
        // Slices without a known name share the key "unknown", so a later one replaces an earlier
        // one.
        std::string architecture = name ? name : "unknown";
        ZVZMachOSliceEnumerateLoadCommands(&slice, [&](uint32_t type, uint32_t, const uint8_t* command) {
            switch (type) {
                case kZVZMachOLCUUID: {
                    // 32 hex digits plus the terminating NUL.
                    char text[33];
                    ZVZMachONormalizeUUID(ZVZMachOGetUUID(command), text);
                    // A repeated architecture name keeps the last slice's UUID.
                    architectureUUIDMap_[architecture] = text;
                    break;
                }
                // Only the minimum-version commands carry the versions read here; an
                // executable with just LC_BUILD_VERSION keeps 0.0.0.
                case kZVZMachOLCVersionMinMacOSX:
                case kZVZMachOLCVersionMinIPhoneOS: {
                    ZVZMachOVersion minimum = ZVZMachOGetMinimumOSVersion(command);
                    ZVZMachOVersion built = ZVZMachOGetLinkedSDKVersion(command);
                    // The version's patch field is stored as bugfix.
                    minimumSDK_ = {minimum.major, minimum.minor, minimum.patch};
                    builtSDK_ = {built.major, built.minor, built.patch};
                    break;
                }
                default:
                    break;
            }
        });
    });
    // True once the magic matched, even if no slice or UUID was read; the ID is then the hash of
    // the empty text.
    return true;
}

bool ZVZApplicationIdentifierModel::readELF(const uint8_t* bytes, size_t length) {
    crashrt::ImageFacts facts;
    if (!crashrt::fileImageFacts(bytes, length, facts)) return false;
    // When the image facts name no machine, the host's architecture is used as the key.
    const char* architecture = facts.architecture ? facts.architecture : crashrt::hostArchitecture();
    architectureUUIDMap_[architecture] = facts.uuidText;
    return true;
}

std::string ZVZApplicationIdentifierModel::buildInstanceIDForMap(
    const std::map<std::string, std::string>& map) {
    // std::map orders its keys by byte, which is the literal order the digest needs.
    std::string joined;
    // Only the UUIDs enter the digest; the names only decide their order.
    for (const auto& [architecture, uuid] : map) joined += uuid;
    return ZVZHashBytes(joined.data(), joined.size());
}

std::string ZVZApplicationIdentifierModel::bundleID() const {
    return ZVZApplicationGetBundleIdentifier();
}
std::string ZVZApplicationIdentifierModel::displayName() const {
    return ZVZApplicationGetName();
}
std::string ZVZApplicationIdentifierModel::platform() const {
    return ZVZApplicationGetPlatform();
}
std::string ZVZApplicationIdentifierModel::buildVersion() const {
    return ZVZApplicationGetBundleVersion();
}
std::string ZVZApplicationIdentifierModel::displayVersion() const {
    return ZVZApplicationGetShortBundleVersion();
}
// For example, display version "2.1" and build "40" give "2.1 (40)".
std::string ZVZApplicationIdentifierModel::synthesizedVersion() const {
    return displayVersion() + " (" + buildVersion() + ")";
}
int64_t ZVZApplicationIdentifierModel::installSource() const {
    return ZVZApplicationInstallationSource();
}
std::string ZVZApplicationIdentifierModel::builtSDKString() const {
    return ZVZApplicationIdentifierModelVersionText(builtSDK_);
}
std::string ZVZApplicationIdentifierModel::minimumSDKString() const {
    return ZVZApplicationIdentifierModelVersionText(minimumSDK_);
}
