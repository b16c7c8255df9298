/*
 * Builds DER elements as byte vectors. Each encoder forms its contents, then `element` puts the
 * tag and the octets from `length` in front of them. `sequence` and `set` join child elements that
 * are already encoded, unchanged and in the order given, so nesting works by passing one call's
 * result into another. No function keeps state.
 */
#include "tools/receipt-fixture/DerWriter.h"

namespace receiptfixture {

namespace {

Bytes DerWriterConcat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes DerWriterText(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace

Bytes DerWriter::length(size_t length) {
    if (length < 0x80) return {uint8_t(length)};
    Bytes digits;
    // Big-endian digits are built by prepending the low byte of each shift. For example, 200 gives
    // {C8} and the prefix 0x81, so 81 C8; 300 gives 82 01 2C.
    for (size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), uint8_t(rest & 0xFF));
    digits.insert(digits.begin(), uint8_t(0x80 | digits.size()));
    return digits;
}

Bytes DerWriter::element(uint8_t tag, const Bytes& contents) {
    Bytes out{tag};
    Bytes len = length(contents.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes DerWriter::integer(int64_t value) {
    Bytes bytes;
    // All eight big-endian bytes are written first and then trimmed. For example, -1 starts as
    // eight FF bytes and trims to FF; 128 trims to 00 80, because dropping that zero would leave
    // 80, which reads as negative.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(uint8_t((uint64_t(value) >> shift) & 0xFF));
    // Drop leading bytes that only repeat the sign.
    while (bytes.size() > 1 &&
           ((bytes[0] == 0x00 && !(bytes[1] & 0x80)) || (bytes[0] == 0xFF && (bytes[1] & 0x80))))
        bytes.erase(bytes.begin());
    return element(kInteger, bytes);
}

Bytes DerWriter::unsignedInteger(uint64_t value) {
    Bytes bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(uint8_t((value >> shift) & 0xFF));
    while (bytes.size() > 1 && bytes[0] == 0x00) bytes.erase(bytes.begin());
    if (bytes[0] & 0x80) bytes.insert(bytes.begin(), 0x00);
    return element(kInteger, bytes);
}

Bytes DerWriter::utf8String(std::string_view text) {
    return element(kUtf8String, DerWriterText(text));
}

Bytes DerWriter::ia5String(std::string_view text) {
    return element(kIa5String, DerWriterText(text));
}

Bytes DerWriter::sequence(const std::vector<Bytes>& elements) {
    return element(kSequence, DerWriterConcat(elements));
}

Bytes DerWriter::set(const std::vector<Bytes>& elements) {
    return element(kSet, DerWriterConcat(elements));
}

}  // namespace receiptfixture
