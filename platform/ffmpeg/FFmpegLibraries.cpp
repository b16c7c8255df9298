#include "platform/ffmpeg/FFmpegLibraries.h"

#include "platform/foundation/LazyEntries.h"
#include "platform/foundation/LazyLibrary.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavdevice/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

// Each listed function gets an entry of its own name that jumps through a slot; the slot
// holds a first-call thunk until the libraries are loaded (LazyEntries.h).
extern "C" {
__attribute__((visibility("hidden"))) void ffmpegLibrariesResolve(void** slot);
__attribute__((visibility("hidden"))) void ffmpegDevicesResolve(void** slot);
#define LK_LAZY_FUNCTION(name) LK_LAZY_SLOT_DECLARATION(ffmpegLibraries, name)
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_LAZY_FUNCTION
#define LK_LAZY_FUNCTION(name) LK_LAZY_SLOT_DECLARATION(ffmpegDevices, name)
#include "platform/ffmpeg/FFmpegDeviceSymbols.h"
#undef LK_LAZY_FUNCTION
}
#define LK_LAZY_FUNCTION(name) LK_LAZY_ENTRY(ffmpegLibraries, name)
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_LAZY_FUNCTION
LK_LAZY_FIRST_CALL(ffmpegLibraries)
#define LK_LAZY_FUNCTION(name) LK_LAZY_ENTRY(ffmpegDevices, name)
#include "platform/ffmpeg/FFmpegDeviceSymbols.h"
#undef LK_LAZY_FUNCTION
LK_LAZY_FIRST_CALL(ffmpegDevices)

namespace media {

namespace {

#define FFMPEG_LIBRARIES_STR2(x) #x
#define FFMPEG_LIBRARIES_STR(x) FFMPEG_LIBRARIES_STR2(x)

// The sonames of the ABI the headers describe, in load order: each after the ones it needs.
const char* const ffmpegLibrariesNames[] = {
    "libavutil.so." FFMPEG_LIBRARIES_STR(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." FFMPEG_LIBRARIES_STR(LIBSWRESAMPLE_VERSION_MAJOR),
    "libswscale.so." FFMPEG_LIBRARIES_STR(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." FFMPEG_LIBRARIES_STR(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." FFMPEG_LIBRARIES_STR(LIBAVFORMAT_VERSION_MAJOR),
};
const char* const ffmpegDevicesNames[] = {
    "libavdevice.so." FFMPEG_LIBRARIES_STR(LIBAVDEVICE_VERSION_MAJOR),
};

const fnd::LazyLibrary::Function ffmpegLibrariesFunctions[] = {
#define LK_LAZY_FUNCTION(name) {&ffmpegLibrariesSlot_##name, #name},
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_LAZY_FUNCTION
};

const fnd::LazyLibrary::Function ffmpegDevicesFunctions[] = {
#define LK_LAZY_FUNCTION(name) {&ffmpegDevicesSlot_##name, #name},
#include "platform/ffmpeg/FFmpegDeviceSymbols.h"
#undef LK_LAZY_FUNCTION
};

constinit fnd::LazyLibrary ffmpegLibraries("FFmpeg", ffmpegLibrariesNames, ffmpegLibrariesFunctions);
constinit fnd::LazyLibrary ffmpegDevices("FFmpeg's devices", ffmpegDevicesNames, ffmpegDevicesFunctions);

}  // namespace

bool FFmpegLibraries::loaded() { return ffmpegLibraries.loaded(); }

void FFmpegLibraries::load() { ffmpegLibraries.load(); }

bool FFmpegLibraries::devicesLoaded() { return ffmpegDevices.loaded(); }

void FFmpegLibraries::loadDevices() {
    // libavdevice registers its devices with the libavformat the other set loaded.
    ffmpegLibraries.load();
    ffmpegDevices.load();
}

}  // namespace media

extern "C" void ffmpegLibrariesResolve(void** slot) {
    (void)slot;  // every slot is filled at once
    media::FFmpegLibraries::load();
}

extern "C" void ffmpegDevicesResolve(void** slot) {
    (void)slot;  // every slot is filled at once
    media::FFmpegLibraries::loadDevices();
}
