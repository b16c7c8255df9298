/*
 * Reads a Mach-O file, thin or universal, into per-architecture slices and derives a joint
 * identifier from their UUIDs. binaryWithPath maps the file, passes its bytes to binaryWithBytes
 * and releases the mapping afterward. The slices must therefore hold their own copies of what they
 * read.
 */
#include "ruzoduve/crash/symbolication/ZVZMachOBinary.h"

#include <map>

#include "platform/security/Digest.h"

std::shared_ptr<ZVZMachOBinary> ZVZMachOBinary::binaryWithBytes(const uint8_t* bytes, size_t size,
                                                                std::string path) {
    if (!bytes || size == 0) return nullptr;
    auto binary = std::make_shared<ZVZMachOBinary>();
    binary->path_ = std::move(path);
    ZVZMachOEnumerateSlicesAtAddress(bytes, size, [&](const ZVZMachOSliceRecord& record) {
        // Records without a start address are dropped; if none remains, no binary is returned.
        if (record.startAddress) binary->slices_.emplace_back(record);
    });
    if (binary->slices_.empty()) return nullptr;
    return binary;
}

std::shared_ptr<ZVZMachOBinary> ZVZMachOBinary::binaryWithPath(const std::string& path) {
    ZVZMachOFile file;
    if (!ZVZMachOFileInitWithPath(&file, path.c_str())) return nullptr;
    auto binary = binaryWithBytes(file.mappedAddress, file.size, path);
    ZVZMachOFileDestroy(&file);
    return binary;
}

const ZVZMachOSlice* ZVZMachOBinary::sliceForArchitecture(const std::string& name) const {
    for (const auto& slice : slices_)
        if (slice.architectureName() == name) return &slice;
    return nullptr;
}

std::string ZVZMachOBinary::instanceIdentifier() const {
    std::map<std::string, std::string> uuids;  // ordered by name, as the identifier needs
    for (const auto& slice : slices_)
        if (!slice.uuid().empty()) uuids[slice.architectureName()] = slice.uuid();
    std::string joined;
    for (const auto& [name, uuid] : uuids) joined += uuid;
    const auto digest = security::sha1(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    // Each digest byte becomes two lowercase hex digits, high nibble first.
    for (uint8_t byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    return text;
}
