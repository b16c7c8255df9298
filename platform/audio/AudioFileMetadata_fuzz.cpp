// Fuzzes the audio-file metadata reader (container tags, pictures, the audio byte count
// and the MPEG-4 item-list walker) with arbitrary file contents.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/audio/AudioFileMetadata.h"
#include "platform/audio/detail/Mp4Tempo.h"
#include "platform/foundation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = [] {
        fnd::setStderrLevel(fnd::LogLevel::Fault);
        return ::memfd_create("lk-metadata-fuzz", 0);
    }();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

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
