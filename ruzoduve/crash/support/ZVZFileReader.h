#pragma once
// Reading record files back at the next launch (normal code, not crash time), and the hex
// forms the writer uses.
//
// ZVZFileReadSections: every line of the file that parses as JSON, in file order,
// optionally mapped through transform (nullopt results are dropped). Lines are decoded
// one by one: a line cut short by a crash, an empty line or a line with bytes that are
// not UTF-8 is skipped and costs only that line. A file that cannot be read (missing,
// a directory, larger than kZVZFileReadMaxBytes) answers nullopt with a warning in
// "sdk.log", and is deleted first when deleteOnFailure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

inline constexpr size_t kZVZFileReadMaxBytes = 64u << 20;

using ZVZFileSectionTransform = std::function<std::optional<fnd::Value>(const fnd::Value&)>;

std::optional<fnd::Array> ZVZFileReadSections(const char* path, bool deleteOnFailure,
                                              const ZVZFileSectionTransform& transform = {});
// The lines of text that parse, as above (the reader's body, for callers holding bytes).
fnd::Array ZVZFileParseSections(std::string_view text, const ZVZFileSectionTransform& transform = {});

// Decodes pairs of hex digits (either case) up to the first pair that is not two hex
// digits; an odd last digit is ignored. The bytes up to the first 0 byte, as text;
// nullopt when they are not valid UTF-8.
std::optional<std::string> ZVZFileHexDecodeString(std::string_view hex);

// Two lowercase hex digits of byte into out[0..1]. Async-signal-safe.
void ZVZHexFromByte(uint8_t byte, char out[2]);
// 2 x length lowercase hex digits of bytes and a 0 byte into out (2 x length + 1 bytes);
// an empty text when bytes is nullptr. Async-signal-safe.
void ZVZSafeHexToString(const void* bytes, size_t length, char* out);
