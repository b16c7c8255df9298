#pragma once
// audio::Unit — one instance of an audio component: stream formats per scope and
// element, a render callback per input element, render notifications, property
// listeners, and a render cycle that a host (or, for an output unit, the device) runs.
//
// A caller may rely on:
// - render() never allocates, locks or waits; it calls every render notification with
//   the pre-render flag, then the input element's render callback, then every
//   notification again with the post-render flag, all on the rendering thread;
// - once removeRenderNotify() or setRenderCallback() returns, the replaced function is
//   not running and will not be called again;
// - formats and the largest cycle can change only while the unit is not rendering.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/RealtimeSnapshot.h"
#include "platform/audio/Types.h"

namespace audio {

// What an inter-app host offers the unit it hosts.
struct HostCallbacks {
    using BeatAndTempoProc = Status (*)(void* hostUserData, double* currentBeat, double* currentTempo);
    using TransportStateProc2 = Status (*)(void* hostUserData, bool* isPlaying, bool* isRecording,
                                           bool* transportStateChanged, double* currentSampleInTimeLine,
                                           bool* isCycling, double* cycleStartBeat, double* cycleEndBeat);
    void* hostUserData = nullptr;
    BeatAndTempoProc beatAndTempoProc = nullptr;
    TransportStateProc2 transportStateProc2 = nullptr;
};

class Unit : public std::enable_shared_from_this<Unit> {
public:
    static constexpr uint32_t maxElements = 4;
    static constexpr uint32_t maxRenderNotifies = 16;
    static constexpr uint32_t defaultMaximumFramesPerSlice = 4096;

    explicit Unit(const ComponentDescription& description);
    virtual ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    const ComponentDescription& componentDescription() const { return description_; }

    // Lifecycle. initialize() sizes the unit's buffers; uninitialize() undoes it.
    Status initialize();
    Status uninitialize();
    bool isInitialized() const { return initialized_.load(); }

    // Stream format of an element (default: float, interleaved, stereo, 44,100 Hz).
    // Only linear PCM that the unit can render (float32 either layout, or 16-bit
    // interleaved) is accepted; while rendering, changes fail with cannotDoInCurrentContext.
    Status setStreamFormat(Scope scope, Element element, const StreamFormat& format);
    Status streamFormat(Scope scope, Element element, StreamFormat* out) const;

    // The function that supplies the audio of an input element (proc null = none).
    Status setRenderCallback(Scope scope, Element element, RenderCallback callback);

    // The largest frame count one render cycle may ask for.
    Status setMaximumFramesPerSlice(uint32_t frames);
    uint32_t maximumFramesPerSlice() const { return maxFrames_.load(); }

    // Render notifications: called before and after every render cycle of this unit.
    // The same pair twice is stored once; more than maxRenderNotifies fails.
    Status addRenderNotify(RenderProc proc, void* refCon);
    Status removeRenderNotify(RenderProc proc, void* refCon);

    // Property listeners run on the thread that changed the property.
    Status addPropertyListener(Property property, PropertyListenerProc proc, void* refCon);
    Status removePropertyListener(Property property, PropertyListenerProc proc, void* refCon);

    // Properties only some units have; the base answers invalidProperty.
    virtual Status isRunning(bool* out) const;
    virtual Status isInterAppConnected(bool* out) const;
    virtual Status nodeComponentDescription(ComponentDescription* out) const;
    virtual Status peerURL(std::string* out) const;
    virtual Status hostCallbacks(HostCallbacks* out) const;
    // Elements the unit has in a scope; units that do not say answer invalidProperty.
    virtual Status elementCountInScope(Scope scope, uint32_t* out) const;

    // One render cycle of output element `bus` into `data` (buffers supplied by the
    // caller, laid out in the element's output format). Render thread only. Units that
    // make their own audio (another app's node) override it.
    virtual Status render(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t bus, uint32_t frames,
                  BufferList* data);

protected:
    // True while a device or host may be running render cycles (formats then frozen).
    virtual bool rendering() const { return false; }
    // Called under the unit's state lock after the formats or the largest cycle changed
    // while initialized, and by initialize(): resize whatever the subclass keeps.
    virtual void resizeBuffers() {}
    void notifyPropertyChanged(Property property, Scope scope, Element element);
    // The audio of an element that has no render callback (render thread; must not
    // allocate, lock or wait). The base gives silence and says so in the flags.
    virtual Status renderUnconnectedElement(RenderActionFlags* flags, uint32_t bus, uint32_t frames,
                                            BufferList* data);
    // The stored format, for subclasses already holding stateMutex_.
    const StreamFormat& formatLocked(Scope scope, Element element) const {
        return formats_[uint32_t(scope)][element];
    }
    // Guards formats, sizes and lifecycle against other non-render threads.
    mutable std::mutex stateMutex_;

private:
    struct Hooks {
        RenderCallback inputCallbacks[maxElements];
        RenderCallback notifies[maxRenderNotifies];
        uint32_t notifyCount = 0;
    };
    struct Listener {
        Property property;
        PropertyListenerProc proc;
        void* refCon;
    };

    static bool validScope(Scope s) { return s == Scope::Input || s == Scope::Output || s == Scope::Global; }

    ComponentDescription description_;
    std::atomic<bool> initialized_{false};
    std::atomic<uint32_t> maxFrames_{defaultMaximumFramesPerSlice};
    StreamFormat formats_[3][maxElements];
    RealtimeSnapshot<Hooks> hooks_;
    std::mutex listenerMutex_;
    std::vector<Listener> listeners_;
};

}  // namespace audio
