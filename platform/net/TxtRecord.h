#pragma once
// net::TxtRecord — the key=value record a discovered service publishes beside its address.
//
// Wire form: a sequence of entries, each one length byte followed by that many bytes
// "key=value" (the value is raw bytes; an entry without "=" is a key with an empty value).
// An empty record is written as one zero byte.
//
// What a caller may rely on:
// - encode() writes the entries in key order. An entry longer than 255 bytes cannot be
//   written: it is left out and its key reported in `skippedKeys`. A record longer than
//   kMaximumRecordLength cannot be published at all: encode() answers nullopt.
// - decode() never reads past the data: an entry whose length runs over the end makes the
//   whole record invalid (nullopt). Empty entries and entries with an empty key are
//   skipped; of two entries with one key the first counts. An empty input is an empty
//   record.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace net {

using TxtDictionary = std::map<std::string, std::vector<uint8_t>>;

struct TxtRecord {
    static constexpr size_t kMaximumEntryLength = 255;
    static constexpr size_t kMaximumRecordLength = 16384;

    static std::optional<std::vector<uint8_t>> encode(const TxtDictionary& entries,
                                                      std::vector<std::string>* skippedKeys = nullptr);
    static std::optional<TxtDictionary> decode(std::span<const uint8_t> data);
};

}  // namespace net
