/*
 * Finds a store receipt's in-app entries by trying fixed byte patterns at every offset, instead of
 * decoding its ASN.1. VZAReceiptMatchPattern is the only function that reads the data, and it
 * returns the contents after a matched pattern only within the data's bounds.
 * VZAParseReceiptPurchaseItems opens an item at each entry start and tries each not-yet-found row
 * of kVZAReceiptFields; VZAReceiptStoreField validates and stores what a row matched.
 * VZAReceiptItemsMatching then filters the parsed items and orders them.
 */
#include "analytics/purchases/VZAReceiptReader.h"

#include <algorithm>
#include <array>

#include "analytics/engine/VZAMonitor.h"

namespace {

constexpr uint8_t kVZAReceiptAny = kVZAReceiptAnyByte;

// Utf8 and Ascii contents are stored as strings, Flag as a 0/1 byte, Byte as the raw byte, and
// Number as a big-endian integer.
enum class VZAReceiptFieldKind { Utf8, Ascii, Flag, Byte, Number };

// A row's position in kVZAReceiptFields is the index that VZAReceiptStoreField switches on.
struct VZAReceiptField {
    uint8_t type;      // low byte of the attribute type 0x06TT
    uint8_t valueTag;  // the value's DER tag inside the OCTET STRING
    VZAReceiptFieldKind kind;
};

// In the order they are tried at each offset.
constexpr std::array<VZAReceiptField, 11> kVZAReceiptFields = {{
    {0xA6, 0x0C, VZAReceiptFieldKind::Utf8},    // 1702 product identifier
    {0xA7, 0x0C, VZAReceiptFieldKind::Utf8},    // 1703 transaction identifier
    {0xA9, 0x0C, VZAReceiptFieldKind::Utf8},    // 1705 original transaction identifier
    {0xAC, 0x16, VZAReceiptFieldKind::Ascii},   // 1708 subscription expiry date
    {0xB1, 0x02, VZAReceiptFieldKind::Flag},    // 1713 trial period
    {0xB7, 0x02, VZAReceiptFieldKind::Flag},    // 1719 introductory offer
    {0xAB, 0x02, VZAReceiptFieldKind::Byte},    // 1707 purchase type
    {0xAF, 0x02, VZAReceiptFieldKind::Number},  // 1711 web order line item
    {0xA8, 0x16, VZAReceiptFieldKind::Ascii},   // 1704 purchase date
    {0xAA, 0x16, VZAReceiptFieldKind::Ascii},   // 1706 original purchase date
    {0xB0, 0x16, VZAReceiptFieldKind::Ascii},   // 1712 cancellation date
}};

// Rejects truncated sequences, bad continuation bytes, overlong forms, surrogates and values above
// U+10FFFF; empty input passes.
bool VZAReceiptIsUtf8(VZAReceiptBytes bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        uint8_t lead = bytes[i];
        size_t extra;
        uint32_t value;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            value = lead & 0x07;
        } else {
            return false;
        }
        // The sequence is truncated: for example, size 3, i = 2 and lead C3 (extra 1) give 3 - 2 =
        // 1 <= 1.
        if (bytes.size() - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            value = (value << 6) | (bytes[i + k] & 0x3F);
        }
        // The smallest value each length may encode; C0 80 decodes to 0 and is refused as
        // overlong.
        static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (value < kMinimum[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool VZAReceiptIsAscii(VZAReceiptBytes bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte < 0x80; });
}

// Embedded zero bytes are kept.
std::string VZAReceiptString(VZAReceiptBytes bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Stores the field when its contents are usable; false sends the scan to the next field.
bool VZAReceiptStoreField(size_t index, VZAReceiptBytes contents, VZAInAppPurchaseItem& item) {
    const VZAReceiptField& field = kVZAReceiptFields[index];
    switch (field.kind) {
        case VZAReceiptFieldKind::Utf8:
        case VZAReceiptFieldKind::Ascii: {
            bool usable = field.kind == VZAReceiptFieldKind::Utf8 ? VZAReceiptIsUtf8(contents)
                                                                  : VZAReceiptIsAscii(contents);
            if (!usable) return false;
            std::string text = VZAReceiptString(contents);
            switch (index) {
                case 0:
                    item.productID = std::move(text);
                    break;
                case 1:
                    item.transactionID = std::move(text);
                    break;
                case 2:
                    item.originalTransactionID = std::move(text);
                    break;
                case 3:
                    item.subscriptionExpirationDateIA5String = std::move(text);
                    break;
                case 8:
                    item.purchaseDateIA5String = std::move(text);
                    break;
                case 9:
                    item.originalPurchaseDateIA5String = std::move(text);
                    break;
                default:
                    item.cancellationDateIA5String = std::move(text);
                    break;
            }
            return true;
        }
        case VZAReceiptFieldKind::Flag: {
            // Any other length leaves the flag unset, so a later match can supply it.
            if (contents.size() != 1) return false;
            uint8_t value = contents[0];
            // Row 4 is the trial flag. A byte above 1 is logged and stored as false: for example,
            // 2 gives freeTrial false and code 39025.
            bool trial = index == 4;
            bool flag = value == 1;
            if (value > 1) {
                VZAMonitor::shared()->logWithLevel(
                    5, trial ? 39025 : 39028,
                    trial ? "Subdata FT unexpected value" : "Subdata IO unexpected value", int64_t(value));
            }
            (trial ? item.freeTrial : item.introductoryOffer) = flag;
            return true;
        }
        case VZAReceiptFieldKind::Byte:
            if (contents.size() != 1) return false;
            item.purchaseType = int(contents[0]);
            return true;
        case VZAReceiptFieldKind::Number: {
            uint64_t value = 0;
            // Keeps only the last eight bytes: nine bytes 00 FF … FF give UINT64_MAX.
            for (size_t i = contents.size() > 8 ? contents.size() - 8 : 0; i < contents.size(); ++i) {
                value = (value << 8) | contents[i];
            }
            // Zero leaves the member unset but still marks the row found, so a later match for
            // this row in the same entry is ignored.
            if (value != 0) item.webOrderLineItemID = value;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<VZAReceiptBytes> VZAReceiptMatchPattern(VZAReceiptBytes pattern, VZAReceiptBytes data,
                                                      int64_t offset) {
    if (offset < 0 || data.empty() || pattern.empty()) return std::nullopt;
    const uint64_t start = uint64_t(offset);
    // Start is tested first so that the subtraction cannot wrap, and at least one byte must follow
    // the pattern. For example, 01 01 09 with a two-byte pattern matches at 0 but not at 1.
    if (start >= data.size() || pattern.size() >= data.size() - start) return std::nullopt;
    std::optional<uint8_t> length;
    for (size_t i = 0; i < pattern.size(); ++i) {
        uint8_t byte = data[start + i];
        if (pattern[i] == kVZAReceiptAny) {
            length = byte;
        } else if (pattern[i] != byte) {
            return std::nullopt;
        }
    }
    // Later captures overwrite earlier ones, and a pattern without a wildcard never matches.
    if (!length || *length == 0) return std::nullopt;
    if (*length >= 0x80) {
        VZAMonitor::shared()->logWithLevel(5, 39027, "Data is longer than 127");
        return std::nullopt;
    }
    const uint64_t contentsStart = start + pattern.size();
    // For example, 01 03 00 00 leaves two bytes for a length of 3, so it is refused.
    if (*length > data.size() - contentsStart) return std::nullopt;
    return data.subspan(size_t(contentsStart), *length);
}

std::optional<VZAReceiptBytes> VZAReceiptEntryStart(VZAReceiptBytes data, int64_t offset) {
    static constexpr uint8_t kPattern[] = {0x02, 0x01, 0x11, 0x02, 0x01, kVZAReceiptAny, 0x04};
    return VZAReceiptMatchPattern(kPattern, data, offset);
}

std::optional<VZAReceiptBytes> VZAReceiptTopLevelAttribute(VZAReceiptBytes data, int64_t offset,
                                                           uint8_t type) {
    // The first two wildcards are overwritten, so only the byte after 0x04 sets the contents'
    // length.
    const uint8_t pattern[] = {0x30, kVZAReceiptAny, 0x02,           0x01, type,
                               0x02, 0x01,           kVZAReceiptAny, 0x04, kVZAReceiptAny};
    return VZAReceiptMatchPattern(pattern, data, offset);
}

std::optional<std::vector<VZAInAppPurchaseItem>> VZAParseReceiptPurchaseItems(VZAReceiptBytes data) {
    if (data.empty()) return std::nullopt;
    std::vector<VZAInAppPurchaseItem> items;
    std::optional<VZAInAppPurchaseItem> current;
    // Rows that have already stored a value in the current entry; the first usable match of each
    // row wins.
    std::array<bool, kVZAReceiptFields.size()> found{};
    auto finishEntry = [&] {
        // Runs at each entry start and once after the loop, and keeps only entries that have a
        // product identifier.
        if (current && current->productID) items.push_back(std::move(*current));
        current.reset();
    };
    for (size_t offset = 0; offset < data.size(); ++offset) {
        if (auto start = VZAReceiptEntryStart(data, int64_t(offset))) {
            finishEntry();
            current.emplace();
            found.fill(false);
            // Skips the captured contents, and the loop's ++offset adds one more byte.
            offset += start->size();
            continue;
        }
        // Bytes before the first entry start never yield fields.
        if (!current) continue;
        for (size_t index = 0; index < kVZAReceiptFields.size(); ++index) {
            if (found[index]) continue;
            const VZAReceiptField& field = kVZAReceiptFields[index];
            // The last wildcard, after valueTag, gives the contents' length.
            const uint8_t pattern[] = {0x02,           0x02,           0x06,           field.type,
                                       0x02,           0x01,           kVZAReceiptAny, 0x04,
                                       kVZAReceiptAny, field.valueTag, kVZAReceiptAny};
            auto contents = VZAReceiptMatchPattern(pattern, data, int64_t(offset));
            // A match that is refused, such as a non-UTF-8 identifier, leaves the row open, and
            // the next row is tried at this offset.
            if (!contents || !VZAReceiptStoreField(index, *contents, *current)) continue;
            found[index] = true;
            offset += contents->size();
            // At most one field is stored per offset.
            break;
        }
    }
    finishEntry();
    return items;
}

std::optional<std::vector<VZAInAppPurchaseItem>> VZAReceiptItemsMatching(
    const std::vector<VZAInAppPurchaseItem>& items, const std::optional<std::string>& productID,
    const std::optional<fnd::Date>& date) {
    // An empty identifier counts as no identifier.
    const bool byProduct = productID && !productID->empty();
    if (items.empty() || (!byProduct && !date)) return std::nullopt;
    std::vector<std::pair<std::optional<fnd::Date>, const VZAInAppPurchaseItem*>> matches;
    for (const auto& item : items) {
        if (byProduct && item.productID != productID) continue;
        auto purchased = VZAReceiptPurchaseDate(item);
        // When a date is given, an entry whose date does not parse is excluded, because nullopt
        // never equals a date.
        if (date && purchased != date) continue;
        matches.emplace_back(purchased, &item);
    }
    // std::optional orders nullopt first, and the stable sort keeps file order among equal dates.
    // When nothing matches, the result is an empty vector, not nullopt.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<VZAInAppPurchaseItem> result;
    result.reserve(matches.size());
    for (const auto& match : matches) result.push_back(*match.second);
    return result;
}
