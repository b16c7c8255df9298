// Fuzzes loading an asset (tracks, durations, protection, tags and pictures) from
// arbitrary file contents.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/audio/testing/FuzzFile.h"
#include "platform/media/Asset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = audio::testing::fuzzInputFile(data, size);
    if (path.empty()) return 0;
    auto asset = media::Asset::make(path);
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
