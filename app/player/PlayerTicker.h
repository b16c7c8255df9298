#pragma once
// PlayerTicker — the screen's 1/30-second timer. Each tick shows the time (smoothed, so
// that the playhead moves evenly although the engine's position jumps a block at a time),
// repeats a held step button, moves the playhead and loop on the waveform and the
// overview strip, gives the keyboard the latest spectrum, lets the engine host stop an
// idle output, and brings the play button in line with the engine.
//
// Main thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dispatch {
class Timer;
}
class EngineHost;
class LarkspanViewController;
class NowPlayingUpdates;
class SongLoader;
class SpeedPitch;
class Transport;
class VideoPane;

class PlayerTicker : public std::enable_shared_from_this<PlayerTicker> {
public:
    static constexpr double kTimerInterval = 1.0 / 30.0;

    // What each tick brings in line, besides the screen `vc`'s views.
    struct Collaborators {
        SpeedPitch& speedPitch;  // held step buttons
        VideoPane& videoPane;
        const SongLoader& loader;  // the video's time scale
        EngineHost& engineHost;  // stops an idle output
        Transport& transport;  // the play button
        NowPlayingUpdates& nowPlaying;
    };
    PlayerTicker(LarkspanViewController& vc, Collaborators c) : vc_(vc), c_(c) {}
    ~PlayerTicker();

    // Schedules the repeating timer (once) and sizes the spectrum copies.
    void start(int spectrumBins);
    bool scheduled() const { return timer_ != nullptr; }

    void onTimer();
    // The position heard now: the engine's, less the output's unheard frames, smoothed.
    // While a loop plays and the engine is inside it, the result lies between its points
    // (just after a wrap the unheard frames are the loop's other end).
    int64_t getSmoothedPlayPos();
    // "mm:ss", with an "hh:" prefix from one hour on and ".hh" hundredths on request.
    static std::string getTimeStringFromSamplePosition(int64_t pos, bool highPrecision);

private:
    LarkspanViewController& vc_;
    Collaborators c_;
    std::shared_ptr<dispatch::Timer> timer_;
    int64_t lastSmoothedPos_ = 0;
    // Copies of the vocoder's spectrum for the keyboard (sized once).
    std::vector<float> spectrumMags_, spectrumPhaseRates_;
};
