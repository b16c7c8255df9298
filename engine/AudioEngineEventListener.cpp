#include "engine/AudioEngineEventListener.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/dispatch/EventSource.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"

namespace {

// Live listeners: an event whose context is not here is dropped.
struct Registry {
    std::mutex mutex;
    std::unordered_set<const void*> live;
};
Registry& registry() {
    static Registry* r = new Registry;  // outlives every static listener
    return *r;
}

// A fixed single-producer ring (the refill is serialised by the output's lock) read on
// the main thread, plus an eventfd that makes the main run loop notice new entries.
class EventRelay : public dispatch::EventSource {
public:
    static constexpr uint32_t kCapacity = 256;

    EventRelay() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    void push(void* context, int32_t id) {
        uint32_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= kCapacity) {
            // Full: the main thread has not run for 256 events. Growing the ring here would
            // allocate on the refill thread; the loss is counted and told at delivery.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        slots_[head % kCapacity] = {context, id};
        head_.store(head + 1, std::memory_order_release);
        if (fd_ >= 0) {
            uint64_t one = 1;
            ssize_t ignored = write(fd_, &one, sizeof one);
            (void)ignored;
        }
    }

    int deliver() {
        std::lock_guard<std::mutex> guard(deliverMutex_);
        if (fd_ >= 0) {
            uint64_t count;
            ssize_t ignored = read(fd_, &count, sizeof count);
            (void)ignored;
        }
        int delivered = 0;
        for (;;) {
            uint32_t tail = tail_.load(std::memory_order_relaxed);
            if (tail == head_.load(std::memory_order_acquire)) break;
            Slot slot = slots_[tail % kCapacity];
            tail_.store(tail + 1, std::memory_order_release);
            bool alive;
            {
                std::lock_guard<std::mutex> g(registry().mutex);
                alive = registry().live.count(slot.context) != 0;
            }
            if (alive) static_cast<AudioEngineEventListener*>(slot.context)->audioEngineEventListener(slot.id);
            ++delivered;
        }
        if (const uint32_t lost = dropped_.exchange(0, std::memory_order_relaxed))
            fnd::logf(fnd::LogLevel::Error,
                      "AudioEngineEventListener: %u engine events were dropped: the main thread did not take them",
                      lost);
        return delivered;
    }

    bool dispatchPending() override { return deliver() > 0; }
    int fd() const override { return fd_; }

private:
    struct Slot {
        void* context;
        int32_t id;
    };
    int fd_;
    Slot slots_[kCapacity]{};
    std::atomic<uint32_t> head_{0};
    std::atomic<uint32_t> tail_{0};
    std::atomic<uint32_t> dropped_{0};
    std::mutex deliverMutex_;
};

EventRelay& relay() {
    static std::shared_ptr<EventRelay>* r = [] {
        auto* p = new std::shared_ptr<EventRelay>(std::make_shared<EventRelay>());
        dispatch::RunLoop::main().addEventSource(*p);
        return p;
    }();
    return **r;
}

}  // namespace

AudioEngineEventListener::AudioEngineEventListener() {
    relay();  // the relay joins the main run loop before any event can be posted
    std::lock_guard<std::mutex> guard(registry().mutex);
    registry().live.insert(this);
}

AudioEngineEventListener::~AudioEngineEventListener() {
    std::lock_guard<std::mutex> guard(registry().mutex);
    registry().live.erase(this);
}

void postAudioEngineEvent(void* context, int32_t eventId) { relay().push(context, eventId); }

int deliverAudioEngineEvents() { return relay().deliver(); }
