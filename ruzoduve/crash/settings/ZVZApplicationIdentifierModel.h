#pragma once
// ZVZApplicationIdentifierModel — which app and which build is running: bundle ID,
// platform, versions, install source, and the build instance ID, a digest of the UUIDs
// of every architecture slice of the executable, so that any rebuild gives a new ID.
//
// What a caller may rely on:
// - Made once; its stored values never change. init() answers null when the executable
//   cannot be read (the crash reporter then does not start).
// - A Mach-O executable (thin or universal) gives one entry per slice: its architecture
//   name and LC_UUID; its LC_VERSION_MIN_MACOSX / LC_VERSION_MIN_IPHONEOS command gives
//   the minimum and built SDK versions (a later slice overwrites an earlier one; without
//   such a command both stay 0.0.0). An executable without LC_UUID hashes the empty text.
// - An ELF executable (the programs here) gives one slice named after its machine
//   ("x86_64"), whose UUID is the image identity of docs/crash-reports.md (the build-id),
//   and SDK versions 0.0.0 (ELF carries none).
// - buildInstanceID: the architecture names sorted in ascending byte order, their UUID
//   texts (32 lowercase hex digits) concatenated in that order, SHA-1 of that text as 40
//   lowercase hex digits.
// - The other values are read from the main bundle at each call.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct ZVZApplicationIdentifierModelVersion {
    uint32_t major = 0, minor = 0, bugfix = 0;
    bool operator==(const ZVZApplicationIdentifierModelVersion&) const = default;
};

class ZVZApplicationIdentifierModel {
    struct Tag {};

  public:
    // The running executable (/proc/self/exe).
    static std::shared_ptr<ZVZApplicationIdentifierModel> init();
    // The executable at path (tests, tools).
    static std::shared_ptr<ZVZApplicationIdentifierModel> initWithExecutablePath(const std::string& path);
    // From the executable's bytes; null when they are no executable this model can read.
    static std::shared_ptr<ZVZApplicationIdentifierModel> initWithExecutableBytes(const uint8_t* bytes,
                                                                                  size_t length);
    explicit ZVZApplicationIdentifierModel(Tag) {}

    const std::map<std::string, std::string>& architectureUUIDMap() const { return architectureUUIDMap_; }
    const std::string& buildInstanceID() const { return buildInstanceID_; }
    ZVZApplicationIdentifierModelVersion builtSDK() const { return builtSDK_; }
    ZVZApplicationIdentifierModelVersion minimumSDK() const { return minimumSDK_; }

    std::string bundleID() const;
    std::string displayName() const;
    std::string platform() const;
    std::string buildVersion() const;
    std::string displayVersion() const;
    // "<display version> (<build version>)".
    std::string synthesizedVersion() const;
    // 4 with an App Store receipt, otherwise 1.
    int64_t installSource() const;
    std::string builtSDKString() const;
    std::string minimumSDKString() const;

    // Algorithm of the build instance ID over any map (exposed for tests).
    static std::string buildInstanceIDForMap(const std::map<std::string, std::string>& map);

  private:
    bool readMachO(const uint8_t* bytes, size_t length);
    bool readELF(const uint8_t* bytes, size_t length);

    std::map<std::string, std::string> architectureUUIDMap_;
    std::string buildInstanceID_;
    ZVZApplicationIdentifierModelVersion builtSDK_;
    ZVZApplicationIdentifierModelVersion minimumSDK_;
};
