#pragma once
// audio::OutputUnit — the device output unit ('auou' / 'rioc' / 'appl').
//
// Its input element 0 takes audio from the render callback in the client format set on
// (Input, 0); start() opens a driver that runs one render cycle per device request,
// converting the rendered buffers to the device's interleaved floats. Render
// notifications see the buffers in the client format. The unit can also be published
// as an inter-app node; an inter-app host (or a test) reports its connection through
// setInterAppConnection(), which notifies IsInterAppConnected listeners.
//
// start() and stop() are for non-render threads; stop() returns after the last cycle.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/OutputDriver.h"
#include "platform/audio/Unit.h"
#include "platform/audio/UnitInput.h"

namespace audio {

class OutputUnit : public Unit {
public:
    explicit OutputUnit(const ComponentDescription& description);
    ~OutputUnit() override;

    Status start();
    Status stop();
    Status isRunning(bool* out) const override;
    bool running() const { return running_.load(); }

    // Input (element 1, input scope) or output (element 0, output scope) of the device
    // on or off. Input is off and output on at first; changes fail while running.
    // Enabling input makes the input scope of element 1 the capture device's format (its
    // channels, at the rate of the output scope of element 1); a unit with output off
    // opens no output device.
    Status setEnableIO(Scope scope, Element element, bool enabled);
    bool inputEnabled() const { return inputEnabled_.load(); }
    bool outputEnabled() const { return outputEnabled_.load(); }
    // The input side (see UnitInput): while running with input enabled, element 1 without
    // a render callback delivers the device's input; a host's input callback on element 1
    // (an inter-app host) takes precedence. The channel map picks hardware channels for
    // the delivered channels; the input callback runs after each captured slice.
    Status setChannelMap(const std::vector<int32_t>& map) { return input_.setChannelMap(map); }
    std::vector<int32_t> channelMap() const { return input_.channelMap(); }
    Status setInputCallback(RenderCallback callback) { return input_.setInputCallback(callback); }
    // The capture driver of the current run (null while stopped or input is off).
    CaptureDriver* captureDriver() const { return input_.driver(); }

    // The driver of the current run (null while stopped).
    OutputDriver* driver() const { return driver_.get(); }

    // Called by the driver on its thread: renders `frames` frames and writes them as
    // interleaved floats with `channels` channels into `out`. Never allocates or locks.
    void renderForDevice(uint32_t frames, float* out, uint32_t channels);

    // Inter-app publication of this unit as a node: inside the process, and to hosts in
    // other processes when the unit lives in a shared_ptr (InterAppNodeServer).
    Status publish(const ComponentDescription& node, const std::string& name, uint32_t version);
    struct Publication {
        ComponentDescription node;
        std::string name;
        uint32_t version = 0;
    };
    std::vector<Publication> publications() const;

    // The host side of an inter-app connection (our bus host, or a test).
    void setInterAppConnection(bool connected, const ComponentDescription& node = {},
                               const std::string& peerURL = {}, const HostCallbacks& callbacks = {});
    Status isInterAppConnected(bool* out) const override;
    Status nodeComponentDescription(ComponentDescription* out) const override;
    Status peerURL(std::string* out) const override;
    Status hostCallbacks(HostCallbacks* out) const override;

    // While a host in another process drives the unit (InterAppNodeServer), its device
    // plays silence instead of rendering, so the unit has one render thread only: once
    // setHostDriven(true) returns, no device cycle is inside the unit.
    void setHostDriven(bool driven);
    bool hostDriven() const { return hostDriven_.load(); }

    // Cycles rendered since the unit was made (for tests and diagnostics).
    uint64_t cyclesRendered() const { return cycles_.load(); }

protected:
    bool rendering() const override { return running_.load(); }
    Status renderUnconnectedElement(RenderActionFlags* flags, uint32_t bus, uint32_t frames,
                                    BufferList* data) override;
    void resizeBuffers() override;

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> inputEnabled_{false};
    std::atomic<bool> outputEnabled_{true};
    std::unique_ptr<OutputDriver> driver_;
    std::mutex runMutex_;  // serialises start and stop
    StreamFormat clientFormat_;
    StreamFormat inputFormat_;  // output scope of element 1, frozen while running
    UnitInput input_;
    std::vector<uint8_t> scratch_;
    uint32_t scratchFrames_ = 0;
    double sampleTime_ = 0;  // render thread only
    std::atomic<uint64_t> cycles_{0};
    std::atomic<bool> hostDriven_{false};
    std::atomic<int> deviceCycles_{0};  // device cycles inside render right now

    mutable std::mutex interAppMutex_;
    std::vector<Publication> publications_;
    bool interAppConnected_ = false;
    ComponentDescription node_;
    std::string peerURL_;
    HostCallbacks hostCallbacks_;
};

}  // namespace audio
