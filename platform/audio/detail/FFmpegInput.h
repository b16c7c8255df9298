#pragma once
// Internal to the platform layer: opening a local media file with FFmpeg for reading, and
// what its container says about its tags and pictures. Shared by AudioFileMetadata and
// the media assets so that both read the same tags the same way.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

struct AVFormatContext;

namespace audio::detail {

// An open demuxer; closes it when it goes.
class InputFile {
  public:
    // Checks that `path` is a non-empty regular file, then opens it (local files only,
    // no network protocols) and reads its stream information. Errors are of the audio
    // file domain: NotFound, NotReadable, Empty, UnsupportedFormat.
    static fnd::Result<std::unique_ptr<InputFile>> open(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    AVFormatContext* format() const { return format_; }
    const std::string& path() const { return path_; }
    // The audio stream SongFile plays (FFmpeg's best audio stream), or -1.
    int audioStream() const { return audioStream_; }

  private:
    InputFile() = default;
    AVFormatContext* format_ = nullptr;
    std::string path_;
    int audioStream_ = -1;
};

// The demuxers a song file may be read with: all of FFmpeg's except those that open other
// files named inside the input (playlists, concat lists, manifests, image sequences), so
// that a "song" can never make the reader pull in other files. For the
// "format_whitelist" option of avformat_open_input.
const char* songDemuxerWhitelist();

// Whose conventions the container's tags follow.
enum class TagFamily { ITunes, ID3, Vorbis, Riff, CoreAudio, Other };
TagFamily tagFamily(const AVFormatContext* format);

struct Tag {
    std::string key;  // as FFmpeg names it ("title", "TBPM", "TRACKTOTAL")
    std::string value;
};
// The file's text tags: the container's, then those of its audio stream whose keys the
// container lacks. Technical entries (brands, handler names, encoder delay records) are
// left out. An MPEG-4 file's tempo item, which FFmpeg skips, comes as "tmpo".
std::vector<Tag> fileTags(const InputFile& input);
// The value of the first of `keys` present (case-insensitive), or "".
std::string tagValue(const std::vector<Tag>& tags, std::initializer_list<const char*> keys);

struct Picture {
    fnd::Data bytes;
    bool frontCover = false;
};
// The attached pictures, in stream order (empty ones left out).
std::vector<Picture> attachedPictures(const AVFormatContext* format);
// The front cover, else the first picture; empty when there is none.
fnd::Data coverPicture(const AVFormatContext* format);

}  // namespace audio::detail
