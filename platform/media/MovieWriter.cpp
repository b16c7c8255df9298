/*
 * Writes an MPEG-4 file through FFmpeg. create() validates the settings and opens libx264 when
 * there is a picture size and AAC when there are channels. It then allocates reusable frames and a
 * BGRA-to-YUV420P converter, opens the file and writes the header. writeFrame() converts one
 * picture and stamps it with its index. writeAudio() queues interleaved floats in Impl::pending,
 * and encodeSound() cuts them into whole planar encoder frames. Both tracks drain their packets
 * into the interleaving muxer. finish() pads and flushes the sound, flushes both encoders and
 * writes the trailer; without it, Impl's destructor removes the file.
 */
#include "platform/media/MovieWriter.h"

#include <cstdio>
#include <vector>

#include "platform/audio/AudioFileError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace media {

namespace {
// Only a negative FFmpeg code adds its text to the message.
fnd::Error writerError(int64_t code, const std::string& what, int av = 0) {
    std::string text = what;
    if (av < 0) text += ": " + audio::ffmpegErrorText(av);
    return fnd::Error(kMovieWriterErrorDomain, code, text);
}
}  // namespace

// Members stay null for a track that is not written, so a create() that fails partway is released
// by this same destructor.
struct MovieWriter::Impl {
    std::string path;
    AVFormatContext* fmt = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* sound = nullptr;
    AVStream* videoStream = nullptr;
    AVStream* soundStream = nullptr;
    AVFrame* picture = nullptr;
    AVFrame* samples = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    // The count of pictures sent, which is also the next picture's pts in 1/frameRate.
    int64_t frames = 0;
    // The next sound pts in 1/sampleRate, advanced by whole encoder frames.
    int64_t soundPts = 0;
    std::vector<float> pending;  // interleaved samples waiting for a whole encoder frame
    bool headerWritten = false;
    // Set only after the trailer is written and the file closed; while it is false the destructor
    // deletes the file.
    bool finished = false;

    ~Impl() {
        sws_freeContext(sws);
        av_frame_free(&picture);
        av_frame_free(&samples);
        av_packet_free(&packet);
        avcodec_free_context(&video);
        avcodec_free_context(&sound);
        if (fmt) {
            if (fmt->pb) avio_closep(&fmt->pb);
            avformat_free_context(fmt);
        }
        // path is set only after avio_open succeeds, so a create() that fails earlier removes
        // nothing.
        if (!finished && !path.empty()) std::remove(path.c_str());
    }

    // Moves every packet the encoder has ready into the file, rescaling timestamps from the
    // encoder's time base to the stream's.
    fnd::Status drain(AVCodecContext* ctx, AVStream* stream) {
        for (;;) {
            int r = avcodec_receive_packet(ctx, packet);
            // EAGAIN means the encoder wants more input and EOF means it is fully flushed; both
            // end the drain without error.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return writerError(4, "Encoding failed", r);
            av_packet_rescale_ts(packet, ctx->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The interleaving writer orders packets of both streams by time, so pictures and
            // sound may arrive in any order.
            r = av_interleaved_write_frame(fmt, packet);
            if (r < 0) return writerError(5, "Writing the movie failed", r);
        }
    }

    fnd::Status encodeSound(bool flush) {
        const int channels = sound->ch_layout.nb_channels;
        const int size = sound->frame_size > 0 ? sound->frame_size : 1024;
        while (pending.size() >= size_t(size * channels) || (flush && !pending.empty())) {
            // n is the number of real frames in this chunk. With flush and 300 pending frames, n =
            // 300 and the other 724 of 1024 are zeros.
            int n = std::min<int>(size, int(pending.size() / size_t(channels)));
            if (av_frame_make_writable(samples) < 0) return writerError(4, "No sound buffer");
            samples->nb_samples = size;
            // Deinterleaves: sample i of channel c sits at pending[i * channels + c] and goes to
            // plane c.
            for (int c = 0; c < channels; ++c) {
                auto* plane = reinterpret_cast<float*>(samples->data[c]);
                for (int i = 0; i < size; ++i) plane[i] = i < n ? pending[size_t(i * channels + c)] : 0.0f;
            }
            samples->pts = soundPts;
            // A padded frame still advances soundPts by the full size.
            soundPts += size;
            pending.erase(pending.begin(), pending.begin() + ptrdiff_t(n) * channels);
            int r = avcodec_send_frame(sound, samples);
            if (r < 0) return writerError(4, "Encoding sound failed", r);
            if (auto st = drain(sound, soundStream); !st.ok()) return st;
        }
        return {};
    }
};

MovieWriter::MovieWriter(const MovieSettings& settings)
    : settings_(settings), impl_(std::make_unique<Impl>()) {}

MovieWriter::~MovieWriter() = default;

int64_t MovieWriter::framesWritten() const {
    return impl_->frames;
}

fnd::Result<std::unique_ptr<MovieWriter>> MovieWriter::create(const std::string& path,
                                                              const MovieSettings& s) {
    audio::prepareFFmpeg();
    // A 0 x 0 size means sound only; a size with just one zero counts as pictures and fails the
    // checks below.
    const bool pictures = s.width != 0 || s.height != 0;
    // YUV420P halves the chroma both ways, hence the even sizes. At least one track is required,
    // and at most 8 channels.
    if ((pictures && (s.width <= 0 || s.height <= 0 || s.width % 2 || s.height % 2 || s.frameRate <= 0)) ||
        s.channels < 0 || s.channels > 8 || (!pictures && s.channels == 0))
        return writerError(1, "The movie's settings are not usable");
    std::unique_ptr<MovieWriter> w(new MovieWriter(s));
    Impl& m = *w->impl_;
    int r = avformat_alloc_output_context2(&m.fmt, nullptr, "mp4", path.c_str());
    if (r < 0 || !m.fmt) return writerError(2, "Cannot make an MPEG-4 file", r);

    for (const auto& [key, value] : s.tags) av_dict_set(&m.fmt->metadata, key.c_str(), value.c_str(), 0);

    if (pictures) {
        const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
        if (!x264) return writerError(3, "The H.264 encoder is not available");
        m.video = avcodec_alloc_context3(x264);
        m.video->width = s.width;
        m.video->height = s.height;
        m.video->pix_fmt = AV_PIX_FMT_YUV420P;
        // A time base of 1/frameRate makes each pts the frame index, so frame n starts at n /
        // frameRate.
        m.video->time_base = AVRational{1, s.frameRate};
        m.video->framerate = AVRational{s.frameRate, 1};
        // An interval of 0 or less becomes 1, which makes every frame a key frame.
        m.video->gop_size = std::max(1, s.keyFrameInterval);
        if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(m.video->priv_data, "preset", s.speedPreset, 0);
        av_opt_set_int(m.video->priv_data, "crf", s.quality, 0);
        // Key frames exactly at the interval (no scene-cut extras), so seek costs are known.
        av_opt_set(m.video->priv_data, "x264-params", "scenecut=0", 0);
        if ((r = avcodec_open2(m.video, x264, nullptr)) < 0)
            return writerError(3, "Cannot open the H.264 encoder", r);
        m.videoStream = avformat_new_stream(m.fmt, nullptr);
        // Copied after avcodec_open2, once the encoder has filled in its codec parameters.
        avcodec_parameters_from_context(m.videoStream->codecpar, m.video);
        m.videoStream->time_base = m.video->time_base;
        m.videoStream->avg_frame_rate = m.video->framerate;
    }

    if (s.channels > 0) {
        const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) return writerError(3, "The AAC encoder is not available");
        m.sound = avcodec_alloc_context3(aac);
        m.sound->sample_fmt = AV_SAMPLE_FMT_FLTP;
        m.sound->sample_rate = s.sampleRate;
        av_channel_layout_default(&m.sound->ch_layout, s.channels);
        m.sound->bit_rate = s.audioBitRate;
        m.sound->time_base = AVRational{1, s.sampleRate};
        if (m.fmt->oformat->flags & AVFMT_GLOBALHEADER) m.sound->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((r = avcodec_open2(m.sound, aac, nullptr)) < 0)
            return writerError(3, "Cannot open the AAC encoder", r);
        m.soundStream = avformat_new_stream(m.fmt, nullptr);
        avcodec_parameters_from_context(m.soundStream->codecpar, m.sound);
        m.soundStream->time_base = m.sound->time_base;
        m.samples = av_frame_alloc();
        m.samples->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&m.samples->ch_layout, &m.sound->ch_layout);
        m.samples->sample_rate = s.sampleRate;
        // This reusable frame holds exactly one encoder frame, the size encodeSound() fills each
        // time.
        m.samples->nb_samples = m.sound->frame_size > 0 ? m.sound->frame_size : 1024;
        if (av_frame_get_buffer(m.samples, 0) < 0) return writerError(4, "No sound buffer");
    }

    m.packet = av_packet_alloc();
    if (pictures) {
        m.picture = av_frame_alloc();
        m.picture->format = AV_PIX_FMT_YUV420P;
        m.picture->width = s.width;
        m.picture->height = s.height;
        if (av_frame_get_buffer(m.picture, 0) < 0) return writerError(4, "No picture buffer");
        m.sws = sws_getContext(s.width, s.height, AV_PIX_FMT_BGRA, s.width, s.height, AV_PIX_FMT_YUV420P,
                               SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!m.sws) return writerError(4, "No picture converter");
    }

    // The file is opened only after every encoder is ready, so most failures leave no file at all.
    if ((r = avio_open(&m.fmt->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0)
        return writerError(2, "Cannot write " + path, r);
    m.path = path;
    AVDictionary* options = nullptr;
    // faststart puts the index at the front when the trailer is written, so a player can start
    // before reading the whole file.
    av_dict_set(&options, "movflags", "+faststart", 0);
    r = avformat_write_header(m.fmt, &options);
    av_dict_free(&options);
    if (r < 0) return writerError(5, "Cannot write the movie's header", r);
    m.headerWritten = true;
    return w;
}

fnd::Status MovieWriter::writeFrame(const uint8_t* argb32, int stride) {
    Impl& m = *impl_;
    if (m.finished) return writerError(6, "The movie is finished");
    if (!m.video) return writerError(1, "The file has no pictures");
    // The stride must cover at least width * 4 bytes; row padding beyond that is fine.
    if (!argb32 || stride < settings_.width * 4) return writerError(1, "The picture does not fit the movie");
    if (av_frame_make_writable(m.picture) < 0) return writerError(4, "No picture buffer");
    const uint8_t* src[1] = {argb32};
    const int srcStride[1] = {stride};
    sws_scale(m.sws, src, srcStride, 0, settings_.height, m.picture->data, m.picture->linesize);
    m.picture->pts = m.frames++;
    int r = avcodec_send_frame(m.video, m.picture);
    if (r < 0) return writerError(4, "Encoding a picture failed", r);
    return m.drain(m.video, m.videoStream);
}

fnd::Status MovieWriter::writeAudio(const float* interleaved, int64_t frames) {
    Impl& m = *impl_;
    if (m.finished) return writerError(6, "The movie is finished");
    if (!m.sound) return writerError(1, "The movie has no sound");
    if (frames <= 0) return {};
    // frames counts sample frames, so frames * channels floats are copied.
    m.pending.insert(m.pending.end(), interleaved, interleaved + frames * settings_.channels);
    return m.encodeSound(false);
}

fnd::Status MovieWriter::finish() {
    Impl& m = *impl_;
    // A second finish() does nothing.
    if (m.finished) return {};
    if (m.sound) {
        // The last partial frame is padded out before the encoder flush, so those samples are not
        // lost.
        if (auto st = m.encodeSound(true); !st.ok()) return st;
        // A null frame puts the encoder into flush mode, and drain then runs until EOF.
        avcodec_send_frame(m.sound, nullptr);
        if (auto st = m.drain(m.sound, m.soundStream); !st.ok()) return st;
    }
    if (m.video) {
        avcodec_send_frame(m.video, nullptr);
        if (auto st = m.drain(m.video, m.videoStream); !st.ok()) return st;
    }
    int r = av_write_trailer(m.fmt);
    if (r < 0) return writerError(5, "Cannot finish the movie", r);
    if ((r = avio_closep(&m.fmt->pb)) < 0) return writerError(5, "Cannot close the movie", r);
    // Set only on success: any failure above leaves finished false, and the destructor removes the
    // file.
    m.finished = true;
    return {};
}

}  // namespace media
