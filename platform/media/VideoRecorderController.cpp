/*
 * Runs the recorder screen as a state machine over State: Live goes to Recording on the record
 * button, then to Finishing while the session closes the file, then to Review; Stopped follows a
 * camera failure while live. setState alone shows, hides and enables the controls from state_ and
 * trimming_, and viewDidLayoutSubviews reshapes the record button from the same state. Button,
 * session, review-timer and trim callbacks hold only a weak reference, so they do nothing once the
 * controller is gone; the finishing and trim callbacks then remove the file they produced.
 * finish() is the single exit: it ends review, stops the session and tells the delegate, guarded
 * by finishing_.
 */
#include "platform/media/VideoRecorderController.h"

#include <cmath>
#include <ctime>

#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/media/MovieTrimmer.h"
#include "platform/ui/Button.h"
#include "platform/ui/Font.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace media {

namespace {

const ui::Color kVideoRecorderBarColor = ui::Color::white(0.08, 0.85);
const ui::Color kVideoRecorderRed = ui::Color::rgb255(255, 59, 48);

// Builds a bar text button whose title is also its accessibility label.
std::shared_ptr<ui::Button> videoRecorderTextButton(const char* title) {
    auto b = std::make_shared<ui::Button>(ui::Button::Type::System);
    b->setTitle(title);
    b->setTitleColor(ui::Color::white());
    b->titleLabel().setFont(ui::Font::system(18));
    b->setAccessibilityLabel(title);
    return b;
}

// A movie of ours that is no longer wanted; a file that will not go is only logged.
void videoRecorderRemove(const std::string& path) {
    fnd::Status st = fnd::FileManager::defaultManager().removeItem(path);
    if (!st.ok()) fnd::logf(fnd::LogLevel::Notice, "%s", st.error().localizedDescription().c_str());
}

}  // namespace

VideoRecorderController::VideoRecorderController(std::shared_ptr<CaptureSession> session)
    : session_(std::move(session)) {
    setModalPresentationStyle(ui::ModalPresentationStyle::FullScreen);
}

// Ends review so the timer and playback go first, then clears both session handlers before
// stopping the session, so the session keeps no closures of this controller.
VideoRecorderController::~VideoRecorderController() {
    endReview();
    if (session_) {
        session_->setPictureHandler({});
        session_->setFailureHandler({});
        session_->stop();
    }
}

// Zero, negative and NaN lengths all give 00:00:00. For example, 3725.9 floors to 3725, which is 1
// hour, 62 % 60 = 2 minutes and 5 seconds: 01:02:05. Hours are not capped, so 100 hours prints
// 100:00:00.
std::string VideoRecorderController::durationText(double seconds) {
    long total = seconds > 0 ? long(std::floor(seconds)) : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    return text;
}

void VideoRecorderController::loadView() {
    ViewController::loadView();
    auto v = view();
    v->setBackgroundColor(ui::Color::black());
    // Every control and session callback below captures this weak lookup rather than the
    // controller, so none keeps it alive.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<VideoRecorderController>(weak.lock()); };

    preview_ = std::make_shared<ui::ImageView>(ui::Rect{});
    preview_->setContentMode(ui::ContentMode::ScaleAspectFit);
    v->addSubview(preview_);

    message_ = std::make_shared<ui::Label>(ui::Rect{});
    message_->setTextColor(ui::Color::white());
    message_->setFont(ui::Font::system(20));
    message_->setTextAlignment(ui::TextAlignment::Center);
    message_->setNumberOfLines(0);
    message_->setHidden(true);
    v->addSubview(message_);

    topBar_ = std::make_shared<ui::View>(ui::Rect{});
    topBar_->setBackgroundColor(kVideoRecorderBarColor);
    v->addSubview(topBar_);
    duration_ = std::make_shared<ui::Label>(ui::Rect{});
    duration_->setTextColor(ui::Color::white());
    duration_->setFont(ui::Font::monospaced(20));
    duration_->setTextAlignment(ui::TextAlignment::Center);
    duration_->setText(durationText(0));
    // Rounds the label's background, which setState turns red while recording.
    duration_->layer().setCornerRadius(6);
    topBar_->addSubview(duration_);

    bottomBar_ = std::make_shared<ui::View>(ui::Rect{});
    bottomBar_->setBackgroundColor(kVideoRecorderBarColor);
    v->addSubview(bottomBar_);

    // The record button: a red disc inside a white ring.
    recordRing_ = std::make_shared<ui::View>(ui::Rect{0, 0, kRecordButtonSize, kRecordButtonSize});
    recordRing_->layer().setBorderWidth(5);
    recordRing_->layer().setBorderColor(ui::Color::white());
    recordRing_->layer().setCornerRadius(kRecordButtonSize / 2);
    // The ring takes no touches; record_, added after it and so above it, gets the taps.
    recordRing_->setUserInteractionEnabled(false);
    bottomBar_->addSubview(recordRing_);
    record_ = std::make_shared<ui::Button>(ui::Button::Type::Custom);
    record_->setBackgroundColor(kVideoRecorderRed);
    record_->setAccessibilityLabel(kRecordLabel);
    record_->addTarget(ui::TouchUpInside, [self](ui::Control&) {
        if (auto p = self()) p->toggleRecording();
    });
    bottomBar_->addSubview(record_);

    cancel_ = videoRecorderTextButton(kCancelTitle);
    cancel_->addTarget(ui::TouchUpInside, [self](ui::Control&) {
        if (auto p = self()) p->cancel();
    });
    bottomBar_->addSubview(cancel_);
    retake_ = videoRecorderTextButton(kRetakeTitle);
    retake_->addTarget(ui::TouchUpInside, [self](ui::Control&) {
        if (auto p = self()) p->retake();
    });
    bottomBar_->addSubview(retake_);
    use_ = videoRecorderTextButton(kUseTitle);
    use_->addTarget(ui::TouchUpInside, [self](ui::Control&) {
        if (auto p = self()) p->useVideo();
    });
    bottomBar_->addSubview(use_);
    play_ = videoRecorderTextButton(kPlayLabel);
    play_->addTarget(ui::TouchUpInside, [self](ui::Control&) {
        if (auto p = self()) p->togglePlayback();
    });
    bottomBar_->addSubview(play_);

    trimBar_ = std::make_shared<TrimBar>();
    trimBar_->addTarget(ui::ValueChanged, [self](ui::Control&) {
        if (auto p = self()) p->trimChanged();
    });
    v->addSubview(trimBar_);

    // From here on, the session's pictures and failures reach the controller; the destructor
    // clears both handlers.
    session_->setPictureHandler([self] {
        if (auto p = self()) p->showPicture();
    });
    session_->setFailureHandler([self](const fnd::Error& error) {
        if (auto p = self()) p->cameraFailed(error);
    });
    // setState returned early while the view was not loaded, so state_ is applied to the new
    // controls here.
    showPicture();
    setState(state_);
}

void VideoRecorderController::viewDidLayoutSubviews() {
    const ui::Rect b = view()->bounds();
    topBar_->setFrame({0, 0, b.width(), kTopBarHeight});
    duration_->setFrame({b.width() / 2 - 70, 7, 140, kTopBarHeight - 14});
    bottomBar_->setFrame({0, b.height() - kBottomBarHeight, b.width(), kBottomBarHeight});
    preview_->setFrame({0, kTopBarHeight, b.width(), b.height() - kTopBarHeight - kBottomBarHeight});
    message_->setFrame(preview_->frame().insetBy(24, 24));

    const double mid = kBottomBarHeight / 2;
    recordRing_->setFrame({b.width() / 2 - kRecordButtonSize / 2, mid - kRecordButtonSize / 2,
                           kRecordButtonSize, kRecordButtonSize});
    // A disc to start; a smaller rounded square while recording.
    const bool recording = state_ == State::Recording || state_ == State::Finishing;
    // Idle, the button is a 56-point disc (72 - 16, radius 28) inside the 72-point ring;
    // recording, it is a 30.24-point square (72 * 0.42) with radius 6. setState's setNeedsLayout
    // brings each change here.
    const double inner = recording ? kRecordButtonSize * 0.42 : kRecordButtonSize - 16;
    record_->setFrame({b.width() / 2 - inner / 2, mid - inner / 2, inner, inner});
    record_->layer().setCornerRadius(recording ? 6 : inner / 2);

    const double buttonWidth = 120, buttonHeight = 44;
    // Cancel and Retake share one frame; setState only ever shows one of them (Cancel outside
    // review, Retake in review).
    cancel_->setFrame({16, mid - buttonHeight / 2, buttonWidth, buttonHeight});
    retake_->setFrame({16, mid - buttonHeight / 2, buttonWidth, buttonHeight});
    use_->setFrame({b.width() - 16 - buttonWidth, mid - buttonHeight / 2, buttonWidth, buttonHeight});
    play_->setFrame({b.width() / 2 - buttonWidth / 2, mid - buttonHeight / 2, buttonWidth, buttonHeight});
    // The trim bar sits 12 points above the bottom bar; its width is clamped at zero on very
    // narrow views.
    trimBar_->setFrame({16, b.height() - kBottomBarHeight - TrimBar::kHeight - 12, std::max(0.0, b.width() - 32),
                        TrimBar::kHeight});
}

// The state is stored even before the view loads, and loadView applies it later.
void VideoRecorderController::setState(State state) {
    state_ = state;
    if (!isViewLoaded()) return;
    const bool review = state == State::Review;
    // Record is hidden in Review and Stopped. In Finishing it stays visible but disabled, which
    // blocks a second stop.
    record_->setHidden(review || state == State::Stopped);
    recordRing_->setHidden(record_->isHidden());
    record_->setEnabled(state == State::Live || state == State::Recording);
    record_->setAccessibilityLabel(state == State::Recording ? kStopLabel : kRecordLabel);
    cancel_->setHidden(review);
    retake_->setHidden(!review);
    use_->setHidden(!review);
    play_->setHidden(!review);
    trimBar_->setHidden(!review);
    // While a cut is being written, the review controls stay visible but are disabled;
    // trimFinished re-enables them through setState(state_).
    retake_->setEnabled(!trimming_);
    use_->setEnabled(!trimming_);
    play_->setEnabled(!trimming_);
    trimBar_->setEnabled(!trimming_);
    duration_->setBackgroundColor(state == State::Recording ? kVideoRecorderRed : ui::Color::clear());
    // Going back to Live (a retake or a failed recording) resets the length shown.
    if (state == State::Live) duration_->setText(durationText(0));
    view()->setNeedsLayout();
}

void VideoRecorderController::showPicture() {
    // Review shows the take's own pictures and Stopped keeps the last camera picture, so neither
    // takes new camera pictures. A null picture leaves the previous one on screen.
    if (!isViewLoaded() || state_ == State::Review || state_ == State::Stopped) return;
    if (ui::ImagePtr picture = session_->latestPicture()) preview_->setImage(std::move(picture));
    if (state_ == State::Recording) duration_->setText(durationText(session_->recordedDuration()));
}

void VideoRecorderController::toggleRecording() {
    if (state_ == State::Live) {
        // A fresh, unused path is made for each take. If the start fails, the path is dropped, the
        // message shows and the state stays Live.
        recordingPath_ = newMoviePath();
        fnd::Status st = session_->startRecording(recordingPath_);
        if (!st.ok()) {
            fnd::logf(fnd::LogLevel::Notice, "Cannot record: %s", st.error().localizedDescription().c_str());
            recordingPath_.clear();
            message_->setText(kNotSavedText);
            message_->setHidden(false);
            return;
        }
        message_->setHidden(true);
        setState(State::Recording);
    } else if (state_ == State::Recording) {
        // The label shows the final recorded length while the session finishes the file.
        setState(State::Finishing);
        duration_->setText(durationText(session_->recordedDuration()));
        auto weak = std::weak_ptr<fnd::Object>(weak_from_this());
        // If the controller is gone by then, no one owns the finished movie, so it is removed
        // here.
        session_->stopRecording([weak](fnd::Result<std::string> movie) {
            if (auto p = std::static_pointer_cast<VideoRecorderController>(weak.lock()))
                p->recordingFinished(std::move(movie));
            else if (movie.ok())
                videoRecorderRemove(movie.value());
        });
    }
}

void VideoRecorderController::recordingFinished(fnd::Result<std::string> movie) {
    recordingPath_.clear();
    // Cancel pressed during Finishing only set this flag, so the finished movie is dropped here
    // and the delegate hears didCancel.
    if (cancelWhenFinished_) {
        if (movie.ok()) videoRecorderRemove(movie.value());
        return finish(false);
    }
    // A failed recording returns to Live with the message shown, and showPicture resumes the
    // camera preview.
    if (!movie.ok()) {
        fnd::logf(fnd::LogLevel::Notice, "Recording failed: %s",
                  movie.error().localizedDescription().c_str());
        message_->setText(kNotSavedText);
        message_->setHidden(false);
        return setState(State::Live);
    }
    // moviePath_ now owns the take; removeMovie or finish clears it.
    moviePath_ = movie.value();
    setState(State::Review);
    startReview();
}

void VideoRecorderController::startReview() {
    auto opened = MoviePlayback::open(moviePath_);
    // Without playback_, togglePlayback, trimChanged and reviewTick all return early.
    if (!opened) {
        fnd::logf(fnd::LogLevel::Notice, "The take cannot be played: %s",
                  opened.error().localizedDescription().c_str());
        return;  // the last picture stays, and the take can still be used
    }
    playback_ = std::move(opened.value());
    trimBar_->setDuration(playback_->duration());
    // Records the range the trim bar has after setDuration, so trimChanged can tell which handle
    // moved.
    shownStart_ = trimBar_->start();
    shownEnd_ = trimBar_->end();
    duration_->setText(durationText(playback_->duration()));
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // A repeating timer at about 30 ticks per second keeps the Play/Pause title and the picture in
    // step with playback.
    reviewTimer_ = dispatch::Timer::schedule(1.0 / 30, true, [weak](dispatch::Timer&) {
        if (auto p = std::static_pointer_cast<VideoRecorderController>(weak.lock())) p->reviewTick();
    });
    // playback_ is new and not playing, so this starts playing the kept part.
    togglePlayback();
}

void VideoRecorderController::endReview() {
    // The timer is invalidated before it is released, so it stops firing even if another holder
    // keeps it. All of this is harmless outside review, as in the destructor, cancel and finish.
    if (reviewTimer_) reviewTimer_->invalidate();
    reviewTimer_.reset();
    playback_.reset();  // stops its sound before it goes
}

void VideoRecorderController::togglePlayback() {
    if (!playback_ || state_ != State::Review || trimming_) return;
    if (playback_->isPlaying()) {
        playback_->pause();
    } else {
        playback_->play(trimBar_->start(), trimBar_->end());
    }
    // Updates the title and picture at once instead of waiting for the next timer tick.
    reviewTick();
}

void VideoRecorderController::reviewTick() {
    if (!playback_) return;
    const bool playing = playback_->isPlaying();
    // Playback has stopped but the output unit still runs, so pause() is called to bring the two
    // into agreement.
    if (!playing && playback_->unit() && playback_->unit()->running()) playback_->pause();  // played to the end
    play_->setTitle(playing ? kPauseLabel : kPlayLabel);
    play_->setAccessibilityLabel(playing ? kPauseLabel : kPlayLabel);
    Player& pictures = playback_->pictures();
    // The picture player is sought to the sound's clock each tick, so the picture follows the
    // audio.
    pictures.seekToTime(Time::fromSeconds(playback_->currentTime(), 600));
    if (ui::ImagePtr picture = pictures.currentFrame().image) preview_->setImage(std::move(picture));
}

void VideoRecorderController::trimChanged() {
    if (!playback_) return;
    // The picture follows the handle the user moves.
    const bool startMoved = trimBar_->start() != shownStart_;
    shownStart_ = trimBar_->start();
    shownEnd_ = trimBar_->end();
    playback_->pause();
    playback_->seek(startMoved ? shownStart_ : shownEnd_);
    duration_->setText(durationText(shownEnd_ - shownStart_));
    reviewTick();
}

// Runs on the main queue once MovieTrimmer returns.
void VideoRecorderController::trimFinished(fnd::Status status, const std::string& trimmedPath) {
    trimming_ = false;
    message_->setHidden(true);
    // A failed cut, or one that arrives after review ended or after finish, is discarded. The
    // error message shows only when the controller has not finished, and setState(state_)
    // re-enables the review controls.
    if (!status.ok() || state_ != State::Review || finishing_) {
        if (!status.ok())
            fnd::logf(fnd::LogLevel::Notice, "Trimming failed: %s", status.error().localizedDescription().c_str());
        videoRecorderRemove(trimmedPath);
        if (!status.ok() && !finishing_) {
            message_->setText(kNotTrimmedText);
            message_->setHidden(false);
        }
        return setState(state_);
    }
    // The cut takes the take's place (and name).
    fnd::FileManager& files = fnd::FileManager::defaultManager();
    // The take is removed, then the cut is renamed into its path. If the rename fails, the cut's
    // own path is handed on instead.
    videoRecorderRemove(moviePath_);
    if (fnd::Status moved = files.moveItem(trimmedPath, moviePath_); !moved.ok()) moviePath_ = trimmedPath;
    finish(true);
}

void VideoRecorderController::cameraFailed(const fnd::Error& error) {
    fnd::logf(fnd::LogLevel::Notice, "Camera stopped: %s", error.localizedDescription().c_str());
    // Remembered so that retake returns to Stopped rather than Live.
    cameraStopped_ = true;
    // Recording goes through the normal stop path, so the take is finished and reviewed as usual.
    if (state_ == State::Recording) {
        // Keep what was recorded: the movie ends here.
        toggleRecording();
        return;
    }
    // In Finishing or Review nothing changes now; only the later retake sees cameraStopped_.
    if (state_ == State::Live) {
        setState(State::Stopped);
        message_->setText(kCameraStoppedText);
        message_->setHidden(false);
    }
}

void VideoRecorderController::retake() {
    if (state_ != State::Review || trimming_) return;
    endReview();
    removeMovie();
    // After a camera failure this goes back to Stopped with the camera message; otherwise it
    // returns to Live with the message hidden, and showPicture refreshes the preview.
    setState(cameraStopped_ ? State::Stopped : State::Live);
    message_->setText(kCameraStoppedText);
    message_->setHidden(!cameraStopped_);
    showPicture();
}

void VideoRecorderController::useVideo() {
    if (state_ != State::Review || trimming_) return;
    // A take whose handles were never moved is handed over as it is.
    if (!trimBar_->isTrimmed()) return finish(true);
    trimming_ = true;
    if (playback_) playback_->pause();
    message_->setText(kTrimmingText);
    message_->setHidden(false);
    // Reapplies the state with trimming_ set, which disables the review controls.
    setState(state_);
    const std::string source = moviePath_;
    // The last four characters are replaced, so ".../Video.mp4" becomes ".../Video (trimmed).mp4".
    const std::string trimmed = source.substr(0, source.size() - 4) + " (trimmed).mp4";
    // The range is copied now, so later changes to the trim bar do not affect the cut.
    const double start = trimBar_->start(), end = trimBar_->end();
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // Trimming runs on the global queue and its result returns on the main queue. If the
    // controller is gone by then, the cut file is removed.
    dispatch::Queue::global().async([weak, source, trimmed, start, end] {
        fnd::Status status = MovieTrimmer::trim(source, trimmed, start, end);
        dispatch::Queue::main().async([weak, status, trimmed] {
            if (auto p = std::static_pointer_cast<VideoRecorderController>(weak.lock()))
                p->trimFinished(status, trimmed);
            else
                videoRecorderRemove(trimmed);
        });
    });
}

void VideoRecorderController::cancel() {
    // There is no file yet, so recordingFinished completes the cancel once the movie arrives.
    if (state_ == State::Finishing) {
        cancelWhenFinished_ = true;
        return;
    }
    endReview();
    removeMovie();
    finish(false);
}

void VideoRecorderController::removeMovie() {
    // Does nothing when there is no take.
    if (moviePath_.empty()) return;
    videoRecorderRemove(moviePath_);
    moviePath_.clear();
}

void VideoRecorderController::finish(bool use) {
    // finishing_ is set before anything else, so the calls that follow cannot answer a second
    // time.
    if (finishing_) return;  // one answer per showing
    finishing_ = true;
    endReview();
    // A running recording (Cancel while recording) is dropped with its file.
    session_->stop();
    // moviePath_ is cleared either way, so after Use the file belongs to the delegate and no later
    // removeMovie deletes it.
    std::string movie = use ? moviePath_ : std::string();
    moviePath_.clear();
    // done holds a strong pointer, so the controller lives until the dismissal ends and the
    // delegate has been told.
    auto self = std::static_pointer_cast<VideoRecorderController>(sharedController());
    auto done = [self, use, movie] {
        if (auto d = self->delegate()) {
            if (use)
                d->didFinishRecording(*self, movie);
            else
                d->didCancel(*self);
        }
    };
    // When the controller was presented, the delegate hears after the dismissal; otherwise it
    // hears immediately.
    if (presentingViewController())
        dismissViewController(true, done);
    else
        done();
}

std::string VideoRecorderController::newMoviePath() const {
    fnd::FileManager& files = fnd::FileManager::defaultManager();
    std::string dir = files.temporaryDirectory();
    (void)files.createDirectory(dir);  // (an error shows when the movie is made)
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The file name uses local time.
    localtime_r(&now, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "Video %Y-%m-%d at %H.%M.%S", &local);
    std::string path = dir + "/" + stamp + ".mp4";
    // Clashing names get a counter starting at 2: "<stamp> 2.mp4", then "<stamp> 3.mp4", and so on
    // until a free name is found.
    for (int n = 2; files.fileExists(path); ++n) path = dir + "/" + stamp + " " + std::to_string(n) + ".mp4";
    return path;
}

}  // namespace media
