#include "platform/media/VideoFrameReader.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/audio/detail/FFmpegInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace media {

namespace {
fnd::Error videoError(VideoError code, const std::string& text) {
    return fnd::Error(kVideoErrorDomain, int64_t(code), text);
}
constexpr int kMaxPictureSide = 16384;
// Times that went through another timescale land a hair off a picture's start; a
// microsecond either way counts as on it.
constexpr double kTimeSlack = 1e-6;
}  // namespace

fnd::Result<std::unique_ptr<VideoFrameReader>> VideoFrameReader::open(const std::string& path) {
    auto opened = audio::detail::InputFile::open(path);
    if (!opened.ok()) return opened.error();
    std::unique_ptr<VideoFrameReader> r(new VideoFrameReader());
    r->input_ = std::move(*opened);
    AVFormatContext* fmt = r->input_->format();
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            r->stream_ = int(i);
            break;
        }
    }
    if (r->stream_ < 0) return videoError(VideoError::NoVideo, "The file has no video track.");
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (int(i) != r->stream_) fmt->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = fmt->streams[r->stream_];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) return videoError(VideoError::NoDecoder, "The video's format cannot be decoded.");
    r->codec_ = avcodec_alloc_context3(decoder);
    if (!r->codec_ || avcodec_parameters_to_context(r->codec_, st->codecpar) < 0)
        return videoError(VideoError::NoDecoder, "The video's decoder cannot be set up.");
    // A few threads: enough for a 1080p picture a tick, without taking the whole machine
    // from the audio and the screen.
    r->codec_->thread_count = int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    r->codec_->pkt_timebase = st->time_base;
    if (avcodec_open2(r->codec_, decoder, nullptr) < 0)
        return videoError(VideoError::NoDecoder, "The video's decoder cannot be opened.");
    r->width_ = st->codecpar->width;
    r->height_ = st->codecpar->height;
    if (r->width_ <= 0 || r->height_ <= 0 || r->width_ > kMaxPictureSide || r->height_ > kMaxPictureSide)
        return videoError(VideoError::DoesNotDecode, "The video's picture size is not usable.");
    AVRational sar = av_guess_sample_aspect_ratio(fmt, st, nullptr);
    double pixelAspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    if (!(pixelAspect > 0.1 && pixelAspect < 10)) pixelAspect = 1.0;
    r->aspect_ = double(r->width_) * pixelAspect / double(r->height_);
    AVRational rate = av_guess_frame_rate(fmt, st, nullptr);
    if (rate.num > 0 && rate.den > 0) r->frameDuration_ = std::clamp(1.0 / av_q2d(rate), 1.0 / 240, 10.0);
    r->timeBase_ = av_q2d(st->time_base);
    if (!(r->timeBase_ > 0))
        return videoError(VideoError::DoesNotDecode, "The video's time base is not usable.");
    r->startTime_ = fmt->start_time != AV_NOPTS_VALUE ? double(fmt->start_time) / AV_TIME_BASE : 0.0;
    r->packet_ = av_packet_alloc();
    return r;
}

VideoFrameReader::~VideoFrameReader() {
    for (DecodedFrame& f : cache_) av_frame_free(&f.frame);
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
}

const DecodedFrame* VideoFrameReader::cached(double time, double before, double after) const {
    const DecodedFrame* best = nullptr;
    double bestDistance = 0;
    for (const DecodedFrame& f : cache_) {
        if (f.time <= time + kTimeSlack && time < f.time + frameDuration_ - kTimeSlack) return &f;
        // With tolerances: the nearest picture whose span meets the allowed interval.
        if (f.time <= time + after + kTimeSlack && f.time + frameDuration_ - kTimeSlack > time - before) {
            double d = std::abs(f.time - time);
            if (!best || d < bestDistance) best = &f, bestDistance = d;
        }
    }
    return best;
}

void VideoFrameReader::keep(AVFrame* frame, double time) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->time == time) {
            cacheBytes_ -= it->bytes;
            av_frame_free(&it->frame);
            cache_.erase(it);
            break;
        }
    }
    DecodedFrame f;
    f.frame = av_frame_clone(frame);
    f.time = time;
    for (AVBufferRef* buf : frame->buf)
        if (buf) f.bytes += buf->size;
    av_frame_unref(frame);
    if (!f.frame) return;
    cacheBytes_ += f.bytes;
    cache_.push_back(f);
    while (cache_.size() > 1 && (cache_.size() > kCacheFrames || cacheBytes_ > kCacheBytes)) {
        cacheBytes_ -= cache_.front().bytes;
        av_frame_free(&cache_.front().frame);
        cache_.pop_front();
    }
}

double VideoFrameReader::keyFrameAtOrBefore(double time) const {
    AVStream* st = input_->format()->streams[stream_];
    auto ts = int64_t(std::floor(std::max(0.0, time + startTime_) / timeBase_));
    int index = av_index_search_timestamp(st, ts, AVSEEK_FLAG_BACKWARD);
    if (index < 0) return -std::numeric_limits<double>::infinity();
    const AVIndexEntry* entry = avformat_index_get_entry(st, index);
    if (!entry) return -std::numeric_limits<double>::infinity();
    return double(entry->timestamp) * timeBase_ - startTime_;
}

fnd::Status VideoFrameReader::seekTo(double time) {
    AVFormatContext* fmt = input_->format();
    auto ts = int64_t(std::floor(std::max(0.0, time + startTime_) / timeBase_));
    int r = av_seek_frame(fmt, stream_, ts, AVSEEK_FLAG_BACKWARD);
    if (r < 0) r = avformat_seek_file(fmt, stream_, INT64_MIN, ts, ts, 0);
    if (r < 0) r = av_seek_frame(fmt, stream_, 0, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_BYTE);
    if (r < 0) return videoError(VideoError::DoesNotDecode, "The video cannot be positioned.");
    avcodec_flush_buffers(codec_);
    // Until a picture comes, the decoder stands at the key frame the seek went to.
    double key = keyFrameAtOrBefore(time);
    decoderKnown_ = std::isfinite(key);
    decoderAt_ = decoderKnown_ ? key : 0.0;
    haveLast_ = false;
    ended_ = false;
    flushed_ = false;
    ++stats_.keyFrameSeeks;
    return {};
}

fnd::Result<bool> VideoFrameReader::decodeNext() {
    AVFrame* frame = av_frame_alloc();
    if (!frame) return videoError(VideoError::DoesNotDecode, "Out of memory.");
    auto end = [&]() -> fnd::Result<bool> {
        av_frame_free(&frame);
        if (!everDecoded_)
            return videoError(VideoError::DoesNotDecode, "The video's pictures do not decode.");
        return false;
    };
    auto accept = [&]() -> fnd::Result<bool> {
        int64_t pts = frame->best_effort_timestamp;
        double time =
            pts != AV_NOPTS_VALUE ? double(pts) * timeBase_ - startTime_ : lastTime_ + frameDuration_;
        if (!std::isfinite(time)) time = haveLast_ ? lastTime_ + frameDuration_ : 0.0;
        keep(frame, time);
        av_frame_free(&frame);
        haveLast_ = true;
        lastTime_ = time;
        decoderKnown_ = true;
        decoderAt_ = time;
        everDecoded_ = true;
        ++stats_.framesDecoded;
        return true;
    };
    int fruitless = 0;
    for (;;) {
        int r = avcodec_receive_frame(codec_, frame);
        if (r == 0) return accept();
        // After the end-of-stream packet the decoder hands out what it held, then EOF.
        if (r == AVERROR_EOF || flushed_) return end();
        if (r != AVERROR(EAGAIN)) ++stats_.badPackets;
        // A broken stretch gives nothing for a long while: as far as the picture goes.
        if (++fruitless > kMaxFruitlessPackets) return end();
        r = av_read_frame(input_->format(), packet_);
        if (r < 0) {
            avcodec_send_packet(codec_, nullptr);
            flushed_ = true;
            // Receive what the decoder still holds before calling it the end.
            r = avcodec_receive_frame(codec_, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || r < 0) return end();
            return accept();
        }
        if (packet_->stream_index != stream_) {
            av_packet_unref(packet_);
            --fruitless;
            continue;
        }
        r = avcodec_send_packet(codec_, packet_);
        av_packet_unref(packet_);
        if (r < 0 && r != AVERROR(EAGAIN)) ++stats_.badPackets;
    }
}

fnd::Result<DecodedFrame> VideoFrameReader::frameAt(double time, double before, double after,
                                                    const std::function<bool()>& abandon) {
    if (!std::isfinite(time)) time = 0;
    before = std::isfinite(before) ? std::max(0.0, before) : 0.0;
    after = std::isfinite(after) ? std::max(0.0, after) : 0.0;
    if (const DecodedFrame* f = cached(time, 0, 0)) {
        ++stats_.cacheHits;
        return *f;
    }
    // Past the last picture: the last picture.
    if (ended_ && haveLast_ && time >= lastTime_ && !cache_.empty()) return cache_.back();
    // Forward from where the decoder is when that is near, or when a seek would land on a
    // key frame the decoder has already passed (a search overtaken half-way through
    // goes on instead of starting again from the same key frame).
    bool forward =
        decoderKnown_ && !ended_ && time >= decoderAt_ - kTimeSlack &&
        (time - decoderAt_ <= kForwardDecodeLimit || keyFrameAtOrBefore(time) <= decoderAt_ + kTimeSlack);
    if (!forward) {
        // The tolerances spare a seek: a kept picture near enough is shown instead. (Going
        // forward the exact picture is only a decode away, so it is always fetched.)
        if (const DecodedFrame* f = cached(time, before, after)) {
            ++stats_.cacheHits;
            return *f;
        }
        if (auto st = seekTo(time); !st.ok()) return st.error();
    }
    bool havePrevious = haveLast_;
    double previous = lastTime_;
    for (;;) {
        if (abandon && abandon()) return videoError(VideoError::Abandoned, "A newer time was asked for.");
        auto more = decodeNext();
        if (!more.ok()) return more.error();
        if (!*more) {
            ended_ = true;
            if (cache_.empty())
                return videoError(VideoError::DoesNotDecode, "The video's pictures do not decode.");
            return cache_.back();
        }
        const DecodedFrame& f = cache_.back();
        if (f.time <= time + kTimeSlack && time < f.time + frameDuration_ - kTimeSlack) return f;
        if (f.time > time + kTimeSlack) {
            // Passed it (a gap in the pictures, or the time lies before the first one):
            // the picture before, when this run decoded one, else this one.
            if (havePrevious) {
                for (const DecodedFrame& p : cache_)
                    if (p.time == previous) return p;
            }
            return f;
        }
        havePrevious = true;
        previous = f.time;
    }
}

fnd::Result<ui::ImagePtr> VideoFrameReader::image(const DecodedFrame& decoded, int width, int height) {
    const AVFrame* frame = decoded.frame;
    if (!frame || frame->width <= 0 || frame->height <= 0)
        return videoError(VideoError::DoesNotDecode, "No picture to convert.");
    width = std::clamp(width, 1, kMaxPictureSide);
    height = std::clamp(height, 1, kMaxPictureSide);
    sws_ = sws_getCachedContext(sws_, frame->width, frame->height, AVPixelFormat(frame->format), width,
                                height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return videoError(VideoError::DoesNotDecode, "The picture's format cannot be converted.");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return videoError(VideoError::DoesNotDecode, "No memory for the picture.");
    }
    cairo_surface_flush(surface);
    uint8_t* dst[4] = {cairo_image_surface_get_data(surface), nullptr, nullptr, nullptr};
    int dstStride[4] = {cairo_image_surface_get_stride(surface), 0, 0, 0};
    // Cairo's ARGB32 is B, G, R, A in memory on this (little-endian) machine.
    sws_scale(sws_, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
    cairo_surface_mark_dirty(surface);
    return ui::ImagePtr(std::make_shared<ui::Image>(surface, 1.0, ui::Image::Format::RGBA));
}

}  // namespace media
