#pragma once
// media::RemoteCommand — one transport command that the desktop's media controls (or a
// test) can send to the app: play, pause, skip forward by an interval, change position, ...
// The app enables it and adds targets; RemoteCommandCenter::send() delivers it.
//
// What a caller may rely on:
// - perform() runs every target in the order added and answers the first status other than
//   Success (Success when all succeed). A disabled command runs nothing and answers
//   CommandFailed; an enabled one without targets answers NoActionableNowPlayingItem.
// - Targets may add or remove targets (also themselves) while being called; a target
//   removed before its turn is not called.
// - Enabling, disabling, adding and removing targets post
//   kRemoteCommandsDidChangeNotification (what the media controls may offer changed).
// - Main thread only.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace media {

inline constexpr const char* kRemoteCommandsDidChangeNotification = "media.RemoteCommandsDidChange";

// The numbers are the platform's.
enum class RemoteCommandStatus {
    Success = 0,
    NoSuchContent = 100,
    NoActionableNowPlayingItem = 110,
    DeviceNotFound = 120,
    CommandFailed = 200,
};

enum class RemoteCommandKind {
    Play, Pause, Stop, TogglePlayPause, NextTrack, PreviousTrack,
    SkipForward, SkipBackward, SeekForward, SeekBackward, ChangePlaybackPosition, ChangePlaybackRate,
};

const char* remoteCommandName(RemoteCommandKind kind);

struct RemoteCommandEvent {
    enum class SeekType { Begin, End };

    RemoteCommandKind command = RemoteCommandKind::Play;
    double timestamp = 0;      // dispatch clock seconds
    double interval = 0;       // skip commands: seconds to skip
    double positionTime = 0;   // change position: the new elapsed time in seconds
    SeekType seekType = SeekType::Begin;  // seek commands
    float playbackRate = 1;    // change rate
};

class RemoteCommand {
public:
    using Handler = std::function<RemoteCommandStatus(const RemoteCommandEvent&)>;

    explicit RemoteCommand(RemoteCommandKind kind) : kind_(kind) {}
    RemoteCommand(const RemoteCommand&) = delete;
    RemoteCommand& operator=(const RemoteCommand&) = delete;

    RemoteCommandKind kind() const { return kind_; }
    // Commands start enabled, as on the platform; the media controls offer only enabled ones.
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);

    // Returns an id for removeTarget().
    size_t addTarget(Handler handler);
    void removeTarget(size_t id);
    void removeAllTargets();
    bool hasTargets() const { return !targets_.empty(); }

    // Skip commands: the intervals offered, in seconds (default 15).
    const std::vector<double>& preferredIntervals() const { return intervals_; }
    void setPreferredIntervals(std::vector<double> intervals) { intervals_ = std::move(intervals); }
    // Change-rate command: the rates offered.
    const std::vector<float>& supportedPlaybackRates() const { return rates_; }
    void setSupportedPlaybackRates(std::vector<float> rates) { rates_ = std::move(rates); }

    RemoteCommandStatus perform(const RemoteCommandEvent& event);

private:
    RemoteCommandKind kind_;
    bool enabled_ = true;
    std::vector<std::pair<size_t, Handler>> targets_;
    size_t nextId_ = 1;
    std::vector<double> intervals_{15.0};
    std::vector<float> rates_{0.5f, 1.0f, 1.5f, 2.0f};
};

}  // namespace media
