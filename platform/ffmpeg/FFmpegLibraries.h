#pragma once
// FFmpeg's libraries (libavformat, libavcodec, libavutil, libswresample, libswscale) are
// loaded on the first call of any FFmpeg function, not at process start: they and the
// sixty-odd libraries they need (codecs, hardware acceleration, X11, OpenCL, network
// protocols) cost a large share of start-up and the first frame needs none of them.
//
// Callers include FFmpeg's own headers and call its functions as usual; every function the
// project calls is listed in FFmpegSymbols.h and answered by an entry here that loads the
// libraries once (any thread; concurrent first calls wait for the one loading) and then
// jumps straight to FFmpeg's function, arguments untouched. A library that cannot be
// loaded, or a listed function it lacks, ends the process with a message, as a missing
// library at start did before.
//
// FFmpeg's device library (libavdevice: cameras, screen grabbing, sound servers) is a set of
// its own, loaded on the first call of one of its functions (FFmpegDeviceSymbols.h): reading
// and writing files never needs it nor the X11, SDL and sound-server libraries it brings.

namespace media {

class FFmpegLibraries {
public:
    // Whether the libraries are loaded in this process.
    static bool loaded();
    // Loads them now (idempotent). For a caller that wants the cost paid at a moment of its
    // choosing, off the main thread say.
    static void load();
    // Whether the device library is loaded in this process.
    static bool devicesLoaded();
    // Loads the device library, and the other libraries first (idempotent, any thread).
    static void loadDevices();
};

}  // namespace media
