#pragma once
// The receipt reader: the in-app purchase entries of the app's store receipt, found by
// sliding byte patterns over the file rather than by decoding its ASN.1 structure.
//
// What a caller may rely on:
// - Any bytes are safe input: nothing is read outside the given data, whatever its
//   lengths say. A field that cannot be read is left unset; nothing is thrown.
// - A pattern is a list of byte values in which 255 matches any byte and captures it; the
//   last captured byte is the length of the contents that follow the pattern. Lengths in
//   the long form (128 and above) are logged (level 5, 39027) and the field is skipped:
//   receipt fields are short, and a long inner length would force a long outer one that
//   no pattern matches.
// - Entries are found wherever they start (02 01 11 02 01 vv 04) and their fields in any
//   order; a field's first match in an entry wins, and an entry without a product
//   identifier (1702) is left out. Identifiers must be UTF-8 and dates ASCII, or the
//   field is left unset.
// - No state is kept: every function may run on any thread at the same time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analytics/purchases/VZAInAppPurchaseItem.h"
#include "platform/foundation/Date.h"

using VZAReceiptBytes = std::span<const uint8_t>;
inline constexpr uint8_t kVZAReceiptAnyByte = 255;

// Top-level receipt attribute types the checks read.
inline constexpr uint8_t kVZAReceiptBundleIdentifierType = 0x02;
inline constexpr uint8_t kVZAReceiptOpaqueValueType = 0x04;
inline constexpr uint8_t kVZAReceiptHashType = 0x05;
inline constexpr uint8_t kVZAReceiptOriginalVersionType = 0x13;

// The contents after `pattern` at `offset`; nullopt when the pattern does not match there,
// captures nothing, captures a length of 0 or a long-form length, or the contents would
// pass the end of the data.
std::optional<VZAReceiptBytes> VZAReceiptMatchPattern(VZAReceiptBytes pattern, VZAReceiptBytes data,
                                                      int64_t offset);
// The contents of the entry-start pattern at `offset` (as many bytes as its version byte
// says); nullopt when no entry starts there.
std::optional<VZAReceiptBytes> VZAReceiptEntryStart(VZAReceiptBytes data, int64_t offset);
// The contents of the top-level attribute of `type` (SEQUENCE, INTEGER type, INTEGER
// version, OCTET STRING) at `offset`: the OCTET STRING's bytes.
std::optional<VZAReceiptBytes> VZAReceiptTopLevelAttribute(VZAReceiptBytes data, int64_t offset,
                                                           uint8_t type);

// The receipt's in-app entries in file order; nullopt for empty data.
std::optional<std::vector<VZAInAppPurchaseItem>> VZAParseReceiptPurchaseItems(VZAReceiptBytes data);

// The entries for a product identifier and/or with a purchase date exactly equal to
// `date`, oldest purchase first (entries whose date does not parse come first, in file
// order). nullopt when `items` is empty or neither a non-empty identifier nor a date is
// given.
std::optional<std::vector<VZAInAppPurchaseItem>> VZAReceiptItemsMatching(
    const std::vector<VZAInAppPurchaseItem>& items, const std::optional<std::string>& productID,
    const std::optional<fnd::Date>& date);
