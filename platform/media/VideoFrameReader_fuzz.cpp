// Fuzzes the video pane's frame source with arbitrary file contents: opening, reaching
// times forwards, backwards and past the end, and converting pictures.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/media/VideoFrameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = [] {
        fnd::setStderrLevel(fnd::LogLevel::Fault);
        return ::memfd_create("lk-video-fuzz", 0);
    }();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    auto reader = media::VideoFrameReader::open("/proc/self/fd/" + std::to_string(fd));
    if (!reader.ok()) return 0;
    int budget = 0;
    for (double t : {0.0, 0.2, 0.1, 5.0, -1.0, 0.04}) {
        auto frame = (*reader)->frameAt(t, 0.01, 0.01, [&] { return ++budget > 400; });
        if (!frame.ok()) continue;
        (void)(*reader)->image(*frame, 32, 18);
    }
    return 0;
}
