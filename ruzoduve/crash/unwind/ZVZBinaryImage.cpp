/*
 * Keeps the crash-time image table and the binary-image record in step with the images the process
 * loads and unloads. Loader and tracker callbacks turn an image into ZVZBinaryImageDetails at
 * once. Then, on the binary-image queue, its node is stored in a slot of the writable context and
 * a "load" or "unload" line is appended to the record. The table, the record's path and the queue
 * are all reached through the access pointer set by ZVZBinaryImageSetContextAccess; until it is
 * set nothing is stored or written. A generation counter ties the periodic check and the change
 * handler to the latest Init, and crash-time lookups read the slots without locks, falling back to
 * the loader's link map.
 */
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/crash/ElfImage.h"
#include "platform/crash/ImageTracker.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"

namespace {

// Bumped by each Init and by Stop; periodic checks and change handlers compare it with the value
// they captured and go quiet once it moves on.
std::atomic<uint64_t> gZVZBinaryImageGeneration{0};
// The acquire loads in the accessors below pair with the release store in
// ZVZBinaryImageSetContextAccess, so the pointed-to functions are seen fully set; until then each
// accessor answers null or a default Queue.
std::atomic<const ZVZBinaryImageContextAccess*> gZVZBinaryImageContextAccess{nullptr};

ZVZBinaryImageWritableContext* ZVZBinaryImageWritable() {
    const ZVZBinaryImageContextAccess* access = gZVZBinaryImageContextAccess.load(std::memory_order_acquire);
    return access ? access->writable() : nullptr;
}

const char* ZVZBinaryImagePath() {
    const ZVZBinaryImageContextAccess* access = gZVZBinaryImageContextAccess.load(std::memory_order_acquire);
    return access ? access->recordPath() : nullptr;
}

dispatch::Queue ZVZBinaryImageQueue() {
    const ZVZBinaryImageContextAccess* access = gZVZBinaryImageContextAccess.load(std::memory_order_acquire);
    return access ? access->queue() : dispatch::Queue{};
}

void ZVZBinaryImageRecordEvent(bool added, const ZVZBinaryImageDetails& details, const char* path) {
    ZVZBinaryImageStoreNode(added, &details);
    ZVZBinaryImageRecordSlice(added, &details, path);
}

// Changes found by a check (which runs on the queue) are recorded before the check ends,
// so whoever waits for the queue sees them; loader callbacks on other threads queue them.
void ZVZBinaryImageOnQueue(std::function<void()> work) {
    dispatch::Queue queue = ZVZBinaryImageQueue();
    if (queue.isCurrent())
        work();
    else
        queue.async(std::move(work));
}

void ZVZBinaryImageScheduleCheck(dispatch::Queue queue, uint64_t generation) {
    // Each firing checks once and schedules the next, so one chain runs per Init; after Stop or a
    // later Init bumps the generation, the chain ends at its next firing without checking.
    queue.after(kZVZBinaryImageCheckInterval, [queue, generation] {
        if (gZVZBinaryImageGeneration.load() != generation) return;
        crashrt::ImageTracker::shared().check();
        ZVZBinaryImageScheduleCheck(queue, generation);
    });
}

}  // namespace

void ZVZBinaryImageSetContextAccess(const ZVZBinaryImageContextAccess* access) {
    gZVZBinaryImageContextAccess.store(access, std::memory_order_release);
}

void ZVZBinaryImageDetailsFromFacts(const crashrt::ImageFacts& facts, ZVZBinaryImageDetails* details) {
    *details = ZVZBinaryImageDetails{};
    // Copies all 33 bytes of the UUID text, then forces the terminator at index 32 so uuidString
    // is always a C string.
    std::memcpy(details->uuidString, facts.uuidText, sizeof(details->uuidString));
    details->uuidString[32] = 0;
    details->node.baseAddress = facts.base;
    details->node.size = facts.size;
    details->node.ehFrame = facts.ehFrameHeader;
    details->node.format = ZVZBinaryImageFormatELF;
}

void ZVZBinaryImageFillInImageDetails(ZVZBinaryImageDetails* details) {
    // Addresses below 4096 count as no pointer (null and the first page), and details without a
    // slice start address have no Mach-O header to read; either way the details are left as they
    // are.
    if (reinterpret_cast<uintptr_t>(details) < 4096 || !details->slice.startAddress) return;
    const ZVZMachOSliceRecord* slice = &details->slice;
    // The header's address in memory already includes the slide, so it is the base as is; section
    // addresses below are unslid and get vmaddrSlide added.
    details->node.baseAddress = reinterpret_cast<uintptr_t>(slice->startAddress);
    details->node.format = ZVZBinaryImageFormatMachO;
    // Walks each load command once, reading only the UUID, encryption and version commands; when
    // there are several version commands, the last one seen wins.
    ZVZMachOSliceEnumerateLoadCommands(slice, [details](uint32_t type, uint32_t, const uint8_t* command) {
        switch (type) {
            case kZVZMachOLCUUID:
                ZVZMachONormalizeUUID(ZVZMachOGetUUID(command), details->uuidString);
                break;
            case kZVZMachOLCEncryptionInfo:
            case kZVZMachOLCEncryptionInfo64:
                details->encrypted = ZVZMachOIsEncrypted(command);
                break;
            case kZVZMachOLCVersionMinMacOSX:
            case kZVZMachOLCVersionMinIPhoneOS:
            case kZVZMachOLCVersionMinTVOS:
            case kZVZMachOLCVersionMinWatchOS:
            case kZVZMachOLCBuildVersion:
                details->minSDK = ZVZMachOGetMinimumOSVersion(command);
                details->builtSDK = ZVZMachOGetLinkedSDKVersion(command);
                break;
            default:
                break;
        }
    });
    uint64_t textSize = 0;
    // The node's size is the __TEXT segment's size, left unchanged when that segment is absent.
    if (ZVZMachOSliceGetSegmentSize(slice, "__TEXT", &textSize)) details->node.size = textSize;
    ZVZMachOSection section;
    // Example: an __unwind_info section at 0x1000 in an image slid by 0x4000 is stored as 0x5000;
    // an absent section keeps 0, which ZVZBinaryImageHasUnwindInfo treats as none.
    if (ZVZMachOSliceGetSectionByName(slice, "__TEXT", "__unwind_info", &section))
        details->node.unwindInfo = uintptr_t(section.address + uint64_t(details->vmaddrSlide));
    if (ZVZMachOSliceGetSectionByName(slice, "__TEXT", "__eh_frame", &section))
        details->node.ehFrame = uintptr_t(section.address + uint64_t(details->vmaddrSlide));
    if (ZVZMachOSliceGetSectionByName(slice, "__DATA", "__crash_info", &section))
        details->node.crashInfo = uintptr_t(section.address + uint64_t(details->vmaddrSlide));
}

bool ZVZBinaryImageStoreNode(bool added, const ZVZBinaryImageDetails* details) {
    ZVZBinaryImageWritableContext* writable = ZVZBinaryImageWritable();
    if (!writable) {
        ZVZSDKLOG_WARN("Error: Writable context is NULL\n");
        return false;
    }
    const ZVZBinaryImageRuntimeNode& node = details->node;
    // A load claims the first free slot (baseAddress 0) by compare-and-swap, so two writers never
    // take the same slot; a slot lost to the other writer is skipped and the scan goes on.
    for (auto& slot : writable->nodes) {
        if (added) {
            uintptr_t expected = 0;
            if (slot.baseAddress.load(std::memory_order_acquire) != 0) continue;
            if (!slot.baseAddress.compare_exchange_strong(expected, node.baseAddress,
                                                          std::memory_order_acq_rel))
                continue;
            // These fields are written after the claim but before size, whose release store makes
            // them visible together to a reader that acquires size.
            slot.ehFrame.store(node.ehFrame, std::memory_order_relaxed);
            slot.unwindInfo.store(node.unwindInfo, std::memory_order_relaxed);
            slot.crashInfo.store(node.crashInfo, std::memory_order_relaxed);
            slot.format.store(node.format, std::memory_order_relaxed);
            slot.size.store(node.size, std::memory_order_release);  // publishes the node
            return true;
        }
        // Only a live slot matches: an earlier unload of the same base left a dead one.
        if (slot.baseAddress.load(std::memory_order_acquire) != node.baseAddress ||
            slot.size.load(std::memory_order_acquire) == 0)
            continue;
        slot.size.store(0, std::memory_order_release);  // withdrawn before its fields change
        slot.ehFrame.store(0, std::memory_order_relaxed);
        slot.unwindInfo.store(0, std::memory_order_relaxed);
        slot.crashInfo.store(0, std::memory_order_relaxed);
        slot.format.store(ZVZBinaryImageFormatNone, std::memory_order_relaxed);
        return true;
    }
    // Reached when all 512 slots are already claimed for a load, or when no live slot has this
    // base for an unload.
    ZVZSDKLOG_WARN("Error: Unable to track a %s node %p\n", added ? "loaded" : "unloaded",
                   reinterpret_cast<void*>(node.baseAddress));
    return false;
}

bool ZVZBinaryImageOpenIfNeeded(ZVZFile* file, bool* needsClosing) {
    *needsClosing = false;
    ZVZBinaryImageWritableContext* writable = ZVZBinaryImageWritable();
    // A descriptor left in the context is borrowed rather than reopened, and needsClosing stays
    // false so the caller does not close the shared one.
    int fd = writable ? writable->fileDescriptor.load() : -1;
    if (fd >= 0) {
        *file = ZVZFile{};
        file->fd = fd;
        return true;
    }
    // Otherwise the record is opened by path for this one write, and the caller must close it.
    const char* path = ZVZBinaryImagePath();
    if (!path || !ZVZFileInitWithPathMode(file, path, true, false)) {
        ZVZSDKLOG_WARN("Error: unable to open binary image log file\n");
        return false;
    }
    *needsClosing = true;
    return true;
}

void ZVZBinaryImageRecordDetails(ZVZFile* file, const ZVZBinaryImageDetails* details) {
    ZVZFileWriteHashEntryString(file, "uuid", details->uuidString);
    ZVZFileWriteHashEntryUint64(file, "base", details->node.baseAddress);
    // Size 0 with format None means the details were never filled from an image; the line is still
    // written.
    if (details->node.size == 0 && details->node.format == ZVZBinaryImageFormatNone)
        ZVZSDKLOG_WARN("Error: file is invalid\n");
    ZVZFileWriteHashEntryUint64(file, "size", details->node.size);
}

namespace {

// A framework's bundle (the Info.plist in the image's directory) names it and its versions;
// images under "/System" are the platform's own and are never described this way.
void ZVZBinaryImageRecordBundle(ZVZFile* file, const char* path) {
    // Any path beginning with "/System" is skipped, and a path must also contain ".framework" for
    // its bundle to be read.
    if (!path || std::strncmp(path, "/System", 7) == 0 || !std::strstr(path, ".framework")) return;
    // The bundle is the image's directory: for example, /opt/A.framework/A is described by
    // /opt/A.framework.
    fnd::Bundle bundle(std::filesystem::path(path).parent_path().string());
    // Keys whose value is not a non-empty string are left out of the line rather than written
    // empty.
    auto entry = [&](const char* key, const fnd::Value& value) {
        if (value.isString() && !value.string().empty())
            ZVZFileWriteHashEntryString(file, key, value.string().c_str());
    };
    entry("bundle_id", fnd::Value(bundle.bundleIdentifier()));
    entry("build_version", bundle.objectForInfoDictionaryKey("CFBundleVersion"));
    entry("display_version", bundle.objectForInfoDictionaryKey("CFBundleShortVersionString"));
}

// withBundle is false at crash time, where nothing may allocate.
//
// The line is composed in a buffer and written in one call: the binary-image queue and a
// crash-time lookup on another thread may add lines to the file at the same moment (the
// crash stops nobody else), and a line written piece by piece would be split by the
// other's, losing both lines and, at the next launch, the names of those images' frames.
void ZVZBinaryImageRecordSliceLine(bool added, const ZVZBinaryImageDetails* details, const char* path,
                                   bool withBundle) {
    ZVZFile target;
    bool needsClosing = false;
    if (!ZVZBinaryImageOpenIfNeeded(&target, &needsClosing)) return;
    // The line is built in a stack buffer, so this path allocates nothing when withBundle is false
    // at crash time.
    char line[kZVZBinaryImageLineCapacity];
    ZVZFile file;
    ZVZFileInitWithDescriptorAndBuffer(&file, target.fd, line, sizeof(line));
    ZVZFileWriteSectionStart(&file, added ? "load" : "unload");
    ZVZFileWriteHashStart(&file);
    ZVZFileWriteHashEntryString(&file, "path", path ? path : "");
    if (added && withBundle) ZVZBinaryImageRecordBundle(&file, path);
    ZVZBinaryImageRecordDetails(&file, details);
    ZVZFileWriteHashEnd(&file);
    ZVZFileWriteSectionEnd(&file);
    // The flush is where the composed line reaches the descriptor; the target is closed afterwards
    // only if it was opened here.
    ZVZFileFlushWriteBuffer(&file);
    if (needsClosing) ZVZFileClose(&target);
}

}  // namespace

void ZVZBinaryImageRecordSlice(bool added, const ZVZBinaryImageDetails* details, const char* path) {
    // Records made off crash time always look up the framework bundle, since allocation is allowed
    // here.
    ZVZBinaryImageRecordSliceLine(added, details, path, true);
}

void ZVZBinaryImageChanged(bool added, const void* header, intptr_t slide, const char* path) {
    ZVZBinaryImageDetails details;
    // Zeroes every field, so the node's addresses, size and uuidString stay 0 when the image lacks
    // the matching command or section.
    details = ZVZBinaryImageDetails{};
    details.slice = ZVZMachOSliceWithHeader(header);
    details.vmaddrSlide = slide;
    ZVZBinaryImageFillInImageDetails(&details);
    // The name is copied into a std::string and details are captured by value, because the queued
    // work may run after this call returns, when the caller's path pointer need not be valid.
    std::string name = path ? path : (ZVZMachOSliceGetExecutablePath(&details.slice) ?: "");
    ZVZBinaryImageOnQueue(
        [added, details, name] { ZVZBinaryImageRecordEvent(added, details, name.c_str()); });
}

void ZVZBinaryImageChangedELF(bool added, const crashrt::ImageFacts& facts, const char* path) {
    ZVZBinaryImageDetails details;
    ZVZBinaryImageDetailsFromFacts(facts, &details);
    std::string name = path ? path : "";
    // An image reported without a path is named by the main executable's path, when that can be
    // found.
    if (name.empty()) {
        char main[PATH_MAX];
        if (crashrt::mainExecutablePath(main, sizeof(main))) name = main;
    }
    ZVZBinaryImageOnQueue(
        [added, details, name] { ZVZBinaryImageRecordEvent(added, details, name.c_str()); });
}

void ZVZBinaryImageInit(ZVZPathReadOnlyContext* readOnly, ZVZBinaryImageWritableContext* writable) {
    // Without a writable context there is no table to reset, and nothing is started.
    if (!writable) return;
    // Every slot returns to free (baseAddress 0, size 0), so claims start again from slot 0.
    for (auto& slot : writable->nodes) {
        slot.size.store(0);
        slot.baseAddress.store(0);
        slot.ehFrame.store(0);
        slot.unwindInfo.store(0);
        slot.crashInfo.store(0);
        slot.format.store(0);
    }
    writable->fileDescriptor.store(-1);
    // The new generation retires the periodic chain and change handler of any earlier Init.
    const uint64_t generation = ++gZVZBinaryImageGeneration;
    dispatch::Queue queue = ZVZBinaryImageQueue();
    const char* path = readOnly ? readOnly->path : nullptr;
    // Resetting the file and opening it run as queue work; the opened descriptor is kept in the
    // context for the lines that follow.
    queue.async([writable, path] {
        if (path && !ZVZUnlinkIfExists(path))
            ZVZSDKLOG_WARN("Unable to reset the binary image log file %s\n", strerror(errno));
        ZVZFile file;
        bool needsClosing = false;
        if (!ZVZBinaryImageOpenIfNeeded(&file, &needsClosing)) {
            ZVZSDKLOG_WARN("Error: Unable to open the binary image log file during init\n");
            return;
        }
        writable->fileDescriptor.store(file.fd);
    });
    auto& tracker = crashrt::ImageTracker::shared();
    // The tracker reports each image loaded now, and later changes, through
    // ZVZBinaryImageChangedELF, which sends the records to the queue.
    tracker.start([](bool added, const crashrt::TrackedImage& image) {
        ZVZBinaryImageChangedELF(added, image.facts, image.path.c_str());
    });
    // A handler left from an Init since replaced returns without queuing a check.
    tracker.setChangeHandler([queue, generation] {
        if (gZVZBinaryImageGeneration.load() != generation) return;
        queue.async([] { crashrt::ImageTracker::shared().check(); });
    });
    // Ends start-up's shared descriptor: after this the context holds -1, and each later line
    // opens and closes the record by path.
    queue.async([writable] {
        int fd = writable->fileDescriptor.exchange(-1);
        if (fd >= 0) ::close(fd);
    });
    ZVZBinaryImageScheduleCheck(queue, generation);
}

void ZVZBinaryImageStop() {
    // Bumping the generation first ends the periodic chain and silences the old change handler
    // before the tracker is stopped.
    ++gZVZBinaryImageGeneration;
    crashrt::ImageTracker::shared().stop();
    crashrt::ImageTracker::shared().setChangeHandler(nullptr);
}

bool ZVZBinaryImageSafeFindImageForAddress(uintptr_t address, ZVZBinaryImageRuntimeNode* out) {
    // Only the writable context is needed, not the initialized flag: a handler armed during
    // a start-up that ran past its time-out still names its frames.
    if (reinterpret_cast<uintptr_t>(out) < 4096 || address == 0) return false;
    ZVZBinaryImageWritableContext* writable = ZVZBinaryImageWritable();
    if (!writable) return false;
    for (auto& slot : writable->nodes) {
        uintptr_t base = slot.baseAddress.load(std::memory_order_acquire);
        if (base == 0) break;  // slots are claimed in order: the rest are free
        uint64_t size = slot.size.load(std::memory_order_acquire);
        // The unsigned difference tests both bounds. With base 0x20000000 and size 0x100,
        // 0x200000FF (offset 0xFF) is found but 0x20000100 (offset 0x100) is not; a withdrawn
        // slot's size 0 rejects every address.
        if (address < base || address - base >= size) continue;
        out->baseAddress = base;
        out->size = size;
        out->ehFrame = slot.ehFrame.load(std::memory_order_relaxed);
        out->unwindInfo = slot.unwindInfo.load(std::memory_order_relaxed);
        out->crashInfo = slot.crashInfo.load(std::memory_order_relaxed);
        out->format = slot.format.load(std::memory_order_relaxed);
        return true;
    }
    // Not tracked yet (loaded after the last check): ask the loader's link map.
    crashrt::ImageFacts facts;
    // A stack buffer for the path keeps the link-map lookup free of allocation.
    char path[1024];
    if (!crashrt::linkMapImageForAddress(address, facts, path, sizeof(path))) return false;
    ZVZBinaryImageDetails details;
    ZVZBinaryImageDetailsFromFacts(facts, &details);
    *out = details.node;
    // The found node is returned even when the table is full and cannot store it; the line is
    // written only when a slot was taken, and without bundle data since nothing may allocate.
    if (ZVZBinaryImageStoreNode(true, &details)) ZVZBinaryImageRecordSliceLine(true, &details, path, false);
    return true;
}

bool ZVZBinaryImageHasUnwindInfo(const ZVZBinaryImageRuntimeNode* node) {
    if (!node) return false;
    // Values below 4096 count as absent; ELF images are judged by their .eh_frame_hdr, all others
    // by __unwind_info.
    if (node->format == ZVZBinaryImageFormatELF) return node->ehFrame >= 4096;
    return node->unwindInfo >= 4096;
}

bool ZVZBinaryImageFindImageForUUID(const char* uuid, ZVZBinaryImageDetails* out) {
    if (!uuid || !out) {
        ZVZSDKLOG_WARN("null input\n");
        return false;
    }
    for (const auto& image : crashrt::ImageTracker::loadedImagesNow()) {
        // Comparing 33 bytes includes the terminator, so a string that only shares a prefix with
        // the image's UUID does not match.
        if (std::strncmp(image.facts.uuidText, uuid, 33) != 0) continue;
        ZVZBinaryImageDetailsFromFacts(image.facts, out);
        return true;
    }
    return false;
}
