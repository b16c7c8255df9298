// Fuzzes the audio-file metadata reader (container tags, pictures, the audio byte count
// and the MPEG-4 item-list walker) with arbitrary file contents.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/audio/AudioFileMetadata.h"
#include "platform/audio/detail/Mp4Tempo.h"
#include "platform/audio/testing/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = audio::testing::fuzzInputFile(data, size);
    if (path.empty()) return 0;

    auto file = audio::AudioFileMetadata::open(path);
    if (file.ok()) {
        const fnd::Value& info = (*file)->infoDictionary();
        for (const auto& [key, value] : info.dictionary()) (void)value.stringValue().size();
        if ((*file)->albumArtwork()) (void)(*file)->albumArtwork()->size();
        (void)(*file)->audioDataByteCount();
    }
    (void)audio::detail::mp4Tempo(path);
    return 0;
}
