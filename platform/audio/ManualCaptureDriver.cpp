/*
 * Hands scripted input to whichever capture sink is open. open() stores the sink, each capture()
 * passes one slice to it on the caller's thread, and close() clears the sink, then waits until no
 * capture() is still inside it.
 */
#include "platform/audio/ManualCaptureDriver.h"

#include <thread>

#include "platform/audio/OutputUnit.h"

namespace audio {

namespace {
// One channel count shared by every manual capture driver in the process; setDeviceChannelCount()
// stores 0 as 1.
std::atomic<uint32_t>& manualCaptureDeviceChannels() {
    static std::atomic<uint32_t> channels{2};
    return channels;
}
}  // namespace

ManualCaptureDriver* ManualCaptureDriver::of(const OutputUnit& unit) {
    return dynamic_cast<ManualCaptureDriver*>(unit.captureDriver());
}

void ManualCaptureDriver::setDeviceChannelCount(uint32_t channels) {
    manualCaptureDeviceChannels().store(channels == 0 ? 1 : channels);
}

uint32_t ManualCaptureDriver::deviceChannels() const {
    return manualCaptureDeviceChannels().load();
}

Status ManualCaptureDriver::open(CaptureSink& sink, double sampleRate, uint32_t channels, uint32_t) {
    if (channels == 0) return status::invalidParameter;
    sampleRate_ = sampleRate;
    channels_ = channels;
    sink_.store(&sink);
    return status::ok;
}

void ManualCaptureDriver::close() {
    sink_.store(nullptr);
    while (capturing_.load() != 0) std::this_thread::yield();  // let a slice in progress end
}

Status ManualCaptureDriver::capture(const float* interleaved, uint32_t frames) {
    // Counted before the sink is loaded, so close() cannot return while this call may still use
    // the sink it loaded.
    capturing_.fetch_add(1);
    CaptureSink* sink = sink_.load();
    if (sink) sink->captured(interleaved, frames);
    capturing_.fetch_sub(1);
    return sink ? status::ok : status::noDevice;
}

}  // namespace audio
