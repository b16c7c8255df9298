#pragma once
// Small helpers the crash reporter shares: hex and digests, UUIDs, symbol lookup, file
// removal, delayed work and profiling marks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"

// Lowercase hex of the bytes.
std::string ZVZNSDataToNSString(const fnd::Data& data);
// SHA-1 as 40 lowercase hex digits; SHA-256 as 64.
std::string ZVZHashBytes(const void* bytes, size_t length);
std::string ZVZHashNSData(const fnd::Data& data);
std::string ZVZ256HashBytes(const void* bytes, size_t length);
std::string ZVZ256HashNSData(const fnd::Data& data);
// The data has one contiguous byte range: one call with all of it.
void ZVZEnumerateByteRangesOfNSDataUsingBlock(
    const fnd::Data& data, const std::function<void(const uint8_t*, size_t, bool& stop)>& block);

// A new random UUID, uppercase with dashes.
std::string ZVZGenerateUUID();
// 32 lowercase hex digits of 16 bytes.
std::string ZVZUUIDToNSString(const uint8_t uuid[16]);

// The symbol and image path of address: the symbol nullopt when the image exports none
// there, the image "unknown" when it has no path; both nullopt when no image holds it.
void ZVZDladdr(
    uintptr_t address,
    const std::function<void(std::optional<std::string> symbol, std::optional<std::string> image)>& block);

// Deletes path; a missing file counts as success.
bool ZVZUnlinkIfExists(const char* path);

void ZVZDispatchAfter(double seconds, const dispatch::Queue& queue, std::function<void()> block);

// A mark on the host clock, and the milliseconds since it.
uint64_t ZVZProfileStart();
double ZVZProfileEnd(uint64_t mark);
