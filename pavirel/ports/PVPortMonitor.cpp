/*
 * Runs a second output unit that plays a copy of a port's audio. The port's render path fills a
 * ring, and render() drains it each cycle, padding with silence and ramping the gain toward one or
 * zero. prepare() must run before render() or setSourceFormat(). Every unit operation returns
 * early until makeUnit() has made a unit. setMonitoring() starts the unit at once, but stops and
 * uninitializes it only after a 0.1 s delay that a renewed start cancels.
 */
#include "pavirel/ports/PVPortMonitor.h"

#include <algorithm>

#include "pavirel/ports/PVRemoteIOUnit.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"

PVPortMonitor::~PVPortMonitor() {
    // Cancelling first keeps a pending delayed stop from running once the monitor is gone.
    stopWork_.cancel();
    PVBCleanup(&ring_);
    PVAudioBufferListRelease(floatBufferList_);
}

void PVPortMonitor::prepare(uint32_t maxFrames) {
    converter_ = std::make_unique<PVFloatConverter>(PVAudioStreamFormatStereoFloat(44100));
    converter_->setFloatFormatChannelsPerFrame(2);
    floatBufferList_ = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), maxFrames);
    PVBInit(&ring_, kRingBytes);
}

void PVPortMonitor::makeUnit(audio::RenderProc proc, void* ref, uint32_t maxFrames) {
    unit_ = PVRemoteIOUnitCreate(logFile_);
    if (!unit_) return;
    if (auto s = unit_->setRenderCallback(audio::Scope::Global, 0, {proc, ref}))
        PVLogOSStatus(s, "kAudioUnitProperty_SetRenderCallback", logFile_, __LINE__);
    unit_->setMaximumFramesPerSlice(maxFrames);
}

void PVPortMonitor::setUnitFormat(const audio::StreamFormat& format) {
    if (!unit_) return;
    // The format is set on a stopped unit, and the unit is restarted only if it was running
    // before.
    const bool wasRunning = unit_->running();
    if (wasRunning) unit_->stop();
    if (auto s = unit_->setStreamFormat(audio::Scope::Input, 0, format))
        PVLogOSStatus(s, "kAudioUnitProperty_StreamFormat", logFile_, __LINE__);
    if (wasRunning) unit_->start();
}

void PVPortMonitor::clear() {
    PVBClear(&ring_);
}

void PVPortMonitor::setMonitoring(bool on, const std::string& portDescription,
                                  const std::weak_ptr<void>& owner) {
    // A repeated call with the same state does nothing, so a pending delayed stop is neither
    // rescheduled nor cancelled.
    if (monitoring_.load() == on) return;
    monitoring_.store(on);
    // monitoring_ is recorded even without a unit, so render() and wantsAudio() still follow it.
    if (!unit_) return;
    if (on) {
        PVLog(1, "%s starting monitoring", portDescription.c_str());
        stopWork_.cancel();
        if (!unit_->isInitialized())
            if (auto s = unit_->initialize()) PVLogOSStatus(s, "AudioUnitInitialize", logFile_, __LINE__);
        if (!unit_->running())
            if (auto s = unit_->start()) PVLogOSStatus(s, "AudioOutputUnitStart", logFile_, __LINE__);
    } else {
        PVLog(1, "%s stopping monitoring", portDescription.c_str());
        // The monitor lives as long as its owner: holding the owner keeps `this` valid.
        stopWork_ = dispatch::Queue::main().after(0.1, [owner, this] {
            auto alive = owner.lock();
            // The stop is skipped if the owner is gone or if monitoring came back within the
            // delay.
            if (!alive || monitoring_.load()) return;
            unit_->stop();
            unit_->uninitialize();
        });
    }
}

void PVPortMonitor::interruptionBegan() {
    if (monitoring_.load() && unit_) unit_->stop();
}

void PVPortMonitor::interruptionEnded() {
    if (monitoring_.load() && unit_) unit_->start();
}

void PVPortMonitor::shutDown() {
    if (!unit_) return;
    unit_->stop();
    unit_->setRenderCallback(audio::Scope::Global, 0, {});
}

void PVPortMonitor::render(audio::RenderActionFlags* flags, uint32_t frames, audio::BufferList* data,
                           const audio::StreamFormat& fmt, bool portMuted) {
    // Bounds latency: when more than two frames beyond this cycle are queued, the oldest are
    // dropped so that exactly `frames` remain. For example, 256 asked and 300 queued discards 44,
    // while 258 queued discards nothing.
    uint32_t available = PVBPeekBL(&ring_, nullptr, fmt);
    if (available > frames + 2) {
        uint32_t discard = available - frames;
        PVBDequeueBLFrames(&ring_, &discard, nullptr, nullptr, fmt);
        available = frames;
    }
    // A short ring puts its frames at the end: 256 asked and 200 queued gives 56 silent frames
    // first, then the 200.
    const uint32_t missing = available < frames ? frames - available : 0;
    PVAudioBufferListSilenceWithFormat(data, fmt, 0, missing);
    // A shallow copy whose data pointers start after the silence (clamped to each buffer's size),
    // so the dequeue writes into the tail of each buffer.
    audio::BufferList behind = *data;
    for (uint32_t i = 0; i < behind.count; ++i) {
        const uint32_t skip = std::min(behind.buffers[i].byteSize, missing * fmt.bytesPerFrame);
        behind.buffers[i].data = static_cast<uint8_t*>(behind.buffers[i].data) + skip;
        behind.buffers[i].byteSize -= skip;
    }
    uint32_t take = std::min(available, frames);
    if (take > 0) PVBDequeueBLFrames(&ring_, &take, &behind, nullptr, fmt);

    // While monitoring an unmuted port, the ramp targets 1.0 and is skipped once the gain is at or
    // above kGainOn. Otherwise it targets 0.0, and the cycle is flagged silent when the gain is
    // already below kGainOff. The ramped gain is stored for the next cycle.
    float gain = gain_.load();
    if (monitoring_.load() && !portMuted) {
        if (gain < kGainOn)
            PVGainRampApplyUniform(converter_.get(), floatBufferList_, data, frames, kRampLength, &gain,
                                   1.0f);
    } else {
        if (gain < kGainOff) *flags |= audio::render::outputIsSilence;
        PVGainRampApplyUniform(converter_.get(), floatBufferList_, data, frames, kRampLength, &gain, 0.0f);
    }
    gain_.store(gain);
}
