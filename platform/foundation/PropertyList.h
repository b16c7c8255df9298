#pragma once
// Property lists in the platform's XML and binary ("bplist00") formats.
//
// parse() detects the format and maps every node to a Value: booleans, integers (signed;
// unsigned only above INT64_MAX, which the formats store as 128-bit), reals, strings,
// data, dates, arrays and dictionaries in file order. A keyed-archive reference reads as
// the dictionary {"CF$UID": n}. Input is untrusted: truncated or malformed bytes, strings
// that are not UTF-8, references out of range, cycles, nesting deeper than kMaxDepth and
// binary files whose shared objects would expand beyond the limits give an error of
// domain kCocoaErrorDomain, code kReadCorruptError; nothing crashes.
//
// serialize() writes every Value kind; a null, a string holding NUL or ill-formed UTF-8,
// or a date outside what the format holds gives an error of code kWriteInvalidError naming
// the path of the offending value ("root.songs[2].title"). Binary dates keep microseconds;
// XML dates, like the platform's, keep whole seconds.

#include <cstddef>
#include <cstdint>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fnd::plist {

enum class Format { Xml, Binary };

inline constexpr int64_t kReadCorruptError = 3840;
inline constexpr int64_t kWriteInvalidError = 3851;
inline constexpr size_t kMaxDepth = 512;

Result<Value> parse(const Data& bytes, Format* format = nullptr);
Result<Value> parse(const uint8_t* bytes, size_t length, Format* format = nullptr);
Result<Data> serialize(const Value& value, Format format);

}  // namespace fnd::plist
