#pragma once
// URL query strings of the analytics requests, both ways.
//
// VZAQueryString writes one "key=value" pair per entry in the dictionary's order, joined
// with "&"; keys and values are their descriptions (a string as it is, a number in
// decimal) percent-escaped so that "&", "=" and "+" inside them are escaped too: a value
// never splits a pair or joins two, and reads back as written.
//
// VZADictionaryWithHttpArgumentsString reads "a=1&b&c=x+y": empty pieces are skipped, a
// piece without "=" is a key with the empty value, "+" is a space, percent escapes are
// decoded (an invalid escape gives ""), and of several equal keys the first wins.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

std::string VZAQueryEscape(std::string_view text);
std::string VZAQueryString(const fnd::Dictionary& parameters);
// "+" becomes a space, then percent escapes are decoded; nullopt for an invalid escape.
std::optional<std::string> VZAStringByUnescapingFromURLArgument(std::string_view text);
fnd::Dictionary VZADictionaryWithHttpArgumentsString(std::string_view text);
