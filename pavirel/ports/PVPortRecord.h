#pragma once
// The port record every app publishes for each of its ports: a packed little-endian byte
// string, no padding. Four-character codes are stored as 32-bit integers whose first
// character is the most significant byte ('aurg' is the bytes 67 72 75 61).
//
//   [0] header length (36 when written; strings start here)  [1] name length
//   [2] u16 title length  [4] u32 icon resource ID  [8] attributes
//   [9] u32 manufacturer  [13] u32 type  [17] u32 subtype  [21] u64 latency (ns)
//   [29] multi-instance copy  [30] multi-instance prototype  [31] prototype-name length
//   [32] hidden  [33] intermediate  [34] intermediate index  [35] virtual
//   then name, title and (when its length is non-zero) prototype name, UTF-8.
//
// Readers take the strings from the header length, so a longer header from a newer writer
// is skipped, and read each fixed field only when the header reaches its end.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct PVPortRecord {
    std::string name;
    std::string title;
    uint32_t iconID = 0;
    uint8_t attributes = 0;
    uint32_t manufacturer = 0;
    uint32_t componentType = 0;
    uint32_t componentSubtype = 0;
    uint64_t latencyInNanoseconds = 0;
    bool isMultiInstanceCopy = false;
    bool isMultiInstancePrototype = false;
    std::string prototypePortName;
    bool hidden = false;
    bool isIntermediatePort = false;
    uint8_t intermediatePortIndex = 0;
    bool isVirtualPort = false;

    // What a record carried: the header length tells which fixed fields were present.
    uint8_t headerLength = 36;
    bool operator==(const PVPortRecord&) const = default;
};

inline constexpr uint8_t kPVPortRecordHeaderLength = 36;
inline constexpr size_t kPVPortNameMaxBytes = 255;
inline constexpr size_t kPVPortTitleMaxBytes = 65535;

// Writes the record. Names and prototype names longer than 255 bytes and titles longer
// than 65,535 bytes are cut at the last whole UTF-8 character that fits, so every length
// field equals the bytes that follow it.
std::vector<uint8_t> PVWritePortRecord(const PVPortRecord& record);

// Reads a record; nullopt when it is shorter than 9 bytes, than header + name + title,
// or (header of at least 32) than that plus the prototype-name length. Fields the header
// does not reach keep the values of `base`.
std::optional<PVPortRecord> PVReadPortRecord(std::span<const uint8_t> bytes, const PVPortRecord& base = {});
