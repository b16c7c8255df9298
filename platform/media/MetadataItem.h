#pragma once
// media::MetadataItem — one tag of a media file: the container's own key in its key
// space ("©nam" in the iTunes space, "TIT2" in the ID3 space, "TITLE" among Vorbis
// comments), the common key it stands for when it has one ("title"), and its value.
//
// Text tags carry a string value. A picture ("artwork") carries its encoded image bytes
// both as the value (a Data value) and as dataValue(); other items have an empty
// dataValue.

#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace media {

// Key spaces.
namespace keyspace {
inline constexpr const char* common = "comn";     // the common keys below, over every container
inline constexpr const char* itunes = "itsk";     // MPEG-4 / QuickTime item list
inline constexpr const char* id3 = "id3 ";        // ID3 tags (MP3, AIFF)
inline constexpr const char* vorbis = "vorb";     // Vorbis comments (Ogg, FLAC, Opus)
inline constexpr const char* riff = "riff";       // RIFF INFO (WAVE)
inline constexpr const char* coreAudio = "caaf";  // CAF info chunk
inline constexpr const char* other = "othr";      // any other container (keys as FFmpeg names them)
}  // namespace keyspace

// Common keys.
namespace commonkey {
inline constexpr const char* title = "title";
inline constexpr const char* artist = "artist";
inline constexpr const char* albumName = "albumName";
inline constexpr const char* artwork = "artwork";
inline constexpr const char* creator = "creator";  // composer
inline constexpr const char* type = "type";        // genre
inline constexpr const char* creationDate = "creationDate";
inline constexpr const char* description = "description";
inline constexpr const char* copyrights = "copyrights";
inline constexpr const char* publisher = "publisher";
inline constexpr const char* software = "software";
inline constexpr const char* language = "language";
}  // namespace commonkey

struct MetadataItem {
    std::string key;        // the container's own key
    std::string keySpace;   // one of keyspace::
    std::string commonKey;  // one of commonkey::, or "" when the tag has no common meaning
    fnd::Value value;       // text, or the image bytes of a picture
    fnd::Data dataValue;    // the image bytes of a picture, else empty

    std::string stringValue() const { return value.isString() ? value.string() : std::string(); }

    // The items of `items` that match `key` in `keySpace`, in order. In the common key
    // space `key` is matched against commonKey (whatever the item's own space); in any
    // other space against the item's own key and space.
    static std::vector<MetadataItem> itemsFromArray(const std::vector<MetadataItem>& items,
                                                    const std::string& key, const std::string& keySpace);
};

}  // namespace media
