/*
 * Reads a media file's tags and embedded artwork through FFmpeg. readMediaFileTags opens the file
 * over the file protocol only and rejects weak format guesses and files without audio. It takes
 * each tag from the container's metadata, then the audio stream's, and falls back to the file name
 * for a title. It also derives the duration, notes artwork and real video, and last requires the
 * audio to decode into at least one frame. readMediaFileArtwork skips stream probing and returns
 * the preferred attached picture's bytes, or empty Data. Failures are fnd::Error values in
 * kMediaFileErrorDomain carrying a description and the path.
 */
#include "platform/media/MediaFileReader.h"

#include <initializer_list>
#include <string_view>

#include "platform/audio/AudioFileError.h"
#include "platform/media/TagText.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace media {

namespace {

// How far into a file the decode check goes before calling it undecodable.
constexpr int kMaxPacketsToFirstFrame = 200;
// FFmpeg's confidence that a file is of the format it chose: a match of the extension
// alone gives 1, raw MP3/AAC/AC-3 streams of a few frames 25 and more, containers with a
// signature 100. Below this it is noise that happens to bear a song's name.
constexpr int kMinProbeScore = AVPROBE_SCORE_EXTENSION / 2;

// Closes the input on every return path; avformat_close_input accepts a context that was never
// opened.
struct Container {
    AVFormatContext* fmt = nullptr;
    ~Container() { avformat_close_input(&fmt); }
};

// Frees the codec context, packet and frame on every return path; the allocations can fail, which
// firstAudioDecodes checks.
struct Decoder {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ~Decoder() {
        avcodec_free_context(&ctx);
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
};

fnd::Error fileError(MediaFileError code, const std::string& what, const std::string& path) {
    fnd::Dictionary info;
    // For example, "Cannot open: /music/a.mp3".
    info.set(fnd::kErrorDescriptionKey, what + ": " + path);
    info.set(fnd::kErrorFilePathKey, path);
    return fnd::Error(kMediaFileErrorDomain, int64_t(code), std::move(info));
}

// Returns FFmpeg's negative error code on failure. The whitelist and the "file:" prefix keep a
// path that looks like another protocol from being read as one.
int openContainer(const std::string& path, Container& c, bool findStreamInfo) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    std::string url = "file:" + path;
    int r = avformat_open_input(&c.fmt, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) return r;
    // Probing reads packets to fill in codec parameters and durations; artwork does not need it.
    if (findStreamInfo) r = avformat_find_stream_info(c.fmt, nullptr);
    return r;
}

// "  Song \n" gives "Song"; an all-blank value gives "".
std::string mediaFileReaderTrimmed(std::string_view s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// The first non-blank value under any of `keys` (case-insensitive), looking at the
// container's tags, then the audio stream's (Ogg keeps its comments there).
std::string tag(const AVDictionary* a, const AVDictionary* b, std::initializer_list<const char*> keys) {
    // The container's tags win over the stream's, and within one dictionary the earlier key wins;
    // av_dict_get with flags 0 ignores case.
    for (const AVDictionary* dict : {a, b}) {
        if (!dict) continue;
        for (const char* key : keys) {
            const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);
            if (e && e->value) {
                std::string v = mediaFileReaderTrimmed(e->value);
                if (!v.empty()) return v;
            }
        }
    }
    return {};
}

std::string fileNameWithoutExtension(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // "/music/Best.Of.mp3" gives "Best.Of"; a name starting with its only dot, like ".hidden", is
    // kept whole.
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// Whether the stream's first audio decodes into at least one sample.
bool firstAudioDecodes(AVFormatContext* fmt, int index) {
    AVStream* st = fmt->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return false;
    Decoder d;
    d.ctx = avcodec_alloc_context3(codec);
    if (!d.ctx || !d.packet || !d.frame) return false;
    if (avcodec_parameters_to_context(d.ctx, st->codecpar) < 0) return false;
    // Gives the decoder the stream's timebase for the packets it receives.
    d.ctx->pkt_timebase = st->time_base;
    if (avcodec_open2(d.ctx, codec, nullptr) < 0) return false;
    // Other streams are discarded so packet reads mostly return audio; this changes fmt, which is
    // why the check runs after everything else that reads it.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (int(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
    // Drains all frames ready now, stopping at the first that holds samples.
    auto received = [&] {
        while (avcodec_receive_frame(d.ctx, d.frame) >= 0) {
            bool audio = d.frame->nb_samples > 0;
            av_frame_unref(d.frame);
            if (audio) return true;
        }
        return false;
    };
    // Counts every packet read, including other streams', so a file whose audio starts late within
    // those 200 is rejected.
    for (int packets = 0; packets < kMaxPacketsToFirstFrame; ++packets) {
        int r = av_read_frame(fmt, d.packet);
        if (r < 0) break;
        bool ours = d.packet->stream_index == index;
        if (ours) avcodec_send_packet(d.ctx, d.packet);
        av_packet_unref(d.packet);
        if (ours && received()) return true;
    }
    // A decoder with delay still holds the first frames; flushing releases them.
    avcodec_send_packet(d.ctx, nullptr);  // a decoder with delay still holds the first frames
    return received();
}

int attachedPictureStream(AVFormatContext* fmt) {
    int found = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        // Only attached pictures with data count.
        if (!(st->disposition & AV_DISPOSITION_ATTACHED_PIC) || st->attached_pic.size <= 0) continue;
        const AVDictionaryEntry* comment = av_dict_get(st->metadata, "comment", nullptr, 0);
        bool front = comment && std::string_view(comment->value) == "Cover (front)";
        // A picture commented "Cover (front)" wins and ends the search; otherwise the first
        // picture found is kept, so pictures at streams 1 and 3, with the front cover at 3, give
        // 3.
        if (found < 0 || front) found = int(i);
        if (front) break;
    }
    return found;
}

}  // namespace

fnd::Result<MediaFileTags> readMediaFileTags(const std::string& path) {
    audio::prepareFFmpeg();
    Container c;
    if (openContainer(path, c, true) < 0) return fileError(MediaFileError::CannotOpen, "Cannot open", path);
    // A score below kMinProbeScore means FFmpeg matched little more than the extension.
    if (c.fmt->probe_score < kMinProbeScore)
        return fileError(MediaFileError::NotRecognised, "Not a recognised audio file", path);
    int audioIndex = av_find_best_stream(c.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audioIndex < 0) return fileError(MediaFileError::NoAudio, "No audio stream", path);
    AVStream* audioStream = c.fmt->streams[audioIndex];

    MediaFileTags tags;
    const AVDictionary* fileTags = c.fmt->metadata;
    const AVDictionary* streamTags = audioStream->metadata;
    tags.title = tag(fileTags, streamTags, {"title"});
    tags.albumTitle = tag(fileTags, streamTags, {"album"});
    tags.artist = tag(fileTags, streamTags, {"artist"});
    tags.albumArtist = tag(fileTags, streamTags, {"album_artist", "albumartist", "album artist"});
    tags.beatsPerMinute = parseTagTempo(tag(fileTags, streamTags, {"TBPM", "bpm", "tmpo", "tempo"}));
    TagNumberPair track = parseTagNumberPair(tag(fileTags, streamTags, {"track", "tracknumber"}));
    tags.albumTrackNumber = track.number;
    // A "3/12" track value supplies both numbers; otherwise the count comes from a separate total
    // tag.
    tags.albumTrackCount =
        track.count ? track.count : parseTagCount(tag(fileTags, streamTags, {"tracktotal", "totaltracks"}));
    TagNumberPair disc = parseTagNumberPair(tag(fileTags, streamTags, {"disc", "discnumber"}));
    tags.discNumber = disc.number;
    tags.discCount =
        disc.count ? disc.count : parseTagCount(tag(fileTags, streamTags, {"disctotal", "totaldiscs"}));
    if (tags.title.empty()) tags.title = fileNameWithoutExtension(path);
    // The container's duration is in AV_TIME_BASE units, e.g. 183500000 gives 183.5 s; otherwise
    // the stream's is used, in its timebase, e.g. 8092800 at 1/44100 gives about 183.51 s.
    if (c.fmt->duration != AV_NOPTS_VALUE && c.fmt->duration > 0)
        tags.playbackDuration = double(c.fmt->duration) / AV_TIME_BASE;
    else if (audioStream->duration != AV_NOPTS_VALUE && audioStream->duration > 0)
        tags.playbackDuration = double(audioStream->duration) * av_q2d(audioStream->time_base);
    tags.hasArtwork = attachedPictureStream(c.fmt) >= 0;
    // Video streams count only when they are not cover pictures.
    for (unsigned i = 0; i < c.fmt->nb_streams; ++i) {
        const AVStream* st = c.fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            tags.hasVideo = true;
    }

    // Runs last because it discards other streams and consumes packets.
    if (!firstAudioDecodes(c.fmt, audioIndex))
        return fileError(MediaFileError::AudioDoesNotDecode, "Audio does not decode", path);
    return tags;
}

fnd::Data readMediaFileArtwork(const std::string& path) {
    audio::prepareFFmpeg();
    Container c;
    // Any failure yields empty Data rather than an error.
    if (openContainer(path, c, false) < 0) return {};
    int index = attachedPictureStream(c.fmt);
    if (index < 0) return {};
    const AVPacket& pic = c.fmt->streams[index]->attached_pic;
    // Pictures larger than kMaxArtworkBytes are dropped.
    if (size_t(pic.size) > kMaxArtworkBytes) return {};
    return fnd::Data(pic.data, pic.data + pic.size);
}

}  // namespace media
