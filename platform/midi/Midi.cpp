/*
 * An in-process MIDI object table: clients own input ports, output ports and destinations, each
 * with integer properties. send() splits a packet list into groups of one timestamp, which wait in
 * a shared pending map until drain() hands them to the destination's read callback on a serial
 * MIDI queue. The free functions at the end forward to one Server that is never destroyed. One
 * mutex guards the table, and callbacks run after it is released, so a callback can call these
 * functions again without deadlock. Disposing a destination drops its queued deliveries, and
 * flushOutput drops them without disposing it.
 */
#include "platform/midi/Midi.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/dispatch/Clock.h"

namespace midi {

namespace {

// The key's value is its own address, so it is unique without any allocation; isMIDIThread
// compares the queue-specific value against it.
const void* const kMIDIThreadKey = &kMIDIThreadKey;

enum class Kind { Client, InputPort, OutputPort, Destination };

struct Object {
    Kind kind;
    ObjectRef client = 0;  // the owning client (0 for a client)
    std::string name;
    // Shared so that drain() can copy it under the lock and call it after unlocking, even if
    // dispose() erases the object in between.
    std::shared_ptr<const ReadProc> read;
    // A key that was never set is absent, and property() reports kUnknownProperty for it.
    std::map<std::string, int32_t> properties;
};

// Process-wide table of MIDI objects. One mutex guards the table; read callbacks run
// outside it, on the MIDI thread.
class Server {
  public:
    static Server& shared() {
        static Server* server = new Server;  // lives to the end of the process: deliveries may be pending
        return *server;
    }

    // Any kind but a client needs `client` to name an existing client; otherwise it returns
    // kInvalidClient and leaves *out at 0. Refs come from next_, so the first client is 0x1000 and
    // its first port 0x1001.
    Status create(Kind kind, ObjectRef client, const std::string& name, ReadProc read, ObjectRef* out) {
        if (out) *out = 0;
        std::lock_guard lock(mutex_);
        if (kind != Kind::Client) {
            auto c = objects_.find(client);
            if (client == 0 || c == objects_.end() || c->second.kind != Kind::Client) return kInvalidClient;
        }
        const ObjectRef ref = next_++;
        Object o{kind, client, name, nullptr, {}};
        // An empty ReadProc leaves read null, and drain() then skips deliveries to that object.
        if (read) o.read = std::make_shared<const ReadProc>(std::move(read));
        objects_.emplace(ref, std::move(o));
        // order_ keeps creation order for destinations(), whereas objects_ is keyed by ref.
        order_.push_back(ref);
        if (out) *out = ref;
        return kNoError;
    }

    // Disposing a client also erases every object it owns. order_ and pending_ are then purged of
    // anything no longer in objects_, so no queued delivery reaches a disposed destination.
    Status dispose(ObjectRef ref) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(ref);
        if (ref == 0 || it == objects_.end()) return kObjectNotFound;
        if (it->second.kind == Kind::Client) {
            for (auto o = objects_.begin(); o != objects_.end();) {
                if (o->second.client == ref)
                    o = objects_.erase(o);
                else
                    ++o;
            }
        }
        objects_.erase(ref);
        std::erase_if(order_, [this](ObjectRef r) { return !objects_.count(r); });
        std::erase_if(pending_, [this](const auto& e) { return !objects_.count(e.second.destination); });
        return kNoError;
    }

    Status setProperty(ObjectRef ref, const std::string& key, int32_t value) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(ref);
        if (ref == 0 || it == objects_.end()) return kObjectNotFound;
        it->second.properties[key] = value;
        return kNoError;
    }

    Status property(ObjectRef ref, const std::string& key, int32_t* value) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(ref);
        if (ref == 0 || it == objects_.end()) return kObjectNotFound;
        auto p = it->second.properties.find(key);
        if (p == it->second.properties.end()) return kUnknownProperty;
        if (value) *value = p->second;
        return kNoError;
    }

    // An unknown ref gives an empty string rather than an error.
    std::string name(ObjectRef ref) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(ref);
        return it == objects_.end() ? std::string() : it->second.name;
    }

    // Lists only public destinations, where kPropertyPrivate is absent or 0, in creation order.
    std::vector<ObjectRef> destinations() {
        std::lock_guard lock(mutex_);
        std::vector<ObjectRef> out;
        for (ObjectRef r : order_) {
            const Object& o = objects_.at(r);
            auto p = o.properties.find(kPropertyPrivate);
            if (o.kind == Kind::Destination && (p == o.properties.end() || p->second == 0)) out.push_back(r);
        }
        return out;
    }

    // The size check runs before the lock. The destination's kPropertyAdvanceScheduleTimeMuSec is
    // multiplied by 1000, so 500 moves each delivery 500000 ticks earlier; a zero or negative
    // value is ignored.
    Status send(ObjectRef port, ObjectRef destination, PacketListRef list) {
        if (!list.bytes || list.size < kPacketListHeaderSize) return kInvalidPacketList;
        int64_t advanceNanos = 0;
        {
            std::lock_guard lock(mutex_);
            auto p = objects_.find(port);
            if (port == 0 || p == objects_.end() || p->second.kind != Kind::OutputPort) return kInvalidPort;
            auto d = objects_.find(destination);
            if (destination == 0 || d == objects_.end()) return kUnknownEndpoint;
            if (d->second.kind != Kind::Destination) return kWrongEndpointType;
            auto a = d->second.properties.find(kPropertyAdvanceScheduleTimeMuSec);
            if (a != d->second.properties.end() && a->second > 0) advanceNanos = int64_t(a->second) * 1000;
        }
        // Group consecutive packets of one timestamp; each group is one delivery.
        PacketWalker walker(list);
        // Each group is rebuilt as its own packet list: a header whose first 4 bytes hold the
        // count, then each packet at an aligned offset, with an 8-byte timestamp, a 2-byte length
        // and the data.
        Packet packet;
        std::vector<uint8_t> group;
        uint64_t groupTime = 0;
        uint32_t groupCount = 0;
        // The count is written only once the group is complete. For an empty list this does
        // nothing, and send() schedules no delivery.
        auto flush = [&] {
            if (groupCount == 0) return;
            std::memcpy(group.data(), &groupCount, 4);
            schedule(destination, groupTime, advanceNanos, std::move(group));
            group.clear();
            groupCount = 0;
        };
        while (walker.next(packet)) {
            // Only consecutive equal timestamps are merged: timestamps 5, 5, 9 give two
            // deliveries, but 5, 9, 5 gives three.
            if (groupCount > 0 && packet.timeStamp != groupTime) flush();
            if (groupCount == 0) {
                group.assign(kPacketListHeaderSize, 0);
                groupTime = packet.timeStamp;
            }
            group.resize(alignPacketOffset(group.size()), 0);
            const size_t at = group.size();
            group.resize(at + kPacketHeaderSize + packet.data.size());
            const uint16_t length = uint16_t(packet.data.size());
            std::memcpy(group.data() + at, &packet.timeStamp, 8);
            std::memcpy(group.data() + at + 8, &length, 2);
            if (length) std::memcpy(group.data() + at + kPacketHeaderSize, packet.data.data(), length);
            ++groupCount;
        }
        flush();
        return kNoError;
    }

    // Drops the destination's queued deliveries; one that drain() has already taken out still
    // reaches the callback.
    Status flushOutput(ObjectRef destination) {
        std::lock_guard lock(mutex_);
        auto d = objects_.find(destination);
        if (destination == 0 || d == objects_.end()) return kUnknownEndpoint;
        if (d->second.kind != Kind::Destination) return kWrongEndpointType;
        std::erase_if(pending_, [destination](const auto& e) { return e.second.destination == destination; });
        return kNoError;
    }

    dispatch::Queue queue() const { return queue_; }

  private:
    // The serial queue tags itself with kMIDIThreadKey, so isMIDIThread() is true only for code
    // running on it.
    Server() : queue_(dispatch::Queue::serial("com.larkspan.midi")) {
        queue_.setSpecific(kMIDIThreadKey, const_cast<void*>(kMIDIThreadKey));
    }

    // Every delivery waits in pending_, ordered by the host time it falls due, and only
    // drain() hands them out, on the MIDI thread, earliest first. Each delivery still sets
    // a wake-up for its own time, but a wake-up hands out everything due by then: a wake-up
    // is measured from its own reading of the clock, so a sender preempted between two
    // packets 10 ms apart can set the first one's wake-up after the second's, and a
    // delivery per wake-up would then swap them.
    void schedule(ObjectRef destination, uint64_t timeStamp, int64_t advanceNanos, std::vector<uint8_t> bytes) {
        const uint64_t now = dispatch::Clock::hostTime();
        const int64_t early = int64_t(timeStamp) - advanceNanos;
        // A timestamp of 0, or one whose early time has already passed, is due now. Example: now
        // 1000, timestamp 5000, advance 1000 gives due 4000, and a wake-up after 3000 ticks
        // converted to seconds.
        const uint64_t due = timeStamp == 0 || early <= int64_t(now) ? now : uint64_t(early);
        {
            std::lock_guard lock(mutex_);
            // nextPending_ breaks ties, so deliveries with the same due time leave in the order
            // they were sent.
            pending_.emplace(std::pair{due, nextPending_++}, Pending{destination, std::move(bytes)});
        }
        if (due <= now)
            queue_.async([this] { drain(); });
        else
            queue_.after(dispatch::Clock::hostTimeToSeconds(due - now), [this] { drain(); });
    }

    void drain() {
        // A wake-up may fire a hair before the host clock reaches the tick it was set for
        // (seconds and ticks round apart).
        constexpr uint64_t kRounding = 1000;
        for (;;) {
            std::shared_ptr<const ReadProc> read;
            std::vector<uint8_t> bytes;
            {
                std::lock_guard lock(mutex_);
                auto first = pending_.begin();
                // Stops once the earliest entry lies more than kRounding ticks ahead; its own
                // wake-up drains it later.
                if (first == pending_.end() || first->first.first > dispatch::Clock::hostTime() + kRounding) return;
                Pending p = std::move(first->second);
                pending_.erase(first);
                auto d = objects_.find(p.destination);
                // The destination is gone, so the delivery is dropped and the loop moves on to the
                // next one.
                if (d == objects_.end()) continue;
                read = d->second.read;
                bytes = std::move(p.bytes);
            }
            // Runs without the mutex held; the local bytes buffer stays alive until the callback
            // returns.
            if (read && *read) (*read)(PacketListRef{bytes.data(), bytes.size()});
        }
    }

    struct Pending {
        ObjectRef destination;
        std::vector<uint8_t> bytes;
    };

    std::mutex mutex_;
    std::map<ObjectRef, Object> objects_;
    std::vector<ObjectRef> order_;
    // Refs only increase and are never reused, and 0 stays free as the value every lookup rejects.
    ObjectRef next_ = 0x1000;
    // (due host time, order sent) -> delivery.
    std::map<std::pair<uint64_t, uint64_t>, Pending> pending_;
    uint64_t nextPending_ = 0;
    dispatch::Queue queue_;
};

}  // namespace

// Each public call forwards to the shared Server. A client passes owner 0, since clients have no
// owner.
Status clientCreate(const std::string& name, ObjectRef* client) {
    return Server::shared().create(Kind::Client, 0, name, nullptr, client);
}
Status inputPortCreate(ObjectRef client, const std::string& name, ReadProc read, ObjectRef* port) {
    return Server::shared().create(Kind::InputPort, client, name, std::move(read), port);
}
Status outputPortCreate(ObjectRef client, const std::string& name, ObjectRef* port) {
    return Server::shared().create(Kind::OutputPort, client, name, nullptr, port);
}
Status destinationCreate(ObjectRef client, const std::string& name, ReadProc read, ObjectRef* destination) {
    return Server::shared().create(Kind::Destination, client, name, std::move(read), destination);
}
Status dispose(ObjectRef object) {
    return Server::shared().dispose(object);
}
Status setIntegerProperty(ObjectRef object, const std::string& property, int32_t value) {
    return Server::shared().setProperty(object, property, value);
}
Status integerProperty(ObjectRef object, const std::string& property, int32_t* value) {
    return Server::shared().property(object, property, value);
}
std::string name(ObjectRef object) {
    return Server::shared().name(object);
}
Status send(ObjectRef outputPort, ObjectRef destination, PacketListRef list) {
    return Server::shared().send(outputPort, destination, list);
}
Status flushOutput(ObjectRef destination) {
    return Server::shared().flushOutput(destination);
}
std::vector<ObjectRef> destinations() {
    return Server::shared().destinations();
}

// The serial queue on which read callbacks run; work put on it runs in order with the deliveries.
dispatch::Queue thread() {
    return Server::shared().queue();
}

bool isMIDIThread() {
    return dispatch::Queue::getSpecific(kMIDIThreadKey) == kMIDIThreadKey;
}

}  // namespace midi
