#pragma once
// media::VideoRecorderController — the camera's recording view, full screen: the camera's
// live picture, the recording's length at the top ("00:00:00"), and a bar with Cancel and
// the record button (a red circle; a red square while recording).
//
// Record starts a movie in the sandbox's temporary folder, named after the moment it
// started ("Video 2026-12-13 at 12.30.05.mp4"); the button again stops it. Once the movie
// is finished the view reviews it: the take plays (picture and sound) from its start, a
// Play/Pause button in the middle of the bar plays it again, and the trim bar under the
// picture keeps a part of it (dragging a handle pauses and shows the picture there; the
// length shown is the part kept). "Retake" deletes the movie and the camera is live again;
// "Use Video" first cuts the movie to the part kept (when the user moved a handle), then
// closes the view (when it was presented) and the delegate hears didFinishRecording with
// the movie's path; the movie is the delegate's from then on. A cut that fails leaves the
// review up with the whole take and says so. Cancel, at any time, deletes what was
// recorded, closes the view and the delegate hears didCancel. Each showing answers once.
//
// When the camera stops giving pictures while recording, the recording ends there and is
// offered as usual; while live, the view says the camera stopped and only Cancel is left.
// Main thread only.

#include <memory>
#include <string>

#include "platform/media/CaptureSession.h"
#include "platform/media/MoviePlayback.h"
#include "platform/media/TrimBar.h"
#include "platform/ui/ViewController.h"

namespace dispatch {
class Timer;
}

namespace ui {
class Button;
class ImageView;
class Label;
class View;
}  // namespace ui

namespace media {

class VideoRecorderController;

class VideoRecorderDelegate {
  public:
    virtual ~VideoRecorderDelegate() = default;
    virtual void didFinishRecording(VideoRecorderController&, const std::string& /*moviePath*/) {}
    virtual void didCancel(VideoRecorderController&) {}
};

class VideoRecorderController : public ui::ViewController {
  public:
    static constexpr const char* kCancelTitle = "Cancel";
    static constexpr const char* kRetakeTitle = "Retake";
    static constexpr const char* kUseTitle = "Use Video";
    static constexpr const char* kRecordLabel = "Record";
    static constexpr const char* kStopLabel = "Stop";
    static constexpr const char* kCameraStoppedText = "The camera stopped.";
    static constexpr const char* kNotSavedText = "The video could not be saved.";
    static constexpr const char* kPlayLabel = "Play";
    static constexpr const char* kPauseLabel = "Pause";
    static constexpr const char* kTrimmingText = "Trimming…";
    static constexpr const char* kNotTrimmedText = "The video could not be trimmed.";
    static constexpr double kTopBarHeight = 44;
    static constexpr double kBottomBarHeight = 110;
    static constexpr double kRecordButtonSize = 72;

    enum class State { Live, Recording, Finishing, Review, Stopped };

    explicit VideoRecorderController(std::shared_ptr<CaptureSession> session);
    ~VideoRecorderController() override;

    std::shared_ptr<VideoRecorderDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<VideoRecorderDelegate> d) { delegate_ = std::move(d); }
    const std::shared_ptr<CaptureSession>& session() const { return session_; }

    State state() const { return state_; }
    // The finished movie while in review.
    const std::string& moviePath() const { return moviePath_; }
    // "hh:mm:ss" of a length in seconds (whole seconds, rounded down).
    static std::string durationText(double seconds);

    // What the controls do.
    void toggleRecording();
    void retake();
    void useVideo();
    void cancel();
    // Review: plays the part kept from its start, or pauses.
    void togglePlayback();

    ui::ImageView* preview() const { return preview_.get(); }
    ui::Label* durationLabel() const { return duration_.get(); }
    ui::Label* messageLabel() const { return message_.get(); }
    ui::Button* recordButton() const { return record_.get(); }
    ui::Button* cancelButton() const { return cancel_.get(); }
    ui::Button* retakeButton() const { return retake_.get(); }
    ui::Button* useButton() const { return use_.get(); }
    ui::Button* playButton() const { return play_.get(); }
    TrimBar* trimBar() const { return trimBar_.get(); }
    // The take being reviewed (null outside review).
    MoviePlayback* playback() const { return playback_.get(); }
    // A cut of the take is being written (Use Video waits for it).
    bool isTrimming() const { return trimming_; }

    void loadView() override;
    void viewDidLayoutSubviews() override;

  private:
    void showPicture();
    void cameraFailed(const fnd::Error& error);
    void recordingFinished(fnd::Result<std::string> movie);
    void setState(State state);
    void removeMovie();
    void finish(bool use);
    std::string newMoviePath() const;
    void startReview();
    void endReview();
    void reviewTick();
    void trimChanged();
    void trimFinished(fnd::Status status, const std::string& trimmedPath);

    std::shared_ptr<CaptureSession> session_;
    std::weak_ptr<VideoRecorderDelegate> delegate_;
    State state_ = State::Live;
    std::string moviePath_;
    std::string recordingPath_;
    bool finishing_ = false;
    bool cameraStopped_ = false;
    // A stop asked for while the movie is still being finished: cancel once it is.
    bool cancelWhenFinished_ = false;

    std::shared_ptr<ui::View> topBar_, bottomBar_, recordRing_;
    std::shared_ptr<ui::ImageView> preview_;
    std::shared_ptr<ui::Label> duration_, message_;
    std::shared_ptr<ui::Button> record_, cancel_, retake_, use_, play_;
    std::shared_ptr<TrimBar> trimBar_;
    std::unique_ptr<MoviePlayback> playback_;
    std::shared_ptr<dispatch::Timer> reviewTimer_;
    double shownStart_ = 0, shownEnd_ = 0;  // the trim range last shown
    bool trimming_ = false;
};

}  // namespace media
