#include "platform/media/CaptureSession.h"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/audio/AudioFileError.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/MovieWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace media {

namespace {

fnd::Error captureError(CaptureError code, const std::string& what, int av = 0) {
    std::string text = what;
    if (av < 0) text += ": " + audio::ffmpegErrorText(av);
    return fnd::Error(kCaptureErrorDomain, int64_t(code), text);
}

// Lets a blocking read of a device end when the capture stops.
int captureSessionInterrupted(void* flag) {
    return static_cast<std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

double captureSessionNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// One opened input device and the decoder of the stream the capture reads from it.
struct CaptureSession::Input {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int stream = -1;
    double timeBase = 0;

    ~Input() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
        avformat_close_input(&fmt);
    }

    static fnd::Result<std::unique_ptr<Input>> open(const CaptureInput& what, AVMediaType type,
                                                    std::atomic<bool>* stop) {
        static std::once_flag registered;
        std::call_once(registered, [] { avdevice_register_all(); });
        const AVInputFormat* format = av_find_input_format(what.format.c_str());
        if (!format) return captureError(CaptureError::CannotOpen, "No input device \"" + what.format + "\"");
        auto in = std::make_unique<Input>();
        in->fmt = avformat_alloc_context();
        if (!in->fmt) return captureError(CaptureError::CannotOpen, "No memory for the input");
        in->fmt->interrupt_callback.callback = captureSessionInterrupted;
        in->fmt->interrupt_callback.opaque = stop;
        // (On failure avformat_open_input frees the context.)
        int r = avformat_open_input(&in->fmt, what.url.c_str(), format, nullptr);
        if (r < 0) return captureError(CaptureError::CannotOpen, "Cannot open \"" + what.url + "\"", r);
        const AVCodec* codec = nullptr;
        in->stream = av_find_best_stream(in->fmt, type, -1, -1, &codec, 0);
        if (in->stream < 0 || !codec)
            return captureError(CaptureError::NoPictures, "\"" + what.url + "\" gives no usable stream");
        AVStream* st = in->fmt->streams[in->stream];
        in->timeBase = av_q2d(st->time_base);
        in->decoder = avcodec_alloc_context3(codec);
        in->packet = av_packet_alloc();
        in->frame = av_frame_alloc();
        if (!in->decoder || !in->packet || !in->frame)
            return captureError(CaptureError::CannotOpen, "No memory for the decoder");
        if ((r = avcodec_parameters_to_context(in->decoder, st->codecpar)) < 0 ||
            (r = avcodec_open2(in->decoder, codec, nullptr)) < 0)
            return captureError(CaptureError::CannotOpen, "Cannot decode \"" + what.url + "\"", r);
        return in;
    }

    // Reads until the next decoded frame of the stream; an error ends the input (the end
    // of a generated source included).
    fnd::Result<AVFrame*> next(const std::atomic<bool>& stop) {
        for (;;) {
            int r = avcodec_receive_frame(decoder, frame);
            if (r == 0) return frame;
            if (r != AVERROR(EAGAIN)) return captureError(CaptureError::DeviceLost, "The decoder stopped", r);
            if (stop.load()) return captureError(CaptureError::DeviceLost, "Stopped");
            r = av_read_frame(fmt, packet);
            if (r == AVERROR(EAGAIN)) {
                // A non-blocking device with nothing yet: the next picture is a frame away.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (r < 0) return captureError(CaptureError::DeviceLost, "The device stopped", r);
            if (packet->stream_index == stream) r = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
            if (r < 0 && r != AVERROR(EAGAIN))
                return captureError(CaptureError::DeviceLost, "A picture does not decode", r);
        }
    }

    double timeOf(const AVFrame* f) const {
        int64_t pts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        return pts != AV_NOPTS_VALUE ? double(pts) * timeBase : captureSessionNow();
    }
};

struct CaptureSession::Recording {
    std::unique_ptr<MovieWriter> writer;
    std::string path;
    int frameRate = 0;
    bool sound = false;  // a microphone gives the sound
    bool started = false;
    double firstTime = 0;
    int64_t soundFrames = 0;
    fnd::Status error;

    int64_t soundFramesFor(int64_t pictures) const { return pictures * Limits::kSampleRate / frameRate; }
};

fnd::Result<std::shared_ptr<CaptureSession>> CaptureSession::open(const CaptureDevice& device) {
    std::shared_ptr<CaptureSession> session(new CaptureSession(device));
    auto in = Input::open(device.video, AVMEDIA_TYPE_VIDEO, &session->stopping_);
    if (!in.ok()) return in.error();
    session->video_ = std::move(in.value());
    const AVCodecContext* dec = session->video_->decoder;
    if (dec->width <= 0 || dec->height <= 0)
        return captureError(CaptureError::NoPictures, "The device does not say its picture size");
    // Fit the limits, aspect kept; even sides for the encoder's 4:2:0 pictures.
    double scale =
        std::min({1.0, double(Limits::kMaxWidth) / dec->width, double(Limits::kMaxHeight) / dec->height});
    session->width_ = std::max(2, int(std::lround(dec->width * scale)) & ~1);
    session->height_ = std::max(2, int(std::lround(dec->height * scale)) & ~1);
    AVStream* st = session->video_->fmt->streams[session->video_->stream];
    // The rate the device says; else one picture per tick of its clock, when that is a
    // picture rate (a generated source counts its pictures).
    auto valid = [](AVRational r) { return r.num > 0 && r.den > 0; };
    AVRational rate = valid(st->avg_frame_rate) ? st->avg_frame_rate : st->r_frame_rate;
    if (!valid(rate) && valid(st->time_base) && av_q2d(st->time_base) >= 1.0 / Limits::kMaxFrameRate)
        rate = av_inv_q(st->time_base);
    if (valid(rate))
        session->frameRate_ = std::clamp(int(std::lround(av_q2d(rate))), 1, Limits::kMaxFrameRate);
    session->pictureThread_ = std::thread([raw = session.get()] { raw->readPictures(); });
    return session;
}

CaptureSession::CaptureSession(CaptureDevice device) : device_(std::move(device)) {}

CaptureSession::~CaptureSession() {
    stop();
}

void CaptureSession::stop() {
    stopping_.store(true);
    if (pictureThread_.joinable()) pictureThread_.join();
    if (microphoneStop_) microphoneStop_->store(true);
    if (soundThread_.joinable()) soundThread_.join();
    microphone_.reset();
    std::shared_ptr<Recording> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(recording_);
    }
    // An unfinished writer removes its file.
}

ui::ImagePtr CaptureSession::latestPicture() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

void CaptureSession::setPictureHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    pictureHandler_ = std::move(handler);
}

void CaptureSession::setFailureHandler(std::function<void(const fnd::Error&)> handler) {
    std::lock_guard lock(mutex_);
    failureHandler_ = std::move(handler);
}

bool CaptureSession::isRecording() const {
    std::lock_guard lock(mutex_);
    return recording_ != nullptr;
}

bool CaptureSession::recordsSound() const {
    std::lock_guard lock(mutex_);
    return recording_ && recording_->sound;
}

double CaptureSession::recordedDuration() const {
    std::lock_guard lock(mutex_);
    if (!recording_) return 0;
    return double(recording_->writer->framesWritten()) / recording_->frameRate;
}

fnd::Status CaptureSession::startRecording(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        if (recording_) return captureError(CaptureError::Recording, "Already recording");
        if (failed_) return captureError(CaptureError::DeviceLost, "The camera stopped");
    }
    MovieSettings settings;
    settings.width = width_;
    settings.height = height_;
    settings.frameRate = frameRate_;
    settings.keyFrameInterval = frameRate_;
    settings.quality = Limits::kQuality;
    settings.speedPreset = Limits::kSpeedPreset;
    settings.sampleRate = Limits::kSampleRate;
    settings.channels = Limits::kChannels;
    auto writer = MovieWriter::create(path, settings);
    if (!writer.ok()) return writer.error();
    auto recording = std::make_shared<Recording>();
    recording->writer = std::move(writer.value());
    recording->path = path;
    recording->frameRate = frameRate_;

    auto stopFlag = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<Input> microphone;
    for (const CaptureInput& candidate : device_.microphones) {
        auto in = Input::open(candidate, AVMEDIA_TYPE_AUDIO, stopFlag.get());
        if (in.ok()) {
            microphone = std::move(in.value());
            break;
        }
    }
    recording->sound = microphone != nullptr;
    {
        std::lock_guard lock(mutex_);
        recording_ = recording;
    }
    if (microphone) {
        microphone_ = std::move(microphone);
        microphoneStop_ = stopFlag;
        soundThread_ = std::thread([this, in = microphone_.get(), stopFlag] { readSound(in, *stopFlag); });
    }
    return {};
}

void CaptureSession::stopRecording(std::function<void(fnd::Result<std::string>)> completion) {
    if (microphoneStop_) microphoneStop_->store(true);
    if (soundThread_.joinable()) soundThread_.join();
    microphone_.reset();
    microphoneStop_.reset();
    std::shared_ptr<Recording> recording;
    {
        std::lock_guard lock(mutex_);
        recording = std::move(recording_);
    }
    if (!recording) {
        dispatch::Queue::main().async([completion] {
            if (completion) completion(captureError(CaptureError::NotRecording, "Nothing is being recorded"));
        });
        return;
    }
    dispatch::Queue::global().async([recording, completion] {
        fnd::Result<std::string> result = recording->path;
        MovieWriter& writer = *recording->writer;
        if (!recording->error.ok()) {
            result = recording->error.error();
        } else if (writer.framesWritten() == 0) {
            result = captureError(CaptureError::NoPictures, "Nothing was recorded");
        } else {
            // The sound runs as long as the pictures.
            int64_t missing = recording->soundFramesFor(writer.framesWritten()) - recording->soundFrames;
            std::vector<float> silence(size_t(std::max<int64_t>(missing, 0)) * Limits::kChannels, 0.0f);
            fnd::Status st = missing > 0 ? writer.writeAudio(silence.data(), missing) : fnd::Status{};
            if (st.ok()) st = writer.finish();
            if (!st.ok()) result = st.error();
        }
        // An unfinished writer removes its file.
        recording->writer.reset();
        dispatch::Queue::main().async([completion, result] {
            if (completion) completion(result);
        });
    });
}

void CaptureSession::readPictures() {
    SwsContext* sws = nullptr;
    for (;;) {
        fnd::Result<AVFrame*> next = video_->next(stopping_);
        if (!next.ok()) {
            if (!stopping_.load()) fail(next.error());
            break;
        }
        AVFrame* frame = next.value();
        sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), width_,
                                   height_, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
        if (!sws || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            av_frame_unref(frame);
            fail(captureError(CaptureError::NoPictures, "The camera's pictures cannot be converted"));
            break;
        }
        cairo_surface_flush(surface);
        uint8_t* dst[4] = {cairo_image_surface_get_data(surface), nullptr, nullptr, nullptr};
        int dstStride[4] = {cairo_image_surface_get_stride(surface), 0, 0, 0};
        // Cairo's ARGB32 is B, G, R, A in memory on this (little-endian) machine.
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        cairo_surface_mark_dirty(surface);
        double time = video_->timeOf(frame);
        av_frame_unref(frame);
        picture(std::make_shared<ui::Image>(surface, 1.0, ui::Image::Format::RGBA), time);
    }
    sws_freeContext(sws);
}

void CaptureSession::picture(ui::ImagePtr image, double time) {
    std::lock_guard lock(mutex_);
    latest_ = image;
    postPicture();
    if (!recording_ || !recording_->error.ok()) return;
    Recording& r = *recording_;
    MovieWriter& writer = *r.writer;
    int64_t written = writer.framesWritten();
    if (!r.started) {
        r.started = true;
        r.firstTime = time;
    }
    int64_t index = std::llround((time - r.firstTime) * r.frameRate);
    if (index < written) return;  // early: its slot is taken
    if (double(index - written) > Limits::kMaxFilledGap * r.frameRate) {
        // The device's clock jumped: go on from here without filling.
        r.firstTime = time - double(written) / r.frameRate;
        index = written;
    }
    const uint8_t* pixels = cairo_image_surface_get_data(image->surface());
    const int stride = cairo_image_surface_get_stride(image->surface());
    for (; written <= index; ++written) {
        fnd::Status st = writer.writeFrame(pixels, stride);
        if (!st.ok()) {
            r.error = st;
            return;
        }
    }
    if (!r.sound) padSilenceLocked(r, r.soundFramesFor(written));
}

void CaptureSession::readSound(Input* in, const std::atomic<bool>& stop) {
    SwrContext* swr = nullptr;
    std::vector<float> buffer;
    for (;;) {
        fnd::Result<AVFrame*> next = in->next(stop);
        if (!next.ok()) break;
        AVFrame* frame = next.value();
        if (!swr) {
            AVChannelLayout from{};
            if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC && frame->ch_layout.nb_channels > 0)
                av_channel_layout_copy(&from, &frame->ch_layout);
            else
                av_channel_layout_default(&from, std::max(1, in->decoder->ch_layout.nb_channels));
            AVChannelLayout to{};
            av_channel_layout_default(&to, Limits::kChannels);
            int r = swr_alloc_set_opts2(&swr, &to, AV_SAMPLE_FMT_FLT, Limits::kSampleRate, &from,
                                        AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&from);
            av_channel_layout_uninit(&to);
            if (r < 0 || swr_init(swr) < 0) {
                av_frame_unref(frame);
                break;
            }
        }
        int room = swr_get_out_samples(swr, frame->nb_samples);
        buffer.resize(size_t(std::max(room, 0)) * Limits::kChannels);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(buffer.data())};
        int got =
            swr_convert(swr, out, room, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        av_frame_unref(frame);
        if (got > 0) sound(buffer.data(), got);
    }
    swr_free(&swr);
    // A microphone that stopped before the recording did: silence from here on.
    std::lock_guard lock(mutex_);
    if (recording_) recording_->sound = false;
}

void CaptureSession::sound(const float* interleaved, int64_t frames) {
    std::lock_guard lock(mutex_);
    // Sound starts with the recording's first picture.
    if (!recording_ || !recording_->started || !recording_->error.ok()) return;
    Recording& r = *recording_;
    fnd::Status st = r.writer->writeAudio(interleaved, frames);
    if (!st.ok()) r.error = st;
    r.soundFrames += frames;
}

void CaptureSession::padSilenceLocked(Recording& r, int64_t upToFrames) {
    int64_t missing = upToFrames - r.soundFrames;
    if (missing <= 0) return;
    std::vector<float> silence(size_t(missing) * Limits::kChannels, 0.0f);
    fnd::Status st = r.writer->writeAudio(silence.data(), missing);
    if (!st.ok()) r.error = st;
    r.soundFrames = upToFrames;
}

void CaptureSession::postPicture() {
    if (picturePosted_ || !pictureHandler_) return;
    picturePosted_ = true;
    dispatch::Queue::main().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> handler;
        {
            std::lock_guard lock(self->mutex_);
            self->picturePosted_ = false;
            handler = self->pictureHandler_;
        }
        if (handler) handler();
    });
}

void CaptureSession::fail(fnd::Error error) {
    std::lock_guard lock(mutex_);
    if (failed_) return;
    failed_ = true;
    dispatch::Queue::main().async([weak = weak_from_this(), error] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void(const fnd::Error&)> handler;
        {
            std::lock_guard lock(self->mutex_);
            handler = self->failureHandler_;
        }
        if (handler) handler(error);
    });
}

}  // namespace media
