#pragma once
// The crash reporter's table of loaded images: 512 nodes in the writable context, read
// without locks at crash time, and "binary_images.zvzrecord", one line per image load
// ("load") and unload ("unload") with "path", "uuid", "base" and "size".
//
// What a caller may rely on:
// - A node records its image's format. ELF (this host's images): ehFrame is the image's
//   .eh_frame_hdr (PT_GNU_EH_FRAME), unwindInfo and crashInfo are 0. Mach-O (images
//   mapped by a test loader): ehFrame, unwindInfo and crashInfo are the slid addresses of
//   __TEXT,__eh_frame, __TEXT,__unwind_info and __DATA,__crash_info (0 when absent).
// - Slots are claimed by compare-and-swap on baseAddress (0 = free); a node is visible to
//   lookups once its size is published, and an unload first withdraws the size. Unload
//   matches only a live slot (size not 0), so after an unload and a reload at the same
//   base the live node is the one unloaded next; an unloaded slot is never reused (the
//   table records at most 512 loads per process).
// - ZVZBinaryImageSafeFindImageForAddress is async-signal-safe and lock-free; it answers as
//   soon as this launch's writable context exists (before start-up has marked the context
//   initialized, and while the table is still being filled). When no node
//   contains the address it walks the loader's link map with validated reads
//   (crashrt::linkMapImageForAddress); an image found that way is stored as a node and
//   written as a "load" line, so frames in a library loaded after the last check still
//   unwind and the library is listed.
// - ZVZBinaryImageInit (on the binary-image queue): resets the record file, records every
//   image loaded now, then follows loads and unloads: checked every
//   kZVZBinaryImageCheckInterval seconds on the dispatch clock and whenever the platform
//   opens or closes a shared object (crashrt::ImageTracker).
// - The table, the record's path and the binary-image queue belong to this launch's
//   crash-time context, which this code does not know: the context's owner hands in, once,
//   the functions that find them (ZVZBinaryImageSetContextAccess). Until then there is no
//   table and no record.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ruzoduve/crash/unwind/ZVZMachO.h"

struct ZVZFile;
namespace crashrt {
struct ImageFacts;
}
namespace dispatch {
class Queue;
}

inline constexpr size_t kZVZBinaryImageNodeCount = 512;
inline constexpr double kZVZBinaryImageCheckInterval = 2.0;
// A record line up to this size reaches the file in one write call, whole, whichever
// threads add lines at the same time.
inline constexpr size_t kZVZBinaryImageLineCapacity = 8192;

enum ZVZBinaryImageFormat : uint32_t {
    ZVZBinaryImageFormatNone = 0,
    ZVZBinaryImageFormatELF = 1,
    ZVZBinaryImageFormatMachO = 2,
};

struct ZVZBinaryImageRuntimeNode {
    uintptr_t baseAddress;
    uint64_t size;
    uintptr_t ehFrame;
    uintptr_t unwindInfo;
    uintptr_t crashInfo;
    uint32_t format;
};

// One slot of the table: every field is atomic, as a crash-time reader on another thread
// may read it while the binary-image queue writes it.
struct ZVZBinaryImageSlot {
    std::atomic<uintptr_t> baseAddress;
    std::atomic<uint64_t> size;
    std::atomic<uintptr_t> ehFrame;
    std::atomic<uintptr_t> unwindInfo;
    std::atomic<uintptr_t> crashInfo;
    std::atomic<uint32_t> format;
};

struct ZVZBinaryImageWritableContext {
    ZVZBinaryImageSlot nodes[kZVZBinaryImageNodeCount];
    std::atomic<int32_t> fileDescriptor;  // open during start-up's first burst, else -1
};

// The record's part of the read-only context: the path of "binary_images.zvzrecord".
struct ZVZPathReadOnlyContext {
    const char* path;
};

// How the table, the record and the queue of this launch are found; each function is asked
// at the moment of use. writable and recordPath are called at crash time and must be
// async-signal-safe (no allocation, no locks); each answers nullptr while there is none.
struct ZVZBinaryImageContextAccess {
    ZVZBinaryImageWritableContext* (*writable)();
    const char* (*recordPath)();
    dispatch::Queue (*queue)();
};
// access must live for the rest of the process.
void ZVZBinaryImageSetContextAccess(const ZVZBinaryImageContextAccess* access);

struct ZVZBinaryImageDetails {
    char uuidString[33];
    bool encrypted;
    ZVZMachOVersion builtSDK;
    ZVZMachOVersion minSDK;
    ZVZBinaryImageRuntimeNode node;
    ZVZMachOSliceRecord slice;
    intptr_t vmaddrSlide;
};

void ZVZBinaryImageInit(ZVZPathReadOnlyContext* readOnly, ZVZBinaryImageWritableContext* writable);
// Stops following images (the tracker's listener, change handler and periodic check).
void ZVZBinaryImageStop();

// A Mach-O image at header, slid by slide, was added or removed (the loader callbacks'
// common body): details now, node and record on the binary-image queue.
void ZVZBinaryImageChanged(bool added, const void* header, intptr_t slide, const char* path = nullptr);
// An ELF image was added or removed.
void ZVZBinaryImageChangedELF(bool added, const crashrt::ImageFacts& facts, const char* path);

// Details of the Mach-O image whose slice and vmaddrSlide are set.
void ZVZBinaryImageFillInImageDetails(ZVZBinaryImageDetails* details);
void ZVZBinaryImageDetailsFromFacts(const crashrt::ImageFacts& facts, ZVZBinaryImageDetails* details);
bool ZVZBinaryImageStoreNode(bool added, const ZVZBinaryImageDetails* details);
void ZVZBinaryImageRecordSlice(bool added, const ZVZBinaryImageDetails* details, const char* path);
void ZVZBinaryImageRecordDetails(ZVZFile* file, const ZVZBinaryImageDetails* details);
bool ZVZBinaryImageOpenIfNeeded(ZVZFile* file, bool* needsClosing);

bool ZVZBinaryImageSafeFindImageForAddress(uintptr_t address, ZVZBinaryImageRuntimeNode* out);
bool ZVZBinaryImageHasUnwindInfo(const ZVZBinaryImageRuntimeNode* node);
// The image loaded now whose uuid text (32 lowercase hex digits) is uuid.
bool ZVZBinaryImageFindImageForUUID(const char* uuid, ZVZBinaryImageDetails* out);
