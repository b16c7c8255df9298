#pragma once
// audio::MixerUnit — the multichannel mixer ('aumx' / 'mcmx' / 'appl'): input buses, each
// with its own render callback, volume and pan, mixed into one stereo output with an
// output volume, optionally metered. Pull it like any unit: render() of output bus 0
// renders every input bus with a callback and sums them. A one-node graph is just the
// mixer and whoever pulls it (a test, a host, an output unit's render callback).
//
// Formats: 32-bit float, one buffer per channel, 1 or 2 channels per input bus and 2 on
// the output, every bus at the output's sample rate; anything else answers
// formatNotSupported (-10868). Metering values are read-only (propertyNotWritable,
// -10865). Slices are at most maximumFramesPerSlice() frames (4,096 by default).
//
// Gains: volume is linear (0..); pan is a balance from -1 (left) to +1 (right): the centre
// leaves both channels at unity, +p scales the left by 1 - p, -p the right by 1 + p. A mono
// input feeds both channels before the balance.
//
// Metering (when on), per input bus and for the output, after volume and pan:
// - average power: 10 x log10 of the mean square of the slice, smoothed with a one-pole of
//   300 ms time constant (on the mean square; rising and falling alike);
// - peak hold: the largest absolute sample in dB; a higher peak is taken at once, a lower
//   one lets the held value fall at 20 dB per second.
// Both are floored at -120 dB. Values are written on the render thread and read anywhere.
//
// Configuration (element count, callbacks, formats) happens on non-render threads; the
// render path never allocates, locks or waits.

#include <array>
#include <atomic>
#include <vector>

#include "platform/audio/RealtimeSnapshot.h"
#include "platform/audio/Unit.h"

namespace audio {

class MixerUnit : public Unit {
public:
    static constexpr uint32_t maxInputs = 64;
    static constexpr float kFloorDB = -120.0f;
    static constexpr uint32_t kOutputMeter = maxInputs;  // meter index of the output

    explicit MixerUnit(const ComponentDescription& description);
    ~MixerUnit() override;
    // Registers 'aumx' / 'mcmx' / 'appl' with Component (once per process).
    static void registerComponent();

    Status setElementCount(uint32_t inputs);  // 1..maxInputs
    uint32_t elementCount() const { return inputCount_.load(); }
    Status setInputCallback(uint32_t bus, RenderCallback callback);
    Status setInputFormat(uint32_t bus, const StreamFormat& format);
    Status inputFormat(uint32_t bus, StreamFormat* out) const;
    Status setOutputFormat(const StreamFormat& format);
    StreamFormat outputFormat() const;

    Status setInputVolume(uint32_t bus, float volume);
    Status setInputPan(uint32_t bus, float pan);
    Status setOutputVolume(float volume);
    float inputVolume(uint32_t bus) const { return bus < maxInputs ? volume_[bus].load() : 0.0f; }
    float inputPan(uint32_t bus) const { return bus < maxInputs ? pan_[bus].load() : 0.0f; }
    float outputVolume() const { return outputVolume_.load(); }

    void setMeteringMode(bool on) { metering_.store(on); }
    bool meteringMode() const { return metering_.load(); }
    // kOutputMeter for the output.
    Status postAveragePower(uint32_t meter, float* dB) const;
    Status postPeakHold(uint32_t meter, float* dB) const;
    // The metering values are not settable.
    Status setPostAveragePower(uint32_t meter, float dB);

private:
    static Status mixProc(void* refCon, RenderActionFlags* flags, const TimeStamp* timeStamp, uint32_t bus,
                          uint32_t frames, BufferList* data);
    Status mix(RenderActionFlags* flags, const TimeStamp* timeStamp, uint32_t frames, BufferList* data);
    void meter(uint32_t index, const float* l, const float* r, uint32_t frames, double rate);
    void resizeBuffers() override;
    bool supported(const StreamFormat& f, bool output) const;

    struct Bus {
        RenderCallback callback;
        uint32_t channels = 2;
    };
    struct Table {
        std::array<Bus, maxInputs> buses{};
    };
    RealtimeSnapshot<Table> table_;
    std::mutex configMutex_;
    Table config_;                     // under configMutex_: what was last published
    std::atomic<uint32_t> inputCount_{8};
    StreamFormat output_;
    std::array<std::atomic<float>, maxInputs> volume_;
    std::array<std::atomic<float>, maxInputs> pan_;
    std::atomic<float> outputVolume_{1.0f};
    std::atomic<bool> metering_{false};
    std::array<std::atomic<float>, maxInputs + 1> averageDB_;
    std::array<std::atomic<float>, maxInputs + 1> peakDB_;
    std::array<float, maxInputs + 1> meanSquare_{};  // render thread
    std::vector<float> scratch_;                     // 2 x maximum slice
    uint32_t scratchFrames_ = 0;
    std::atomic<double> sampleRate_{44100};
};

}  // namespace audio
