#pragma once
// PlayerTicker — the screen's 1/30-second timer. Each tick shows the time (smoothed, so
// that the playhead moves evenly although the engine's position jumps a block at a time),
// repeats a held step button, moves the playhead and loop on the waveform and the
// overview strip, gives the keyboard the latest spectrum, lets the engine host stop an
// idle output, and brings the play button in line with the engine.
//
// Nothing is drawn again unless it changed. Once nothing has changed for a second while
// the song is paused (no touch held, no note held, the song decoded), the timer
// ticks only twice a second, which still catches the engine stopping by itself or a
// command from outside; the user's input (a touch, a key, the wheel, a remote-control
// command) brings back the full rate at once.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

namespace dispatch {
class Timer;
}
class EngineHost;
class NowPlayingUpdates;
class PlayerScreenAccess;
class SongLoader;
class SpeedPitch;
class Transport;
class VideoPane;
struct PlayerState;

class PlayerTicker : public std::enable_shared_from_this<PlayerTicker> {
public:
    static constexpr double kTimerInterval = 1.0 / 30.0;
    // The timer's interval while nothing happens, and how many unchanged ticks lead there.
    static constexpr double kIdleInterval = 0.5;
    static constexpr int kTicksBeforeIdle = 30;

    // What each tick brings in line, besides the screen's views.
    struct Collaborators {
        const PlayerState& state;  // the markers
        SpeedPitch& speedPitch;  // held step buttons
        VideoPane& videoPane;
        const SongLoader& loader;  // the video's time scale
        EngineHost& engineHost;  // stops an idle output
        Transport& transport;  // the play button
        NowPlayingUpdates& nowPlaying;
    };
    PlayerTicker(PlayerScreenAccess& screen, Collaborators c) : screenAccess_(screen), c_(c) {}
    ~PlayerTicker();

    // Schedules the repeating timer (once) and sizes the spectrum copies.
    void start(int spectrumBins);
    bool scheduled() const { return timer_ != nullptr; }
    // The interval the timer runs at now (kTimerInterval, or kIdleInterval while idle).
    double interval() const { return interval_; }

    void onTimer();
    // The position heard now: the engine's, less the output's unheard frames, smoothed.
    // While a loop plays and the engine is inside it, the result lies between its points
    // (just after a wrap the unheard frames are the loop's other end).
    int64_t getSmoothedPlayPos();
    // "mm:ss", with an "hh:" prefix from one hour on and ".hh" hundredths on request.
    static std::string getTimeStringFromSamplePosition(int64_t pos, bool highPrecision);

private:
    // Everything the waveform and the overview strip draw from; they are drawn again only
    // when it changes.
    struct WaveformInputs {
        bool valid = false;
        int64_t smoothedPos = 0, playPos = 0, loopIn = 0, loopOut = 0;
        bool loopOn = false;
        int32_t decodedBlocks = 0, songFrames = 0;
        size_t markerCount = 0;
        uint64_t markerSum = 0;
        bool operator==(const WaveformInputs&) const = default;
    };
    WaveformInputs currentWaveformInputs(int64_t pos) const;
    // Something moves or may move at any moment: the full rate is needed.
    bool busy() const;
    void schedule(double interval);

    PlayerScreenAccess& screenAccess_;
    Collaborators c_;
    std::shared_ptr<dispatch::Timer> timer_;
    double interval_ = kTimerInterval;
    int unchangedTicks_ = 0;
    fnd::NotificationCenter::Token inputObserver_{};
    int64_t lastSmoothedPos_ = 0;
    // Copies of the vocoder's spectrum for the keyboard (sized once).
    std::vector<float> spectrumMags_, spectrumPhaseRates_;
    // The spectrum the keyboard shows now.
    std::vector<float> shownMags_, shownPhaseRates_;
    WaveformInputs lastWaveformInputs_;
};
