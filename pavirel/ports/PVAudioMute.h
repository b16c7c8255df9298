#pragma once
// PVAudioMute — mutes and unmutes one audio stream without clicks. The main thread asks
// for a state (optionally with a completion that says when the stream has actually gone
// silent or come back); the render thread applies it with a linear ramp over the fade
// duration (PVAudioMuteProcessAudio) and reports when the ramp is done.
//
// Make it with std::make_shared: the completion checks hold it weakly. Requests, checks
// and completions run on the main thread (checks on the main queue, on the dispatch
// clock); completions are called exactly once each, with null or an error of domain
// "PVAudioUnitSource": 2 "Mute timeout.", 4 "Unmute timeout.", 16 "Muting interrupted.",
// 32 "Umuting interrupted.". The render functions never lock or allocate; the state they
// share with the main thread is atomic.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pavirel/util/PVFloatConverter.h"
#include "platform/audio/Types.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/Error.h"

class PVAudioMute : public std::enable_shared_from_this<PVAudioMute> {
public:
    using Completion = std::function<void(const fnd::Error* error)>;
    static constexpr const char* kErrorDomain = "PVAudioUnitSource";

    PVAudioMute(bool initialMute, const audio::StreamFormat& audioFormat, double fadeDuration, std::string name);
    ~PVAudioMute();

    bool shouldBeMuted() const { return shouldBeMuted_.load(); }
    // Stores the request and the time it changed.
    void setShouldBeMuted(bool muted);
    bool isSilent() const { return isSilent_.load(); }
    double fadeDuration() const { return fadeDuration_.load(); }
    void setFadeDuration(double seconds) { fadeDuration_.store(seconds); }
    const audio::StreamFormat& audioFormat() const { return format_; }
    void setAudioFormat(const audio::StreamFormat& format);
    const std::string& name() const { return name_; }
    PVFloatConverter* floatConverter() { return converter_.get(); }

    void muteWithCompletion(Completion completion);
    void unmuteWithCompletion(Completion completion);

    std::string description() const;

    friend void PVAudioMuteProcessAudio(audio::BufferList* list, uint32_t frames, PVAudioMute* mute);
    friend void PVAudioMuteSetMutedFlag(PVAudioMute* mute, bool muted);

private:
    void scheduleCheck(bool muting, double delay);
    void check(bool muting);
    void complete(bool muting, const fnd::Error* error);

    std::atomic<bool> shouldBeMuted_;
    std::atomic<bool> isSilent_{true};
    std::atomic<double> fadeDuration_;
    std::mutex callbacksMutex_;
    std::vector<Completion> muteCallbacks_;
    std::vector<Completion> unmuteCallbacks_;
    bool mutingInProgress_ = false;    // main thread
    bool unmutingInProgress_ = false;  // main thread
    double muteDate_ = 0;              // dispatch clock seconds
    double unmuteDate_ = 0;
    dispatch::Cancellable muteCheck_;
    dispatch::Cancellable unmuteCheck_;
    // Render thread only.
    double rampPosition_ = 0;
    bool onRamp_ = false;
    audio::StreamFormat format_;
    std::atomic<double> sampleRate_;
    std::unique_ptr<PVFloatConverter> converter_;
    audio::BufferList* floatBuffer_ = nullptr;
    std::string name_;
};

// Applies the mute to `frames` frames (at most 4,096) of `list` (in the audio format) in
// place; a null list only lets a finished ramp update isSilent.
void PVAudioMuteProcessAudio(audio::BufferList* list, uint32_t frames, PVAudioMute* mute);
// Sets the request from the render thread (no date, no completions).
void PVAudioMuteSetMutedFlag(PVAudioMute* mute, bool muted);
bool PVAudioMuteIsSilent(const PVAudioMute* mute);
