/*
 * Plays interleaved float audio through one output unit by alternating two fixed-size blocks that
 * a producer function fills. The device thread's pull() reads the current block; when it is used
 * up, the blocks swap and the used one is marked pending, to be refilled either by the worker
 * thread (refillLoop) or at the following swap on the device thread. mutex_ guards every producer
 * call. The device thread only ever try-locks it, so a refill still in flight turns into silence
 * instead of a wait. start() and stop() share startStopMutex_, and stop() also takes mutex_ so it
 * returns only after any refill has finished.
 */
#include "engine/AudioOutput.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>

#include "platform/audio/Component.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/foundation/Log.h"

namespace {
// Logs only non-ok statuses, so each unit call can be wrapped without a branch at the call site.
void logStatus(const char* call, audio::Status s) {
    if (s != audio::status::ok) fnd::logf(fnd::LogLevel::Error, "AudioOutput: %s failed (%d)", call, int(s));
}
}  // namespace

AudioOutput::AudioOutput() = default;

AudioOutput::~AudioOutput() {
    // Stopping first keeps the device from calling pull() while the worker and the unit are torn
    // down.
    stop();
    if (refillThread_.joinable()) {
        // quit_ is set before the post, so the woken worker sees it and returns instead of
        // refilling.
        quit_.store(true);
        refillSignal_.post();
        refillThread_.join();
    }
    unit_.reset();
}

void AudioOutput::setup(int32_t sampleRate, int32_t channels, int32_t blockFrames, AudioOutputProducer producer,
                        void* userData) {
    // Stopping before the producer and sizes change keeps pull() and the worker from using the old
    // values mid-change.
    stop();
    producer_ = producer;
    userData_ = userData;
    sampleRate_ = sampleRate;
    channels_ = channels;
    blockFrames_ = blockFrames;
    currentBlock_.store(0);

    audio::ComponentDescription io{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                   audio::component::manufacturerSystem};
    // The unit is made once and kept across later setup() calls; the callback, format and
    // initialize steps below run on every setup.
    if (!unit_) {
        std::shared_ptr<audio::Unit> unit;
        audio::Component* component = audio::Component::find(io);
        if (component) logStatus("new instance", component->newInstance(&unit));
        unit_ = std::dynamic_pointer_cast<audio::OutputUnit>(unit);
    }
    if (unit_) {
        logStatus("set render callback",
                  unit_->setRenderCallback(audio::Scope::Input, 0, {&AudioOutput::renderCallback, this}));
        logStatus("set stream format",
                  unit_->setStreamFormat(audio::Scope::Input, 0,
                                         audio::StreamFormat::floatInterleaved(sampleRate, uint32_t(channels))));
        logStatus("initialize", unit_->initialize());
    }
    // Each block holds channels × blockFrames zeroed floats; for example, 2 × 1024 gives 2048
    // floats.
    for (auto& b : blocks_) b.assign(size_t(channels) * size_t(blockFrames), 0.0f);

    // The worker is started only once; later setups reuse it.
    if (!refillThread_.joinable()) refillThread_ = std::thread([this] { refillLoop(); });
}

void AudioOutput::clearBlocks() {
    for (auto& b : blocks_) std::fill(b.begin(), b.end(), 0.0f);
}

void AudioOutput::start() {
    std::lock_guard<std::mutex> startStop(startStopMutex_);
    if (running_.load() || !unit_) return;
    // With currentBlock_ 0 and framesLeft_ 0, the first pull() swaps straight to the block 1
    // prefilled here and marks block 0 pending.
    currentBlock_.store(0);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        clearBlocks();
        pendingBlock_.store(1);
        if (pendingBlock_.load() >= 0) {
            producer_(userData_, blocks_[pendingBlock_.load()].data());
            pendingBlock_.store(-1);
        }
    }
    framesLeft_.store(0);
    running_.store(true);
    audio::Status s = unit_->start();
    logStatus("start", s);
    // A refused start leaves running_ false, so the next start() tries again.
    if (s != audio::status::ok) running_.store(false);
}

void AudioOutput::stop() {
    std::lock_guard<std::mutex> startStop(startStopMutex_);
    if (!running_.load()) {
        // The app's bus sender port starts the unit itself while the hub takes the app's
        // audio; stopped here, the device stops too, so nothing renders from the engine after
        // its teardown.
        if (unit_ && unit_->running()) logStatus("stop", unit_->stop());
        return;
    }
    if (unit_) logStatus("stop", unit_->stop());  // returns after the device's last cycle
    running_.store(false);
    // Wait for a refill that is still producing, then leave both blocks silent.
    std::lock_guard<std::mutex> guard(mutex_);
    // Taken after unit_->stop(), so no pull() can run, and after any worker refill has released
    // the lock.
    clearBlocks();
    pendingBlock_.store(-1);
}

audio::Status AudioOutput::renderCallback(void* refCon, audio::RenderActionFlags*, const audio::TimeStamp*,
                                          uint32_t, uint32_t frames, audio::BufferList* data) {
    auto* self = static_cast<AudioOutput*>(refCon);
    // Only the first buffer is filled, because the stream format is interleaved.
    if (data->count > 0 && data->buffers[0].data) self->pull(frames, static_cast<float*>(data->buffers[0].data));
    return audio::status::ok;
}

void AudioOutput::pull(uint32_t frames, float* out) {
    if (frames < 1) return;
    const int32_t block = blockFrames_;
    const int32_t ch = channels_;
    uint32_t remaining = frames;
    while (remaining > 0) {
        int32_t left = framesLeft_.load(std::memory_order_relaxed);
        int32_t current = currentBlock_.load(std::memory_order_relaxed);
        // Example with blockFrames 1024 and a 1500-frame request: the first swap serves 1024
        // frames, the second swap produces the pending block right here, and 476 frames are
        // served, leaving framesLeft_ at 548.
        if (left == 0) {
            // The current block is used up. The block we switch to may still be in its
            // refill on the worker; then this cycle cannot be served in time.
            if (!mutex_.try_lock()) {
                // The swap is not made, so framesLeft_ stays 0 and the next cycle tries the swap
                // again.
                std::memset(out, 0, sizeof(float) * size_t(remaining) * size_t(ch));
                underruns_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            int32_t pending = pendingBlock_.load();
            if (pending >= 0) {  // the previous refill never ran: do it here
                producer_(userData_, blocks_[pending].data());
                pendingBlock_.store(-1);
            }
            pendingBlock_.store(current);
            mutex_.unlock();
            // The worker is woken only when requests are smaller than a block; otherwise the
            // refill waits for the next swap, which comes before the block is played again.
            if (uint32_t(block) > frames) refillSignal_.post();
            current = 1 - current;
            currentBlock_.store(current, std::memory_order_relaxed);
            left = block;
        }
        uint32_t n = std::min<uint32_t>(uint32_t(left), remaining);
        std::memcpy(out, blocks_[current].data() + size_t(block - left) * size_t(ch),
                    sizeof(float) * size_t(n) * size_t(ch));
        if (watchingForSound_.load(std::memory_order_relaxed)) noteFirstSound(out, size_t(n) * size_t(ch));
        out += size_t(n) * size_t(ch);
        remaining -= n;
        framesLeft_.store(left - int32_t(n), std::memory_order_relaxed);
    }
}

void AudioOutput::watchForFirstSound() {
    // The old note is cleared before arming, so a reader never takes an earlier time for the new
    // one.
    firstSoundAt_.store(0.0, std::memory_order_release);
    watchingForSound_.store(true, std::memory_order_release);
}

void AudioOutput::noteFirstSound(const float* samples, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (samples[i] != 0.0f) {
            // A clock read through the vDSO: no system call, no lock.
            firstSoundAt_.store(fnd::LaunchTrace::now(), std::memory_order_release);
            watchingForSound_.store(false, std::memory_order_relaxed);
            return;
        }
    }
}

void AudioOutput::refillLoop() {
    // Ask for real-time scheduling; without the privilege the thread runs at normal priority.
    sched_param param{};
    // Priority is two below the FIFO maximum but at least 1; a failed request is ignored.
    param.sched_priority = std::max(1, sched_get_priority_max(SCHED_FIFO) - 2);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    pthread_setname_np(pthread_self(), "audio.refill");
    for (;;) {
        refillSignal_.wait();
        if (quit_.load()) return;
        std::lock_guard<std::mutex> guard(mutex_);
        // pending may already be -1 when stop() or a swap on the device thread produced it first;
        // then nothing is done.
        int32_t pending = pendingBlock_.load();
        if (pending >= 0) {
            producer_(userData_, blocks_[pending].data());
            pendingBlock_.store(-1);
        }
    }
}
