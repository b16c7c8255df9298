#pragma once
// PVSenderPortLevelMeter — the level meters of an audio sender port for the hub: the
// peaks the port's render tap keeps, the peers subscribed to them, and the thread that
// sends each subscriber the port's levels 20 times a second as level messages (type 25).
//
// The sender port owns one and forwards its metering entry points to it. A caller may
// rely on:
// - notePeaks() is for the render thread: it never allocates, locks or waits;
// - takeLevels() reads and resets both peaks in one exchange each, so no peak the render
//   thread stores falls between the read and the reset;
// - the thread runs exactly while at least one subscriber is registered; it sleeps on the
//   dispatch clock (virtual in tests), and removing the last subscriber ends it at once
//   (it sends nothing more, even when it was asleep);
// - the thread holds the port weakly and ends when the port goes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pavirel/ports/PVSenderPortServices.h"
#include "platform/audio/Types.h"
#include "platform/dispatch/Semaphore.h"

class PVPort;
class PVSenderPortLevelMeter;

// Sends the levels of `meter` to its peers, as the levels of `port`, every kPeriod seconds
// while it runs. Holds the port weakly and reads the meter only while it holds the port
// (the port owns the meter); cancel() ends it at its next wake (at once when it sleeps).
class PVAudioSenderPortLevelMeteringTransmissionThread {
  public:
    static constexpr double kPeriod = 0.05;

    PVAudioSenderPortLevelMeteringTransmissionThread(std::weak_ptr<PVPort> port, PVSenderPortLevelMeter& meter);
    // Cancels and joins (detaches when the thread itself drops the last port reference).
    ~PVAudioSenderPortLevelMeteringTransmissionThread();
    void start();
    void cancel();
    bool isCancelled() const { return state_->cancelled.load(); }

  private:
    // Shared with the running thread, which may outlive this object: when the thread drops
    // the last reference to the port, the port (and so this object) goes while it runs.
    struct State {
        std::weak_ptr<PVPort> port;
        PVSenderPortLevelMeter* meter = nullptr;  // the port's: valid while the port is held
        std::atomic<bool> cancelled{false};
        dispatch::Semaphore wake;
    };
    static void main(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The 24-byte level message (type 25): numeric identifier, then each level as a
// big-endian double.
std::vector<uint8_t> PVAudioSenderPortLevelMessage(uint32_t numericIdentifier, double left, double right);

class PVSenderPortLevelMeter {
  public:
    PVSenderPortLevelMeter() = default;
    ~PVSenderPortLevelMeter();
    PVSenderPortLevelMeter(const PVSenderPortLevelMeter&) = delete;
    PVSenderPortLevelMeter& operator=(const PVSenderPortLevelMeter&) = delete;

    // --- Subscribers (main thread). The first one starts the thread for `port` (the port
    // that owns this meter). A peer added twice is sent every message twice.
    void addPeer(const std::shared_ptr<PVMeteringPeer>& peer, std::weak_ptr<PVPort> port);
    // Removes every occurrence; the last one stops the thread.
    void removePeer(const std::shared_ptr<PVMeteringPeer>& peer);
    // A copy of the subscribers (any thread).
    std::vector<std::shared_ptr<PVMeteringPeer>> peers() const;
    PVAudioSenderPortLevelMeteringTransmissionThread* thread() const { return thread_.get(); }
    // Stops the thread without dropping the subscribers (the port's teardown).
    void cancel();

    // --- Peaks.
    // Whether anybody is subscribed, so the render tap measures at all.
    bool active() const { return active_.load(std::memory_order_relaxed); }
    // Render thread: keeps the largest absolute sample of float channels 0 and 1 of
    // `floatList` (non-interleaved float) over `frames` frames.
    void notePeaks(const audio::BufferList& floatList, uint32_t frames);
    // 20 x ln(peak) per channel since the last call (negative infinity for silence); resets
    // the peaks.
    void takeLevels(double levels[2]);

  private:
    std::atomic<bool> active_{false};
    std::atomic<float> peaks_[2] = {0.0f, 0.0f};
    mutable std::mutex peersMutex_;
    std::vector<std::shared_ptr<PVMeteringPeer>> peers_;
    std::unique_ptr<PVAudioSenderPortLevelMeteringTransmissionThread> thread_;
};
