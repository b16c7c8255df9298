#pragma once
// audio::AudioFileMetadata — what an audio file says about itself without decoding it:
// its text tags as one info dictionary, the size of its audio data, and its cover
// picture. Reads any container SongFile reads (MP3/ID3, MPEG-4 and QuickTime, FLAC,
// Ogg Vorbis/Opus, WAVE, AIFF, CAF, ...).
//
// A caller may rely on:
// - open() succeeds only for a readable regular file with at least one audio stream; a
//   missing, empty, unreadable, foreign or audio-less file is an error of the audio
//   file domain (AudioFileError.h) with a readable description, never a crash;
// - infoDictionary() holds only the keys the file actually has, each as text:
//     "title", "artist", "album", "tempo" (beats per minute, "120"),
//     "track number" ("7", or "7/12" with the track count), and, when present,
//     "album artist", "composer", "genre", "year", "comments", "disc number";
//   plus "approximate duration in seconds" (text, "215.333") when the length is known.
//   Tags come from the container's own fields (ID3 TIT2/TPE1/TALB/TBPM/TRCK, MP4
//   ©nam/©ART/©alb/tmpo/trkn, Vorbis comments TITLE/ARTIST/ALBUM/BPM/TRACKNUMBER with
//   TRACKTOTAL, RIFF INFO, CAF info); container-level tags win over stream-level ones;
// - audioDataByteCount() is the sum of the sizes of every packet of the file's audio
//   stream (the one SongFile plays: FFmpeg's best audio stream), as the demuxer hands
//   them out; MPEG-4 files take the same sum from their sample table without reading
//   the media. It depends on the file's bytes alone, so it is the same on every run for
//   the same file. nullopt only when the file cannot be read to its end;
// - albumArtwork() is the encoded bytes (JPEG, PNG, ...) of the file's cover picture:
//   the attached picture marked as the front cover, else the first one; nullopt when
//   the file has none.
// One object is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

namespace audio {

// Info dictionary keys.
inline constexpr const char* kInfoTitle = "title";
inline constexpr const char* kInfoArtist = "artist";
inline constexpr const char* kInfoAlbum = "album";
inline constexpr const char* kInfoTempo = "tempo";
inline constexpr const char* kInfoTrackNumber = "track number";
inline constexpr const char* kInfoAlbumArtist = "album artist";
inline constexpr const char* kInfoComposer = "composer";
inline constexpr const char* kInfoGenre = "genre";
inline constexpr const char* kInfoYear = "year";
inline constexpr const char* kInfoComments = "comments";
inline constexpr const char* kInfoDiscNumber = "disc number";
inline constexpr const char* kInfoApproximateDuration = "approximate duration in seconds";

class AudioFileMetadata {
  public:
    // `url` must be a file URL.
    static fnd::Result<std::unique_ptr<AudioFileMetadata>> open(const fnd::URL& url);
    static fnd::Result<std::unique_ptr<AudioFileMetadata>> open(const std::string& path);
    ~AudioFileMetadata();
    AudioFileMetadata(const AudioFileMetadata&) = delete;
    AudioFileMetadata& operator=(const AudioFileMetadata&) = delete;

    const std::string& path() const { return path_; }

    // A dictionary Value (possibly empty) of text values, keys as above.
    const fnd::Value& infoDictionary() const { return info_; }
    // Computed on first call (it may read the whole file), then kept.
    std::optional<uint64_t> audioDataByteCount();
    const std::optional<fnd::Data>& albumArtwork() const { return artwork_; }

  private:
    struct Container;
    AudioFileMetadata() = default;

    std::string path_;
    fnd::Value info_ = fnd::Value(fnd::Dictionary{});
    std::optional<fnd::Data> artwork_;
    bool byteCountDone_ = false;
    std::optional<uint64_t> byteCount_;
    std::unique_ptr<Container> container_;
};

}  // namespace audio
