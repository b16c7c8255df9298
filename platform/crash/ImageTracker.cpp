/*
 * Keeps a snapshot of the loader's image list for the crash reporter and, separately, finds the
 * image around an address at crash time. readLoadedImages walks dl_iterate_phdr once, collecting
 * facts for each image and the loader's add and remove counters; check compares only the counters
 * first and rereads and diffs the lists when they moved. openSharedObject and closeSharedObject
 * wrap dlopen and dlclose and then call the change handler. linkMapImageForAddress instead reads
 * _r_debug's link map and the program headers through readMemory, taking no loader lock.
 */
#include "platform/crash/ImageTracker.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <cstring>

#include "platform/crash/HostFacts.h"
#include "platform/crash/ProcessFacts.h"
#include "platform/crash/SignalSafeMd5.h"

namespace crashrt {

namespace {

// Passed through dl_iterate_phdr's void pointer: a null images means counters only, and first
// marks the first callback, the only one whose counters are kept.
struct ImageTrackerScan {
    std::vector<TrackedImage>* images;
    uint64_t adds;
    uint64_t subs;
    bool first;
};

int ImageTrackerVisit(dl_phdr_info* info, size_t size, void* data) {
    auto* scan = static_cast<ImageTrackerScan*>(data);
    // The counters are read only when the loader's size argument covers dlpi_subs; otherwise they
    // stay 0.
    if (scan->first && size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
        scan->adds = info->dlpi_adds;
        scan->subs = info->dlpi_subs;
    }
    scan->first = false;
    if (!scan->images) return 0;
    TrackedImage image;
    // An image whose facts cannot be built is left out, but the walk goes on because the callback
    // still returns 0.
    if (!loadedImageFacts(*info, image.facts)) return 0;
    image.path = info->dlpi_name ? info->dlpi_name : "";
    scan->images->push_back(std::move(image));
    return 0;
}

// Two records match only when base, size, path and all 16 uuid bytes are equal; the unwind table
// address and the build-id length are not compared.
bool ImageTrackerSame(const TrackedImage& a, const TrackedImage& b) {
    return a.facts.base == b.facts.base && a.facts.size == b.facts.size && a.path == b.path &&
           std::memcmp(a.facts.uuid, b.facts.uuid, sizeof(a.facts.uuid)) == 0;
}

bool ImageTrackerContains(const std::vector<TrackedImage>& images, const TrackedImage& image) {
    for (const auto& known : images)
        if (ImageTrackerSame(known, image)) return true;
    return false;
}

}  // namespace

ImageTracker& ImageTracker::shared() {
    // Created on first use and never deleted, so no destructor runs for it at exit; the
    // function-local static makes the first creation happen once even with concurrent callers.
    static ImageTracker& tracker = *new ImageTracker;
    return tracker;
}

std::vector<TrackedImage> ImageTracker::readLoadedImages(uint64_t* adds, uint64_t* subs) {
    std::vector<TrackedImage> images;
    ImageTrackerScan scan{&images, 0, 0, true};
    dl_iterate_phdr(ImageTrackerVisit, &scan);
    *adds = scan.adds;
    *subs = scan.subs;
    return images;
}

void ImageTracker::start(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
    // The listener is stored and every image replayed as added under the lock, so a concurrent
    // check cannot interleave its reports with the replay.
    images_ = readLoadedImages(&adds_, &subs_);
    if (listener_)
        for (const auto& image : images_) listener_(true, image);
}

void ImageTracker::stop() {
    std::lock_guard lock(mutex_);
    listener_ = nullptr;
}

bool ImageTracker::check() {
    std::lock_guard lock(mutex_);
    ImageTrackerScan counters{nullptr, 0, 0, true};
    dl_iterate_phdr(ImageTrackerVisit, &counters);
    // A counters-only walk: with images null the visitor builds no facts, so an unchanged loader
    // costs one iteration and no hashing.
    if (counters.adds == adds_ && counters.subs == subs_) return false;
    uint64_t adds = 0, subs = 0;
    // The second walk returns its own counters, so if the loader changed between the two walks,
    // the stored counters are the ones of the list actually kept.
    std::vector<TrackedImage> now = readLoadedImages(&adds, &subs);
    // The old list is kept in before so removals can be found after images_ is replaced; the
    // snapshot and counters are updated even when no listener is set.
    std::vector<TrackedImage> before = std::move(images_);
    images_ = std::move(now);
    adds_ = adds;
    subs_ = subs;
    if (!listener_) return true;
    for (const auto& image : before)
        if (!ImageTrackerContains(images_, image)) listener_(false, image);
    for (const auto& image : images_)
        if (!ImageTrackerContains(before, image)) listener_(true, image);
    return true;
}

void ImageTracker::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    changeHandler_ = std::move(handler);
}

void ImageTracker::notifyChanged() {
    // The handler is copied under the lock and called after it is released, so it may call check
    // or other locking members without deadlocking.
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = changeHandler_;
    }
    if (handler) handler();
}

void* ImageTracker::openSharedObject(const char* path, int flags) {
    void* handle = ::dlopen(path, flags);
    shared().notifyChanged();
    return handle;
}

int ImageTracker::closeSharedObject(void* handle) {
    int result = ::dlclose(handle);
    shared().notifyChanged();
    return result;
}

std::vector<TrackedImage> ImageTracker::loadedImagesNow() {
    uint64_t adds = 0, subs = 0;
    return readLoadedImages(&adds, &subs);
}

std::vector<TrackedImage> ImageTracker::images() const {
    std::lock_guard lock(mutex_);
    return images_;
}

// ------------------------------------------------------------------ crash-time link map

namespace {

template <typename T>
bool ImageTrackerRead(uintptr_t address, T* out) {
    return readMemory(reinterpret_cast<const void*>(address), out, sizeof(T));
}

// Facts of the image whose program headers are at phdrs (phnum of them), with load bias.
bool ImageTrackerFactsFromHeaders(uintptr_t bias, uintptr_t phdrs, size_t phnum, uintptr_t address,
                                  ImageFacts& out) {
    if (phnum == 0 || phnum > 256) return false;
    uintptr_t low = UINTPTR_MAX, high = 0, ehFrameHeader = 0, executable = 0;
    uintptr_t notes[4] = {};
    size_t notesSizes[4] = {}, noteSegments = 0, executableSize = 0;
    bool contains = false;
    for (size_t i = 0; i < phnum; ++i) {
        Elf64_Phdr ph;
        if (!ImageTrackerRead(phdrs + i * sizeof(Elf64_Phdr), &ph)) return false;
        if (ph.p_type == PT_LOAD) {
            uintptr_t start = bias + ph.p_vaddr;
            if (start < low) low = start;
            if (start + ph.p_memsz > high) high = start + ph.p_memsz;
            // Written as a difference so start + p_memsz is not formed: start 0x7f0000 with memsz
            // 0x1000 contains 0x7f0fff but not 0x7f1000.
            if (address >= start && address - start < ph.p_memsz) contains = true;
            if ((ph.p_flags & PF_X) && !executable) {
                executable = start;
                executableSize = ph.p_filesz;
            }
        } else if (ph.p_type == PT_GNU_EH_FRAME) {
            ehFrameHeader = bias + ph.p_vaddr;
        } else if (ph.p_type == PT_NOTE && noteSegments < 4) {
            notes[noteSegments] = bias + ph.p_vaddr;
            notesSizes[noteSegments++] = ph.p_memsz;
        }
    }
    // The image is taken only when address lies inside one of its PT_LOAD ranges, not merely
    // between its lowest and highest addresses.
    if (!contains) return false;
    out = ImageFacts{};
    out.base = low;
    // For example, segments at 0x1000 (memsz 0x500) and 0x3000 (memsz 0x200) give base 0x1000 and
    // size 0x3200 - 0x1000 = 0x2200.
    out.size = high - low;
    out.ehFrameHeader = ehFrameHeader;
    // The build-id note, read one note header at a time, in every note segment.
    for (size_t segment = 0; segment < noteSegments && !out.uuidFromBuildId; ++segment) {
        const uintptr_t at = notes[segment];
        const size_t notesSize = notesSizes[segment];
        for (size_t offset = 0; offset + sizeof(Elf64_Nhdr) <= notesSize;) {
            Elf64_Nhdr header;
            if (!ImageTrackerRead(at + offset, &header)) break;
            // Name and descriptor are padded to 4 bytes: a size of 4 stays 4, 20 stays 20, and 5
            // becomes 8.
            size_t nameSize = (size_t(header.n_namesz) + 3) & ~size_t(3);
            size_t descSize = (size_t(header.n_descsz) + 3) & ~size_t(3);
            uintptr_t name = at + offset + sizeof(header);
            char gnu[4] = {};
            if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && header.n_descsz > 0 &&
                readMemory(reinterpret_cast<const void*>(name), gnu, 4) && std::memcmp(gnu, "GNU", 4) == 0) {
                // At most 64 bytes are kept; the uuid takes the first 16 and stays zero past a
                // shorter build-id, so an 8-byte build-id leaves uuid bytes 8 to 15 zero.
                size_t length = header.n_descsz < sizeof(out.buildId) ? header.n_descsz : sizeof(out.buildId);
                if (readMemory(reinterpret_cast<const void*>(name + nameSize), out.buildId, length)) {
                    out.buildIdLength = length;
                    std::memcpy(out.uuid, out.buildId, length < 16 ? length : 16);
                    out.uuidFromBuildId = true;
                }
                break;
            }
            if (nameSize > notesSize || descSize > notesSize) break;
            offset += sizeof(header) + nameSize + descSize;
        }
    }
    if (!out.uuidFromBuildId && executable) {
        // No build-id: the MD5 of the first executable segment, as at start-up.
        SignalSafeMd5 md5;
        uint8_t chunk[4096];
        // Hashes p_filesz bytes of the first executable segment in 4096-byte chunks on the stack;
        // a failed read ends the loop, and the digest then covers only the bytes read before it.
        for (size_t done = 0; done < executableSize;) {
            size_t take = executableSize - done < sizeof(chunk) ? executableSize - done : sizeof(chunk);
            if (!readMemory(reinterpret_cast<const void*>(executable + done), chunk, take)) break;
            md5.update(chunk, take);
            done += take;
        }
        md5.finish(out.uuid);
    }
    uuidText(out.uuid, out.uuidText);
    out.architecture = hostArchitecture();
    return true;
}

}  // namespace

bool linkMapImageForAddress(uintptr_t address, ImageFacts& out, char* path, size_t capacity) {
    if (address < 4096) return false;
    r_debug debug;
    if (!ImageTrackerRead(reinterpret_cast<uintptr_t>(&_r_debug), &debug)) return false;
    uintptr_t at = reinterpret_cast<uintptr_t>(debug.r_map);
    for (int n = 0; at && n < 4096; ++n) {
        link_map map;
        if (!ImageTrackerRead(at, &map)) return false;
        char first = 0;
        bool unnamed = !map.l_name || !readMemory(map.l_name, &first, 1) || first == 0;
        uintptr_t phdrs = 0;
        size_t phnum = 0;
        uintptr_t bias = map.l_addr;
        // Only the first entry may be the main program; its bias comes from AT_PHDR minus
        // PT_PHDR's p_vaddr, e.g. headers at 0x555555554040 with p_vaddr 0x40 give bias
        // 0x555555554000.
        if (n == 0 && unnamed) {
            // The main program: its program headers are in the auxiliary vector.
            phdrs = getauxval(AT_PHDR);
            phnum = getauxval(AT_PHNUM);
            for (size_t i = 0; i < phnum; ++i) {
                Elf64_Phdr ph;
                if (ImageTrackerRead(phdrs + i * sizeof(ph), &ph) && ph.p_type == PT_PHDR)
                    bias = phdrs - ph.p_vaddr;
            }
        } else {
            Elf64_Ehdr header;
            // For other entries the ELF header is read at l_addr and the program headers at l_addr
            // + e_phoff, with l_addr as the bias; an entry without the ELF magic there is skipped.
            if (ImageTrackerRead(map.l_addr, &header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0) {
                phdrs = map.l_addr + header.e_phoff;
                phnum = header.e_phnum;
            }
        }
        if (phdrs && ImageTrackerFactsFromHeaders(bias, phdrs, phnum, address, out)) {
            if (path && capacity) {
                path[0] = 0;
                if (unnamed) {
                    mainExecutablePath(path, capacity);
                } else {
                    size_t i = 0;
                    // The name is copied one byte at a time, so an unreadable byte ends the copy;
                    // the path is cut to capacity - 1 bytes and always terminated.
                    for (; i + 1 < capacity; ++i) {
                        char c = 0;
                        if (!readMemory(map.l_name + i, &c, 1) || c == 0) break;
                        path[i] = c;
                    }
                    path[i] = 0;
                }
            }
            return true;
        }
        at = reinterpret_cast<uintptr_t>(map.l_next);
    }
    return false;
}

}  // namespace crashrt
