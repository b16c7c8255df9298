#pragma once
// receiptfixture::DerWriter — the few DER encodings a store receipt is made of: INTEGER,
// OCTET STRING, UTF8String, IA5String, SEQUENCE and SET, with short or long lengths as the
// contents need. Elements of a SET keep the order given (a receipt reader must not rely
// on any order, and fixtures choose it).

#include <cstdint>
#include <string_view>
#include <vector>

namespace receiptfixture {

using Bytes = std::vector<uint8_t>;

class DerWriter {
  public:
    static constexpr uint8_t kInteger = 0x02;
    static constexpr uint8_t kOctetString = 0x04;
    static constexpr uint8_t kUtf8String = 0x0C;
    static constexpr uint8_t kIa5String = 0x16;
    static constexpr uint8_t kSequence = 0x30;
    static constexpr uint8_t kSet = 0x31;

    // The length octets: one byte below 128, else 0x80 | count followed by the big-endian
    // count bytes.
    static Bytes length(size_t length);
    static Bytes element(uint8_t tag, const Bytes& contents);
    // Two's complement in the fewest bytes.
    static Bytes integer(int64_t value);
    // Non-negative, with a leading zero byte where the top bit would read as a sign.
    static Bytes unsignedInteger(uint64_t value);
    static Bytes octetString(const Bytes& contents) { return element(kOctetString, contents); }
    static Bytes utf8String(std::string_view text);
    static Bytes ia5String(std::string_view text);
    static Bytes sequence(const std::vector<Bytes>& elements);
    static Bytes set(const std::vector<Bytes>& elements);
};

}  // namespace receiptfixture
