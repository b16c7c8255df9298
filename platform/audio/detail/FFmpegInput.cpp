/*
 * Opens local media files through FFmpeg and reads what their container says. open() checks the
 * path with stat, then opens it with the file protocol only and the demuxer whitelist, and picks
 * the best audio stream. fileTags() and coverPicture() then read from the open InputFile's format
 * context. Tags from the container come before the stream's, and an MPEG-4 tempo is read from the
 * file separately when FFmpeg gives none.
 */
#include "platform/audio/detail/FFmpegInput.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/detail/Mp4Tempo.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

namespace audio::detail {

namespace {
using Code = AudioFileErrorCode;

// Case-insensitive; compares only as many characters as the prefix has.
bool startsWith(const char* s, const char* prefix) {
    return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// Entries FFmpeg keeps beside the tags that describe the file's making, not the song.
bool isTechnical(const char* key) {
    // Matched without regard to case. Any key starting with "iTun" is also left out, not just the
    // two listed.
    static const char* const skip[] = {"major_brand", "minor_version", "compatible_brands", "handler_name",
                                       "vendor_id",   "creation_time", "language",          "iTunSMPB",
                                       "iTunNORM",    "encoder",       "DURATION",          "timecode"};
    for (const char* s : skip)
        if (strcasecmp(key, s) == 0) return true;
    return startsWith(key, "iTun");
}
}  // namespace

const char* songDemuxerWhitelist() {
    // Built once, on the first call, from every registered demuxer. The string is never freed, so
    // the returned pointer stays valid for the life of the process.
    static const std::string& list = *new std::string([] {
        static const char* const excluded[] = {"hls", "concat", "dash", "imf", "image2", "ffmetadata"};
        std::string names;
        void* it = nullptr;
        while (const AVInputFormat* f = av_demuxer_iterate(&it)) {
            bool skip = false;
            // av_match_name checks the excluded name against the demuxer's comma-separated name
            // list. A demuxer is skipped if any of its names is excluded.
            for (const char* e : excluded) skip |= av_match_name(e, f->name) != 0;
            if (skip) continue;
            if (!names.empty()) names += ',';
            names += f->name;
        }
        return names;
    }());
    return list.c_str();
}

InputFile::~InputFile() {
    avformat_close_input(&format_);
}

fnd::Result<std::unique_ptr<InputFile>> InputFile::open(const std::string& path) {
    prepareFFmpeg();
    // stat runs first so that a missing, unreadable, non-regular or empty path gets its own error
    // code instead of FFmpeg's.
    struct stat st {};
    if (path.empty()) return audioFileError(Code::NotFound, "The file does not exist.", path);
    if (::stat(path.c_str(), &st) != 0) {
        // errno is saved before any further call can change it.
        int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            return audioFileError(Code::NotFound, "The file does not exist.", path);
        return audioFileError(Code::NotReadable,
                              std::string("The file cannot be read: ") + std::strerror(err) + ".", path);
    }
    if (!S_ISREG(st.st_mode))
        return audioFileError(Code::NotReadable, "The path is not a regular file.", path);
    if (st.st_size == 0) return audioFileError(Code::Empty, "The file is empty.", path);

    // The constructor is private, so make_unique cannot be used.
    std::unique_ptr<InputFile> in(new InputFile());
    in->path_ = path;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", songDemuxerWhitelist(), 0);
    // The "file:" prefix makes FFmpeg read the path as a local file even if it contains a colon.
    std::string url = "file:" + path;
    int r = avformat_open_input(&in->format_, url.c_str(), nullptr, &options);
    // Frees any options avformat_open_input did not consume.
    av_dict_free(&options);
    if (r >= 0) {
        r = avformat_find_stream_info(in->format_, nullptr);
        if (r < 0) avformat_close_input(&in->format_);
    }
    if (r < 0) {
        // Only permission errors count as unreadable; any other failure to open or probe is
        // reported as an unsupported format.
        if (r == AVERROR(EACCES) || r == AVERROR(EPERM))
            return audioFileError(Code::NotReadable, "The file cannot be read: " + ffmpegErrorText(r) + ".",
                                  path);
        return audioFileError(Code::UnsupportedFormat, "The file is not a media format that can be read.",
                              path);
    }
    in->audioStream_ = av_find_best_stream(in->format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // av_find_best_stream returns various negative error codes; they are all stored as -1.
    if (in->audioStream_ < 0) in->audioStream_ = -1;
    return in;
}

TagFamily tagFamily(const AVFormatContext* format) {
    // A null context or demuxer gives an empty name, and so Other.
    const char* name = format && format->iformat ? format->iformat->name : "";
    // Substring match, since the MPEG-4 demuxer's name is a comma-separated list; the others are
    // compared whole.
    if (std::strstr(name, "mov") || std::strstr(name, "mp4")) return TagFamily::ITunes;
    if (!std::strcmp(name, "mp3") || !std::strcmp(name, "aiff")) return TagFamily::ID3;
    if (!std::strcmp(name, "ogg") || !std::strcmp(name, "flac")) return TagFamily::Vorbis;
    if (!std::strcmp(name, "wav") || !std::strcmp(name, "w64")) return TagFamily::Riff;
    if (!std::strcmp(name, "caf")) return TagFamily::CoreAudio;
    return TagFamily::Other;
}

std::vector<Tag> fileTags(const InputFile& input) {
    const AVFormatContext* format = input.format();
    const int stream = input.audioStream();
    std::vector<Tag> tags;
    if (!format) return tags;
    // An empty key with AV_DICT_IGNORE_SUFFIX walks every entry. A key already present, in any
    // case, is skipped, so container tags win over the stream's.
    auto add = [&](const AVDictionary* dict) {
        const AVDictionaryEntry* e = nullptr;
        while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX))) {
            if (!e->key || !e->value || !*e->key || isTechnical(e->key)) continue;
            bool seen = false;
            for (const Tag& t : tags) seen |= strcasecmp(t.key.c_str(), e->key) == 0;
            if (!seen) tags.push_back({e->key, e->value});
        }
    };
    add(format->metadata);
    // Guards against -1 and any index past the stream count.
    if (stream >= 0 && unsigned(stream) < format->nb_streams) add(format->streams[stream]->metadata);
    // Reads the tempo from the file itself only when no tag supplied it. A missing or non-positive
    // tempo adds nothing.
    if (tagFamily(format) == TagFamily::ITunes && tagValue(tags, {"tmpo"}).empty()) {
        std::optional<int64_t> tempo = mp4Tempo(input.path());
        if (tempo && *tempo > 0) tags.push_back({"tmpo", std::to_string(*tempo)});
    }
    return tags;
}

std::string tagValue(const std::vector<Tag>& tags, std::initializer_list<const char*> keys) {
    // Earlier keys win: every tag is checked for the first key before the second key is tried.
    for (const char* k : keys)
        for (const Tag& t : tags)
            if (strcasecmp(t.key.c_str(), k) == 0) return t.value;
    return {};
}

std::vector<Picture> attachedPictures(const AVFormatContext* format) {
    std::vector<Picture> pictures;
    if (!format) return pictures;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* st = format->streams[i];
        if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        const AVPacket& pkt = st->attached_pic;
        // Attached-picture streams with no payload are left out.
        if (!pkt.data || pkt.size <= 0) continue;
        Picture p;
        p.bytes.assign(pkt.data, pkt.data + pkt.size);
        const AVDictionaryEntry* comment = av_dict_get(st->metadata, "comment", nullptr, 0);
        // Only a comment of "Cover (front)", in any case, marks the front cover.
        p.frontCover = comment && comment->value && strcasecmp(comment->value, "Cover (front)") == 0;
        pictures.push_back(std::move(p));
    }
    return pictures;
}

fnd::Data coverPicture(const AVFormatContext* format) {
    std::vector<Picture> pictures = attachedPictures(format);
    // The first front cover in stream order wins; without one, the first picture of any kind is
    // used.
    for (Picture& p : pictures)
        if (p.frontCover) return std::move(p.bytes);
    return pictures.empty() ? fnd::Data{} : std::move(pictures.front().bytes);
}

}  // namespace audio::detail
