#include "platform/ffmpeg/FFmpegLibraries.h"

#include "platform/foundation/LazyEntries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

// Each listed function gets an entry of its own name that jumps through a slot; the slot
// holds a first-call thunk until the libraries are loaded (LazyEntries.h).
extern "C" {
__attribute__((visibility("hidden"))) void ffmpegLibrariesResolve(void** slot);
#define LK_FFMPEG_SYMBOL(name) LK_LAZY_SLOT_DECLARATION(ffmpegLibraries, name)
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_FFMPEG_SYMBOL
}
#define LK_FFMPEG_SYMBOL(name) LK_LAZY_ENTRY(ffmpegLibraries, name)
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_FFMPEG_SYMBOL
LK_LAZY_FIRST_CALL(ffmpegLibraries)

namespace media {

namespace {

#define FFMPEG_LIBRARIES_STR2(x) #x
#define FFMPEG_LIBRARIES_STR(x) FFMPEG_LIBRARIES_STR2(x)

// In load order: each after the ones it needs.
const char* const ffmpegLibrariesNames[] = {
    "libavutil.so." FFMPEG_LIBRARIES_STR(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." FFMPEG_LIBRARIES_STR(LIBSWRESAMPLE_VERSION_MAJOR),
    "libswscale.so." FFMPEG_LIBRARIES_STR(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." FFMPEG_LIBRARIES_STR(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." FFMPEG_LIBRARIES_STR(LIBAVFORMAT_VERSION_MAJOR),
};
constexpr size_t ffmpegLibrariesCount = sizeof ffmpegLibrariesNames / sizeof ffmpegLibrariesNames[0];

struct FFmpegLibrariesEntry {
    void** slot;
    const char* name;
};

const FFmpegLibrariesEntry ffmpegLibrariesEntries[] = {
#define LK_FFMPEG_SYMBOL(name) {&ffmpegLibrariesSlot_##name, #name},
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_FFMPEG_SYMBOL
};

std::mutex ffmpegLibrariesMutex;
std::atomic<bool> ffmpegLibrariesLoaded{false};
void* ffmpegLibrariesHandles[ffmpegLibrariesCount];

[[noreturn]] void ffmpegLibrariesFail(const char* what, const char* detail) {
    std::fprintf(stderr, "larkspan: %s: %s\n", what, detail ? detail : "unknown error");
    std::abort();
}

// Loads every library and points every slot at its function. Called with the mutex held.
void ffmpegLibrariesLoadLocked() {
    if (ffmpegLibrariesLoaded.load(std::memory_order_relaxed)) return;
    for (size_t i = 0; i < ffmpegLibrariesCount; ++i) {
        // RTLD_LOCAL: FFmpeg's names stay out of the global scope, where the executable's
        // entries of the same names are not visible anyway (they are hidden).
        ffmpegLibrariesHandles[i] = ::dlopen(ffmpegLibrariesNames[i], RTLD_NOW | RTLD_LOCAL);
        if (!ffmpegLibrariesHandles[i]) ffmpegLibrariesFail("cannot load FFmpeg", ::dlerror());
    }
    for (const FFmpegLibrariesEntry& entry : ffmpegLibrariesEntries) {
        void* target = nullptr;
        for (size_t i = ffmpegLibrariesCount; i-- > 0 && !target;)
            target = ::dlsym(ffmpegLibrariesHandles[i], entry.name);
        if (!target) ffmpegLibrariesFail("FFmpeg lacks a function the player calls", entry.name);
        __atomic_store_n(entry.slot, target, __ATOMIC_RELEASE);
    }
    ffmpegLibrariesLoaded.store(true, std::memory_order_release);
}

}  // namespace

bool FFmpegLibraries::loaded() { return ffmpegLibrariesLoaded.load(std::memory_order_acquire); }

void FFmpegLibraries::load() {
    if (loaded()) return;
    std::lock_guard lock(ffmpegLibrariesMutex);
    ffmpegLibrariesLoadLocked();
}

}  // namespace media

extern "C" void ffmpegLibrariesResolve(void** slot) {
    (void)slot;  // every slot is filled at once
    media::FFmpegLibraries::load();
}
