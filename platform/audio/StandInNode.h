#pragma once
// audio::StandInNode — another app's inter-app node as a host sees it, for tests and the
// tools: a generator whose every output sample is stamped by its sample time
// (standInSample), or an effect that pulls input element 0 through the host's render
// callback and scales it. A test can make the node answer a status instead of rendering
// (no connection, invalidated, initialisation timed out), make its element count unknown
// (invalidProperty, as some apps answer), and give it a peer URL.
//
// render() runs on the host's render thread synchronously and never allocates, locks or
// waits; the effect's input buffers are sized when the node is initialised.

#include <atomic>
#include <string>
#include <vector>

#include "platform/audio/Unit.h"

namespace audio {

// The stand-ins' audio: sample `channel` at sample time `sampleTime` (channel 1 is the
// negative of channel 0). Never 0, so a fade or a gap shows sample-exactly.
inline float standInSample(double sampleTime, uint32_t channel) {
    const int64_t t = int64_t(sampleTime);
    const float v = float((t % 997 + 997) % 997 + 1) / 2048.0f;
    return channel == 0 ? v : -v;
}

class StandInNode : public Unit {
  public:
    enum class Kind { Generator, Effect };

    StandInNode(const ComponentDescription& description, Kind kind, std::string peerURL = {});
    ~StandInNode() override;

    Kind kind() const { return kind_; }
    // The effect's output is its input times this.
    void setEffectGain(float gain) { gain_.store(gain); }
    // Every render answers `status` instead (0: render again).
    void failRenders(Status status) { failure_.store(status); }
    // What the element count of a scope answers: a count, or a status (invalidProperty).
    void setElementCountAnswer(Scope scope, Status status, uint32_t count);

    Status elementCountInScope(Scope scope, uint32_t* out) const override;
    Status peerURL(std::string* out) const override;
    Status render(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t bus, uint32_t frames,
                  BufferList* data) override;

    uint64_t renders() const { return renders_.load(); }
    // Time stamp of the last render.
    double lastSampleTime() const { return lastSampleTime_.load(); }
    uint32_t lastTimeStampFlags() const { return lastFlags_.load(); }
    // First input sample (channel 0) of the effect's last render.
    float lastInputSample() const { return lastInput_.load(); }

  protected:
    void resizeBuffers() override;

  private:
    Kind kind_;
    std::string peerURL_;
    std::atomic<float> gain_{0.5f};
    std::atomic<Status> failure_{0};
    std::atomic<Status> countStatus_[3]{{0}, {0}, {0}};
    std::atomic<uint32_t> counts_[3]{{1}, {0}, {1}};
    std::atomic<uint64_t> renders_{0};
    std::atomic<double> lastSampleTime_{0};
    std::atomic<uint32_t> lastFlags_{0};
    std::atomic<float> lastInput_{0};
    std::vector<float> input_;  // two channels of the largest slice; sized under the state lock
};

}  // namespace audio
