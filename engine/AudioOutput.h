#pragma once
// AudioOutput — plays interleaved float audio through the device output unit from two
// blocks of a fixed frame count, filled by a producer function.
//
// The device reads the current block; when it is used up the blocks swap and the used
// one waits in the pending slot for a refill. When the device asks for fewer frames
// than a block, the refill runs at once on a dedicated high-priority thread (woken
// without allocating); otherwise it runs on the device thread at the next swap, just
// before the refilled block is needed again.
//
// A caller may rely on:
// - the producer is never called twice at once, and never while exclusive() runs;
// - the device thread never allocates, blocks on a lock or waits: if the refill of the
//   block it is about to play is still running, that cycle's remainder is silence
//   (counted by underruns());
// - stop() returns after the device's last cycle and after any refill in flight, with
//   both blocks silent; start() then plays a freshly produced block first;
// - isRunning() is what the device does: a start the device refuses (no sound device,
//   driver error) is logged and leaves the output stopped, so that the next start (the
//   next play) tries again; start() before setup() made a unit does nothing;
// - setup() may be called again: it stops the output and takes the new producer, format
//   and block size, but keeps the one output unit, so that whatever taps the unit (the
//   app's inter-app sender port) stays attached to what is played.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/OutputUnit.h"
#include "platform/audio/RealtimeSignal.h"

// Writes one block (blockFrames x channels interleaved floats) into destination.
using AudioOutputProducer = void (*)(void* userData, float* destination);

class AudioOutput {
public:
    AudioOutput();
    // Virtual, as stop() is, so that a holder that only stops an output it was handed (the
    // engine state) calls it through the object and links none of it: a program that never
    // makes an output (an offline render) then loads no sound device libraries.
    virtual ~AudioOutput();
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;

    // Makes the output unit ('auou' / 'rioc' / 'appl'), sets its client format to
    // interleaved float at sampleRate with `channels` channels, installs the render
    // callback, initialises the unit and sizes the blocks. Unit errors are logged.
    void setup(int32_t sampleRate, int32_t channels, int32_t blockFrames, AudioOutputProducer producer,
               void* userData);

    void start();
    virtual void stop();
    bool isRunning() const { return running_.load(); }

    // Frames of the current block not yet handed to the device (the position shown on
    // screen runs this much behind the engine).
    int32_t framesLeft() const { return framesLeft_.load(std::memory_order_relaxed); }
    int32_t currentBlock() const { return currentBlock_.load(std::memory_order_relaxed); }
    // The block waiting for its refill, -1 = none.
    int32_t pendingBlock() const { return pendingBlock_.load(); }
    // Device cycles that ran short because the next block was still being produced.
    uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }

    int32_t sampleRate() const { return sampleRate_; }
    int32_t channels() const { return channels_; }
    int32_t blockFrames() const { return blockFrames_; }

    // Start-up measurement: once armed, the device thread notes the time (LaunchTrace::now())
    // at which it first hands the device a frame that is not silent; firstSoundAt() is 0
    // until then. Arming again forgets an earlier note. Costs one flag test per device
    // cycle while unarmed, and one pass over the delivered samples while armed.
    void watchForFirstSound();
    double firstSoundAt() const { return firstSoundAt_.load(std::memory_order_acquire); }

    // The output unit; the app's inter-app sender port taps it.
    const std::shared_ptr<audio::OutputUnit>& unit() const { return unit_; }

    // Runs fn while no producer call is in flight and none can start. This is how a
    // caller changes what the producer uses (e.g. handing the engine to an export).
    template <typename F>
    void exclusive(F&& fn) {
        std::lock_guard<std::mutex> guard(mutex_);
        fn();
    }

private:
    static audio::Status renderCallback(void* refCon, audio::RenderActionFlags* flags,
                                        const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                        audio::BufferList* data);
    void pull(uint32_t frames, float* out);
    void refillLoop();
    void clearBlocks();
    void noteFirstSound(const float* samples, size_t count);

    AudioOutputProducer producer_ = nullptr;
    void* userData_ = nullptr;
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    int32_t blockFrames_ = 0;
    std::atomic<int32_t> currentBlock_{0};
    std::atomic<bool> running_{false};
    std::vector<float> blocks_[2];
    std::atomic<int32_t> framesLeft_{0};
    std::atomic<int32_t> pendingBlock_{-1};
    std::mutex mutex_;
    std::shared_ptr<audio::OutputUnit> unit_;

    audio::RealtimeSignal refillSignal_;
    std::atomic<bool> quit_{false};
    std::thread refillThread_;
    std::atomic<uint64_t> underruns_{0};
    std::atomic<bool> watchingForSound_{false};
    std::atomic<double> firstSoundAt_{0.0};
    std::mutex startStopMutex_;
};
