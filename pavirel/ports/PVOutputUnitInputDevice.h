#pragma once
// PVOutputUnitInputDevice — the device input a system input source captures from: an
// output unit of its own with input enabled and output off (nothing plays through it),
// delivering the chosen hardware channels as the source's format after each captured
// slice. It follows the audio session: an interruption that begins stops capture, one
// that ends with "should resume" starts it again (from the main queue); latencies are
// the session's.
//
// Threads: main thread, except renderInput (the capture thread, inside the input
// callback). Make it with create(); the session observers hold it weakly.

#include <memory>

#include "pavirel/ports/PVSystemInputSource.h"
#include "platform/audio/OutputUnit.h"
#include "platform/audio/Session.h"

class PVOutputUnitInputDevice : public PVAudioInputDevice,
                                public std::enable_shared_from_this<PVOutputUnitInputDevice> {
  public:
    static std::shared_ptr<PVOutputUnitInputDevice> create();
    ~PVOutputUnitInputDevice() override;

    uint32_t hardwareChannels() const override;
    audio::Status setDeliveredFormat(const audio::StreamFormat& format) override;
    audio::Status setChannelMap(uint32_t left, uint32_t right) override;
    audio::Status setInputCallback(audio::RenderProc proc, void* refCon) override;
    audio::Status renderInput(audio::RenderActionFlags* flags, const audio::TimeStamp& timeStamp,
                              uint32_t frames, audio::BufferList* list) override;
    audio::Status start() override;
    void stop() override;
    double inputLatency() const override { return audio::Session::shared().inputLatency(); }
    double outputLatency() const override { return audio::Session::shared().outputLatency(); }

    const std::shared_ptr<audio::OutputUnit>& unit() const { return unit_; }

    PVOutputUnitInputDevice() = default;  // use create()

  private:
    void observeSession();
    std::shared_ptr<audio::OutputUnit> unit_;
    audio::Session::Token interruptionToken_ = 0;
    bool wanted_ = false;  // started by its source (and not stopped since)
};
