/*
 * Writes and reads the length-prefixed TXT form. encode() walks the map in key order and appends
 * one prefixed entry per usable key. decode() walks the bytes and checks each length byte against
 * what remains before taking the entry.
 */
#include "platform/net/TxtRecord.h"

#include <algorithm>

namespace net {

std::optional<std::vector<uint8_t>> TxtRecord::encode(const TxtDictionary& entries,
                                                      std::vector<std::string>* skippedKeys) {
    std::vector<uint8_t> out;
    for (const auto& [key, value] : entries) {
        // The length counts the "=", so key "id" with value "7" gives 4.
        const size_t length = key.size() + 1 + value.size();
        // A key that contains "=" is skipped, because decoding would split it at the first "=".
        if (key.empty() || key.find('=') != std::string::npos || length > kMaximumEntryLength) {
            if (skippedKeys) skippedKeys->push_back(key);
            continue;
        }
        out.push_back(uint8_t(length));
        out.insert(out.end(), key.begin(), key.end());
        out.push_back('=');
        out.insert(out.end(), value.begin(), value.end());
        // The size is checked after each append, so nullopt comes as soon as the record passes the
        // limit.
        if (out.size() > kMaximumRecordLength) return std::nullopt;
    }
    if (out.empty()) out.push_back(0);
    return out;
}

std::optional<TxtDictionary> TxtRecord::decode(std::span<const uint8_t> data) {
    TxtDictionary out;
    if (data.size() > kMaximumRecordLength) return std::nullopt;
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t length = data[pos++];
        // Comparing the length with what is left avoids any overflow that adding it to pos could
        // cause.
        if (length > data.size() - pos) return std::nullopt;
        auto entry = data.subspan(pos, length);
        pos += length;
        if (entry.empty()) continue;
        auto eq = std::find(entry.begin(), entry.end(), uint8_t('='));
        std::string key(entry.begin(), eq);
        if (key.empty()) continue;
        std::vector<uint8_t> value;
        if (eq != entry.end()) value.assign(eq + 1, entry.end());
        // emplace leaves an existing key untouched, which is how a repeated key keeps its first
        // value.
        out.emplace(std::move(key), std::move(value));  // first one wins
    }
    return out;
}

}  // namespace net
