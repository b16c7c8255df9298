#pragma once
// PVSystemInputSource — the device's audio input as a source for a receiving mixer. The
// device's input callback renders each hardware slice, already non-interleaved stereo
// float, into a timestamped ring; the mixer reads the ring through the function table.
// The port's component subtype is a mask of wanted input channels (bit i = channel i):
// the first two set bits feed left and right (one bit feeds both); no bit set takes
// channels 0 and 1.
//
// One source per input port object (sourceForPort). Threads: the input callback is the
// ring's producer on the input thread; render, peek and receive its consumer on the
// mixer's render thread. When the ring is full the producer drops the new slice and
// asks the consumer to empty the ring; it never consumes itself.

#include <atomic>
#include <functional>
#include <memory>

#include "pavirel/ports/PVAudioSource.h"
#include "pavirel/util/PVCircularBuffer.h"

// The device input the source captures from: an output unit's input side.
class PVAudioInputDevice {
public:
    virtual ~PVAudioInputDevice() = default;
    virtual uint32_t hardwareChannels() const = 0;
    // Format delivered to renderInput (non-interleaved stereo float at the source rate).
    virtual audio::Status setDeliveredFormat(const audio::StreamFormat& format) = 0;
    // Hardware channels feeding the left and right buffers.
    virtual audio::Status setChannelMap(uint32_t left, uint32_t right) = 0;
    // Called on the input thread once a slice has been captured.
    virtual audio::Status setInputCallback(audio::RenderProc proc, void* refCon) = 0;
    // From the input callback: the captured slice into `list`.
    virtual audio::Status renderInput(audio::RenderActionFlags* flags, const audio::TimeStamp& timeStamp,
                                      uint32_t frames, audio::BufferList* list) = 0;
    virtual audio::Status start() = 0;
    virtual void stop() = 0;
    // Seconds between sound at the microphone and its callback, and of the output path.
    virtual double inputLatency() const { return 0; }
    virtual double outputLatency() const { return 0; }
};

class PVSystemInputSource : public PVAudioSource {
public:
    static constexpr uint32_t kRingBytes = 87968;
    static constexpr uint32_t kReceiveSlack = 16;
    using DeviceFactory = std::function<std::shared_ptr<PVAudioInputDevice>()>;

    // How sources reach the device input (set once by the platform wiring or a test);
    // without one, each source captures through a PVOutputUnitInputDevice.
    static void setDeviceFactory(DeviceFactory factory);
    // The source already made for this port object, else a new one (its rate is kept).
    static std::shared_ptr<PVSystemInputSource> sourceForPort(const std::shared_ptr<PVPort>& port, double sampleRate);
    // Channels taken for a subtype mask on a device with `available` channels; logs the
    // substitution of a channel the device lacks.
    static void channelMapForMask(uint32_t mask, uint32_t available, uint32_t* left, uint32_t* right);

    PVSystemInputSource(std::shared_ptr<PVPort> port, double sampleRate, std::shared_ptr<PVAudioInputDevice> device);
    ~PVSystemInputSource() override;

    void setSampleRate(double rate) override;
    uint32_t minimumJitterBufferLength() const override { return 0; }
    PVAudioSourceFunctionTable functionTable() const override;
    const std::shared_ptr<PVAudioInputDevice>& device() const { return device_; }
    void updateLatencies();
    // Re-reads the latencies after each route change of the audio session (on the main
    // queue); sourceForPort does this for the sources it makes.
    void observeRouteChanges();

    friend audio::Status PVSystemInputSourceInputCallback(void*, audio::RenderActionFlags*, const audio::TimeStamp*,
                                                          uint32_t, uint32_t, audio::BufferList*);
    friend struct PVSystemInputSourceAccess;

private:
    std::shared_ptr<PVAudioInputDevice> device_;
    audio::StreamFormat format_;
    PVCircularBuffer ring_{};
    std::atomic<uint64_t> latencyTicks_{0};
    std::atomic<bool> flushRequested_{false};  // producer -> consumer
    uint64_t routeChangeToken_ = 0;
    // Consumer only.
    bool priming_ = false;
    bool silent_ = true;
};

audio::Status PVSystemInputSourceInputCallback(void* source, audio::RenderActionFlags* flags,
                                               const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                               audio::BufferList* data);
