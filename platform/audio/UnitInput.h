#pragma once
// audio::UnitInput — an output unit's input side (element 1): the device's captured audio
// as the unit delivers it. While the unit runs with input enabled, a capture driver hands
// it slices of hardware frames; each slice goes into a ring and then, when an input
// callback is set, to that callback (on the capture thread), which renders element 1 to
// take it. A unit's render cycle can also take element 1 on its own thread (full duplex):
// it gets the frames captured since, silence first when fewer are there. While a reader
// is a whole ring behind, new slices are dropped.
//
// What element 1 delivers: the hardware channels picked by the channel map (entry k feeds
// delivered channel k; -1 or a channel the hardware lacks gives silence; no map: channel
// k feeds channel k), in the unit's format on the output scope of element 1.
//
// A caller may rely on: read() and captured() never allocate, lock or wait; start() and
// stop() run on non-render threads, and once stop() returns no capture is inside.

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/audio/CaptureDriver.h"
#include "platform/audio/RealtimeSnapshot.h"
#include "platform/audio/Types.h"

namespace audio {

class UnitInput : public CaptureSink {
  public:
    static constexpr uint32_t kRingFrames = 16384;
    static constexpr uint32_t kMaxChannels = BufferList::maxBuffers;

    UnitInput() = default;
    UnitInput(const UnitInput&) = delete;
    UnitInput& operator=(const UnitInput&) = delete;
    ~UnitInput() override { stop(); }

    // Entries: hardware channel per delivered channel (at most kMaxChannels; empty = none).
    Status setChannelMap(const std::vector<int32_t>& map);
    std::vector<int32_t> channelMap() const;
    // Called on the capture thread after each slice: (refCon, flags, time stamp, bus 1,
    // frames, null data). proc null removes it; once this returns the old one is not running.
    Status setInputCallback(RenderCallback callback);

    // Opens capture with `hardware` (channels, rate) in slices of about `framesPerCycle`.
    Status start(const StreamFormat& hardware, uint32_t framesPerCycle);
    void stop();
    bool running() const { return running_.load(); }
    CaptureDriver* driver() const { return driver_.get(); }

    // Render thread: `frames` frames of element 1 into `data` (in `delivered`'s layout).
    // Returns the frames that came from the device (the rest is silence).
    uint32_t read(uint32_t frames, BufferList* data, const StreamFormat& delivered);

    // Capture thread.
    void captured(const float* interleaved, uint32_t frames) override;

  private:
    std::unique_ptr<CaptureDriver> driver_;
    std::atomic<bool> running_{false};
    std::vector<float> ring_;  // kRingFrames x hardware channels, interleaved
    uint32_t channels_ = 2;
    std::atomic<uint64_t> written_{0};  // frames produced, ever
    std::atomic<uint64_t> read_{0};     // frames consumed, ever
    double sampleTime_ = 0;             // capture thread
    std::atomic<bool> mapSet_{false};
    std::array<std::atomic<int32_t>, kMaxChannels> map_{};
    RealtimeSnapshot<RenderCallback> callback_;
};

}  // namespace audio
