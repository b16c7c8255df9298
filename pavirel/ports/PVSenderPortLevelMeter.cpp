/*
 * Builds the sender port's level messages and runs the meter that the render tap feeds. The render
 * thread raises per-channel peaks through notePeaks. A metering thread, made by the first addPeer
 * and destroyed by the last removePeer, locks the port on each pass and turns the peaks into
 * levels with takeLevels. It then copies the subscriber list and sends each subscriber one message
 * per period.
 */
#include "pavirel/ports/PVSenderPortLevelMeter.h"

#include <algorithm>
#include <cmath>

#include "pavirel/ports/PVPort.h"
#include "pavirel/types/PVMessageBytes.h"
#include "platform/dispatch/Activity.h"
#include "platform/dsp/Vector.h"

std::vector<uint8_t> PVAudioSenderPortLevelMessage(uint32_t numericIdentifier, double left, double right) {
    PVMessageWriter w(25, 24);
    w.put8(21).put32(numericIdentifier).putBigEndianDouble(left).putBigEndianDouble(right);
    return w.bytes();
}

// ---------------------------------------------------------------- transmission thread

PVAudioSenderPortLevelMeteringTransmissionThread::PVAudioSenderPortLevelMeteringTransmissionThread(
    std::weak_ptr<PVPort> port, PVSenderPortLevelMeter& meter)
    : state_(std::make_shared<State>()) {
    state_->port = std::move(port);
    state_->meter = &meter;
}

PVAudioSenderPortLevelMeteringTransmissionThread::~PVAudioSenderPortLevelMeteringTransmissionThread() {
    cancel();
    if (thread_.joinable()) {
        // The thread may drop the last reference to the port and so end up here itself.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void PVAudioSenderPortLevelMeteringTransmissionThread::start() {
    if (thread_.joinable()) return;
    // The thread counts as busy for the dispatch clock except while it sleeps, so virtual
    // time never moves past a period it has not slept yet. start() returns once it counts.
    dispatch::Semaphore started;
    // The thread captures its own reference to the shared state, so it can keep running after this
    // object is destroyed on that thread.
    thread_ = std::thread([state = state_, started] {
        dispatch::ActivityScope busy;
        started.signal();
        main(state);
    });
    started.wait();
}

void PVAudioSenderPortLevelMeteringTransmissionThread::cancel() {
    // The exchange makes a repeated cancel do nothing, so the semaphore is signalled at most once.
    if (!state_->cancelled.exchange(true)) state_->wake.signal();
}

void PVAudioSenderPortLevelMeteringTransmissionThread::main(const std::shared_ptr<State>& state) {
    while (!state->cancelled.load()) {
        std::vector<uint8_t> message;
        std::vector<std::shared_ptr<PVMeteringPeer>> peers;
        {
            // This strong reference keeps the port alive for the block, and with it the meter
            // behind state->meter. When it drops, it may be the last reference and destroy the
            // port on this thread. That destruction cancels the thread, and the loop then touches
            // only the shared state.
            auto port = state->port.lock();
            if (!port) return;
            double levels[2];
            state->meter->takeLevels(levels);
            message = PVAudioSenderPortLevelMessage(port->numericIdentifier(), levels[0], levels[1]);
            peers = state->meter->peers();
        }
        // Messages go out after the port reference is released, so the port is not held while
        // peers are sent to.
        for (auto& peer : peers)
            if (peer) peer->sendMessage(message.data(), message.size());
        state->wake.wait(kPeriod);  // on the dispatch clock; cancel() wakes it at once
    }
}

// ---------------------------------------------------------------- the meter

PVSenderPortLevelMeter::~PVSenderPortLevelMeter() {
    cancel();
}

void PVSenderPortLevelMeter::addPeer(const std::shared_ptr<PVMeteringPeer>& peer,
                                     std::weak_ptr<PVPort> port) {
    {
        std::lock_guard guard(peersMutex_);
        peers_.push_back(peer);
    }
    // Only the first subscriber's port is used; later calls just join the list while the thread
    // exists.
    active_.store(true);
    if (!thread_) {
        thread_ = std::make_unique<PVAudioSenderPortLevelMeteringTransmissionThread>(std::move(port), *this);
        thread_->start();
    }
}

void PVSenderPortLevelMeter::removePeer(const std::shared_ptr<PVMeteringPeer>& peer) {
    bool empty;
    {
        std::lock_guard guard(peersMutex_);
        peers_.erase(std::remove(peers_.begin(), peers_.end(), peer), peers_.end());
        empty = peers_.empty();
    }
    // The thread object is kept until the list is empty and is then destroyed, so the next addPeer
    // makes a fresh one.
    if (empty) {
        active_.store(false);
        thread_.reset();  // cancels and joins
    }
}

std::vector<std::shared_ptr<PVMeteringPeer>> PVSenderPortLevelMeter::peers() const {
    std::lock_guard guard(peersMutex_);
    return peers_;
}

void PVSenderPortLevelMeter::cancel() {
    if (thread_) thread_->cancel();
}

void PVSenderPortLevelMeter::notePeaks(const audio::BufferList& floatList, uint32_t frames) {
    for (uint32_t c = 0; c < 2 && c < floatList.count; ++c) {
        // Only channels 0 and 1 are measured; a mono list updates channel 0 alone.
        const float m = dsp::maxMagnitude(static_cast<const float*>(floatList.buffers[c].data), int(frames));
        if (m > peaks_[c].load(std::memory_order_relaxed)) peaks_[c].store(m, std::memory_order_relaxed);
    }
}

void PVSenderPortLevelMeter::takeLevels(double levels[2]) {
    for (int c = 0; c < 2; ++c) {
        // Read and reset in one step, so no peak of the render thread falls between.
        const float peak = peaks_[c].exchange(0.0f);
        // For example, a peak of 0.75 gives 20 × ln 0.75 ≈ −5.75 and a peak of 1.0 gives 0. No
        // samples since the last call gives negative infinity.
        levels[c] = 20.0 * std::log(double(peak));
    }
}
