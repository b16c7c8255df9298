/*
 * Thin wrappers over the platform libraries: hex and digest strings through the security helpers,
 * UUIDs, dladdr symbol lookup, unlink, delayed dispatch and host-clock profiling. No function here
 * keeps state between calls.
 */
#include "ruzoduve/crash/support/ZVZUtilities.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/UUID.h"
#include "platform/security/Digest.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"

std::string ZVZNSDataToNSString(const fnd::Data& data) {
    return security::hexString(data);
}

std::string ZVZHashBytes(const void* bytes, size_t length) {
    return security::hexString(
        security::sha1(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), length)));
}

std::string ZVZHashNSData(const fnd::Data& data) {
    return ZVZHashBytes(data.data(), data.size());
}

std::string ZVZ256HashBytes(const void* bytes, size_t length) {
    return security::hexString(
        security::sha256(std::span<const uint8_t>(static_cast<const uint8_t*>(bytes), length)));
}

std::string ZVZ256HashNSData(const fnd::Data& data) {
    return ZVZ256HashBytes(data.data(), data.size());
}

void ZVZEnumerateByteRangesOfNSDataUsingBlock(
    const fnd::Data& data, const std::function<void(const uint8_t*, size_t, bool& stop)>& block) {
    // The stop flag is handed to the block but never read afterwards. The block runs at most once,
    // and not at all when it is empty.
    bool stop = false;
    if (block) block(data.data(), data.size(), stop);
}

std::string ZVZGenerateUUID() {
    return fnd::UUID::random().string();
}

std::string ZVZUUIDToNSString(const uint8_t uuid[16]) {
    // Holds 32 hex digits plus the terminator.
    char text[33];
    ZVZSafeHexToString(uuid, 16, text);
    return text;
}

void ZVZDladdr(uintptr_t address,
               const std::function<void(std::optional<std::string>, std::optional<std::string>)>& block) {
    if (!block) return;
    Dl_info info{};
    // dladdr returns 0 when no loaded image contains the address; both parts are then absent.
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) {
        block(std::nullopt, std::nullopt);
        return;
    }
    std::optional<std::string> symbol;
    if (info.dli_sname) symbol = info.dli_sname;
    // A null or empty image path becomes "unknown", so image is always set when dladdr succeeds.
    std::string image = info.dli_fname && *info.dli_fname ? info.dli_fname : "unknown";
    block(symbol, image);
}

bool ZVZUnlinkIfExists(const char* path) {
    if (!path) return false;
    // errno is read only after a failed unlink; any other failure, such as unlinking a directory,
    // returns false.
    return ::unlink(path) == 0 || errno == ENOENT;
}

void ZVZDispatchAfter(double seconds, const dispatch::Queue& queue, std::function<void()> block) {
    queue.after(seconds, std::move(block));
}

uint64_t ZVZProfileStart() {
    return dispatch::Clock::hostTime();
}

// Divides nanoseconds by 1e6 to get milliseconds: a mark taken 1.5 s earlier gives 1500.0.
double ZVZProfileEnd(uint64_t mark) {
    uint64_t now = dispatch::Clock::hostTime();
    // Host ticks are nanoseconds: the timebase is 1/1.
    return double(now - mark) / 1e6;
}
