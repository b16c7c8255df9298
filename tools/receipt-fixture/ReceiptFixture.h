#pragma once
// receiptfixture::ReceiptFixture — writes store receipts from a JSON description, for
// tests, fuzz seeds and looking at the receipt reader by hand.
//
// The description (every key optional; keys are written in the order given, so fields
// can come in any order):
//   "bundle_id"         UTF8String attribute 2       "app_version"       attribute 3
//   "opaque"            hex bytes, attribute 4        "creation_date"     IA5String, 12
//   "original_version"  UTF8String attribute 19       "vendor_id"         UUID text, hashed only
//   "hash"              hex bytes (attribute 5 as given) or "none" (left out); without the
//                       key the hash is computed as SHA-1(vendor ID bytes, opaque value,
//                       bundle-identifier attribute contents) when all three are given
//   "in_app"            a list of entries, each an attribute 17 holding a SET of fields:
//       "quantity" 1701, "product_id" 1702, "transaction_id" 1703, "purchase_date" 1704,
//       "original_transaction_id" 1705, "original_purchase_date" 1706, "purchase_type"
//       1707, "expires_date" 1708, "web_order_line_item_id" 1711, "cancellation_date"
//       1712, "is_trial_period" 1713, "is_in_intro_offer_period" 1719 (identifiers UTF8,
//       dates IA5, the rest INTEGER); "oversized": names of fields whose value is padded
//       past 127 bytes (long-form lengths); "raw": [{"type": N, "hex": "..."}] fields
//       whose OCTET STRING contents are given as they are
//   "envelope"          "pkcs7" (default: signed-data holding the receipt, signed with a
//                       key and certificate made in this process) or "none" (the bare SET)
// A description that does not fit throws std::invalid_argument naming the fault.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/receipt-fixture/DerWriter.h"

namespace receiptfixture {

class ReceiptFixture {
  public:
    // The receipt file's bytes.
    static Bytes make(const nlohmann::ordered_json& description);
    // The receipt's SET of attributes, without envelope.
    static Bytes payload(const nlohmann::ordered_json& description);
    // A PKCS#7 signed-data envelope holding `content`.
    static Bytes envelope(const Bytes& content);

    static Bytes hexBytes(const std::string& hex);
    static std::array<uint8_t, 16> uuidBytes(const std::string& uuid);
};

}  // namespace receiptfixture
