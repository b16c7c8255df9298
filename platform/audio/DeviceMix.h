#pragma once
// audio::DeviceMix — the output units that play on one device at the same time. The
// device asks for interleaved float frames in its own format; the mix runs one render
// cycle of every attached unit for them and adds the results sample by sample (no
// clipping here: the device clamps). A unit at another sample rate is converted to the
// device's (audio::Converter, state kept across cycles); a unit with fewer channels is
// spread as OutputUnit::renderForDevice spreads it.
//
// A caller may rely on:
// - render() never allocates, locks or waits (each unit's buffers and converter are made
//   by attach());
// - once detach() returns, render() is not inside that unit and never calls it again;
// - units keep their order of attachment, and a mix of nothing is silence.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/Converter.h"
#include "platform/audio/RealtimeSnapshot.h"
#include "platform/audio/Types.h"

namespace audio {

class OutputUnit;

class DeviceMix {
  public:
    static constexpr uint32_t maxUnits = 16;

    // `maxFrames`: the largest device cycle; larger requests are served in pieces.
    DeviceMix(double sampleRate, uint32_t channels, uint32_t maxFrames);
    ~DeviceMix();
    DeviceMix(const DeviceMix&) = delete;
    DeviceMix& operator=(const DeviceMix&) = delete;

    double sampleRate() const { return sampleRate_; }
    uint32_t channels() const { return channels_; }

    // Adds a started unit that renders at `unitRate`. Fails with invalidParameter for a
    // unit already attached, invalidPropertyValue beyond maxUnits units, and the
    // converter's status when its rate cannot be converted.
    Status attach(OutputUnit& unit, double unitRate);
    // Removes the unit (no effect for a unit not attached).
    void detach(OutputUnit& unit);
    size_t unitCount() const;

    // The device's cycle: `frames` interleaved frames of channels() channels into `out`.
    void render(float* out, uint32_t frames);

  private:
    struct Entry {
        OutputUnit* unit = nullptr;
        std::unique_ptr<Converter> converter;  // null when the rates agree
        std::vector<float> mixed;              // one device piece in device format
        std::vector<float> input;              // the unit's frames before conversion
        uint32_t channels = 0;
        uint32_t inputFrames = 0;  // capacity of `input` in frames
    };
    struct Table {
        Entry* entries[maxUnits] = {};
        uint32_t count = 0;
    };
    static Status convertInput(Converter*, uint32_t* ioPackets, BufferList* ioData, void* entry);
    void renderPiece(float* out, uint32_t frames);

    double sampleRate_;
    uint32_t channels_;
    uint32_t maxFrames_;
    RealtimeSnapshot<Table> table_;
    mutable std::mutex entriesMutex_;  // non-render threads: attach, detach, count
    std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace audio
