#pragma once
// The Mach-O toolkit: slices, load commands, UUIDs, versions, sections and architecture
// names, read from bytes that are already in memory (a mapped file, or an image mapped by
// a loader). Nothing here follows a pointer stored in the bytes.
//
// What a caller may rely on:
// - Every read stays inside the slice's bounds. A slice taken from a file
//   (ZVZMachOFileEnumerateSlices, ZVZMachOEnumerateSlicesAtAddress) is bounded by the
//   file or by its fat entry; a slice from a bare header (ZVZMachOSliceWithHeader) by the
//   header and its sizeofcmds. A truncated header, a fat entry past the end, a command
//   smaller than 8 bytes or than its type's structure, or one running past the bounds is
//   refused: enumeration stops before it.
// - Commands handed to a block are complete: the getters below read only inside the
//   command (their cmdsize was checked against the bounds and against the structure of
//   their type), so they may be called on any command of the matching type.
// - Fat headers (32- and 64-bit fat_arch) are big-endian in either case; their cputype and
//   cpusubtype are handed out in host order. Byte-swapped thin headers (MH_CIGAM*) give a
//   slice with the right architecture but no load commands.
// - No function allocates except ZVZMachOFile*, which opens and maps; the slice and
//   command functions are async-signal-safe.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

inline constexpr uint32_t kZVZMachOMagic32 = 0xFEEDFACE;
inline constexpr uint32_t kZVZMachOCigam32 = 0xCEFAEDFE;
inline constexpr uint32_t kZVZMachOMagic64 = 0xFEEDFACF;
inline constexpr uint32_t kZVZMachOCigam64 = 0xCFFAEDFE;
inline constexpr uint32_t kZVZMachOFatMagic = 0xCAFEBABE;
inline constexpr uint32_t kZVZMachOFatMagic64 = 0xCAFEBABF;

inline constexpr int32_t kZVZMachOCPUArchABI64 = 0x01000000;
inline constexpr int32_t kZVZMachOCPUTypeX86 = 7;
inline constexpr int32_t kZVZMachOCPUTypeX86_64 = kZVZMachOCPUTypeX86 | kZVZMachOCPUArchABI64;
inline constexpr int32_t kZVZMachOCPUTypeARM = 12;
inline constexpr int32_t kZVZMachOCPUTypeARM64 = kZVZMachOCPUTypeARM | kZVZMachOCPUArchABI64;

// Load command types read here.
inline constexpr uint32_t kZVZMachOLCSegment = 0x1;
inline constexpr uint32_t kZVZMachOLCIdDylib = 0xD;
inline constexpr uint32_t kZVZMachOLCLoadDylib = 0xC;
inline constexpr uint32_t kZVZMachOLCSegment64 = 0x19;
inline constexpr uint32_t kZVZMachOLCUUID = 0x1B;
inline constexpr uint32_t kZVZMachOLCEncryptionInfo = 0x21;
inline constexpr uint32_t kZVZMachOLCVersionMinMacOSX = 0x24;
inline constexpr uint32_t kZVZMachOLCVersionMinIPhoneOS = 0x25;
inline constexpr uint32_t kZVZMachOLCEncryptionInfo64 = 0x2C;
inline constexpr uint32_t kZVZMachOLCVersionMinTVOS = 0x2F;
inline constexpr uint32_t kZVZMachOLCVersionMinWatchOS = 0x30;
inline constexpr uint32_t kZVZMachOLCBuildVersion = 0x32;

// A slice: one architecture's Mach-O header and the bytes it may use. size is the number
// of readable bytes from startAddress.
struct ZVZMachOSliceRecord {
    const uint8_t* startAddress = nullptr;
    int32_t cputype = 0;
    int32_t cpusubtype = 0;
    size_t size = 0;
};

// A file mapped read-only: descriptor -1 and no mapping when not initialised.
struct ZVZMachOFile {
    int fd = -1;
    size_t size = 0;
    const uint8_t* mappedAddress = nullptr;
};

struct ZVZMachOVersion {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t patch = 0;
};

// A section as its header gives it: address (not slid), size and file offset.
struct ZVZMachOSection {
    uint64_t address = 0;
    uint64_t size = 0;
    uint32_t offset = 0;
};

using ZVZMachOSliceBlock = std::function<void(const ZVZMachOSliceRecord& slice)>;
using ZVZMachOLoadCommandBlock = std::function<void(uint32_t type, uint32_t size, const uint8_t* command)>;

// Opens and maps path read-only; false (nothing kept open) for a missing file, one that is
// not regular or one under 16 bytes.
bool ZVZMachOFileInitWithPath(ZVZMachOFile* file, const char* path);
// The main executable's file.
bool ZVZMachOFileInitWithCurrent(ZVZMachOFile* file);
void ZVZMachOFileDestroy(ZVZMachOFile* file);

void ZVZMachOFileEnumerateSlices(const ZVZMachOFile* file, const ZVZMachOSliceBlock& block);
// The slices of size bytes at address: a fat file's entries, or the one thin header. A
// start that is neither gives no slice.
void ZVZMachOEnumerateSlicesAtAddress(const void* address, size_t size, const ZVZMachOSliceBlock& block);

// The running processor's architecture and the main executable's header.
ZVZMachOSliceRecord ZVZMachOSliceGetCurrent();
// The slice of a Mach-O header already mapped (bounded by its own sizeofcmds); no start
// address when header is not a Mach-O header.
ZVZMachOSliceRecord ZVZMachOSliceWithHeader(const void* header);
// The loader's path of the image containing the slice's start, or nullptr.
const char* ZVZMachOSliceGetExecutablePath(const ZVZMachOSliceRecord* slice);
const char* ZVZMachOSliceGetArchitectureName(const ZVZMachOSliceRecord* slice);
bool ZVZMachOSliceIs64Bit(const ZVZMachOSliceRecord* slice);

// First command and command count; nullptr and 0 for anything but a complete native-order
// header.
void ZVZMachOHeaderValues(const ZVZMachOSliceRecord* slice, const uint8_t** firstCommand,
                          uint32_t* commandCount);
void ZVZMachOSliceEnumerateLoadCommands(const ZVZMachOSliceRecord* slice,
                                        const ZVZMachOLoadCommandBlock& block);
bool ZVZMachOSliceGetSectionByName(const ZVZMachOSliceRecord* slice, const char* segmentName,
                                   const char* sectionName, ZVZMachOSection* out);
// The virtual size of the named segment; false when the slice has none.
bool ZVZMachOSliceGetSegmentSize(const ZVZMachOSliceRecord* slice, const char* segmentName, uint64_t* vmsize);

// Getters of commands handed out by ZVZMachOSliceEnumerateLoadCommands.
const uint8_t* ZVZMachOGetUUID(const uint8_t* command);
// The path of an LC_ID_DYLIB or LC_LOAD_DYLIB command; nullptr when it is not terminated
// inside the command.
const char* ZVZMachOGetDylibPath(const uint8_t* command);
// LC_ENCRYPTION_INFO and LC_ENCRYPTION_INFO_64: cryptid is not 0.
bool ZVZMachOIsEncrypted(const uint8_t* command);
// LC_VERSION_MIN_* (version, sdk) and LC_BUILD_VERSION (minos, sdk); 0.0.0 for other types.
ZVZMachOVersion ZVZMachOGetMinimumOSVersion(const uint8_t* command);
ZVZMachOVersion ZVZMachOGetLinkedSDKVersion(const uint8_t* command);
// A packed version: major in the upper 16 bits, then 8 bits each of minor and patch.
ZVZMachOVersion ZVZMachOUnpackVersion(uint32_t packed);

// 32 lowercase hex digits and a NUL.
void ZVZMachONormalizeUUID(const uint8_t uuid[16], char out[33]);
// "%d.%d.%d" into out; false (out untouched) for no version or no room.
bool ZVZMachOFormatVersion(const ZVZMachOVersion* version, char* out, size_t capacity);
