#include "platform/media/CaptureSession.h"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/audio/AudioFileError.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/CaptureSoundClock.h"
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

// One movie being recorded. Its pictures come from the picture thread, its sound from the
// microphone's thread; both meet here, on the steady clock: the movie starts at the
// capture of its first picture and ends at the stop, and sound is written only as far as
// the pictures have got, so the two cannot drift apart however late the pictures come.
struct CaptureSession::Recording {
    using Limits = CaptureSession::Limits;

    std::mutex mutex;
    std::unique_ptr<MovieWriter> writer;
    std::string path;
    int frameRate = 0;
    double startWall = 0;  // pictures captured before this are not the movie's
    fnd::Status error;

    // Pictures.
    bool started = false;
    double firstWall = 0;  // the capture of frame 0
    int64_t frames = 0;
    ui::ImagePtr lastPicture;

    // Sound: the microphone's samples not written yet. Received sample k was captured at
    // about soundClock.streamStart() + k / rate. The sound is lined up with the pictures only
    // once that estimate has settled: until then the reader may be taking in a burst what the
    // device kept (its thread started late, or the device held it back).
    bool microphone = false;  // a microphone gives the sound (false: silence)
    CaptureSoundClock soundClock{kRate};
    bool anchored = false;     // the sample at the first picture is known
    int64_t waitingIndex = 0;  // received index of waiting's first sample
    std::vector<float> waiting;
    int64_t skip = 0;  // samples still to drop as they come (the start, a gap)
    int64_t soundFrames = 0;

    // The microphone and its thread (none: silence). The thread reads until its sound
    // reaches the end of the movie, or until it is told to stop.
    std::atomic<bool> microphoneStop{false};  // (the input reads it until it is closed)
    std::unique_ptr<CaptureSession::Input> microphoneInput;
    std::thread soundThread;

    // The end.
    bool stopping = false;
    double stopWall = 0;
    bool picturesDone = false;
    std::function<void()> onPicturesDone;
    dispatch::Cancellable stopBound;

    static constexpr double kNoEnd = std::numeric_limits<double>::infinity();
    static constexpr int kChannels = Limits::kChannels;
    static constexpr int kRate = Limits::kSampleRate;

    ~Recording() {
        microphoneStop.store(true);
        joinMicrophone();
    }

    void joinMicrophone() {
        if (soundThread.joinable()) soundThread.join();
    }

    int64_t soundFramesFor(int64_t pictures) const { return pictures * kRate / frameRate; }
    int64_t waitingFrames() const { return int64_t(waiting.size()) / kChannels; }

    void dropWaitingLocked(int64_t n) {
        n = std::clamp<int64_t>(n, 0, waitingFrames());
        waiting.erase(waiting.begin(), waiting.begin() + ptrdiff_t(n * kChannels));
        waitingIndex += n;
    }

    // Takes one picture captured at `wall`; false when the recording wants no more.
    bool takePicture(const ui::ImagePtr& image, double wall) {
        std::lock_guard lock(mutex);
        if (picturesDone) return false;
        if (stopping && wall >= stopWall) {
            endPicturesLocked();
            return false;
        }
        if (!error.ok()) return true;
        // (Half a frame of slack: the picture whose interval holds the start is the first.)
        if (!started && wall < startWall - 0.5 / frameRate) return true;
        if (!started) {
            started = true;
            firstWall = wall;
            anchorSoundLocked();
        }
        int64_t index = std::llround((wall - firstWall) * frameRate);
        if (index < frames) return true;  // early: its slot is taken
        if (double(index - frames) > Limits::kMaxFilledGap * frameRate) {
            // A gap too long to fill (the camera stalled): go on from here without it, and
            // without the sound of the gap.
            const double gap = wall - (firstWall + double(frames) / frameRate);
            firstWall = wall - double(frames) / frameRate;
            index = frames;
            if (anchored) skipSoundLocked(std::llround(gap * kRate));
        }
        const uint8_t* pixels = cairo_image_surface_get_data(image->surface());
        const int stride = cairo_image_surface_get_stride(image->surface());
        for (; frames <= index; ++frames) {
            fnd::Status st = writer->writeFrame(pixels, stride);
            if (!st.ok()) {
                error = st;
                return true;
            }
        }
        lastPicture = image;
        writeSoundLocked();
        return true;
    }

    // `waited`: the read of the block had to wait for it.
    void takeSound(const float* interleaved, int64_t n, double arrival, bool waited) {
        std::lock_guard lock(mutex);
        if (!error.ok()) return;
        soundClock.take(n, arrival, waited);
        const int64_t received = soundClock.received();
        // The movie's end (its stop, or where the pictures ended) is in: no more to read.
        // (Not while a burst has yet to settle: the estimate then places the sound late.)
        const double end = picturesDone ? firstWall + double(frames) / frameRate : stopping ? stopWall : kNoEnd;
        if ((soundClock.settled() || anchored) && soundClock.streamStart() + double(received) / kRate >= end)
            microphoneStop.store(true);
        const int64_t dropped = std::min(skip, n);
        skip -= dropped;
        if (waiting.empty()) waitingIndex = received - n + dropped;
        waiting.insert(waiting.end(), interleaved + dropped * kChannels, interleaved + n * kChannels);
        // (A burst that never settles is placed where it stands once it outgrows its wait.)
        anchorSoundLocked(waitingFrames() > int64_t(Limits::kMaxWaitingSound * kRate));
        if (!started) {
            // Before the first picture: only the newest sound can still be the movie's.
            dropWaitingLocked(waitingFrames() - int64_t(Limits::kMaxWaitingSound * kRate));
            return;
        }
        writeSoundLocked();
    }

    // The microphone stopped: silence from here on.
    void microphoneEnded() {
        std::lock_guard lock(mutex);
        anchorSoundLocked(true);
        microphone = false;
        if (!picturesDone && error.ok()) writeSoundLocked();
    }

    // Lines the microphone's samples up with the first picture once the estimate of their
    // capture has settled (or `now`): what came before it is dropped, and silence stands for
    // what the microphone had not yet given.
    void anchorSoundLocked(bool now = false) {
        if (anchored || !started || soundClock.received() == 0 || !(soundClock.settled() || now)) return;
        anchored = true;
        const int64_t first = std::llround((firstWall - soundClock.streamStart()) * kRate);
        if (first >= waitingIndex) {
            skipSoundLocked(first - waitingIndex);
        } else {
            const int64_t silence = std::min<int64_t>(waitingIndex - first, int64_t(Limits::kMaxFilledGap * kRate));
            waiting.insert(waiting.begin(), size_t(silence) * kChannels, 0.0f);
            waitingIndex -= silence;
        }
    }

    void skipSoundLocked(int64_t n) {
        const int64_t now = std::min(n, waitingFrames());
        dropWaitingLocked(now);
        skip += n - now;
    }

    // Writes the waiting sound as far as the pictures have got (more only when it has
    // waited longer than its buffer holds), once it is lined up with them; silence when
    // there is no microphone.
    void writeSoundLocked() {
        const int64_t target = soundFramesFor(frames);
        int64_t n = anchored ? std::clamp<int64_t>(target - soundFrames, 0, waitingFrames()) : 0;
        const int64_t most = int64_t(Limits::kMaxWaitingSound * kRate);
        if (anchored && !picturesDone && waitingFrames() - n > most) n = waitingFrames() - most;
        if (n > 0) {
            fnd::Status st = writer->writeAudio(waiting.data(), n);
            if (!st.ok()) error = st;
            dropWaitingLocked(n);
            soundFrames += n;
        }
        if (!microphone) padSilenceLocked(target);
    }

    void padSilenceLocked(int64_t upTo) {
        const int64_t missing = upTo - soundFrames;
        if (missing <= 0 || !error.ok()) return;
        std::vector<float> silence(size_t(missing) * kChannels, 0.0f);
        fnd::Status st = writer->writeAudio(silence.data(), missing);
        if (!st.ok()) error = st;
        soundFrames = upTo;
    }

    // The pictures end here (the stop's moment passed, the camera stopped or the wait
    // for it ran out); a stopped recording then goes on to be finished.
    void endPicturesLocked() {
        if (picturesDone) return;
        picturesDone = true;
        stopBound.cancel();
        if (auto next = std::move(onPicturesDone)) next();
    }

    // Runs once the pictures are done: nothing else touches the writer any more.
    fnd::Result<std::string> finish() {
        std::lock_guard lock(mutex);
        fnd::Result<std::string> result = finishLocked();
        // An unfinished writer removes its file.
        writer.reset();
        return result;
    }

    fnd::Result<std::string> finishLocked() {
        if (!error.ok()) return error.error();
        if (frames == 0) return captureError(CaptureError::NoPictures, "Nothing was recorded");
        // Sound that ran ahead of pictures which never came (it outgrew its wait): the
        // last picture stays until the sound ends.
        const uint8_t* pixels = cairo_image_surface_get_data(lastPicture->surface());
        const int stride = cairo_image_surface_get_stride(lastPicture->surface());
        while (soundFrames > soundFramesFor(frames)) {
            if (fnd::Status st = writer->writeFrame(pixels, stride); !st.ok()) return st.error();
            ++frames;
        }
        // The sound as long as the pictures: what waited, then silence.
        anchorSoundLocked(true);
        microphone = false;
        writeSoundLocked();
        if (!error.ok()) return error.error();
        if (fnd::Status st = writer->finish(); !st.ok()) return st.error();
        return path;
    }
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
    std::shared_ptr<Recording> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped = std::move(recording_);
        // Stopped recordings were told their pictures ended as the picture thread did;
        // their sound ends now too, and they finish on their own.
        for (const auto& r : finishing_) r->microphoneStop.store(true);
        finishing_.clear();
    }
    // (Its microphone's thread ends with it.) An unfinished writer removes its file.
    dropped.reset();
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
    if (!recording_) return false;
    std::lock_guard recordingLock(recording_->mutex);
    return recording_->microphone;
}

double CaptureSession::recordedDuration() const {
    std::lock_guard lock(mutex_);
    if (!recording_) return 0;
    std::lock_guard recordingLock(recording_->mutex);
    return double(recording_->frames) / recording_->frameRate;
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

    for (const CaptureInput& candidate : device_.microphones) {
        auto in = Input::open(candidate, AVMEDIA_TYPE_AUDIO, &recording->microphoneStop);
        if (in.ok()) {
            recording->microphoneInput = std::move(in.value());
            break;
        }
    }
    recording->microphone = recording->microphoneInput != nullptr;
    // The movie starts now (the microphone is open), not with pictures that were captured
    // earlier and are still on their way.
    recording->startWall = captureSessionNow();
    {
        std::lock_guard lock(mutex_);
        recording_ = recording;
    }
    if (recording->microphoneInput) {
        recording->soundThread = std::thread(
            [in = recording->microphoneInput.get(), r = recording.get()] { readSound(in, *r); });
    }
    return {};
}

void CaptureSession::stopRecording(std::function<void(fnd::Result<std::string>)> completion) {
    const double stopWall = captureSessionNow();
    std::lock_guard lock(mutex_);
    std::shared_ptr<Recording> recording = std::move(recording_);
    if (!recording) {
        dispatch::Queue::main().async([completion] {
            if (completion) completion(captureError(CaptureError::NotRecording, "Nothing is being recorded"));
        });
        return;
    }
    std::lock_guard recordingLock(recording->mutex);
    recording->stopping = true;
    recording->stopWall = stopWall;
    recording->onPicturesDone = [recording, completion] {
        dispatch::Queue::global().async([recording, completion] {
            // (The microphone reads on until its sound reaches the end.)
            recording->joinMicrophone();
            fnd::Result<std::string> result = recording->finish();
            dispatch::Queue::main().async([completion, result] {
                if (completion) completion(result);
            });
        });
    };
    if (recording->picturesDone) {  // the camera had stopped
        auto next = std::move(recording->onPicturesDone);
        next();
        return;
    }
    recording->stopBound =
        dispatch::Queue::global().after(Limits::kMaxStopWait, [weak = std::weak_ptr<Recording>(recording)] {
            if (auto r = weak.lock()) {
                r->microphoneStop.store(true);
                std::lock_guard lock(r->mutex);
                r->endPicturesLocked();
            }
        });
    finishing_.push_back(std::move(recording));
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
        const double arrival = captureSessionNow();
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
        picture(std::make_shared<ui::Image>(surface, 1.0, ui::Image::Format::RGBA), time, arrival);
    }
    sws_freeContext(sws);
    // No more pictures: recordings end where they got.
    std::lock_guard lock(mutex_);
    if (recording_) {
        std::lock_guard recordingLock(recording_->mutex);
        recording_->endPicturesLocked();
    }
    for (const auto& r : finishing_) {
        std::lock_guard recordingLock(r->mutex);
        r->endPicturesLocked();
    }
    finishing_.clear();
}

void CaptureSession::picture(const ui::ImagePtr& image, double time, double arrival) {
    std::shared_ptr<Recording> running;
    std::vector<std::shared_ptr<Recording>> finishing;
    double wall = 0;
    {
        std::lock_guard lock(mutex_);
        latest_ = image;
        postPicture();
        // A picture never arrives before it was captured, and the earliest arrival seen is
        // the device's clock's place on the steady one; pictures that fall behind arrive
        // later and do not move it. A jump of the device's clock starts it again.
        const double delay = arrival - time;
        const double step = time - lastDeviceTime_;
        if (!clockKnown_ || step < 0 || step > Limits::kMaxFilledGap)
            deviceOffset_ = delay;
        else
            deviceOffset_ = std::min(deviceOffset_, delay);
        clockKnown_ = true;
        lastDeviceTime_ = time;
        wall = time + deviceOffset_;
        running = recording_;
        finishing = finishing_;
    }
    if (running) running->takePicture(image, wall);
    bool ended = false;
    for (const auto& r : finishing) ended = !r->takePicture(image, wall) || ended;
    if (!ended) return;
    std::lock_guard lock(mutex_);
    std::erase_if(finishing_, [](const std::shared_ptr<Recording>& r) {
        std::lock_guard recordingLock(r->mutex);
        return r->picturesDone;
    });
}

void CaptureSession::readSound(Input* in, Recording& recording) {
    const std::atomic<bool>& stop = recording.microphoneStop;
    SwrContext* swr = nullptr;
    std::vector<float> buffer;
    for (;;) {
        const double asked = captureSessionNow();
        fnd::Result<AVFrame*> next = in->next(stop);
        if (!next.ok()) break;
        AVFrame* frame = next.value();
        const double arrival = captureSessionNow();
        const bool waited = CaptureSoundClock::readWaited(asked, arrival, frame->nb_samples, frame->sample_rate);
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
        if (got > 0) recording.takeSound(buffer.data(), got, arrival, waited);
    }
    swr_free(&swr);
    // A microphone that stopped before the recording did: silence from here on.
    recording.microphoneEnded();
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
