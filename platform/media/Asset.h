#pragma once
// media::Asset — a media file (audio or video) seen as a whole: its tracks, duration,
// tags and whether its audio can be exported. Made for a file URL; the file is read once,
// on the first question asked, and the answers are kept.
//
// A caller may rely on:
// - make() always answers an asset; a URL that is not a file URL, or a file that is
//   missing, empty, a directory or not a media container, gives an unreadable asset:
//   isReadable() false, loadError() says why, no tracks, invalid duration, no metadata,
//   not exportable, not protected;
// - hasProtectedContent() is true only when a track's packets are encrypted as FFmpeg
//   reports it (CENC / 'drms' sample entries, encryption side data);
// - isExportable() is true for a readable, unprotected asset with at least one audio
//   track whose codec FFmpeg can decode and whose first packet is readable;
// - duration() is the longest track's duration in that track's own timescale (a
//   44.1 kHz audio track gives timescale 44100), else the container's duration in
//   microseconds; invalid when nothing states it;
// - tracks come in container order (attached cover pictures are tags, not tracks);
// - commonMetadata() holds the file's tags that have a common key, in the container's
//   order, each in the key space of its container; metadata() holds all of them;
// - every method may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/media/AssetTrack.h"
#include "platform/media/MetadataItem.h"
#include "platform/media/Time.h"

namespace media {

class Asset : public std::enable_shared_from_this<Asset> {
  public:
    static std::shared_ptr<Asset> make(const fnd::URL& url);
    static std::shared_ptr<Asset> make(const std::string& path);

    const fnd::URL& url() const { return url_; }
    // The local path of the URL ("" when it is not a file URL).
    const std::string& path() const { return path_; }

    bool isReadable() const;
    // Why the asset is unreadable (nullopt when it is readable).
    std::optional<fnd::Error> loadError() const;
    bool hasProtectedContent() const;
    bool isExportable() const;
    Time duration() const;
    std::vector<AssetTrack> tracks() const;
    std::vector<AssetTrack> tracks(MediaType type) const;
    std::vector<MetadataItem> commonMetadata() const;
    std::vector<MetadataItem> metadata() const;

    Asset(const Asset&) = delete;
    Asset& operator=(const Asset&) = delete;

  private:
    struct Loaded;
    explicit Asset(fnd::URL url);
    const Loaded& loaded() const;

    fnd::URL url_;
    std::string path_;
    mutable std::once_flag once_;
    mutable std::shared_ptr<const Loaded> loaded_;
};

}  // namespace media
