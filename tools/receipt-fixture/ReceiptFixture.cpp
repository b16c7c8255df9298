/*
 * Turns a JSON description into receipt bytes. `payload` walks the description's keys in order and
 * turns each into an attribute SEQUENCE through ReceiptFixtureAttribute. In-app entries go through
 * ReceiptFixtureEntry and the field table, and all attributes end up in one SET. `make` then
 * returns that SET as it is or passes it to `envelope`, which signs it with the process-wide key
 * and certificate that ReceiptFixtureSharedSigner makes on first use. A description that does not
 * fit throws std::invalid_argument; OpenSSL failures throw std::runtime_error.
 */
#include "tools/receipt-fixture/ReceiptFixture.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

namespace receiptfixture {

namespace {

enum class ReceiptFixtureKind { Utf8, Ia5, Integer };

struct ReceiptFixtureField {
    int type;
    ReceiptFixtureKind kind;
};

const std::map<std::string, ReceiptFixtureField>& ReceiptFixtureEntryFields() {
    // The map is function-local and static, so it is built on the first call. Its keys are the
    // only names an entry accepts besides "oversized" and "raw"; ReceiptFixtureEntry throws on any
    // other name.
    static const std::map<std::string, ReceiptFixtureField> fields = {
        {"quantity", {1701, ReceiptFixtureKind::Integer}},
        {"product_id", {1702, ReceiptFixtureKind::Utf8}},
        {"transaction_id", {1703, ReceiptFixtureKind::Utf8}},
        {"purchase_date", {1704, ReceiptFixtureKind::Ia5}},
        {"original_transaction_id", {1705, ReceiptFixtureKind::Utf8}},
        {"original_purchase_date", {1706, ReceiptFixtureKind::Ia5}},
        {"purchase_type", {1707, ReceiptFixtureKind::Integer}},
        {"expires_date", {1708, ReceiptFixtureKind::Ia5}},
        {"web_order_line_item_id", {1711, ReceiptFixtureKind::Integer}},
        {"cancellation_date", {1712, ReceiptFixtureKind::Ia5}},
        {"is_trial_period", {1713, ReceiptFixtureKind::Integer}},
        {"is_in_intro_offer_period", {1719, ReceiptFixtureKind::Integer}},
    };
    return fields;
}

// SEQUENCE { INTEGER type, INTEGER version 1, OCTET STRING value }
Bytes ReceiptFixtureAttribute(int type, const Bytes& value) {
    // `value` becomes the OCTET STRING's contents exactly as passed. Typed fields therefore arrive
    // already DER-encoded, for example a whole UTF8String inside the OCTET STRING, while raw
    // fields arrive as bare bytes.
    return DerWriter::sequence(
        {DerWriter::integer(type), DerWriter::integer(1), DerWriter::octetString(value)});
}

std::string ReceiptFixtureString(const nlohmann::ordered_json& value, const std::string& key) {
    // `key` is used only in the message. The same check serves object values, "oversized" list
    // items and raw "hex" values.
    if (!value.is_string()) throw std::invalid_argument("\"" + key + "\" must be a string");
    return value.get<std::string>();
}

Bytes ReceiptFixtureFieldValue(const std::string& name, const ReceiptFixtureField& field,
                               const nlohmann::ordered_json& value, bool oversized) {
    constexpr size_t kOversizedLength = 200;
    switch (field.kind) {
        case ReceiptFixtureKind::Utf8:
        case ReceiptFixtureKind::Ia5: {
            std::string text = ReceiptFixtureString(value, name);
            // Strings already 200 bytes or longer stay as they are. For example, "abc" gains 197
            // 'x' characters and reaches 200 bytes, so its length takes the long form 81 C8.
            if (oversized && text.size() < kOversizedLength) text.append(kOversizedLength - text.size(), 'x');
            return field.kind == ReceiptFixtureKind::Utf8 ? DerWriter::utf8String(text)
                                                          : DerWriter::ia5String(text);
        }
        case ReceiptFixtureKind::Integer: {
            if (!value.is_number_integer())
                throw std::invalid_argument("\"" + name + "\" must be an integer");
            if (oversized) {
                // A long INTEGER whose last bytes carry the value.
                Bytes contents(kOversizedLength - 8, 0x00);
                uint64_t number = value.get<uint64_t>();
                for (int shift = 56; shift >= 0; shift -= 8) contents.push_back(uint8_t(number >> shift));
                return DerWriter::element(DerWriter::kInteger, contents);
            }
            // nlohmann::json stores integers parsed without a minus sign as unsigned, so those
            // take this path and keep values above INT64_MAX. Negative values go to `integer`.
            if (value.is_number_unsigned()) return DerWriter::unsignedInteger(value.get<uint64_t>());
            return DerWriter::integer(value.get<int64_t>());
        }
    }
    // Reached only if `kind` holds a value outside the enum.
    return {};
}

Bytes ReceiptFixtureEntry(const nlohmann::ordered_json& entry) {
    if (!entry.is_object()) throw std::invalid_argument("an \"in_app\" entry must be an object");
    // The "oversized" names are gathered before the walk, so they apply wherever they appear in
    // the object. A name that no known field in the entry uses has no effect.
    std::set<std::string> oversized;
    if (entry.contains("oversized")) {
        for (const auto& name : entry["oversized"]) oversized.insert(ReceiptFixtureString(name, "oversized"));
    }
    std::vector<Bytes> fields;
    // ordered_json yields keys in their written order, so the entry's SET follows the JSON order.
    for (const auto& [name, value] : entry.items()) {
        if (name == "oversized") continue;
        if (name == "raw") {
            // Each raw item becomes an attribute with the given type and the decoded hex as its
            // OCTET STRING contents. No tag or length is added inside.
            for (const auto& raw : value) {
                if (!raw.contains("type") || !raw["type"].is_number_integer())
                    throw std::invalid_argument("a raw field needs an integer \"type\"");
                fields.push_back(ReceiptFixtureAttribute(
                    raw["type"].get<int>(),
                    ReceiptFixture::hexBytes(ReceiptFixtureString(raw["hex"], "hex"))));
            }
            continue;
        }
        auto known = ReceiptFixtureEntryFields().find(name);
        if (known == ReceiptFixtureEntryFields().end())
            throw std::invalid_argument("unknown entry field \"" + name + "\"");
        fields.push_back(ReceiptFixtureAttribute(
            known->second.type,
            ReceiptFixtureFieldValue(name, known->second, value, oversized.count(name) > 0)));
    }
    // The entry's fields are wrapped as one attribute of type 17 whose value is their SET.
    return ReceiptFixtureAttribute(17, DerWriter::set(fields));
}

struct ReceiptFixtureSigner {
    // The deleters free the key and certificate when the static signer is destroyed.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
};

// One key and self-signed certificate per process, made on first use.
const ReceiptFixtureSigner& ReceiptFixtureSharedSigner() {
    static ReceiptFixtureSigner signer;
    static std::once_flag once;
    // If the lambda throws, std::call_once leaves the flag unset, so the next call tries again
    // from the start.
    std::call_once(once, [] {
        signer.key.reset(EVP_RSA_gen(2048));
        if (!signer.key) throw std::runtime_error("cannot make a signing key");
        signer.certificate.reset(X509_new());
        X509* cert = signer.certificate.get();
        // Version field 2 means an X.509 v3 certificate, because the field counts from zero.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // The certificate is valid from an hour before its creation until 365 days after.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Larkspan Receipt Fixture"), -1, -1,
                                   0);
        // The issuer is the subject's own name, so the certificate is self-signed.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, signer.key.get());
        if (X509_sign(cert, signer.key.get(), EVP_sha256()) <= 0)
            throw std::runtime_error("cannot sign the certificate");
    });
    return signer;
}

}  // namespace

Bytes ReceiptFixture::hexBytes(const std::string& hex) {
    Bytes bytes;
    // `high` holds the first nibble of a byte that is not yet complete, or -1 when none is
    // pending.
    int high = -1;
    for (char c : hex) {
        int nibble;
        if (c >= '0' && c <= '9') {
            nibble = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            nibble = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            nibble = c - 'A' + 10;
        } else if (c == ' ' || c == ':' || c == '-') {
            // Separators are skipped even between the two digits of one byte. "DE:AD" gives DE AD,
            // and "a b" gives AB.
            continue;
        } else {
            throw std::invalid_argument("not hexadecimal: \"" + hex + "\"");
        }
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(uint8_t(high << 4 | nibble));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits: \"" + hex + "\"");
    return bytes;
}

std::array<uint8_t, 16> ReceiptFixture::uuidBytes(const std::string& uuid) {
    // Any text that decodes to exactly 16 bytes is accepted, with or without dashes.
    Bytes bytes = hexBytes(uuid);
    if (bytes.size() != 16) throw std::invalid_argument("not a UUID: \"" + uuid + "\"");
    std::array<uint8_t, 16> out;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

Bytes ReceiptFixture::payload(const nlohmann::ordered_json& description) {
    if (!description.is_object()) throw std::invalid_argument("the description must be a JSON object");
    std::vector<Bytes> attributes;
    // `bundleContents` keeps the whole encoded UTF8String, tag and length included, because that
    // is what the hash input takes.
    std::optional<Bytes> bundleContents, opaque;
    std::optional<std::array<uint8_t, 16>> vendor;
    bool hashGiven = false;
    for (const auto& [key, value] : description.items()) {
        if (key == "bundle_id") {
            bundleContents = DerWriter::utf8String(ReceiptFixtureString(value, key));
            attributes.push_back(ReceiptFixtureAttribute(2, *bundleContents));
        } else if (key == "app_version") {
            attributes.push_back(
                ReceiptFixtureAttribute(3, DerWriter::utf8String(ReceiptFixtureString(value, key))));
        } else if (key == "opaque") {
            opaque = hexBytes(ReceiptFixtureString(value, key));
            attributes.push_back(ReceiptFixtureAttribute(4, *opaque));
        } else if (key == "hash") {
            // "none" still counts as given, so it stops the computed hash as well as leaving
            // attribute 5 out.
            hashGiven = true;
            std::string text = ReceiptFixtureString(value, key);
            if (text != "none") attributes.push_back(ReceiptFixtureAttribute(5, hexBytes(text)));
        } else if (key == "creation_date") {
            attributes.push_back(
                ReceiptFixtureAttribute(12, DerWriter::ia5String(ReceiptFixtureString(value, key))));
        } else if (key == "original_version") {
            attributes.push_back(
                ReceiptFixtureAttribute(19, DerWriter::utf8String(ReceiptFixtureString(value, key))));
        } else if (key == "vendor_id") {
            // The vendor ID produces no attribute; it is used only as hash input.
            vendor = uuidBytes(ReceiptFixtureString(value, key));
        } else if (key == "in_app") {
            if (!value.is_array()) throw std::invalid_argument("\"in_app\" must be a list");
            for (const auto& entry : value) attributes.push_back(ReceiptFixtureEntry(entry));
        } else if (key != "envelope") {
            throw std::invalid_argument("unknown receipt key \"" + key + "\"");
        }
    }
    // The computed hash is added after every other attribute, so it comes last in the SET. If any
    // of the three inputs is missing, no hash attribute is written.
    if (!hashGiven && vendor && opaque && bundleContents) {
        Bytes input(vendor->begin(), vendor->end());
        input.insert(input.end(), opaque->begin(), opaque->end());
        input.insert(input.end(), bundleContents->begin(), bundleContents->end());
        Bytes digest(SHA_DIGEST_LENGTH);
        // For example, a 16-byte vendor ID, a 4-byte opaque value and "com.x" encoded as 7 bytes
        // give a 27-byte input and a 20-byte digest.
        SHA1(input.data(), input.size(), digest.data());
        attributes.push_back(ReceiptFixtureAttribute(5, digest));
    }
    return DerWriter::set(attributes);
}

Bytes ReceiptFixture::envelope(const Bytes& content) {
    const ReceiptFixtureSigner& signer = ReceiptFixtureSharedSigner();
    // The BIO reads `content` in place. The size is narrowed to int for the OpenSSL call.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(content.data(), int(content.size())),
                                                 BIO_free);
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> signedData(
        PKCS7_sign(signer.certificate.get(), signer.key.get(), nullptr, in.get(), PKCS7_BINARY), PKCS7_free);
    if (!signedData) throw std::runtime_error("cannot make the PKCS#7 envelope");
    // The first call with a null output only measures the length; the second writes into `out` and
    // moves `cursor` forward.
    int length = i2d_PKCS7(signedData.get(), nullptr);
    if (length <= 0) throw std::runtime_error("cannot encode the PKCS#7 envelope");
    Bytes out(static_cast<size_t>(length));
    unsigned char* cursor = out.data();
    i2d_PKCS7(signedData.get(), &cursor);
    return out;
}

Bytes ReceiptFixture::make(const nlohmann::ordered_json& description) {
    Bytes content = payload(description);
    // Without an "envelope" key the receipt is signed.
    std::string envelopeKind = "pkcs7";
    if (description.contains("envelope"))
        envelopeKind = ReceiptFixtureString(description["envelope"], "envelope");
    // "none" returns the bare SET from `payload`.
    if (envelopeKind == "none") return content;
    if (envelopeKind != "pkcs7") throw std::invalid_argument("\"envelope\" must be \"pkcs7\" or \"none\"");
    return envelope(content);
}

}  // namespace receiptfixture
