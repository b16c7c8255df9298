#include "platform/audio/detail/Mp4Tempo.h"

#include <cstring>
#include <vector>

namespace audio::detail {

namespace {

constexpr uint64_t kMaxItemList = 16u << 20;
constexpr int kMaxBoxes = 4096;  // boxes looked at per level, against files made of tiny boxes

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t be64(const uint8_t* p) {
    return uint64_t(be32(p)) << 32 | be32(p + 4);
}

// A box of a file: where its content starts and ends.
struct Box {
    char type[4];
    uint64_t contentStart;
    uint64_t end;
};

// Finds the child box `type` between `start` and `end` of the file.
std::optional<Box> findInFile(std::FILE* f, uint64_t start, uint64_t end, const char* type) {
    uint64_t pos = start;
    for (int n = 0; n < kMaxBoxes && pos + 8 <= end; ++n) {
        uint8_t h[16];
        if (fseeko(f, off_t(pos), SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8) return std::nullopt;
        uint64_t size = be32(h);
        uint64_t header = 8;
        if (size == 1) {
            if (pos + 16 > end || std::fread(h + 8, 1, 8, f) != 8) return std::nullopt;
            size = be64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = end - pos;  // to the end of the parent
        }
        if (size < header || size > end - pos) return std::nullopt;
        if (std::memcmp(h + 4, type, 4) == 0) {
            Box b;
            std::memcpy(b.type, h + 4, 4);
            b.contentStart = pos + header;
            b.end = pos + size;
            return b;
        }
        pos += size;
    }
    return std::nullopt;
}

// Finds the child box `type` in `data[start, end)`; answers its content range.
bool findInMemory(const std::vector<uint8_t>& data, size_t start, size_t end, const char* type,
                  size_t* contentStart, size_t* contentEnd) {
    size_t pos = start;
    for (int n = 0; n < kMaxBoxes && end >= 8 && pos <= end - 8; ++n) {
        uint64_t size = be32(&data[pos]);
        size_t header = 8;
        if (size == 1) {
            if (end < 16 || pos > end - 16) return false;
            size = be64(&data[pos + 8]);
            header = 16;
        } else if (size == 0) {
            size = end - pos;
        }
        if (size < header || size > end - pos) return false;
        if (std::memcmp(&data[pos + 4], type, 4) == 0) {
            *contentStart = pos + header;
            *contentEnd = pos + size_t(size);
            return true;
        }
        pos += size_t(size);
    }
    return false;
}

}  // namespace

std::optional<int64_t> mp4Tempo(std::FILE* f) {
    if (!f || fseeko(f, 0, SEEK_END) != 0) return std::nullopt;
    off_t fileSize = ftello(f);
    if (fileSize <= 0) return std::nullopt;
    auto moov = findInFile(f, 0, uint64_t(fileSize), "moov");
    if (!moov) return std::nullopt;
    auto udta = findInFile(f, moov->contentStart, moov->end, "udta");
    if (!udta) return std::nullopt;
    auto meta = findInFile(f, udta->contentStart, udta->end, "meta");
    if (!meta) return std::nullopt;
    // The ISO form of 'meta' is a full box (4 bytes of version and flags before its
    // children); the QuickTime form is not. Its first child tells which.
    uint64_t children = meta->contentStart;
    uint8_t probe[8];
    if (meta->end - meta->contentStart >= 12 && fseeko(f, off_t(meta->contentStart), SEEK_SET) == 0 &&
        std::fread(probe, 1, 8, f) == 8 && std::memcmp(probe + 4, "hdlr", 4) != 0 &&
        std::memcmp(probe + 4, "ilst", 4) != 0)
        children += 4;
    auto ilst = findInFile(f, children, meta->end, "ilst");
    if (!ilst) return std::nullopt;
    uint64_t length = ilst->end - ilst->contentStart;
    if (length > kMaxItemList) return std::nullopt;
    std::vector<uint8_t> list(static_cast<size_t>(length));
    if (fseeko(f, off_t(ilst->contentStart), SEEK_SET) != 0 ||
        std::fread(list.data(), 1, list.size(), f) != list.size())
        return std::nullopt;
    size_t itemStart = 0, itemEnd = 0, dataStart = 0, dataEnd = 0;
    if (!findInMemory(list, 0, list.size(), "tmpo", &itemStart, &itemEnd)) return std::nullopt;
    if (!findInMemory(list, itemStart, itemEnd, "data", &dataStart, &dataEnd)) return std::nullopt;
    // data: type (4 bytes), locale (4 bytes), then a big-endian integer of 1 to 8 bytes.
    if (dataEnd - dataStart < 9 || dataEnd - dataStart > 16) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = dataStart + 8; i < dataEnd; ++i) v = v << 8 | list[i];
    return int64_t(v);
}

std::optional<int64_t> mp4Tempo(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    auto tempo = mp4Tempo(f);
    std::fclose(f);
    return tempo;
}

}  // namespace audio::detail
