#pragma once
// crashrt::ImageTracker — follows the loaded ELF images of this process for the crash
// reporter: what is loaded at start, and what shared objects come and go afterwards.
//
// What a caller may rely on:
// - start(listener) reports every image loaded now as added, on the calling thread, in
//   the loader's order, before it returns.
// - check() compares the loader's load and unload counters with those of the last look;
//   when they moved, it reads the loader's list again and reports the differences:
//   removals first (images no longer listed), then additions, on the calling thread. An
//   image unloaded and loaded again at the same address between two looks is reported as
//   removed and added when its identity or path changed.
// - openSharedObject/closeSharedObject are how the platform loads and unloads shared
//   objects (dlopen/dlclose); each ends by calling the change handler, so a tracker's
//   owner can check at once instead of waiting for its next periodic look.
// - Thread-safe. The listener runs under the tracker's lock: it must not call back into
//   the tracker.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crash/ElfImage.h"

namespace crashrt {

struct TrackedImage {
    ImageFacts facts;
    std::string path;  // "" for the main program
};

class ImageTracker {
  public:
    using Listener = std::function<void(bool added, const TrackedImage& image)>;

    static ImageTracker& shared();

    void start(Listener listener);
    void stop();
    // True when something changed (and was reported).
    bool check();
    void setChangeHandler(std::function<void()> handler);

    static void* openSharedObject(const char* path, int flags);
    static int closeSharedObject(void* handle);

    // The images as of the last look.
    std::vector<TrackedImage> images() const;
    // The images the loader lists now, in its order.
    static std::vector<TrackedImage> loadedImagesNow();

  private:
    void notifyChanged();
    static std::vector<TrackedImage> readLoadedImages(uint64_t* adds, uint64_t* subs);

    mutable std::mutex mutex_;
    Listener listener_;
    std::function<void()> changeHandler_;
    std::vector<TrackedImage> images_;
    uint64_t adds_ = 0;
    uint64_t subs_ = 0;
};

// Crash-time fallback: the loaded image containing address, found by walking the dynamic
// loader's link map (_r_debug) with validated reads only: no loader lock, no allocation,
// async-signal-safe. Reads the image's ELF and program headers and its build-id note
// from memory; an image without a build-id gets the MD5 of its first executable segment,
// as at start-up. path (when given)
// receives the loader's name ("" for the main program is replaced by its path).
bool linkMapImageForAddress(uintptr_t address, ImageFacts& out, char* path, size_t capacity);

}  // namespace crashrt
