// Fuzzes loading an asset (tracks, durations, protection, tags and pictures) from
// arbitrary file contents.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/media/Asset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = [] {
        fnd::setStderrLevel(fnd::LogLevel::Fault);
        return ::memfd_create("lk-asset-fuzz", 0);
    }();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
    auto asset = media::Asset::make("/proc/self/fd/" + std::to_string(fd));
    if (asset->isReadable()) {
        (void)asset->isExportable();
        (void)asset->duration().seconds();
        for (const media::AssetTrack& t : asset->tracks())
            (void)t.minFrameDuration().multipliedBy(0.5).seconds();
        auto common = asset->commonMetadata();
        (void)media::MetadataItem::itemsFromArray(common, media::commonkey::artwork, media::keyspace::common);
    }
    return 0;
}
