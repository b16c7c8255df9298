#pragma once
// audio::StandInExtension — another app's audio unit extension, for tests and the tools:
// a generator stamped by sample time (standInSample) or an effect that pulls input bus 0
// through the host's pull-input block and scales it. A test can make renders answer a
// status a number of times (render time-outs), set the latency, take the output busses
// away (a crashed extension) and announce the invalidation from any thread.

#include <atomic>
#include <vector>

#include "platform/audio/AudioUnitV3.h"
#include "platform/audio/StandInNode.h"

namespace audio {

class StandInExtension : public AudioUnitV3 {
  public:
    enum class Kind { Generator, Effect };

    StandInExtension(const ComponentDescription& description, Kind kind, uint32_t outputBusses = 1);

    Kind kind() const { return kind_; }
    void setEffectGain(float gain) { gain_.store(gain); }
    // The next `times` renders answer `status` (times < 0: until called again with 0).
    void failRenders(Status status, int times);

    uint64_t renders() const { return renders_.load(); }
    double lastSampleTime() const { return lastSampleTime_.load(); }
    uint64_t lastHostTime() const { return lastHostTime_.load(); }
    uint32_t lastTimeStampFlags() const { return lastFlags_.load(); }
    float lastInputSample() const { return lastInput_.load(); }

  protected:
    Status internalRender(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t frames, int64_t bus,
                          BufferList* data, const PullInputBlock* pullInput) override;
    Status didAllocateRenderResources() override;

  private:
    Kind kind_;
    std::atomic<float> gain_{0.5f};
    std::atomic<Status> failure_{0};
    std::atomic<int> failuresLeft_{0};
    std::atomic<uint64_t> renders_{0};
    std::atomic<double> lastSampleTime_{0};
    std::atomic<uint64_t> lastHostTime_{0};
    std::atomic<uint32_t> lastFlags_{0};
    std::atomic<float> lastInput_{0};
    std::vector<float> input_;  // sized when resources are allocated
};

}  // namespace audio
