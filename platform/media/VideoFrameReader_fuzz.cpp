// Fuzzes the video pane's frame source with arbitrary file contents: opening, reaching
// times forwards, backwards and past the end, and converting pictures.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/audio/testing/FuzzFile.h"
#include "platform/media/VideoFrameReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = audio::testing::fuzzInputFile(data, size);
    if (path.empty()) return 0;
    auto reader = media::VideoFrameReader::open(path);
    if (!reader.ok()) return 0;
    int budget = 0;
    for (double t : {0.0, 0.2, 0.1, 5.0, -1.0, 0.04}) {
        auto frame = (*reader)->frameAt(t, 0.01, 0.01, [&] { return ++budget > 400; });
        if (!frame.ok()) continue;
        (void)(*reader)->image(*frame, 32, 18);
    }
    return 0;
}
