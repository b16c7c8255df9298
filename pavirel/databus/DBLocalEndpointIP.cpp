#include "pavirel/databus/DBLocalEndpointIP.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include "pavirel/databus/DBPeerIP.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/net/UdpSocket.h"

namespace {

// The listener asks for the highest real-time priority the platform has (FIFO priorities
// run from 1 to 99 on Linux), or the highest the process may take (RLIMIT_RTPRIO). Without
// the right to any, it runs at normal priority; that is said once per process, in the SDK
// log at debug level, since an ordinary user session never has the right.
void DBLocalEndpointRaiseListenerPriority() {
    const int highest = sched_get_priority_max(SCHED_FIFO);
    int wanted = highest;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && geteuid() != 0)
        wanted = std::min<int>(highest, int(std::min<rlim_t>(limit.rlim_cur, rlim_t(highest))));
    int status = EPERM;
    if (wanted >= sched_get_priority_min(SCHED_FIFO) && wanted > 0) {
        sched_param param{};
        param.sched_priority = wanted;
        status = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    }
    if (status == 0) return;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        PVLog(1, "Bus listener runs at normal priority: real-time priority %d refused (%s)", wanted,
              std::strerror(status));
}

}  // namespace

std::shared_ptr<DBLocalEndpointIP> DBLocalEndpointIP::make(std::string name) {
    auto e = std::shared_ptr<DBLocalEndpointIP>(new DBLocalEndpointIP);
    e->initWithName(std::move(name));
    e->setupSockets();
    PVLog(1, "Local endpoint is %s (%s), port %d", e->name().c_str(), e->uniqueID().c_str(), e->socketPort());
    e->startListenerThread();
    return e;
}

DBLocalEndpointIP::~DBLocalEndpointIP() {
    stopListenerThread();
}

bool DBLocalEndpointIP::hasSocket() const {
    std::shared_lock lock(socketsMutex_);
    return socket_ != nullptr;
}

bool DBLocalEndpointIP::hasSocketv6() const {
    std::shared_lock lock(socketsMutex_);
    return socketv6_ != nullptr;
}

bool DBLocalEndpointIP::setupSockets() {
    std::unique_lock lock(socketsMutex_);
    int err = 0;
    socket_ = net::UdpSocket::open(net::Family::V4, &err);
    if (!socket_) {
        fnd::logf(fnd::LogLevel::Error, "Couldn't create listener socket: %s", std::strerror(err));
        return false;
    }
    socketv6_ = net::UdpSocket::open(net::Family::V6, &err);
    if (!socketv6_)
        fnd::logf(fnd::LogLevel::Error, "Couldn't create IPv6 listener socket: %s", std::strerror(err));

    const int32_t previous = socketPort_.load();
    if (!socket_->bindWildcard(uint16_t(previous), &err)) {
        fnd::logf(fnd::LogLevel::Error, "Couldn't set up IPv4 listen socket (error %ld, %s)", long(err),
                  std::strerror(err));
        socket_.reset();
        return false;
    }
    const int32_t port = socket_->localPort();
    if (previous != 0 && previous != port) {
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        dispatch::Queue::main().async([weak, previous, port] {
            auto self = std::static_pointer_cast<DBLocalEndpointIP>(weak.lock());
            if (!self) return;
            PVLog(1, "Socket port changed from %d to %d", previous, port);
            self->willChange("socketPort");
            self->socketPort_.store(port);
            self->didChange("socketPort");
        });
    } else {
        socketPort_.store(port);
    }
    if (socketv6_ && !socketv6_->bindWildcard(uint16_t(port), &err)) {
        fnd::logf(fnd::LogLevel::Error, "Couldn't set up IPv6 listen socket (error %ld, %s)", long(err),
                  std::strerror(err));
        socketv6_.reset();
    }
    readData_.resize(kDBMaximumDatagramLength);
    hasSpace_.store(true);
    hasSpaceV6_.store(true);
    return true;
}

std::shared_ptr<DBPeer> DBLocalEndpointIP::selfPeer() {
    std::lock_guard lock(selfPeerMutex_);
    if (!selfPeer_)
        selfPeer_ =
            DBPeerIP::makeLoopback(name(), std::static_pointer_cast<DBLocalEndpoint>(shared_from_this()));
    return selfPeer_;
}

// --- listener thread ---------------------------------------------------------------------

void DBLocalEndpointIP::startListenerThread() {
    // The sources are added and the start reported from inside run(), so a virtual clock
    // already counts the listener as busy when this returns. The promise's state outlives
    // this frame.
    auto started = std::make_shared<std::promise<void>>();
    auto done = started->get_future();
    listener_ = std::thread([this, started] {
        dispatch::setCurrentThreadName("es.pavir.listener");
        DBLocalEndpointRaiseListenerPriority();
        auto& loop = dispatch::RunLoop::current();
        listenerLoop_.store(&loop);
        loop.post([this, started] {
            addSources();
            started->set_value();
        });
        loop.run();
        // Nothing of the endpoint is touched from here on: it may be gone already.
    });
    done.wait();
}

void DBLocalEndpointIP::stopListenerThread() {
    if (!listener_.joinable()) return;
    removeSources();
    if (auto* loop = listenerLoop_.load()) loop->stop();
    if (listener_.get_id() == std::this_thread::get_id()) {
        // The last reference went away in a loopback delivery: the thread cannot wait for
        // itself; its loop ends after this callback.
        listener_.detach();
    } else {
        listener_.join();
    }
    listenerLoop_.store(nullptr);
}

void DBLocalEndpointIP::addSources() {
    auto* loop = listenerLoop_.load();
    std::unique_lock lock(socketsMutex_);
    if (socket_) source_ = loop->addFd(socket_->fd(), [this] { readable(false); });
    if (socketv6_) sourcev6_ = loop->addFd(socketv6_->fd(), [this] { readable(true); });
    // The write event of each socket is enabled once at the start, like every later re-arm.
    lock.unlock();
    armWriteEvent(false);
    armWriteEvent(true);
}

void DBLocalEndpointIP::removeSources() {
    std::unique_lock lock(socketsMutex_);
    if (source_) source_->cancel();
    if (sourcev6_) sourcev6_->cancel();
    source_.reset();
    sourcev6_.reset();
}

void DBLocalEndpointIP::armWriteEvent(bool v6) {
    std::shared_ptr<dispatch::FdSource> source;
    {
        std::shared_lock lock(socketsMutex_);
        source = v6 ? sourcev6_ : source_;
    }
    if (!source) return;
    // Level-triggered: watching writability for good would spin, so the handler disarms
    // itself after one report.
    std::weak_ptr<dispatch::FdSource> weakSource = source;
    source->setWriteHandler([this, v6, weakSource] {
        if (auto s = weakSource.lock()) s->setWriteHandler(nullptr);
        writable(v6);
    });
}

void DBLocalEndpointIP::writable(bool v6) {
    (v6 ? hasSpaceV6_ : hasSpace_).store(true);
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    dispatch::Queue::main().async([weak] {
        if (auto self = weak.lock())
            fnd::NotificationCenter::defaultCenter().post(kDBLocalEndpointCanSendNotification, self.get());
    });
}

void DBLocalEndpointIP::readable(bool v6) {
    net::SocketAddress from;
    int err = 0;
    long n;
    {
        std::shared_lock lock(socketsMutex_);
        net::UdpSocket* s = v6 ? socketv6_.get() : socket_.get();
        if (!s) return;
        n = s->receive(readData_, from, &err);
    }
    if (failNextReceive_.exchange(false)) {
        n = -1;
        err = EBADF;
    }
    if (n < 0) {
        if (net::isFatalReceiveError(err)) recreateSockets();
        return;
    }
    if (n == 0) return;  // an empty datagram carries no message
    auto registry = this->registry();
    if (!registry) return;
    auto peer = registry->peerMatchingAddress(from.keyBytes());
    if (!peer) {
        // A peer the registry had to refuse shows that it is really there: it may take
        // the place of one that never spoke.
        registry->refusedPeerSpoke(from.keyBytes());
        return;
    }
    peer->noteHeard();
    // A peer that sends faster than the main thread takes its datagrams loses the excess
    // here, so one peer's flood neither grows memory nor delays the others' messages.
    if (!peer->enqueueDelivery()) {
        const std::string name = peer->name();
        drops_.report(name, "queue full",
                      fnd::format("Datagrams of peer %s dropped: %u of its datagrams wait already", name.c_str(),
                                  DBPeer::kMaximumQueuedDeliveries));
        return;
    }
    auto copy = std::make_shared<std::vector<uint8_t>>(readData_.begin(), readData_.begin() + n);
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    dispatch::Queue::main().async([weak, copy, peer] {
        peer->didDequeueDelivery();
        if (auto self = std::static_pointer_cast<DBLocalEndpoint>(weak.lock()))
            self->didReceiveBytes(copy->data(), copy->size(), peer);
    });
}

void DBLocalEndpointIP::recreateSockets() {
    PVLog(1, "Network receive socket gone - recreating");
    removeSources();
    {
        std::unique_lock lock(socketsMutex_);
        socket_.reset();
        socketv6_.reset();
    }
    setupSockets();
    addSources();
}

void DBLocalEndpointIP::simulateReceiveFailureForTesting() {
    failNextReceive_.store(true);
}

// --- sending -----------------------------------------------------------------------------

int32_t DBLocalEndpointIP::sendSocketMessage(const uint8_t* bytes, uint64_t length,
                                             const DBAddress& address) {
    if (length > kDBMaximumDatagramLength) {
        PVLog(1, "Error: Trying sending data with length %i. But maximum size is %i", int(length),
              int(kDBMaximumDatagramLength));
        return kDBSendStatusTooLong;
    }
    auto to = net::SocketAddress::fromKeyBytes(address);
    if (!to) return kDBSendStatusRefused;
    const bool v6 = to->isV6();
    net::SendResult result;
    {
        std::shared_lock lock(socketsMutex_);
        net::UdpSocket* s = v6 ? socketv6_.get() : socket_.get();
        if (!s) return kDBSendStatusRefused;  // no socket of that family
        if (fullSendsForTesting_.load() > 0) {
            fullSendsForTesting_.fetch_sub(1);
            result = {net::SendStatus::NoSpace, ENOBUFS};
        } else {
            result = s->send({bytes, size_t(length)}, *to);
        }
    }
    switch (result.status) {
        case net::SendStatus::Sent:
            return kDBSendStatusSent;
        case net::SendStatus::NoSpace:
            (v6 ? hasSpaceV6_ : hasSpace_).store(false);
            armWriteEvent(v6);
            return kDBSendStatusNoSpace;
        case net::SendStatus::Refused:
            return kDBSendStatusRefused;
    }
    return kDBSendStatusRefused;
}

int32_t DBLocalEndpointIP::sendLoopbackMessage(std::vector<uint8_t> message) {
    auto* loop = listenerLoop_.load();
    if (!loop) return kDBSendStatusRefused;
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    loop->post([weak, message = std::move(message)] {
        // sendLoopback: on the listener thread, without the present check.
        if (auto self = std::static_pointer_cast<DBLocalEndpointIP>(weak.lock()))
            self->deliverToDelegates(message.data(), message.size(), self->selfPeer());
    });
    return kDBSendStatusSent;
}
