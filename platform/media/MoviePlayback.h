#pragma once
// media::MoviePlayback — plays a recorded take back, sound and picture: the sound through
// an output unit of its own, the picture from a media::Player that follows the sound's
// position (the sound is the clock, as in any player).
//
// A caller may rely on:
// - open() decodes the take's sound (up to kMaxSoundSeconds) before it returns; a take
//   without sound plays silence at the same pace, so its pictures still move;
// - play(from, until) sounds the take from `from` and stops by itself at `until`
//   (isPlaying() turns false, currentTime() stays there); pause() stops at once;
// - currentTime() is the sound's position as the device has taken it;
// - the render callback never allocates, locks or waits; once the object is gone (or
//   pause() has returned) no render cycle reaches it.
// Main thread, except currentTime() and isPlaying() (any thread).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/Types.h"
#include "platform/foundation/Error.h"
#include "platform/media/Player.h"

namespace audio {
class OutputUnit;
}

namespace media {

class MoviePlayback {
  public:
    static constexpr int kSampleRate = 44100;
    static constexpr int kChannels = 2;
    // Longer takes play their first ten minutes with sound, then silently.
    static constexpr double kMaxSoundSeconds = 600;

    static fnd::Result<std::unique_ptr<MoviePlayback>> open(const std::string& path);
    ~MoviePlayback();
    MoviePlayback(const MoviePlayback&) = delete;
    MoviePlayback& operator=(const MoviePlayback&) = delete;

    double duration() const { return duration_; }
    void play(double from, double until);
    void pause();
    bool isPlaying() const { return playing_.load(std::memory_order_acquire); }
    double currentTime() const;
    // Moves the position while paused (the next play starts from there unless told).
    void seek(double seconds);

    // The pictures (ask it for the picture at currentTime()).
    Player& pictures() { return *player_; }
    const std::shared_ptr<audio::OutputUnit>& unit() const { return unit_; }

  private:
    MoviePlayback() = default;
    static audio::Status render(void* refCon, audio::RenderActionFlags* flags,
                                const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                audio::BufferList* data);

    double duration_ = 0;
    std::vector<int16_t> sound_;  // interleaved stereo at kSampleRate
    std::atomic<int64_t> position_{0};
    std::atomic<int64_t> until_{0};
    std::atomic<bool> playing_{false};
    std::shared_ptr<audio::OutputUnit> unit_;
    std::shared_ptr<Player> player_;
};

}  // namespace media
