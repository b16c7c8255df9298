/*
 * Answers questions about the running app and device by calling replaceable probe callbacks, kept
 * with two cached answers in one process-wide state behind a mutex. Each query copies the current
 * probes under the lock and calls them unlocked. The encryption flag and the device model are
 * computed on first use and kept until setProbes replaces the probes. The App Store decision
 * tests, in order, the simulator, a sandbox receipt, an SC_Info file, the Mach-O encryption flag
 * and the provisioning profile, and stops at the first test that settles it.
 */
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/runtime/Runtime.h"
#include "platform/store/ReceiptLocation.h"

namespace {

// encrypted and model stay empty until first asked, and setProbes empties them again.
struct EnvironmentState {
    std::mutex mutex;
    VDUAppEnvironmentUtil::Probes probes = VDUAppEnvironmentUtil::defaultProbes();
    std::optional<bool> encrypted;
    // The nested optional lets a probe answer of nullopt be cached as an answer, instead of
    // reading as "not yet computed" and probing again on each call.
    std::optional<std::optional<std::string>> model;
};

EnvironmentState& state() {
    // The object is never deleted, so its mutex and probes stay usable after other statics are
    // destroyed.
    static EnvironmentState* s = new EnvironmentState;  // read during static teardown by loggers
    return *s;
}

// Returns a copy, so the callbacks run without the mutex held and a concurrent setProbes cannot
// swap them mid-call.
VDUAppEnvironmentUtil::Probes probes() {
    std::lock_guard lock(state().mutex);
    return state().probes;
}

// The caller must have checked that at + 4 fits in b; e.g. bytes 01 02 00 00 give 0x201.
uint32_t readLE32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The header probe runs outside the lock, so two first callers may both read it. The check at the
// final store keeps whichever result landed first, and every later caller gets that one. A missing
// probe gives an empty image, which answers false.
bool executableEncrypted() {
    {
        std::lock_guard lock(state().mutex);
        if (state().encrypted) return *state().encrypted;
    }
    auto p = probes();
    fnd::Data header = p.executableHeader ? p.executableHeader() : fnd::Data{};
    bool flag = VDUAppEnvironmentUtil::isMachOExecutableEncrypted(header);
    std::lock_guard lock(state().mutex);
    if (!state().encrypted) state().encrypted = flag;
    return *state().encrypted;
}

}  // namespace

// Walks the load commands after the header, looking for the encryption command of the image's
// width, and reads its crypt ID at offset 16. Every failed check answers false. Example: a 64-bit
// header of 32 bytes, a 16-byte command at 32 and the encryption command at 48 with ID 1 at byte
// 64 answer true.
bool VDUAppEnvironmentUtil::isMachOExecutableEncrypted(std::span<const uint8_t> image) {
    constexpr uint32_t kMagic32 = 0xfeedface, kMagic64 = 0xfeedfacf;
    constexpr uint32_t kExecutable = 2;
    constexpr uint32_t kEncryptionInfo = 33, kEncryptionInfo64 = 44;
    // 28 is the smaller header; the 64-bit header's extra 4 bytes are checked once the magic is
    // known.
    if (image.size() < 28) return false;
    const uint32_t magic = readLE32(image, 0);
    if (magic != kMagic32 && magic != kMagic64) return false;
    const bool is64 = magic == kMagic64;
    const size_t headerSize = is64 ? 32 : 28;
    if (image.size() < headerSize) return false;
    if (readLE32(image, 12) != kExecutable) return false;
    const uint32_t ncmds = readLE32(image, 16);
    // Held in 64 bits so headerSize + sizeofcmds cannot wrap around.
    const uint64_t sizeofcmds = readLE32(image, 20);
    // The commands must lie inside both the declared area and the bytes we have.
    const uint64_t end = std::min<uint64_t>(headerSize + sizeofcmds, image.size());
    const uint32_t wanted = is64 ? kEncryptionInfo64 : kEncryptionInfo;
    uint64_t at = headerSize;
    for (uint32_t i = 0; i < ncmds; ++i) {
        // Both the command and its size field must be readable before either is read.
        if (at + 8 > end) return false;
        const uint32_t cmd = readLE32(image, size_t(at));
        const uint32_t cmdsize = readLE32(image, size_t(at) + 4);
        // A size of at least 8 makes the walk move forward on every step.
        if (cmdsize < 8 || at + cmdsize > end) return false;  // zero or overlong: stop the walk
        if (cmd == wanted) {
            // The crypt ID lies at bytes 16–19 of the command, so a shorter command cannot hold
            // it.
            if (cmdsize < 20) return false;
            return readLE32(image, size_t(at) + 16) != 0;
        }
        at += cmdsize;
    }
    return false;
}

VDUAppEnvironmentUtil::Probes VDUAppEnvironmentUtil::defaultProbes() {
    Probes p;
    p.executableHeader = [] {
        fnd::Data bytes(kExecutableHeaderBytes);
        std::ifstream in("/proc/self/exe", std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        // gcount trims the buffer to the bytes actually read: an unopened file gives an empty
        // buffer, and a short file gives a short one.
        bytes.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
        return bytes;
    };
    p.bundlePath = [] { return fnd::Bundle::main().resourcePath(); };
    p.receiptPath = []() -> std::optional<std::string> { return store::ReceiptLocation::path(); };
    p.infoValue = [](std::string_view key) { return fnd::Bundle::main().objectForInfoDictionaryKey(key); };
    p.fileExists = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::exists(path, ec);
    };
    p.resourcePath = [](std::string_view name, std::string_view type) {
        return fnd::Bundle::main().pathForResource(name, type);
    };
    p.deviceModel = []() -> std::optional<std::string> { return fnd::Device::current().modelIdentifier(); };
    p.systemVersion = [] { return fnd::Device::current().systemVersion(); };
    p.classExists = [](std::string_view name) { return rt::classExists(name); };
    // With this default, applePlatform always answers "ios".
    p.isAppOnMac = [] { return false; };
    return p;
}

void VDUAppEnvironmentUtil::setProbes(Probes p) {
    std::lock_guard lock(state().mutex);
    state().probes = std::move(p);
    // Emptying both caches makes the next query compute from the new probes.
    state().encrypted.reset();
    state().model.reset();
}

void VDUAppEnvironmentUtil::resetProbes() {
    setProbes(defaultProbes());
}

bool VDUAppEnvironmentUtil::isFromAppStore() {
    if (isSimulator()) return false;
    if (isAppStoreReceiptSandbox()) return false;
    auto p = probes();
    std::string bundle = p.bundlePath ? p.bundlePath() : std::string();
    // A bundle holding SC_Info counts as a store build even when the executable is not encrypted.
    if (!bundle.empty() && p.fileExists && p.fileExists((std::filesystem::path(bundle) / "SC_Info").string()))
        return true;
    if (!executableEncrypted()) return false;
    // Encrypted and without embedded.mobileprovision means a store build. An encrypted image that
    // ships the profile does not.
    return !(p.resourcePath && p.resourcePath("embedded", "mobileprovision"));
}

bool VDUAppEnvironmentUtil::isAppStoreReceiptSandbox() {
    auto p = probes();
    fnd::Value check = p.infoValue ? p.infoValue("RuzoduveAppStoreReceiptURLCheckEnabled") : fnd::Value();
    // Only a number value that is false turns the check off. A missing key or a value of another
    // type keeps the check on.
    if (check.isNumber() && !check.boolValue()) return false;
    auto receipt = p.receiptPath ? p.receiptPath() : std::nullopt;
    // Only the receipt's file name is compared, and it must equal "sandboxReceipt" exactly.
    return receipt && std::filesystem::path(*receipt).filename() == "sandboxReceipt";
}

bool VDUAppEnvironmentUtil::isSimulator() {
    auto model = deviceModel();
    // A missing model never counts as the simulator.
    return model && (*model == "x86_64" || *model == "i386");
}

std::optional<std::string> VDUAppEnvironmentUtil::deviceModel() {
    {
        std::lock_guard lock(state().mutex);
        // Returns the cached answer, even when that answer is nullopt.
        if (state().model) return *state().model;
    }
    auto p = probes();
    std::optional<std::string> model = p.deviceModel ? p.deviceModel() : std::nullopt;
    std::lock_guard lock(state().mutex);
    if (!state().model) state().model = model;
    return *state().model;
}

std::string VDUAppEnvironmentUtil::systemVersion() {
    auto p = probes();
    return p.systemVersion ? p.systemVersion() : std::string();
}

bool VDUAppEnvironmentUtil::isAppExtension() {
    auto p = probes();
    std::string path = p.bundlePath ? p.bundlePath() : std::string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.ends_with(".appex");
}

bool VDUAppEnvironmentUtil::hasSwiftRuntime() {
    auto p = probes();
    return p.classExists && (p.classExists("Swift._SwiftObject") || p.classExists("_TtCs12_SwiftObject"));
}

std::string VDUAppEnvironmentUtil::applePlatform() {
    auto p = probes();
    // An unparsable version, a major version below 14, or a missing or false isAppOnMac probe all
    // give "ios".
    auto version = fnd::OperatingSystemVersion::parse(p.systemVersion ? p.systemVersion() : std::string());
    if (version && version->major >= 14 && p.isAppOnMac && p.isAppOnMac()) return "ios_on_mac";
    return "ios";
}
