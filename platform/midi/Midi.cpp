#include "platform/midi/Midi.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/dispatch/Clock.h"

namespace midi {

namespace {

const void* const kMIDIThreadKey = &kMIDIThreadKey;

enum class Kind { Client, InputPort, OutputPort, Destination };

struct Object {
    Kind kind;
    ObjectRef client = 0;  // the owning client (0 for a client)
    std::string name;
    std::shared_ptr<const ReadProc> read;
    std::map<std::string, int32_t> properties;
    uint64_t flushGeneration = 0;
};

// Process-wide table of MIDI objects. One mutex guards the table; read callbacks run
// outside it, on the MIDI thread.
class Server {
  public:
    static Server& shared() {
        static Server* server = new Server;  // lives to the end of the process: deliveries may be pending
        return *server;
    }

    Status create(Kind kind, ObjectRef client, const std::string& name, ReadProc read, ObjectRef* out) {
        if (out) *out = 0;
        std::lock_guard lock(mutex_);
        if (kind != Kind::Client) {
            auto c = objects_.find(client);
            if (client == 0 || c == objects_.end() || c->second.kind != Kind::Client) return kInvalidClient;
        }
        const ObjectRef ref = next_++;
        Object o{kind, client, name, nullptr, {}, 0};
        if (read) o.read = std::make_shared<const ReadProc>(std::move(read));
        objects_.emplace(ref, std::move(o));
        order_.push_back(ref);
        if (out) *out = ref;
        return kNoError;
    }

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

    std::string name(ObjectRef ref) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(ref);
        return it == objects_.end() ? std::string() : it->second.name;
    }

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

    Status send(ObjectRef port, ObjectRef destination, PacketListRef list) {
        if (!list.bytes || list.size < kPacketListHeaderSize) return kInvalidPacketList;
        uint64_t generation = 0;
        int64_t advanceNanos = 0;
        {
            std::lock_guard lock(mutex_);
            auto p = objects_.find(port);
            if (port == 0 || p == objects_.end() || p->second.kind != Kind::OutputPort) return kInvalidPort;
            auto d = objects_.find(destination);
            if (destination == 0 || d == objects_.end()) return kUnknownEndpoint;
            if (d->second.kind != Kind::Destination) return kWrongEndpointType;
            generation = d->second.flushGeneration;
            auto a = d->second.properties.find(kPropertyAdvanceScheduleTimeMuSec);
            if (a != d->second.properties.end() && a->second > 0) advanceNanos = int64_t(a->second) * 1000;
        }
        // Group consecutive packets of one timestamp; each group is one delivery.
        PacketWalker walker(list);
        Packet packet;
        std::vector<uint8_t> group;
        uint64_t groupTime = 0;
        uint32_t groupCount = 0;
        auto flush = [&] {
            if (groupCount == 0) return;
            std::memcpy(group.data(), &groupCount, 4);
            schedule(destination, generation, groupTime, advanceNanos, std::move(group));
            group.clear();
            groupCount = 0;
        };
        while (walker.next(packet)) {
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

    Status flushOutput(ObjectRef destination) {
        std::lock_guard lock(mutex_);
        auto d = objects_.find(destination);
        if (destination == 0 || d == objects_.end()) return kUnknownEndpoint;
        if (d->second.kind != Kind::Destination) return kWrongEndpointType;
        ++d->second.flushGeneration;
        return kNoError;
    }

    dispatch::Queue queue() const { return queue_; }

  private:
    Server() : queue_(dispatch::Queue::serial("com.larkspan.midi")) {
        queue_.setSpecific(kMIDIThreadKey, const_cast<void*>(kMIDIThreadKey));
    }

    void schedule(ObjectRef destination, uint64_t generation, uint64_t timeStamp, int64_t advanceNanos,
                  std::vector<uint8_t> bytes) {
        auto deliver = [this, destination, generation, bytes = std::move(bytes)] {
            std::shared_ptr<const ReadProc> read;
            {
                std::lock_guard lock(mutex_);
                auto d = objects_.find(destination);
                if (d == objects_.end() || d->second.flushGeneration != generation) return;
                read = d->second.read;
            }
            if (read && *read) (*read)(PacketListRef{bytes.data(), bytes.size()});
        };
        const uint64_t now = dispatch::Clock::hostTime();
        const int64_t due = timeStamp == 0 ? 0 : int64_t(timeStamp) - advanceNanos - int64_t(now);
        if (due <= 0)
            queue_.async(std::move(deliver));
        else
            queue_.after(dispatch::Clock::hostTimeToSeconds(uint64_t(due)), std::move(deliver));
    }

    std::mutex mutex_;
    std::map<ObjectRef, Object> objects_;
    std::vector<ObjectRef> order_;
    ObjectRef next_ = 0x1000;
    dispatch::Queue queue_;
};

}  // namespace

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

dispatch::Queue thread() {
    return Server::shared().queue();
}

bool isMIDIThread() {
    return dispatch::Queue::getSpecific(kMIDIThreadKey) == kMIDIThreadKey;
}

}  // namespace midi
