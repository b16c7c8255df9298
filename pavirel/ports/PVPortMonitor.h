#pragma once
// PVPortMonitor — the local monitor of a port published on the bus (sender and filter ports
// alike): while the hub takes the port's output but nobody downstream plays it, a second
// output unit plays a copy of that output here. The port's render path copies its audio
// into the monitor's ring; the monitor unit's render callback (the port's entry point,
// which holds the port's lock shared) plays it, fading in and out.
//
// Owned by its port. Threads: the main thread, except render() and the ring (render
// threads: no allocation, no lock; the caller holds the port's lock shared). The ring,
// converter and formats change only under the port's lock held exclusively; the flag and
// gain shared with render threads are atomics.

#include <atomic>
#include <memory>
#include <string>

#include "pavirel/util/PVCircularBuffer.h"
#include "pavirel/util/PVFloatConverter.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Cancellable.h"

class PVPortMonitor {
  public:
    static constexpr uint32_t kRingBytes = 49152;
    static constexpr float kGainOff = 1.0f / 256;
    static constexpr float kGainOn = 255.0f / 256;
    static constexpr uint32_t kRampLength = 256;

    // `logFile` names the owning port in the status lines it logs.
    explicit PVPortMonitor(const char* logFile) : logFile_(logFile) {}
    ~PVPortMonitor();
    PVPortMonitor(const PVPortMonitor&) = delete;
    PVPortMonitor& operator=(const PVPortMonitor&) = delete;

    // The ring and the fade's converter and work list (stereo float at 44.1 kHz until told
    // otherwise), for cycles of up to `maxFrames`.
    void prepare(uint32_t maxFrames);
    // Makes the monitor unit, rendering through `proc` with `ref`. Without it (no unit on
    // the platform) the port simply has no monitor.
    void makeUnit(audio::RenderProc proc, void* ref, uint32_t maxFrames);
    const std::shared_ptr<audio::OutputUnit>& unit() const { return unit_; }
    // The format of the audio in the ring (under the port's lock held exclusively).
    void setSourceFormat(const audio::StreamFormat& format) { converter_->setSourceFormat(format); }
    // The unit's input format; a running unit is stopped around the change.
    void setUnitFormat(const audio::StreamFormat& format);
    // Drops what the ring holds (under the port's lock held exclusively).
    void clear();

    bool monitoring() const { return monitoring_.load(); }
    // Starts the unit, or stops it a moment later unless monitoring is back by then.
    // `portDescription` goes into the log; `owner` keeps the delayed stop from outliving it.
    void setMonitoring(bool on, const std::string& portDescription, const std::weak_ptr<void>& owner);
    // An audio session interruption began (stop) or ended with the advice to resume (start).
    void interruptionBegan();
    void interruptionEnded();
    // Stops the unit and takes its render callback off (the port's destructor, under its lock).
    void shutDown();

    // --- Render threads, the port's lock held shared.
    // Whether the port's audio should be copied in (monitoring, or still fading out).
    bool wantsAudio() const { return monitoring_.load() || gain_.load() > kGainOff; }
    PVCircularBuffer* ring() { return &ring_; }
    // Fills `data` (in `format`) from the ring, fading in while monitoring and the port is
    // not muted, else out.
    void render(audio::RenderActionFlags* flags, uint32_t frames, audio::BufferList* data,
                const audio::StreamFormat& format, bool portMuted);

  private:
    const char* logFile_;
    std::shared_ptr<audio::OutputUnit> unit_;
    std::atomic<bool> monitoring_{false};
    std::atomic<float> gain_{0.0f};
    // The monitor renders on its own thread: its fade has its own converter and work list.
    std::unique_ptr<PVFloatConverter> converter_;
    audio::BufferList* floatBufferList_ = nullptr;
    PVCircularBuffer ring_{};
    dispatch::Cancellable stopWork_;
};
