#include "platform/audio/AudioFileMetadata.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/detail/FFmpegInput.h"
#include "platform/foundation/Log.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace audio {

namespace {
using Code = AudioFileErrorCode;

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// "7" plus a separate total "12" becomes "7/12"; a number that has its total already
// stays as it is.
std::string withTotal(const std::string& number, const std::string& total) {
    if (number.empty() || number.find('/') != std::string::npos || total.empty()) return number;
    return number + "/" + total;
}

// A run of undecodable packets this long ends the byte count (SongFile gives up there too).
constexpr int kAudioFileMetadataMaxConsecutiveErrors = 256;
}  // namespace

struct AudioFileMetadata::Container {
    std::unique_ptr<detail::InputFile> input;
};

AudioFileMetadata::~AudioFileMetadata() = default;

fnd::Result<std::unique_ptr<AudioFileMetadata>> AudioFileMetadata::open(const fnd::URL& url) {
    if (!url.isFileURL())
        return audioFileError(Code::NotFound, "Only local files can be read.", url.absoluteString());
    return open(url.path());
}

fnd::Result<std::unique_ptr<AudioFileMetadata>> AudioFileMetadata::open(const std::string& path) {
    auto opened = detail::InputFile::open(path);
    if (!opened) return opened.error();
    std::unique_ptr<detail::InputFile> input = std::move(*opened);
    if (input->audioStream() < 0)
        return audioFileError(Code::NoAudioTrack, "The file has no audio track.", path);

    std::unique_ptr<AudioFileMetadata> file(new AudioFileMetadata());
    file->path_ = path;
    AVFormatContext* fmt = input->format();
    const std::vector<detail::Tag> tags = detail::fileTags(*input);

    fnd::Dictionary info;
    auto put = [&](const char* key, const std::string& value) {
        std::string v = trimmed(value);
        if (!v.empty()) info.set(key, v);
    };
    using detail::tagValue;
    put(kInfoArtist, tagValue(tags, {"artist"}));
    put(kInfoTitle, tagValue(tags, {"title"}));
    put(kInfoAlbum, tagValue(tags, {"album"}));
    put(kInfoTempo, tagValue(tags, {"TBPM", "tmpo", "BPM", "tempo"}));
    put(kInfoTrackNumber, withTotal(trimmed(tagValue(tags, {"track", "track number"})),
                                    trimmed(tagValue(tags, {"TRACKTOTAL", "TOTALTRACKS"}))));
    put(kInfoAlbumArtist, tagValue(tags, {"album_artist", "album artist"}));
    put(kInfoComposer, tagValue(tags, {"composer"}));
    put(kInfoGenre, tagValue(tags, {"genre"}));
    put(kInfoYear, tagValue(tags, {"date", "year"}));
    put(kInfoComments, tagValue(tags, {"comment", "comments"}));
    put(kInfoDiscNumber, withTotal(trimmed(tagValue(tags, {"disc", "disc number"})),
                                   trimmed(tagValue(tags, {"DISCTOTAL", "TOTALDISCS"}))));
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        info.set(kInfoApproximateDuration, fnd::format("%.3f", double(fmt->duration) / AV_TIME_BASE));
    file->info_ = fnd::Value(std::move(info));

    fnd::Data cover = detail::coverPicture(fmt);
    if (!cover.empty()) file->artwork_ = std::move(cover);

    file->container_ = std::make_unique<Container>();
    file->container_->input = std::move(input);
    return file;
}

std::optional<uint64_t> AudioFileMetadata::audioDataByteCount() {
    if (byteCountDone_) return byteCount_;
    byteCountDone_ = true;
    if (!container_ || !container_->input) return byteCount_;
    AVFormatContext* fmt = container_->input->format();
    const int index = container_->input->audioStream();
    AVStream* stream = fmt->streams[index];

    // An MPEG-4 file lists every sample's size in its sample table, and its demuxer hands
    // out exactly one packet per entry: the same sum without reading the media. Only
    // when the index holds exactly the track's samples (a fragmented file's index may
    // grow as its fragments are read).
    const bool isMov = std::strstr(fmt->iformat->name, "mov") != nullptr;
    const int entries = avformat_index_get_entries_count(stream);
    if (isMov && entries > 0 && stream->nb_frames == entries) {
        uint64_t total = 0;
        for (int i = 0; i < entries; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(stream, i);
            if (e) total += uint64_t(e->size);
        }
        byteCount_ = total;
        container_.reset();
        return byteCount_;
    }

    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (int(i) != index) fmt->streams[i]->discard = AVDISCARD_ALL;
    // WAVE hands out PCM in 4 KiB packets by default; larger ones make the same sum with
    // far fewer calls (a 3-hour WAVE file is 1.9 GB).
    if (fmt->priv_data &&
        (!std::strcmp(fmt->iformat->name, "wav") || !std::strcmp(fmt->iformat->name, "w64")))
        av_opt_set_int(fmt->priv_data, "max_size", 1 << 20, 0);
    AVPacket* pkt = av_packet_alloc();
    uint64_t total = 0;
    int errors = 0;
    bool complete = false;
    while (pkt) {
        int r = av_read_frame(fmt, pkt);
        if (r == AVERROR_EOF) {
            complete = true;
            break;
        }
        if (r < 0) {
            if (r == AVERROR_INVALIDDATA && ++errors < kAudioFileMetadataMaxConsecutiveErrors) continue;
            fnd::log(fnd::LogLevel::Debug, "AudioFileMetadata: " + path_ + ": " + ffmpegErrorText(r));
            break;
        }
        errors = 0;
        if (pkt->stream_index == index && pkt->size > 0) total += uint64_t(pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (complete) byteCount_ = total;
    container_.reset();
    return byteCount_;
}

}  // namespace audio
