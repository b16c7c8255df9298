#pragma once
// media::MediaItem — one song of the music library, as its index knows it. Items are
// shared and immutable (`MediaItemPtr`); a rescan makes new ones, so an item a caller
// holds keeps the values it had when it was read.
//
// IDs: persistentID is the stable hash of the file's absolute path and
// albumPersistentID the stable hash of the album's artist (the album artist, else the
// artist) and title; both stay the same across runs and rescans while the file stays
// where it is and keeps its tags, and neither is ever 0. Numbers are 0 when not given.
// Nothing on the desktop is a cloud item or protected.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"

namespace media {

class Artwork;

// Kinds of items, as masks (the platform's values): songs, videos with their music.
enum MediaItemType : unsigned {
    MediaTypeMusic = 1u << 0,
    MediaTypeAnyAudio = 0x00ffu,
    MediaTypeMusicVideo = 1u << 11,
    MediaTypeAnyVideo = 0xff00u,
    MediaTypeAny = ~0u,
};

class MediaItem {
  public:
    uint64_t persistentID = 0;
    uint64_t albumPersistentID = 0;
    std::string title;
    std::string albumTitle;
    std::string artist;
    std::string albumArtist;
    int64_t beatsPerMinute = 0;
    int64_t albumTrackNumber = 0;
    int64_t albumTrackCount = 0;
    int64_t discNumber = 0;
    int64_t discCount = 0;
    double playbackDuration = 0;  // seconds
    std::string path;             // absolute
    bool hasArtwork = false;
    MediaItemType mediaType = MediaTypeMusic;  // MusicVideo for a file with a video track

    // The file's URL; nullopt when the file is no longer there or cannot be read (the
    // index still lists it until the next scan), which callers treat as "no asset".
    std::optional<fnd::URL> assetURL() const;
    bool isCloudItem() const { return false; }
    bool hasProtectedAsset() const { return false; }

    // The attached picture, read from the file on first use and kept; nullptr when the
    // item has none or it does not decode. Artwork draws on the main thread only.
    std::shared_ptr<Artwork> artwork() const;

    // The stable hashes above.
    static uint64_t persistentIDForPath(const std::string& absolutePath);
    static uint64_t albumPersistentIDFor(const std::string& albumArtist, const std::string& artist,
                                         const std::string& albumTitle);

  private:
    mutable std::mutex artworkMutex_;
    mutable bool artworkLoaded_ = false;
    mutable std::shared_ptr<Artwork> artwork_;
};

using MediaItemPtr = std::shared_ptr<const MediaItem>;

// An album of the library: its items in album order (disc, track, title, path).
struct MediaAlbum {
    uint64_t albumPersistentID = 0;
    std::string title;   // "" for songs without an album title
    std::string artist;  // the album artist, else the artist of its items
    std::vector<MediaItemPtr> items;
};

}  // namespace media
