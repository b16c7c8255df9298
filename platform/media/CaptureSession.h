#pragma once
// media::CaptureSession — a camera running: its pictures for a preview and, on request, a
// recording of pictures and sound into an MPEG-4 movie (H.264 and AAC, through
// MovieWriter).
//
// A caller may rely on:
// - open() opens the device's picture input with libavdevice and starts reading it on a
//   thread of its own; an input that does not open, or yields no picture stream, is an
//   error of kCaptureErrorDomain and nothing keeps running;
// - latestPicture() is the newest picture (Cairo ARGB32, the recording's size); the
//   picture handler runs on the main queue after new pictures came, at most one call
//   waiting at a time;
// - startRecording() opens the first of the device's microphones that opens; with none,
//   the movie's sound is silence (the player needs a sound track to play a movie);
// - the movie holds what the device captured between startRecording() and
//   stopRecording(), as the device's own timestamps place it, however far behind the
//   decoding and encoding of the pictures fall on a busy machine: it runs at a constant
//   frame rate whose frame n is the picture captured n / frameRate() seconds after the
//   first one (a picture that comes late is repeated to fill the gap, one that comes early
//   is dropped), and its sound is the microphone's from that first picture on, so picture
//   and sound stay together;
// - recordedDuration() is the length of the pictures recorded so far;
// - stopRecording() ends the movie at the moment it is called: the pictures and the sound
//   the devices captured before then are still added (for at most Limits::kMaxStopWait)
//   and the sound is cut where the pictures end, so both end together (silence fills the
//   end of sound that falls short); the movie is finished off the main thread and the completion
//   runs on the main queue with the movie's path, or the error (and then no file is left);
// - when the device stops giving pictures (unplugged, the end of a generated source), the
//   failure handler runs once on the main queue; a recording that was running is kept as
//   far as its pictures got, its sound cut there too, and can still be stopped and finished;
// - stop() (and the destructor) ends the threads; a recording not stopped is dropped and
//   its file removed, one already stopped is finished with the pictures it has.
// The methods are for the main thread; the handlers are kept weakly by nothing, so they
// should capture their owner weakly.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/media/CaptureDevice.h"
#include "platform/ui/Image.h"

struct AVFormatContext;

namespace media {

class MovieWriter;

inline constexpr const char* kCaptureErrorDomain = "media.Capture";
enum class CaptureError : int64_t {
    CannotOpen = 1,
    NoPictures = 2,
    NotRecording = 3,
    Recording = 4,
    DeviceLost = 5
};

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
  public:
    // The recording's limits and settings.
    struct Limits {
        // Larger pictures are scaled down to fit, aspect kept.
        static constexpr int kMaxWidth = 1280;
        static constexpr int kMaxHeight = 720;
        // When the device does not say its rate.
        static constexpr int kDefaultFrameRate = 30;
        static constexpr int kMaxFrameRate = 60;
        // A gap longer than this is not filled with repeated pictures (a clock jump).
        static constexpr double kMaxFilledGap = 2.0;
        // After stopRecording, how long the pictures captured before the stop may take to
        // come through the decoder (a camera that hangs ends the movie where it got).
        static constexpr double kMaxStopWait = 10.0;
        // Sound that runs ahead of pictures falling behind waits for them, up to this many
        // seconds of it.
        static constexpr double kMaxWaitingSound = 10.0;
        static constexpr int kSampleRate = 44100;
        static constexpr int kChannels = 2;
        // x264's speed: the recording is encoded while it is captured.
        static constexpr const char* kSpeedPreset = "veryfast";
        static constexpr int kQuality = 23;
    };

    static fnd::Result<std::shared_ptr<CaptureSession>> open(const CaptureDevice& device);
    ~CaptureSession();
    CaptureSession(const CaptureSession&) = delete;
    CaptureSession& operator=(const CaptureSession&) = delete;

    const CaptureDevice& device() const { return device_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int frameRate() const { return frameRate_; }

    ui::ImagePtr latestPicture() const;
    void setPictureHandler(std::function<void()> handler);
    void setFailureHandler(std::function<void(const fnd::Error&)> handler);

    fnd::Status startRecording(const std::string& path);
    bool isRecording() const;
    // Whether the running recording has a microphone's sound (false: silence).
    bool recordsSound() const;
    double recordedDuration() const;
    void stopRecording(std::function<void(fnd::Result<std::string>)> completion);

    // Ends the capture (idempotent).
    void stop();

  private:
    struct Input;
    struct Recording;
    explicit CaptureSession(CaptureDevice device);

    void readPictures();
    // The microphone's thread (the recording outlives it: it joins it).
    static void readSound(Input* microphone, Recording& recording);
    // `time` on the device's clock, `arrival` on the steady clock.
    void picture(const ui::ImagePtr& image, double time, double arrival);
    void postPicture();
    void fail(fnd::Error error);

    CaptureDevice device_;
    std::unique_ptr<Input> video_;
    int width_ = 0, height_ = 0, frameRate_ = Limits::kDefaultFrameRate;

    std::atomic<bool> stopping_{false};
    std::thread pictureThread_;

    mutable std::mutex mutex_;
    ui::ImagePtr latest_;
    bool picturePosted_ = false;
    bool failed_ = false;
    std::function<void()> pictureHandler_;
    std::function<void(const fnd::Error&)> failureHandler_;
    std::shared_ptr<Recording> recording_;
    // Stopped recordings still taking the pictures captured before their stop.
    std::vector<std::shared_ptr<Recording>> finishing_;
    // The device's clock: steady-clock time = device time + deviceOffset_ (the smallest
    // delay seen between a picture's capture and its arrival; reset when the device's
    // clock jumps).
    bool clockKnown_ = false;
    double deviceOffset_ = 0, lastDeviceTime_ = 0;
};

}  // namespace media
