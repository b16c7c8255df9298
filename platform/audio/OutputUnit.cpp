/*
 * Implements the device output unit. start() freezes the client and input formats and sizes the
 * scratch buffer under the state lock, opens capture if input is enabled, then opens an output
 * driver if output is enabled. The driver then calls renderForDevice on its own thread, which
 * pulls the unit's render chain in chunks no larger than the scratch buffer and converts them to
 * interleaved floats. stop() closes the driver and capture under runMutex_. A separate mutex
 * guards the inter-app publications and connection state, and setHostDriven with a counter of
 * in-flight device cycles lets another process take over rendering.
 */
#include "platform/audio/OutputUnit.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/audio/InterAppNodeServer.h"
#include "platform/audio/Session.h"
#include "platform/foundation/Log.h"

namespace audio {

OutputUnit::OutputUnit(const ComponentDescription& description) : Unit(description) {}

// Withdraws the unit from the inter-app server, then ends any run; stop() closes the driver, after
// which no cycle calls renderForDevice on this object.
OutputUnit::~OutputUnit() {
    InterAppNodeServer::shared().unpublish(this);
    stop();
}

void OutputUnit::resizeBuffers() {
    // Called with the state lock held, never while running.
    const StreamFormat& f = formatLocked(Scope::Input, 0);
    clientFormat_ = f;
    // The scratch buffer holds bufferCount() buffers of maxFramesPerSlice frames each, matching
    // renderForDevice, which places buffer i at offset i × scratchFrames_ × bytesPerFrame; for
    // example 1024 frames at 8 bytes per frame in one buffer give 8192 bytes.
    scratchFrames_ = maximumFramesPerSlice();
    scratch_.assign(size_t(scratchFrames_) * f.bytesPerFrame * f.bufferCount(), 0);
}

Status OutputUnit::start() {
    std::lock_guard<std::mutex> run(runMutex_);
    if (!isInitialized()) return status::uninitialized;
    // Starting a running unit succeeds without reopening anything.
    if (running_.load()) return status::ok;
    StreamFormat client, hardware;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        resizeBuffers();
        client = clientFormat_;
        // Copied here because renderUnconnectedElement reads it on the render thread without the
        // state lock.
        inputFormat_ = formatLocked(Scope::Output, 1);
        hardware = formatLocked(Scope::Input, 1);
        // Set before the state lock drops, so format changes made after this point are refused
        // until stop(); every failure path below clears it again.
        running_.store(true);  // formats stay frozen from here until stop()
    }
    const double duration = Session::shared().preferredIOBufferDuration();
    if (inputEnabled_.load()) {
        // Captured at the delivered rate: the capture device converts from the hardware's.
        hardware.sampleRate = inputFormat_.sampleRate;
        // Frames per capture slice are the preferred duration times the rate, rounded, at least 1
        // and at most one slice: 256/44100 s at 44100 Hz gives 256.5, which truncates to 256.
        const uint32_t frames = uint32_t(std::max(1.0, duration * hardware.sampleRate + 0.5));
        if (Status s = input_.start(hardware, std::min(frames, maximumFramesPerSlice()))) {
            running_.store(false);
            fnd::logf(fnd::LogLevel::Error, "audio input: capture failed to open (%d)", int(s));
            return s;
        }
    }
    if (outputEnabled_.load()) {
        auto driver = makeOutputDriver();
        // A factory that returns null counts as a missing device.
        Status s = driver ? status::ok : status::noDevice;
        if (driver) {
            uint32_t framesPerCycle = uint32_t(std::max(1.0, duration * client.sampleRate + 0.5));
            framesPerCycle = std::min(framesPerCycle, maximumFramesPerSlice());
            // The device gets at least two channels; toDevice spreads a mono client across them.
            s = driver->open(*this, client.sampleRate, std::max<uint32_t>(2, client.channelsPerFrame),
                             framesPerCycle);
        }
        if (s != status::ok) {
            // Undoes the capture started above so a failed start leaves the unit fully stopped.
            input_.stop();
            running_.store(false);
            fnd::logf(fnd::LogLevel::Error, "audio output: %s driver failed to open (%d)",
                      driver ? driver->name() : "no", int(s));
            return s;
        }
        // The driver is kept only once open() has succeeded, so driver() is null after any
        // failure.
        driver_ = std::move(driver);
    }
    notifyPropertyChanged(Property::IsRunning, Scope::Global, 0);
    return status::ok;
}

Status OutputUnit::stop() {
    std::unique_ptr<OutputDriver> driver;
    {
        std::lock_guard<std::mutex> run(runMutex_);
        if (!running_.load()) return status::ok;
        // The driver is moved into a local so it is destroyed only when the function returns,
        // after the lock is released and listeners have been told.
        driver = std::move(driver_);
        if (driver) driver->close();
        input_.stop();
        running_.store(false);
    }
    // Listeners run without runMutex_ held.
    notifyPropertyChanged(Property::IsRunning, Scope::Global, 0);
    return status::ok;
}

Status OutputUnit::setEnableIO(Scope scope, Element element, bool enabled) {
    // Only (Input, 1) and (Output, 0) name a switch; any other pair is refused before anything
    // changes.
    const bool input = scope == Scope::Input && element == 1;
    const bool output = scope == Scope::Output && element == 0;
    if (!input && !output) return status::invalidElement;
    {
        std::lock_guard<std::mutex> run(runMutex_);
        // A change is refused while running, so start() sees one consistent pair of flags.
        if (running_.load()) return status::cannotDoInCurrentContext;
        (input ? inputEnabled_ : outputEnabled_).store(enabled);
    }
    if (input && enabled) {
        // The hardware side of element 1 is what the capture device offers.
        StreamFormat delivered;
        streamFormat(Scope::Output, 1, &delivered);
        // The capture driver is built only to ask its channel count: a device reporting 0 channels
        // gives 1, one above kMaxChannels is capped there, and no driver gives 2.
        const auto probe = makeCaptureDriver();
        const uint32_t channels =
            probe ? std::clamp<uint32_t>(probe->deviceChannels(), 1, UnitInput::kMaxChannels) : 2;
        setStreamFormat(Scope::Input, 1, StreamFormat::floatInterleaved(delivered.sampleRate, channels));
    }
    // Listeners are notified for disabling as well as enabling.
    notifyPropertyChanged(Property::EnableIO, scope, element);
    return status::ok;
}

Status OutputUnit::renderUnconnectedElement(RenderActionFlags* flags, uint32_t bus, uint32_t frames,
                                            BufferList* data) {
    // Bus 1 yields captured audio only while capture runs; otherwise the base class handles it.
    if (bus == 1 && input_.running()) {
        input_.read(frames, data, inputFormat_);
        return status::ok;
    }
    return Unit::renderUnconnectedElement(flags, bus, frames, data);
}

Status OutputUnit::isRunning(bool* out) const {
    if (!out) return status::invalidParameter;
    *out = running_.load();
    return status::ok;
}

namespace {
// Copies one rendered chunk (client layout) to interleaved device floats.
void toDevice(const StreamFormat& f, const BufferList& list, uint32_t frames, float* out,
              uint32_t channels) {
    // Maps client channels onto device channels: a stereo client on a 4-channel device fills
    // channels 0 and 1 and zeroes 2 and 3, and int16 16384 becomes 0.5. Non-interleaved layouts
    // are read as float, one buffer per channel.
    uint32_t srcChannels = f.channelsPerFrame;
    for (uint32_t frame = 0; frame < frames; ++frame) {
        for (uint32_t ch = 0; ch < channels; ++ch) {
            // A mono client feeds every device channel; extra device channels are silent.
            uint32_t src = srcChannels == 1 ? 0 : ch;
            float v = 0;
            if (src < srcChannels) {
                if (f.isNonInterleaved()) {
                    v = static_cast<const float*>(list.buffers[src].data)[frame];
                } else if (f.isFloat()) {
                    v = static_cast<const float*>(list.buffers[0].data)[frame * srcChannels + src];
                } else {
                    v = static_cast<const int16_t*>(list.buffers[0].data)[frame * srcChannels + src] *
                        (1.0f / 32768.0f);
                }
            }
            out[frame * channels + ch] = v;
        }
    }
}
}  // namespace

void OutputUnit::setHostDriven(bool driven) {
    // Turning host driving on spins until no device cycle is inside the unit; turning it off
    // returns at once.
    hostDriven_.store(driven);
    // A device cycle that began before the flag was seen finishes first.
    while (driven && deviceCycles_.load() != 0) std::this_thread::yield();
}

void OutputUnit::renderForDevice(uint32_t frames, float* out, uint32_t channels) {
    // Announce first, then look at the flag: setHostDriven either sees this cycle or this
    // cycle sees the flag (both sequentially consistent).
    deviceCycles_.fetch_add(1);
    if (hostDriven_.load()) {
        deviceCycles_.fetch_sub(1);
        // A host-driven cycle writes silence for the whole request and never touches the render
        // chain.
        std::memset(out, 0, sizeof(float) * frames * channels);
        return;
    }
    // The format and scratch buffer are read here without a lock: start() froze them, and
    // resizeBuffers runs only while the unit is stopped.
    const StreamFormat& f = clientFormat_;
    uint32_t chunkMax = scratchFrames_;
    while (frames > 0) {
        // A request larger than the scratch buffer is split: with 4096 scratch frames, 5000 frames
        // render as 4096 and then 904.
        uint32_t n = std::min(frames, chunkMax);
        BufferList list;
        list.count = f.bufferCount();
        uint32_t bufferBytes = n * f.bytesPerFrame;
        // Each buffer of the list points at its own slice of the scratch buffer, laid end to end.
        for (uint32_t i = 0; i < list.count; ++i) {
            list.buffers[i].channels = f.channelsPerBuffer();
            list.buffers[i].byteSize = bufferBytes;
            list.buffers[i].data = scratch_.data() + size_t(i) * scratchFrames_ * f.bytesPerFrame;
        }
        TimeStamp ts;
        // Sample time carries across chunks and cycles, so a second request continues where the
        // first ended.
        ts.sampleTime = sampleTime_;
        ts.hostTime = hostTimeNow();
        ts.flags = TimeStamp::sampleTimeValid | TimeStamp::hostTimeValid;
        RenderActionFlags flags = 0;
        Status s = render(&flags, ts, 0, n, &list);
        // A failed render silences only that chunk; sample time still advances by its frames.
        if (s != status::ok)
            std::memset(out, 0, sizeof(float) * n * channels);
        else
            toDevice(f, list, n, out, channels);
        sampleTime_ += n;
        out += size_t(n) * channels;
        frames -= n;
        // Counted per chunk, so one device request split in two adds 2.
        cycles_.fetch_add(1, std::memory_order_relaxed);
    }
    // Leaving the count lets a waiting setHostDriven(true) return.
    deviceCycles_.fetch_sub(1);
}

Status OutputUnit::publish(const ComponentDescription& node, const std::string& name, uint32_t version) {
    std::lock_guard<std::mutex> guard(interAppMutex_);
    // Publishing a component already listed only updates its name and version; the server is not
    // called again.
    for (auto& p : publications_) {
        if (p.node.sameComponent(node)) {
            p.name = name;
            p.version = version;
            return status::ok;
        }
    }
    publications_.push_back({node, name, version});
    // The server is told only when the unit is owned by a shared_ptr; otherwise the publication is
    // recorded locally. This call runs with interAppMutex_ held.
    if (auto self = std::static_pointer_cast<OutputUnit>(weak_from_this().lock()))
        InterAppNodeServer::shared().publish(self, node);
    return status::ok;
}

std::vector<OutputUnit::Publication> OutputUnit::publications() const {
    std::lock_guard<std::mutex> guard(interAppMutex_);
    return publications_;
}

void OutputUnit::setInterAppConnection(bool connected, const ComponentDescription& node,
                                       const std::string& peerURL, const HostCallbacks& callbacks) {
    {
        std::lock_guard<std::mutex> guard(interAppMutex_);
        interAppConnected_ = connected;
        // A disconnect resets node, URL and callbacks to defaults, so stale values are never
        // reported.
        node_ = connected ? node : ComponentDescription{};
        peerURL_ = connected ? peerURL : std::string{};
        hostCallbacks_ = connected ? callbacks : HostCallbacks{};
    }
    // Listeners are notified on every call, changed or not, and without interAppMutex_ held.
    notifyPropertyChanged(Property::IsInterAppConnected, Scope::Global, 0);
}

Status OutputUnit::isInterAppConnected(bool* out) const {
    if (!out) return status::invalidParameter;
    std::lock_guard<std::mutex> guard(interAppMutex_);
    *out = interAppConnected_;
    return status::ok;
}

Status OutputUnit::nodeComponentDescription(ComponentDescription* out) const {
    if (!out) return status::invalidParameter;
    std::lock_guard<std::mutex> guard(interAppMutex_);
    // The connection details exist only while connected; otherwise the property reports not in
    // use.
    if (!interAppConnected_) return status::propertyNotInUse;
    *out = node_;
    return status::ok;
}

Status OutputUnit::peerURL(std::string* out) const {
    if (!out) return status::invalidParameter;
    std::lock_guard<std::mutex> guard(interAppMutex_);
    if (!interAppConnected_) return status::propertyNotInUse;
    *out = peerURL_;
    return status::ok;
}

Status OutputUnit::hostCallbacks(HostCallbacks* out) const {
    if (!out) return status::invalidParameter;
    std::lock_guard<std::mutex> guard(interAppMutex_);
    if (!interAppConnected_) return status::propertyNotInUse;
    *out = hostCallbacks_;
    return status::ok;
}

}  // namespace audio
