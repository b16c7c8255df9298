/*
 * Implements the configuration, resource and invalidation bookkeeping of AudioUnitV3 and leaves
 * the audio itself to a subclass's internalRender. Formats, bus enabling and the context name sit
 * behind mutex_. The maximum frame count, the latency and the allocated flag are atomics, so the
 * render block can read them without locking. allocateRenderResources and
 * deallocateRenderResources flip the allocated flag around the subclass hooks, and that flag both
 * freezes the configuration and gates the render block.
 */
#include "platform/audio/AudioUnitV3.h"

namespace audio {

// Every bus starts as non-interleaved stereo float at 44100 Hz and every input bus starts
// disabled; the bus counts never change afterwards.
AudioUnitV3::AudioUnitV3(const ComponentDescription& description, uint32_t outputBusses, uint32_t inputBusses)
    : description_(description),
      outputFormats_(outputBusses, StreamFormat::floatNonInterleaved(44100, 2)),
      inputFormats_(inputBusses, StreamFormat::floatNonInterleaved(44100, 2)),
      inputEnabled_(inputBusses, false) {}

AudioUnitV3::~AudioUnitV3() = default;

Status AudioUnitV3::setOutputFormat(uint32_t bus, const StreamFormat& format) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The checks run in this order: a bad bus is invalidElement even while allocated, and a
    // non-float format is reported only once resources are free.
    if (bus >= outputFormats_.size()) return status::invalidElement;
    if (allocated_.load()) return status::cannotDoInCurrentContext;
    if (!format.isLinearPCM() || !format.isFloat()) return status::formatNotSupported;
    outputFormats_[bus] = format;
    return status::ok;
}

Status AudioUnitV3::setInputFormat(uint32_t bus, const StreamFormat& format) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (bus >= inputFormats_.size()) return status::invalidElement;
    if (allocated_.load()) return status::cannotDoInCurrentContext;
    if (!format.isLinearPCM() || !format.isFloat()) return status::formatNotSupported;
    inputFormats_[bus] = format;
    return status::ok;
}

StreamFormat AudioUnitV3::outputFormat(uint32_t bus) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // An out-of-range bus yields a default StreamFormat rather than an error.
    return bus < outputFormats_.size() ? outputFormats_[bus] : StreamFormat{};
}

StreamFormat AudioUnitV3::inputFormat(uint32_t bus) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return bus < inputFormats_.size() ? inputFormats_[bus] : StreamFormat{};
}

bool AudioUnitV3::inputBusEnabled(uint32_t bus) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return bus < inputEnabled_.size() && inputEnabled_[bus];
}

void AudioUnitV3::setInputBusEnabled(uint32_t bus, bool enabled) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (bus < inputEnabled_.size()) inputEnabled_[bus] = enabled;
}

Status AudioUnitV3::setMaximumFramesToRender(uint32_t frames) {
    // Uses only the atomics, not mutex_. Zero is refused because with maxFrames_ at zero every
    // nonzero render would answer tooManyFramesToProcess.
    if (allocated_.load()) return status::cannotDoInCurrentContext;
    if (frames == 0) return status::invalidPropertyValue;
    maxFrames_.store(frames);
    return status::ok;
}

std::string AudioUnitV3::contextName() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return contextName_;
}

void AudioUnitV3::setContextName(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    contextName_ = name;
}

Status AudioUnitV3::allocateRenderResources() {
    // Calling again while allocated succeeds without running the hook a second time. The flag is
    // set only after the hook succeeds, so a failed hook leaves the unit unallocated and still
    // configurable.
    if (allocated_.load()) return status::ok;
    const Status s = didAllocateRenderResources();
    if (s == status::ok) allocated_.store(true);
    return s;
}

void AudioUnitV3::deallocateRenderResources() {
    // exchange makes the hook run once per allocation, even if deallocation is requested twice.
    if (!allocated_.exchange(false)) return;
    didDeallocateRenderResources();
}

AudioUnitV3::RenderBlock AudioUnitV3::renderBlock() {
    return [this](RenderActionFlags* flags, const TimeStamp* timeStamp, uint32_t frames, int64_t bus,
                  BufferList* data, const PullInputBlock* pullInput) -> Status {
        if (!allocated_.load(std::memory_order_acquire)) return status::uninitialized;
        if (!data || !timeStamp) return status::invalidParameter;
        // The bound uses outputFormats_.size() without the lock; that size is fixed at
        // construction.
        if (bus < 0 || uint64_t(bus) >= outputFormats_.size()) return status::invalidElement;
        if (frames > maxFrames_.load(std::memory_order_relaxed)) return status::tooManyFramesToProcess;
        // Null flags get a local scratch value, so internalRender always receives a valid pointer.
        RenderActionFlags local = 0;
        return internalRender(flags ? flags : &local, *timeStamp, frames, bus, data, pullInput);
    };
}

uint64_t AudioUnitV3::addInvalidationObserver(InvalidationObserver observer) {
    std::lock_guard<std::mutex> guard(observersMutex_);
    // Tokens start at 1 and only grow, so a removed token is never reused.
    const uint64_t token = nextToken_++;
    observers_.emplace_back(token, std::make_shared<InvalidationObserver>(std::move(observer)));
    return token;
}

void AudioUnitV3::removeInvalidationObserver(uint64_t token) {
    std::lock_guard<std::mutex> guard(observersMutex_);
    // An unknown token leaves the list unchanged.
    for (auto it = observers_.begin(); it != observers_.end(); ++it)
        if (it->first == token) {
            observers_.erase(it);
            return;
        }
}

void AudioUnitV3::invalidate() {
    // Snapshots the observers under the lock and calls them after releasing it, so an observer can
    // add or remove observers without deadlocking. The shared_ptr copies keep an observer that is
    // removed mid-announcement alive until its call returns.
    std::vector<std::shared_ptr<InvalidationObserver>> copy;
    {
        std::lock_guard<std::mutex> guard(observersMutex_);
        for (auto& o : observers_) copy.push_back(o.second);
    }
    for (auto& o : copy) (*o)(this);
}

}  // namespace audio
