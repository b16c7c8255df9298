/*
 * Writes a port's record as little-endian bytes: a fixed header whose first byte gives its own
 * length, followed by the name, title and prototype name. The reader accepts shorter headers. It
 * fills only the fields that the stated header length covers and takes the rest from `base`.
 */
#include "pavirel/ports/PVPortRecord.h"

#include "pavirel/types/PVMessageBytes.h"
#include "platform/foundation/Utf8.h"

std::vector<uint8_t> PVWritePortRecord(const PVPortRecord& r) {
    // The strings are cut at UTF-8 boundaries to their byte limits before their lengths are
    // written.
    const std::string name(fnd::utf8::prefix(r.name, kPVPortNameMaxBytes));
    const std::string title(fnd::utf8::prefix(r.title, kPVPortTitleMaxBytes));
    const std::string proto(fnd::utf8::prefix(r.prototypePortName, kPVPortNameMaxBytes));
    std::vector<uint8_t> out;
    out.reserve(kPVPortRecordHeaderLength + name.size() + title.size() + proto.size());
    auto put8 = [&](uint8_t v) { out.push_back(v); };
    auto put16 = [&](uint16_t v) { put8(uint8_t(v)), put8(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); };
    // Offsets: header length 0, name length 1, title length 2–3, icon 4–7, attributes 8,
    // manufacturer/type/subtype 9–20, latency 21–28 (low word first), copy and prototype flags
    // 29–30, prototype length 31, hidden 32, intermediate flag 33 and index 34, virtual 35.
    put8(kPVPortRecordHeaderLength);
    put8(uint8_t(name.size()));
    put16(uint16_t(title.size()));
    put32(r.iconID);
    put8(r.attributes);
    put32(r.manufacturer);
    put32(r.componentType);
    put32(r.componentSubtype);
    put32(uint32_t(r.latencyInNanoseconds));
    put32(uint32_t(r.latencyInNanoseconds >> 32));
    put8(r.isMultiInstanceCopy);
    put8(r.isMultiInstancePrototype);
    put8(uint8_t(proto.size()));
    put8(r.hidden);
    put8(r.isIntermediatePort);
    put8(r.intermediatePortIndex);
    put8(r.isVirtualPort);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), title.begin(), title.end());
    out.insert(out.end(), proto.begin(), proto.end());
    return out;
}

std::optional<PVPortRecord> PVReadPortRecord(std::span<const uint8_t> b, const PVPortRecord& base) {
    // Nine bytes cover the fields read unconditionally: the three lengths, the icon and the
    // attributes.
    if (b.size() < 9) return std::nullopt;
    const size_t header = b[0];
    const size_t nameLength = b[1];
    const size_t titleLength = PVRead16(b, 2);
    // The texts start where byte 0 says the header ends, so any header bytes beyond those read
    // here are skipped.
    const size_t needed = header + nameLength + titleLength;
    if (b.size() < needed) return std::nullopt;
    // Byte 31 is inside the record only once the header (<= needed <= size) reaches it.
    const size_t protoLength = header >= 32 ? b[31] : 0;
    // The prototype name follows the title. For example, header 36, name 3, title 5 and prototype
    // 4 needs 48 bytes.
    if (b.size() < needed + protoLength) return std::nullopt;

    // Fields the header doesn't reach keep base's values.
    PVPortRecord r = base;
    r.headerLength = uint8_t(header);
    auto text = [&](size_t at, size_t n) { return std::string(reinterpret_cast<const char*>(b.data()) + at, n); };
    r.name = text(header, nameLength);
    r.title = text(header + nameLength, titleLength);
    r.iconID = PVRead32(b, 4);
    r.attributes = b[8];
    // Every fixed field below is read only when the header reaches its end, and the
    // header's bytes are inside the record (header <= needed <= size).
    if (header >= 21) {
        r.manufacturer = PVRead32(b, 9);
        r.componentType = PVRead32(b, 13);
        r.componentSubtype = PVRead32(b, 17);
    }
    if (header >= 29) r.latencyInNanoseconds = PVRead64(b, 21);
    if (header >= 30) r.isMultiInstanceCopy = b[29] != 0;
    if (header >= 31) r.isMultiInstancePrototype = b[30] != 0;
    // A zero prototype length also leaves base's name in place.
    if (header >= 32 && protoLength != 0) r.prototypePortName = text(needed, protoLength);
    if (header >= 33) r.hidden = b[32] != 0;
    if (header >= 34) r.isIntermediatePort = b[33] != 0;
    if (header >= 35) r.intermediatePortIndex = b[34];
    if (header >= 36) r.isVirtualPort = b[35] != 0;
    return r;
}
