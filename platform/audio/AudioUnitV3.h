#pragma once
// audio::AudioUnitV3 — an audio unit extension as a host sees it: an object with output
// and input busses and their formats, the largest frame count one render may ask for, a
// context name, render resources, a render block that pulls its input through a block
// the host passes in, a latency, and an invalidation the platform announces when the
// extension's process goes away. Subclasses make the audio (internalRender); another
// app's extensions are found and made through OtherAppComponents.
//
// A caller may rely on:
// - configuration (formats, maximum frames, busses) and allocate/deallocate run on the
//   host's main thread; formats and the maximum cannot change while resources are
//   allocated (cannotDoInCurrentContext);
// - the render block may be called on a render thread while the unit lives; it never
//   allocates or locks; without resources it answers uninitialized and touches nothing;
// - invalidation observers run on the thread that announces the invalidation (any
//   thread), once per invalidate(); removing one stops further calls.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/Types.h"

namespace audio {

class AudioUnitV3 : public std::enable_shared_from_this<AudioUnitV3> {
  public:
    using PullInputBlock = std::function<Status(RenderActionFlags* flags, const TimeStamp* timeStamp,
                                                uint32_t frames, int64_t bus, BufferList* data)>;
    using RenderBlock =
        std::function<Status(RenderActionFlags* flags, const TimeStamp* timeStamp, uint32_t frames,
                             int64_t bus, BufferList* data, const PullInputBlock* pullInput)>;
    using InvalidationObserver = std::function<void(AudioUnitV3* unit)>;

    AudioUnitV3(const ComponentDescription& description, uint32_t outputBusses, uint32_t inputBusses);
    virtual ~AudioUnitV3();
    AudioUnitV3(const AudioUnitV3&) = delete;
    AudioUnitV3& operator=(const AudioUnitV3&) = delete;

    const ComponentDescription& componentDescription() const { return description_; }

    // --- Busses (default format: non-interleaved stereo float at 44,100 Hz).
    uint32_t outputBusCount() const { return uint32_t(outputFormats_.size()); }
    uint32_t inputBusCount() const { return uint32_t(inputFormats_.size()); }
    Status setOutputFormat(uint32_t bus, const StreamFormat& format);
    Status setInputFormat(uint32_t bus, const StreamFormat& format);
    StreamFormat outputFormat(uint32_t bus) const;
    StreamFormat inputFormat(uint32_t bus) const;
    bool inputBusEnabled(uint32_t bus) const;
    void setInputBusEnabled(uint32_t bus, bool enabled);

    uint32_t maximumFramesToRender() const { return maxFrames_.load(); }
    Status setMaximumFramesToRender(uint32_t frames);
    std::string contextName() const;
    void setContextName(const std::string& name);
    // Seconds the unit delays its audio.
    double latency() const { return latency_.load(); }
    void setLatency(double seconds) { latency_.store(seconds); }

    // --- Render resources.
    Status allocateRenderResources();
    void deallocateRenderResources();
    bool renderResourcesAllocated() const { return allocated_.load(); }

    // A block bound to this unit; valid while the unit lives.
    RenderBlock renderBlock();

    // --- Invalidation.
    uint64_t addInvalidationObserver(InvalidationObserver observer);
    void removeInvalidationObserver(uint64_t token);
    // The platform announces that the extension's process is gone; any thread.
    void invalidate();

  protected:
    // One render of `frames` frames of output bus `bus` into `data`. Render thread.
    virtual Status internalRender(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t frames,
                                  int64_t bus, BufferList* data, const PullInputBlock* pullInput) = 0;
    // Called when resources are allocated (formats and maximum fixed) and freed.
    virtual Status didAllocateRenderResources() { return status::ok; }
    virtual void didDeallocateRenderResources() {}

  private:
    ComponentDescription description_;
    mutable std::mutex mutex_;  // configuration, main thread side
    std::vector<StreamFormat> outputFormats_;
    std::vector<StreamFormat> inputFormats_;
    std::vector<bool> inputEnabled_;
    std::string contextName_;
    std::atomic<uint32_t> maxFrames_{512};
    std::atomic<double> latency_{0};
    std::atomic<bool> allocated_{false};
    std::mutex observersMutex_;
    std::vector<std::pair<uint64_t, std::shared_ptr<InvalidationObserver>>> observers_;
    uint64_t nextToken_ = 1;
};

}  // namespace audio
