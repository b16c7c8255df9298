#pragma once
// JSON text to and from Values.
//
// parse() keeps what the text says: integers stay integers (Int, or UInt above INT64_MAX),
// numbers with a fraction or exponent are Doubles, true/false are Bools, null is null, and
// objects keep their key order (a repeated key keeps its first position and last value).
// Text that is not JSON, not UTF-8 or nested deeper than kMaxDepth gives an error of
// domain kCocoaErrorDomain, code kReadError, whose description says where.
//
// serialize() writes compact text, or indented text with pretty; sortedKeys orders object
// keys by their UTF-8 bytes. Values JSON has no form for (data, dates, NaN and infinities)
// and strings that are not UTF-8 give an error of code kWriteError naming the path.

#include <string>
#include <string_view>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace fnd::json {

inline constexpr int64_t kReadError = 3840;
inline constexpr int64_t kWriteError = 3851;
inline constexpr size_t kMaxDepth = 512;

Result<Value> parse(std::string_view text);
Result<std::string> serialize(const Value& value, bool pretty = false, bool sortedKeys = false);

}  // namespace fnd::json
