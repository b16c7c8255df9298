/*
 * Percent-escapes keys and values with the platform's URL query-item character set and joins them
 * into pairs, and parses a query by splitting on every "&", then on each piece's first "=",
 * unescaping both sides.
 */
#include "analytics/model/VZAQueryString.h"

#include <vector>

#include "platform/foundation/PercentEncoding.h"

std::string VZAQueryEscape(std::string_view text) {
    return fnd::percentEncode(text, fnd::CharacterSet::urlQueryItemAllowed());
}

std::string VZAQueryString(const fnd::Dictionary& parameters) {
    std::string query;
    for (const auto& [key, value] : parameters) {
        if (!query.empty()) query += '&';
        query += VZAQueryEscape(key);
        query += '=';
        // Non-string values are written as their description, so a number reads back as a string.
        query += VZAQueryEscape(value.isString() ? value.string() : value.description());
    }
    return query;
}

std::optional<std::string> VZAStringByUnescapingFromURLArgument(std::string_view text) {
    std::string spaced(text);
    // "+" is turned into a space before percent-decoding, so an escaped "%2B" still decodes to "+"
    // rather than a space.
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return fnd::percentDecode(spaced);
}

fnd::Dictionary VZADictionaryWithHttpArgumentsString(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        // "a&&b&" splits into "a", "", "b" and "", and the empty pieces are skipped below.
        size_t amp = text.find('&', start);
        pieces.push_back(
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    fnd::Dictionary dictionary;
    // Walks forward and keeps the first of equal keys: the order the pairs were written in.
    for (std::string_view piece : pieces) {
        if (piece.empty()) continue;
        // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c"; with none, substr(0,
        // npos) makes the whole piece the key.
        size_t eq = piece.find('=');
        std::string key = VZAStringByUnescapingFromURLArgument(piece.substr(0, eq)).value_or("");
        std::string value;
        if (eq != std::string_view::npos)
            value = VZAStringByUnescapingFromURLArgument(piece.substr(eq + 1)).value_or("");
        if (dictionary.contains(key)) continue;
        dictionary.set(std::move(key), std::move(value));
    }
    return dictionary;
}
