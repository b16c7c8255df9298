/*
 * Reads Mach-O images, either a file mapped read-only or a header already in memory, as slice
 * records: a start pointer, size and CPU type pair. Fat files are split into slices from their
 * big-endian table, and a thin image becomes one slice. Load commands are walked only within a
 * slice's size, and each is checked against the minimum size its type needs before it is handed
 * on. That check is what lets the per-command getters (UUID, dylib path, encryption, versions)
 * read at fixed offsets. Segment and section lookups build on that walk.
 */
#include "ruzoduve/crash/unwind/ZVZMachO.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/crash/ElfImage.h"

namespace {

// Byte sizes of the 32- and 64-bit header, segment command and section structures, used as field
// offsets and bounds.
constexpr size_t kZVZMachOHeader32Size = 28;
constexpr size_t kZVZMachOHeader64Size = 32;
constexpr size_t kZVZMachOSegment32Size = 56;
constexpr size_t kZVZMachOSection32Size = 68;
constexpr size_t kZVZMachOSegment64Size = 72;
constexpr size_t kZVZMachOSection64Size = 80;
// The high byte of cpusubtype holds capability bits, not the subtype proper.
constexpr int32_t kZVZMachOCPUSubtypeMask = int32_t(0xFF000000);

uint32_t ZVZMachOLoad32(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint64_t ZVZMachOLoad64(const uint8_t* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

uint32_t ZVZMachOLoadBig32(const uint8_t* at) {
    return __builtin_bswap32(ZVZMachOLoad32(at));
}

uint64_t ZVZMachOLoadBig64(const uint8_t* at) {
    return __builtin_bswap64(ZVZMachOLoad64(at));
}

// The structure size a command of this type needs before its getters may read it.
uint32_t ZVZMachOMinimumCommandSize(uint32_t type) {
    switch (type) {
        case kZVZMachOLCSegment:
            return kZVZMachOSegment32Size;
        case kZVZMachOLCSegment64:
            return kZVZMachOSegment64Size;
        case kZVZMachOLCUUID:
            return 24;
        case kZVZMachOLCIdDylib:
        case kZVZMachOLCLoadDylib:
            return 24;
        case kZVZMachOLCEncryptionInfo:
            return 20;
        case kZVZMachOLCEncryptionInfo64:
            return 24;
        case kZVZMachOLCVersionMinMacOSX:
        case kZVZMachOLCVersionMinIPhoneOS:
        case kZVZMachOLCVersionMinTVOS:
        case kZVZMachOLCVersionMinWatchOS:
            return 16;
        case kZVZMachOLCBuildVersion:
            return 24;
        default:
            return 8;
    }
}

bool ZVZMachOIsVersionMin(uint32_t type) {
    return type == kZVZMachOLCVersionMinMacOSX || type == kZVZMachOLCVersionMinIPhoneOS ||
           type == kZVZMachOLCVersionMinTVOS || type == kZVZMachOLCVersionMinWatchOS;
}

// Header size for a native-order magic, 0 for anything else.
size_t ZVZMachONativeHeaderSize(uint32_t magic) {
    if (magic == kZVZMachOMagic32) return kZVZMachOHeader32Size;
    if (magic == kZVZMachOMagic64) return kZVZMachOHeader64Size;
    return 0;
}

// Accepts both native and byte-swapped magics and swaps the CPU fields for the latter.
// ZVZMachOHeaderValues only reads native headers, though, so a swapped slice yields no load
// commands.
bool ZVZMachOThinSlice(const uint8_t* start, size_t size, ZVZMachOSliceRecord* out) {
    if (!start || size < kZVZMachOHeader32Size) return false;
    uint32_t magic = ZVZMachOLoad32(start);
    bool swapped = magic == kZVZMachOCigam32 || magic == kZVZMachOCigam64;
    bool is64 = magic == kZVZMachOMagic64 || magic == kZVZMachOCigam64;
    if (!swapped && !ZVZMachONativeHeaderSize(magic)) return false;
    if (is64 && size < kZVZMachOHeader64Size) return false;
    uint32_t cputype = ZVZMachOLoad32(start + 4);
    uint32_t cpusubtype = ZVZMachOLoad32(start + 8);
    if (swapped) {
        cputype = __builtin_bswap32(cputype);
        cpusubtype = __builtin_bswap32(cpusubtype);
    }
    out->startAddress = start;
    out->cputype = int32_t(cputype);
    out->cpusubtype = int32_t(cpusubtype);
    out->size = size;
    return true;
}

// Copies the 16-byte name field into a zeroed 17-byte buffer, so a name that fills all 16 bytes
// still ends in a terminator.
bool ZVZMachOSegmentNameIs(const uint8_t* field, const char* name) {
    char text[17] = {};
    std::memcpy(text, field, 16);
    return std::strcmp(text, name) == 0;
}

// Calls visit(segment command, is64) for each segment; stops when visit returns true.
template <typename Visit>
bool ZVZMachOFindSegment(const ZVZMachOSliceRecord* slice, Visit visit) {
    // The enumeration cannot be stopped early; after the first match this flag turns the remaining
    // calls into no-ops.
    bool found = false;
    ZVZMachOSliceEnumerateLoadCommands(slice, [&](uint32_t type, uint32_t, const uint8_t* command) {
        if (found) return;
        if (type == kZVZMachOLCSegment64) found = visit(command, true);
        if (type == kZVZMachOLCSegment) found = visit(command, false);
    });
    return found;
}

struct ZVZMachOArchitectureName {
    int32_t cputype;
    int32_t cpusubtype;
    const char* name;
};

// The pairs this toolkit names; the first four are the reporter's own, the rest follow the
// platform's names for the same pairs.
constexpr ZVZMachOArchitectureName kZVZMachOArchitectureNames[] = {
    {kZVZMachOCPUTypeARM, 11, "armv7s"},
    {kZVZMachOCPUTypeARM, 12, "armv7k"},
    {kZVZMachOCPUTypeARM64, 2, "arm64e"},
    {kZVZMachOCPUTypeARM64, 0, "arm64"},
    {kZVZMachOCPUTypeARM64, 1, "arm64v8"},
    {kZVZMachOCPUTypeARM, 0, "arm"},
    {kZVZMachOCPUTypeARM, 5, "armv4t"},
    {kZVZMachOCPUTypeARM, 6, "armv6"},
    {kZVZMachOCPUTypeARM, 7, "armv5"},
    {kZVZMachOCPUTypeARM, 8, "xscale"},
    {kZVZMachOCPUTypeARM, 9, "armv7"},
    {kZVZMachOCPUTypeARM, 10, "armv7f"},
    {kZVZMachOCPUTypeARM, 13, "armv8"},
    {kZVZMachOCPUTypeARM, 14, "armv6m"},
    {kZVZMachOCPUTypeARM, 15, "armv7m"},
    {kZVZMachOCPUTypeARM, 16, "armv7em"},
    {0x0200000C, 0, "arm64_32"},
    {0x0200000C, 1, "arm64_32"},
    {kZVZMachOCPUTypeX86, 3, "i386"},
    {kZVZMachOCPUTypeX86_64, 3, "x86_64"},
    {kZVZMachOCPUTypeX86_64, 8, "x86_64h"},
    {18, 0, "ppc"},
    {18 | kZVZMachOCPUArchABI64, 0, "ppc64"},
};

}  // namespace

bool ZVZMachOFileInitWithPath(ZVZMachOFile* file, const char* path) {
    if (!file) return false;
    *file = ZVZMachOFile{};
    if (!path) return false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    // Needs a regular file of at least 16 bytes, enough for a fat header and one more field.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 16) {
        ::close(fd);
        return false;
    }
    void* mapped = ::mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    // The descriptor stays open with the mapping; ZVZMachOFileDestroy releases both.
    file->fd = fd;
    file->size = size_t(status.st_size);
    file->mappedAddress = static_cast<const uint8_t*>(mapped);
    return true;
}

bool ZVZMachOFileInitWithCurrent(ZVZMachOFile* file) {
    char path[4096];
    // A zero result counts as failure, and the record is still reset.
    if (crashrt::mainExecutablePath(path, sizeof(path)) == 0) {
        if (file) *file = ZVZMachOFile{};
        return false;
    }
    return ZVZMachOFileInitWithPath(file, path);
}

void ZVZMachOFileDestroy(ZVZMachOFile* file) {
    if (!file) return;
    if (file->mappedAddress && file->size) ::munmap(const_cast<uint8_t*>(file->mappedAddress), file->size);
    if (file->fd >= 0) ::close(file->fd);
    *file = ZVZMachOFile{};
}

void ZVZMachOFileEnumerateSlices(const ZVZMachOFile* file, const ZVZMachOSliceBlock& block) {
    if (!file || !file->mappedAddress) return;
    ZVZMachOEnumerateSlicesAtAddress(file->mappedAddress, file->size, block);
}

void ZVZMachOEnumerateSlicesAtAddress(const void* address, size_t size, const ZVZMachOSliceBlock& block) {
    const uint8_t* start = static_cast<const uint8_t*>(address);
    if (!start || !block || size < 8) return;
    // Fat headers are big-endian on disk, so the magic is read big-endian whatever the host order.
    uint32_t magic = ZVZMachOLoadBig32(start);
    if (magic == kZVZMachOFatMagic || magic == kZVZMachOFatMagic64) {
        bool fat64 = magic == kZVZMachOFatMagic64;
        // Entry sizes are 20 bytes (5 words) and 32 bytes (64-bit offset and size plus two words).
        // Entry i sits at 8 + i * entrySize, e.g. 48 for i = 2 in a 32-bit table.
        size_t entrySize = fat64 ? 32 : 20;
        uint32_t count = ZVZMachOLoadBig32(start + 4);
        for (uint32_t i = 0; i < count; ++i) {
            size_t at = 8 + size_t(i) * entrySize;
            // A truncated table ends the walk, while a single slice that runs past the file is
            // skipped.
            if (at + entrySize > size) return;  // the table runs past the file
            const uint8_t* entry = start + at;
            uint64_t offset = fat64 ? ZVZMachOLoadBig64(entry + 8) : ZVZMachOLoadBig32(entry + 8);
            uint64_t length = fat64 ? ZVZMachOLoadBig64(entry + 16) : ZVZMachOLoadBig32(entry + 12);
            if (offset > size || length > size - offset) continue;  // slice past the file
            ZVZMachOSliceRecord slice;
            slice.startAddress = start + offset;
            slice.cputype = int32_t(ZVZMachOLoadBig32(entry));
            slice.cpusubtype = int32_t(ZVZMachOLoadBig32(entry + 4));
            slice.size = size_t(length);
            block(slice);
        }
        return;
    }
    ZVZMachOSliceRecord slice;
    // A thin image becomes one slice covering the whole buffer.
    if (ZVZMachOThinSlice(start, size, &slice)) block(slice);
}

// Only the start comes from the process; the CPU pair is fixed by the build architecture, and size
// keeps its default.
ZVZMachOSliceRecord ZVZMachOSliceGetCurrent() {
    ZVZMachOSliceRecord slice;
    crashrt::ImageFacts facts;
    if (crashrt::mainExecutableFacts(facts))
        slice.startAddress = reinterpret_cast<const uint8_t*>(facts.base);
#if defined(__x86_64__)
    slice.cputype = kZVZMachOCPUTypeX86_64;
    slice.cpusubtype = 3;
#elif defined(__aarch64__)
    slice.cputype = kZVZMachOCPUTypeARM64;
    slice.cpusubtype = 0;
#endif
    return slice;
}

ZVZMachOSliceRecord ZVZMachOSliceWithHeader(const void* header) {
    ZVZMachOSliceRecord slice;
    const uint8_t* start = static_cast<const uint8_t*>(header);
    if (!start) return slice;
    uint32_t magic = ZVZMachOLoad32(start);
    size_t headerSize = ZVZMachONativeHeaderSize(magic);
    // For a magic of the other byte order the size is unknown, so only the 64-bit header is
    // claimed, enough for the CPU fields to be read.
    if (!headerSize) {
        ZVZMachOThinSlice(start, kZVZMachOHeader64Size, &slice);
        return slice;
    }
    // sizeofcmds is at offset 20; header plus commands bounds the slice so the load command walk
    // stays inside them.
    uint32_t sizeofcmds = ZVZMachOLoad32(start + 20);
    ZVZMachOThinSlice(start, headerSize + sizeofcmds, &slice);
    return slice;
}

const char* ZVZMachOSliceGetExecutablePath(const ZVZMachOSliceRecord* slice) {
    if (!slice || !slice->startAddress) return nullptr;
    Dl_info info{};
    // Returns the loader's string directly; nothing is copied.
    if (!::dladdr(slice->startAddress, &info) || !info.dli_fname) return nullptr;
    return info.dli_fname;
}

const char* ZVZMachOSliceGetArchitectureName(const ZVZMachOSliceRecord* slice) {
    if (!slice) return "unknown";
    // Example: arm64e with capability bits, 0x80000002, masks to 2 and matches "arm64e".
    int32_t subtype = slice->cpusubtype & ~kZVZMachOCPUSubtypeMask;
    for (const auto& entry : kZVZMachOArchitectureNames)
        if (entry.cputype == slice->cputype && entry.cpusubtype == subtype) return entry.name;
    return "unknown";
}

bool ZVZMachOSliceIs64Bit(const ZVZMachOSliceRecord* slice) {
    // The ABI64 flag is part of cputype, so x86_64 and arm64 slices report true.
    return slice && (slice->cputype & kZVZMachOCPUArchABI64) != 0;
}

void ZVZMachOHeaderValues(const ZVZMachOSliceRecord* slice, const uint8_t** firstCommand,
                          uint32_t* commandCount) {
    if (firstCommand) *firstCommand = nullptr;
    if (commandCount) *commandCount = 0;
    // Outputs are cleared first, so callers can test firstCommand for null. The command count
    // comes from ncmds at offset 16.
    if (!slice || !slice->startAddress || slice->size < kZVZMachOHeader32Size) return;
    size_t headerSize = ZVZMachONativeHeaderSize(ZVZMachOLoad32(slice->startAddress));
    if (!headerSize || slice->size < headerSize) return;
    if (firstCommand) *firstCommand = slice->startAddress + headerSize;
    if (commandCount) *commandCount = ZVZMachOLoad32(slice->startAddress + 16);
}

void ZVZMachOSliceEnumerateLoadCommands(const ZVZMachOSliceRecord* slice,
                                        const ZVZMachOLoadCommandBlock& block) {
    if (!slice || !block) return;
    const uint8_t* command = nullptr;
    uint32_t count = 0;
    ZVZMachOHeaderValues(slice, &command, &count);
    if (!command) return;
    const uint8_t* end = slice->startAddress + slice->size;
    for (uint32_t i = 0; i < count; ++i) {
        // Each command is bounds-checked before block sees it. A bad size stops the walk rather
        // than skipping, since size is the only way to find the next command.
        if (size_t(end - command) < 8) return;
        uint32_t type = ZVZMachOLoad32(command);
        uint32_t size = ZVZMachOLoad32(command + 4);
        if (size < 8 || size > size_t(end - command)) return;
        if (size < ZVZMachOMinimumCommandSize(type)) return;
        block(type, size, command);
        command += size;
    }
}

bool ZVZMachOSliceGetSectionByName(const ZVZMachOSliceRecord* slice, const char* segmentName,
                                   const char* sectionName, ZVZMachOSection* out) {
    // Starts below 4096 are rejected as the null page.
    if (!slice || reinterpret_cast<uintptr_t>(slice->startAddress) < 4096 || !out) return false;
    *out = ZVZMachOSection{};
    if (!segmentName || !sectionName) return false;
    return ZVZMachOFindSegment(slice, [&](const uint8_t* command, bool is64) {
        if (!ZVZMachOSegmentNameIs(command + 8, segmentName)) return false;
        uint32_t cmdsize = ZVZMachOLoad32(command + 4);
        size_t headerSize = is64 ? kZVZMachOSegment64Size : kZVZMachOSegment32Size;
        size_t sectionSize = is64 ? kZVZMachOSection64Size : kZVZMachOSection32Size;
        // nsects is clamped to the sections that fit in cmdsize. Example: a 64-bit cmdsize of 232
        // claiming 5 sections allows (232 - 72) / 80 = 2. The minimum command size keeps cmdsize -
        // headerSize from wrapping.
        uint32_t nsects = ZVZMachOLoad32(command + (is64 ? 64 : 48));
        if (nsects > (cmdsize - headerSize) / sectionSize)
            nsects = uint32_t((cmdsize - headerSize) / sectionSize);
        for (uint32_t i = 0; i < nsects; ++i) {
            const uint8_t* section = command + headerSize + i * sectionSize;
            // The section name is the first 16-byte field of each section entry.
            if (!ZVZMachOSegmentNameIs(section, sectionName)) continue;
            if (is64) {
                out->address = ZVZMachOLoad64(section + 32);
                out->size = ZVZMachOLoad64(section + 40);
                out->offset = ZVZMachOLoad32(section + 48);
            } else {
                out->address = ZVZMachOLoad32(section + 32);
                out->size = ZVZMachOLoad32(section + 36);
                out->offset = ZVZMachOLoad32(section + 40);
            }
            return true;
        }
        return false;
    });
}

bool ZVZMachOSliceGetSegmentSize(const ZVZMachOSliceRecord* slice, const char* segmentName,
                                 uint64_t* vmsize) {
    if (!segmentName) return false;
    return ZVZMachOFindSegment(slice, [&](const uint8_t* command, bool is64) {
        if (!ZVZMachOSegmentNameIs(command + 8, segmentName)) return false;
        // vmsize sits at offset 32 in the 64-bit command and 28 in the 32-bit one; it is left
        // untouched when no segment matches.
        if (vmsize) *vmsize = is64 ? ZVZMachOLoad64(command + 32) : ZVZMachOLoad32(command + 28);
        return true;
    });
}

const uint8_t* ZVZMachOGetUUID(const uint8_t* command) {
    return command ? command + 8 : nullptr;
}

const char* ZVZMachOGetDylibPath(const uint8_t* command) {
    if (!command) return nullptr;
    uint32_t size = ZVZMachOLoad32(command + 4);
    uint32_t offset = ZVZMachOLoad32(command + 8);
    // The path offset is measured from the command start and must lie past the 24-byte dylib
    // fields.
    if (offset < 24 || offset >= size) return nullptr;
    const char* path = reinterpret_cast<const char*>(command + offset);
    // A terminator must lie within the command, so the returned string never runs past it.
    if (!std::memchr(path, 0, size - offset)) return nullptr;
    return path;
}

bool ZVZMachOIsEncrypted(const uint8_t* command) {
    // Reads the crypt id at offset 16; nonzero means encrypted.
    return command && ZVZMachOLoad32(command + 16) != 0;
}

ZVZMachOVersion ZVZMachOUnpackVersion(uint32_t packed) {
    // Packed as 16.8.8 bits: 0x000E0502 unpacks to 14.5.2.
    return ZVZMachOVersion{packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF};
}

ZVZMachOVersion ZVZMachOGetMinimumOSVersion(const uint8_t* command) {
    if (!command) return {};
    uint32_t type = ZVZMachOLoad32(command);
    // Build-version commands keep minos at offset 12 and sdk at 16; the older version-min commands
    // keep them at 8 and 12.
    if (type == kZVZMachOLCBuildVersion) return ZVZMachOUnpackVersion(ZVZMachOLoad32(command + 12));
    if (ZVZMachOIsVersionMin(type)) return ZVZMachOUnpackVersion(ZVZMachOLoad32(command + 8));
    return {};
}

ZVZMachOVersion ZVZMachOGetLinkedSDKVersion(const uint8_t* command) {
    if (!command) return {};
    uint32_t type = ZVZMachOLoad32(command);
    if (type == kZVZMachOLCBuildVersion) return ZVZMachOUnpackVersion(ZVZMachOLoad32(command + 16));
    if (ZVZMachOIsVersionMin(type)) return ZVZMachOUnpackVersion(ZVZMachOLoad32(command + 12));
    return {};
}

void ZVZMachONormalizeUUID(const uint8_t uuid[16], char out[33]) {
    crashrt::uuidText(uuid, out);
}

bool ZVZMachOFormatVersion(const ZVZMachOVersion* version, char* out, size_t capacity) {
    if (!version || !out) return false;
    int written = std::snprintf(out, capacity, "%u.%u.%u", version->major, version->minor, version->patch);
    // False on truncation. Example: "14.5.2" with capacity 6 writes 6, which leaves no room for
    // the terminator.
    return written >= 0 && size_t(written) < capacity;
}
