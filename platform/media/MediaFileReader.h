#pragma once
// Reads what the music library keeps about one file: its tags, its length and whether it
// carries a picture, through FFmpeg's demuxers. A file counts as a song only when it has
// an audio stream whose first audio actually decodes, in a container recognised by its
// content and not by its name alone (noise named ".mp3" decodes as MP3 now and then);
// anything else (text, pictures, a corrupt or truncated-to-nothing file, a raw stream
// too short to recognise) is an error, never a song with empty tags.
// Thread-safe: every call opens the file on its own.

#include <cstdint>
#include <string>

#include "platform/foundation/Error.h"

namespace media {

inline constexpr const char* kMediaFileErrorDomain = "MediaFileErrorDomain";
enum class MediaFileError { CannotOpen = 1, NoAudio = 2, AudioDoesNotDecode = 3, NotRecognised = 4 };

struct MediaFileTags {
    std::string title;  // the file name without its extension when the file has no title
    std::string albumTitle;
    std::string artist;
    std::string albumArtist;
    int64_t beatsPerMinute = 0;  // 0: not given (as every number below)
    int64_t albumTrackNumber = 0;
    int64_t albumTrackCount = 0;
    int64_t discNumber = 0;
    int64_t discCount = 0;
    double playbackDuration = 0;  // seconds, 0 when the container does not say
    bool hasArtwork = false;
    bool hasVideo = false;  // a moving picture, not just a cover
};

fnd::Result<MediaFileTags> readMediaFileTags(const std::string& path);

// The bytes of the file's attached picture (front cover first); empty when it has none,
// cannot be read, or the picture is larger than kMaxArtworkBytes.
inline constexpr size_t kMaxArtworkBytes = 16 << 20;
fnd::Data readMediaFileArtwork(const std::string& path);

}  // namespace media
