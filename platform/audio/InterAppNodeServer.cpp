#include "platform/audio/InterAppNodeServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/InterAppWire.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/OutputUnit.h"
#include "platform/foundation/Log.h"

namespace audio {


namespace {
struct CycleState;
}  // namespace

struct InterAppNodeServer::Publication {
    CycleState* cycle = nullptr;  // lasting (see lastingCycleState)
    const OutputUnit* key = nullptr;
    std::weak_ptr<OutputUnit> unit;
    ComponentDescription node;
    std::string path;
    int listenFd = -1;
    int wakeFd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    ~Publication() {
        if (listenFd >= 0) ::close(listenFd);
        if (wakeFd >= 0) ::close(wakeFd);
    }
};

namespace {

using namespace interapp;

// What the unit's host callbacks and element-1 input see during one cycle; written by the
// serving thread before it renders, read by the unit on that same thread. Anyone else who
// calls them (a bus port keeps a copy of the host callbacks, and may call it from the
// device's render after the host has gone) is answered noConnection and reads nothing.
struct CycleState {
    std::atomic<std::thread::id> renderer{};  // the serving thread while it renders the unit
    Status transportStatus = 0;
    double cycleStart = 0;
    double cycleEnd = 0;
    uint32_t transportCalls = 0;
    const float* input = nullptr;  // interleaved
    uint32_t inputFrames = 0;
    uint32_t inputChannels = 0;
};

Status transportState(void* user, bool* isPlaying, bool* isRecording, bool* changed, double* sample,
                      bool* isCycling, double* cycleStart, double* cycleEnd) {
    auto* c = static_cast<CycleState*>(user);
    if (c->renderer.load() != std::this_thread::get_id()) return status::noConnection;
    ++c->transportCalls;
    if (c->transportStatus) return c->transportStatus;
    if (isPlaying) *isPlaying = false;
    if (isRecording) *isRecording = false;
    if (changed) *changed = false;
    if (sample) *sample = 0;
    if (isCycling) *isCycling = true;
    if (cycleStart) *cycleStart = c->cycleStart;
    if (cycleEnd) *cycleEnd = c->cycleEnd;
    return 0;
}

// Element 1: the host's input, into float buffers of either layout; missing channels
// and frames are silence.
Status hostInput(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames,
                 BufferList* data) {
    auto* c = static_cast<CycleState*>(ref);
    if (c->renderer.load() != std::this_thread::get_id()) {
        data->clear();
        return status::noConnection;
    }
    uint32_t channel = 0;
    for (uint32_t b = 0; b < data->count; ++b) {
        Buffer& buf = data->buffers[b];
        const uint32_t per = std::max<uint32_t>(1, buf.channels);
        auto* out = static_cast<float*>(buf.data);
        const uint32_t room = buf.byteSize / uint32_t(sizeof(float) * per);
        for (uint32_t f = 0; f < std::min(frames, room); ++f)
            for (uint32_t k = 0; k < per; ++k) {
                const uint32_t src = channel + k;
                out[f * per + k] = (f < c->inputFrames && src < c->inputChannels)
                                       ? c->input[size_t(f) * c->inputChannels + src]
                                       : 0.0f;
            }
        channel += per;
    }
    return status::ok;
}

// Rendered client-layout audio to interleaved floats.
void toInterleaved(const StreamFormat& f, const BufferList& list, uint32_t frames, float* out) {
    const uint32_t ch = f.channelsPerFrame;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t k = 0; k < ch; ++k) {
            float v;
            if (f.isNonInterleaved())
                v = static_cast<const float*>(list.buffers[k].data)[i];
            else if (f.isFloat())
                v = static_cast<const float*>(list.buffers[0].data)[size_t(i) * ch + k];
            else
                v = static_cast<const int16_t*>(list.buffers[0].data)[size_t(i) * ch + k] * (1.0f / 32768.0f);
            out[size_t(i) * ch + k] = v;
        }
}

// A cycle state for one publication, kept for the life of the process: the callbacks'
// user data may be called through a copy after the connection, the publication and its
// thread have ended. (One small object per publication.)
CycleState& lastingCycleState() {
    static auto* mutex = new std::mutex;
    static auto* all = new std::vector<std::unique_ptr<CycleState>>;
    std::lock_guard<std::mutex> guard(*mutex);
    all->push_back(std::make_unique<CycleState>());
    return *all->back();
}

bool sendPacket(int fd, const std::vector<uint8_t>& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// Second hosts while one is served: each is told at once that the node is taken
// (tooManyInstances), without waiting for its hello, so the serving thread, which is the
// node's render thread, never waits for it. Each stays open until that host closes it:
// closing it with its hello unread would reset the connection and lose the answer.
class BusyHosts {
  public:
    static constexpr int kMax = 8;
    ~BusyHosts() {
        while (count_ > 0) close(0);
    }
    void refuseNext(int listenFd) {
        const int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) return;
        // The connected message, written without allocating (this is the render thread).
        uint8_t answer[20];
        const uint32_t kind = kConnected, channels = 0;
        const int32_t refusal = status::tooManyInstances;
        const double rate = 0;
        std::memcpy(answer, &kind, 4);
        std::memcpy(answer + 4, &refusal, 4);
        std::memcpy(answer + 8, &rate, 8);
        std::memcpy(answer + 16, &channels, 4);
        ::send(conn, answer, sizeof answer, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count_ == kMax) {  // the oldest has had its answer long enough
            close(0);
        }
        fds_[count_++] = conn;
    }
    int count() const { return count_; }
    int fd(int i) const { return fds_[i]; }
    // A refused host's socket became readable: its hello (dropped) or its end.
    void readable(int i) {
        uint8_t scratch[64];
        const ssize_t n = ::recv(fds_[i], scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close(i);
    }

  private:
    void close(int i) {
        uint8_t scratch[64];
        while (::recv(fds_[i], scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
        ::close(fds_[i]);
        fds_[i] = fds_[--count_];
    }
    int fds_[kMax] = {};
    int count_ = 0;
};

// Serves one host until it disconnects, the connection breaks or the node is unpublished.
void serveHost(InterAppNodeServer::Publication& pub, int conn) {
    std::vector<uint8_t> packet(kMaxPacket);
    std::vector<uint8_t> rendered;
    std::vector<float> interleaved;
    std::vector<float> inputCopy(size_t(kMaxFrames) * kMaxChannels);  // aligned copy of a cycle's input
    CycleState& cycle = *pub.cycle;
    BusyHosts busy;
    std::shared_ptr<OutputUnit> unit;  // held while a host is connected
    StreamFormat format;
    auto endConnection = [&] {
        if (!unit) return;
        unit->setRenderCallback(Scope::Input, 1, {});
        unit->setInterAppConnection(false);
        unit->setHostDriven(false);
        unit.reset();
    };
    while (!pub.stop.load()) {
        pollfd fds[3 + BusyHosts::kMax] = {{conn, POLLIN, 0}, {pub.wakeFd, POLLIN, 0}, {pub.listenFd, POLLIN, 0}};
        const int refused = busy.count();
        for (int i = 0; i < refused; ++i) fds[3 + i] = {busy.fd(i), POLLIN, 0};
        if (::poll(fds, nfds_t(3 + refused), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        for (int i = refused - 1; i >= 0; --i)
            if (fds[3 + i].revents) busy.readable(i);
        // The served host first: it may be ending (a host that gave up waiting), and the
        // next one is then served rather than refused.
        if (fds[2].revents && !fds[0].revents) busy.refuseNext(pub.listenFd);
        if (!fds[0].revents) continue;
        const ssize_t n = ::recv(conn, packet.data(), packet.size(), 0);
        if (n <= 0) break;
        const uint32_t kind = messageKind(packet.data(), size_t(n));
        if (kind == kConnect) {
            ConnectMessage message;
            if (!parseConnect(packet.data(), size_t(n), &message)) break;
            ComponentDescription node{message.type, message.subtype, message.manufacturer};
            endConnection();
            Status status = status::ok;
            unit = pub.unit.lock();
            if (!unit || !node.sameComponent(pub.node)) {
                status = status::noConnection;
                unit.reset();
            } else {
                unit->streamFormat(Scope::Input, 0, &format);
                if (format.channelsPerFrame == 0 || format.channelsPerFrame > kMaxChannels ||
                    !(format.isFloat() || format.bitsPerChannel == 16)) {
                    status = status::formatNotSupported;
                    unit.reset();
                }
            }
            if (unit) {
                if (!unit->isInitialized()) unit->initialize();
                unit->setRenderCallback(Scope::Input, 1, {hostInput, &cycle});
                rendered.assign(size_t(kMaxFrames) * format.bytesPerFrame * format.bufferCount(), 0);
                interleaved.assign(size_t(kMaxFrames) * format.channelsPerFrame, 0.0f);
                HostCallbacks callbacks;
                callbacks.hostUserData = &cycle;
                callbacks.transportStateProc2 = transportState;
                unit->setHostDriven(true);
                unit->setInterAppConnection(true, node, message.url, callbacks);
            }
            Writer w;
            w.put(kConnected)
                .put(int32_t(status))
                .put(double(format.sampleRate))
                .put(uint32_t(unit ? format.channelsPerFrame : 0));
            if (!sendPacket(conn, w.bytes)) break;
        } else if (kind == kRender) {
            RenderMessage message;
            if (!parseRender(packet.data(), size_t(n), &message)) break;
            const uint32_t frames = message.frames;
            const double sampleTime = message.sampleTime;
            const uint32_t inputChannels = message.inputChannels;
            const uint8_t* input = message.input;
            cycle.transportStatus = message.transportStatus;
            cycle.cycleStart = message.cycleStart;
            cycle.cycleEnd = message.cycleEnd;
            Writer w;
            w.put(kRendered);
            if (!unit || frames == 0 || frames > unit->maximumFramesPerSlice()) {
                w.put(int32_t(unit ? status::tooManyFramesToProcess : status::noConnection))
                    .put(uint32_t(0))
                    .put(uint32_t(0))
                    .put(uint32_t(0))
                    .put(uint32_t(0));
                if (!sendPacket(conn, w.bytes)) break;
                continue;
            }
            // Copied out of the packet: its floats need not be aligned.
            if (inputChannels)
                std::memcpy(inputCopy.data(), input, size_t(frames) * inputChannels * sizeof(float));
            cycle.input = inputCopy.data();
            cycle.inputFrames = frames;
            cycle.inputChannels = inputChannels;
            cycle.transportCalls = 0;
            BufferList list;
            list.count = format.bufferCount();
            for (uint32_t b = 0; b < list.count; ++b)
                list.buffers[b] = {format.channelsPerBuffer(), frames * format.bytesPerFrame,
                                   rendered.data() + size_t(b) * kMaxFrames * format.bytesPerFrame};
            TimeStamp ts;
            ts.flags = TimeStamp::sampleTimeValid | TimeStamp::hostTimeValid;
            ts.sampleTime = sampleTime;
            ts.hostTime = hostTimeNow();
            RenderActionFlags flags = 0;
            cycle.renderer.store(std::this_thread::get_id());
            const Status s = unit->render(&flags, ts, 0, frames, &list);
            cycle.renderer.store(std::thread::id());
            toInterleaved(format, list, frames, interleaved.data());
            w.put(int32_t(s))
                .put(uint32_t(flags))
                .put(cycle.transportCalls)
                .put(frames)
                .put(uint32_t(format.channelsPerFrame));
            w.putBytes(interleaved.data(), size_t(frames) * format.channelsPerFrame * sizeof(float));
            if (!sendPacket(conn, w.bytes)) break;
        } else {
            break;  // disconnect, or a packet this end does not know
        }
    }
    endConnection();
}

void serve(const std::shared_ptr<InterAppNodeServer::Publication>& pub) {
    while (!pub->stop.load()) {
        pollfd fds[2] = {{pub->listenFd, POLLIN, 0}, {pub->wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        const int conn = ::accept4(pub->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        serveHost(*pub, conn);
        ::close(conn);
    }
}

}  // namespace

InterAppNodeServer& InterAppNodeServer::shared() {
    static InterAppNodeServer* server = new InterAppNodeServer;  // lives until exit
    return *server;
}

void InterAppNodeServer::publish(const std::shared_ptr<OutputUnit>& unit, const ComponentDescription& node) {
    const std::string dir = directory();
    if (dir.empty() || !unit) return;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& p : publications_)
        if (p->key == unit.get() && p->node.sameComponent(node)) return;
    ::mkdir(dir.c_str(), 0700);
    auto pub = std::make_shared<Publication>();
    pub->cycle = &lastingCycleState();
    pub->key = unit.get();
    pub->unit = unit;
    pub->node = node;
    pub->path = dir + "/" + nodePrefix(node.type, node.subtype, node.manufacturer) +
                std::to_string(::getpid()) + "-" + std::to_string(publications_.size());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (pub->path.size() >= sizeof addr.sun_path) {
        fnd::logf(fnd::LogLevel::Error, "inter-app: node path too long: %s", pub->path.c_str());
        return;
    }
    std::memcpy(addr.sun_path, pub->path.c_str(), pub->path.size() + 1);
    pub->listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    pub->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    ::unlink(pub->path.c_str());
    if (pub->listenFd < 0 || pub->wakeFd < 0 ||
        ::bind(pub->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(pub->listenFd, 4) != 0) {
        fnd::logf(fnd::LogLevel::Error, "inter-app: cannot listen at %s", pub->path.c_str());
        return;
    }
    const int size = int(kMaxPacket * 2);
    ::setsockopt(pub->listenFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(pub->listenFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    pub->thread = std::thread([pub] { serve(pub); });
    publications_.push_back(std::move(pub));
}

void InterAppNodeServer::unpublish(const OutputUnit* unit) {
    std::vector<std::shared_ptr<Publication>> ending;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::stable_partition(publications_.begin(), publications_.end(),
                                        [unit](const auto& p) { return p->key != unit; });
        ending.assign(it, publications_.end());
        publications_.erase(it, publications_.end());
    }
    for (auto& pub : ending) {
        pub->stop.store(true);
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(pub->wakeFd, &one, sizeof one);
        ::unlink(pub->path.c_str());
        if (!pub->thread.joinable()) continue;
        // The serving thread may hold the last reference to the unit and so end up here.
        if (pub->thread.get_id() == std::this_thread::get_id())
            pub->thread.detach();
        else
            pub->thread.join();
    }
}

}  // namespace audio
