#include "platform/media/MediaItem.h"

#include <unistd.h>

#include "platform/foundation/StableHash.h"
#include "platform/media/Artwork.h"
#include "platform/media/MediaFileReader.h"
#include "platform/ui/Image.h"

namespace media {

namespace {
// 0 means "no song" to every caller, so a hash that lands on it moves one up.
uint64_t nonZero(uint64_t h) {
    return h ? h : 1;
}
}  // namespace

uint64_t MediaItem::persistentIDForPath(const std::string& absolutePath) {
    return nonZero(fnd::stableHash(absolutePath));
}

uint64_t MediaItem::albumPersistentIDFor(const std::string& albumArtist, const std::string& artist,
                                         const std::string& albumTitle) {
    const std::string& who = albumArtist.empty() ? artist : albumArtist;
    // The separator keeps ("ab", "c") and ("a", "bc") apart; it never occurs in a tag.
    uint64_t h = fnd::stableHashAppend(fnd::stableHash(who), "\x1f");
    return nonZero(fnd::stableHashAppend(h, albumTitle));
}

std::optional<fnd::URL> MediaItem::assetURL() const {
    if (path.empty() || ::access(path.c_str(), R_OK) != 0) return std::nullopt;
    return fnd::URL::fileURL(path, false);
}

std::shared_ptr<Artwork> MediaItem::artwork() const {
    std::lock_guard lock(artworkMutex_);
    if (!artworkLoaded_) {
        artworkLoaded_ = true;
        if (hasArtwork) {
            fnd::Data bytes = readMediaFileArtwork(path);
            if (!bytes.empty())
                if (auto image = ui::Image::fromData(bytes); image.ok())
                    artwork_ = std::make_shared<Artwork>(*image);
        }
    }
    return artwork_;
}

}  // namespace media
