/*
 * Drives an output unit as an inter-app host, either in the same process or over a local socket.
 * The local path works like this: connect() registers inputProc as element 1's render callback and
 * transportState as the host callback, both with this as user data. startPulling() then starts a
 * thread that calls render() in a loop. The remote path works like this: connectRemote() sends a
 * hello to published sockets until one accepts. pullRemote() then sends one render request per
 * cycle, carrying the input and the scripted transport values, and waits for the rendered reply.
 * The scripted values are atomics, input_ is guarded by inputMutex_, and the thread exits when
 * stopping_ is set. disconnect() joins the thread before it releases the socket or the unit.
 */
#include "platform/audio/InterAppHost.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/audio/InterAppWire.h"

namespace audio {

// Joins the pulling thread and removes the callbacks before the members that `this` points into
// are destroyed.
InterAppHost::~InterAppHost() {
    disconnect();
}

void InterAppHost::setInput(std::function<void(uint32_t, BufferList*)> input) {
    std::lock_guard guard(inputMutex_);
    input_ = std::move(input);
}

// Every call is counted, including failing ones. A scripted failure is returned before any output
// is written. Otherwise the host reports stopped but cycling, so scriptBeats(0, 4) yields
// cycleStart 0 and cycleEnd 4.
Status InterAppHost::transportState(void* user, bool* isPlaying, bool* isRecording, bool* changed,
                                    double* sample, bool* isCycling, double* cycleStart, double* cycleEnd) {
    auto* host = static_cast<InterAppHost*>(user);
    host->calls_.fetch_add(1);
    if (Status s = host->failure_.load()) return s;
    if (isPlaying) *isPlaying = false;
    if (isRecording) *isRecording = false;
    if (changed) *changed = false;
    if (sample) *sample = 0;
    if (isCycling) *isCycling = true;
    if (cycleStart) *cycleStart = host->start_.load();
    if (cycleEnd) *cycleEnd = host->end_.load();
    return 0;
}

Status InterAppHost::inputProc(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames,
                               BufferList* data) {
    auto* host = static_cast<InterAppHost*>(ref);
    // try_lock: the host's own render thread never waits for a configuration change.
    std::unique_lock guard(host->inputMutex_, std::try_to_lock);
    // If setInput holds the lock or no input is set, the list is cleared to silence for this
    // cycle.
    if (guard.owns_lock() && host->input_)
        host->input_(frames, data);
    else
        data->clear();
    return 0;
}

Status InterAppHost::connect(std::shared_ptr<OutputUnit> unit, const ComponentDescription& node,
                             const std::string& url) {
    if (!unit) return status::invalidParameter;
    // Any earlier local or remote connection is ended first, so only one connection exists at a
    // time.
    disconnect();
    unit_ = std::move(unit);
    // A failure here returns before any host callbacks are installed.
    if (Status s = unit_->setRenderCallback(Scope::Input, 1, {inputProc, this})) return s;
    HostCallbacks callbacks;
    callbacks.hostUserData = this;
    callbacks.transportStateProc2 = transportState;
    if (!unit_->isInitialized()) unit_->initialize();
    unit_->setInterAppConnection(true, node, url, callbacks);
    return status::ok;
}

Status InterAppHost::connectRemote(const ComponentDescription& node, const std::string& url,
                                   const std::string& directory) {
    disconnect();
    if (url.size() > interapp::kMaxURL) return status::invalidParameter;
    // An empty directory argument falls back to interapp::directory(), and if that is also empty
    // there is nothing to search.
    const std::string dir = directory.empty() ? interapp::directory() : directory;
    if (dir.empty()) return status::noConnection;
    const std::string prefix = interapp::nodePrefix(node.type, node.subtype, node.manufacturer);
    std::vector<std::string> candidates;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                candidates.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    // Sorting makes the order of attempts predictable: the lowest matching name is tried first.
    std::sort(candidates.begin(), candidates.end());
    // The hello is built once and reused for every candidate. Its layout is kind, type, subtype,
    // manufacturer, URL length, then the URL bytes.
    interapp::Writer hello;
    hello.put(interapp::kConnect)
        .put(node.type)
        .put(node.subtype)
        .put(node.manufacturer)
        .put(uint32_t(url.size()));
    hello.putBytes(url.data(), url.size());
    Status result = status::noConnection;
    for (const std::string& path : candidates) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path plus its terminator must fit in sun_path, so longer paths are skipped.
        if (path.size() >= sizeof addr.sun_path) continue;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        // Both buffers are twice the largest packet, so a full render request or reply fits.
        const int size = int(interapp::kMaxPacket * 2);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        std::vector<uint8_t> reply(64);
        ssize_t n = -1;
        // A stale name (its process gone) refuses the connection; try the next one.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, hello.bytes.data(), hello.bytes.size(), MSG_NOSIGNAL) == ssize_t(hello.bytes.size())) {
            pollfd p{fd, POLLIN, 0};
            // On a 5 s timeout, or when connect or send fails, n stays -1 and the reply parses as
            // empty.
            if (::poll(&p, 1, 5000) == 1) n = ::recv(fd, reply.data(), reply.size(), 0);
        }
        interapp::ConnectedMessage answer;
        const bool parsed = interapp::parseConnected(reply.data(), n > 0 ? size_t(n) : 0, &answer);
        // A candidate is rejected on a non-ok status, zero channels, or a sample rate that is not
        // positive; the !(> 0) form also rejects NaN.
        if (!parsed || answer.status != status::ok || answer.channels == 0 || !(answer.sampleRate > 0)) {
            // A refusal such as tooManyInstances is remembered and returned if no later candidate
            // succeeds; otherwise the result stays noConnection.
            if (parsed && answer.status != status::ok) result = answer.status;
            ::close(fd);
            continue;
        }
        socket_ = fd;
        unanswered_ = false;
        remoteFormat_ = StreamFormat::floatInterleaved(answer.sampleRate, answer.channels);
        remoteStatus_.store(0);
        return status::ok;
    }
    return result;
}

void InterAppHost::pullRemote(uint32_t frames, uint64_t cycles,
                              const std::function<void(const BufferList&, RenderActionFlags)>& sink) {
    const uint32_t channels = remoteFormat_.channelsPerFrame;
    // Frames are capped at kMaxFrames, so a request for 8192 frames with a cap of 4096 pulls 4096.
    frames = std::min(frames, interapp::kMaxFrames);
    std::vector<float> input(size_t(frames) * channels);
    std::vector<float> output(size_t(frames) * channels);
    std::vector<uint8_t> reply(interapp::kMaxPacket);
    interapp::Writer request;
    double sampleTime = 0;
    if (unanswered_) {
        // A cycle stopped while its answer was on the way: take that answer out first, so
        // every answer read from here on is for the request just sent.
        pollfd p{socket_, POLLIN, 0};
        if (::poll(&p, 1, 5000) == 1) ::recv(socket_, reply.data(), reply.size(), 0);
        unanswered_ = false;
    }
    // cycles == 0 means the loop runs until stop().
    for (uint64_t n = 0; !stopping_.load() && (cycles == 0 || n < cycles); ++n) {
        BufferList in;
        in.count = 1;
        in.buffers[0] = {channels, uint32_t(input.size() * sizeof(float)), input.data()};
        {
            // try_lock keeps this thread from waiting on setInput; when the lock is busy the
            // cycle's input is silence.
            std::unique_lock guard(inputMutex_, std::try_to_lock);
            if (guard.owns_lock() && input_)
                input_(frames, &in);
            else
                std::fill(input.begin(), input.end(), 0.0f);
        }
        request.bytes.clear();
        // Request layout: kind, frames, sampleTime, scripted failure, cycle start, cycle end,
        // channels, then the interleaved input floats.
        request.put(interapp::kRender).put(frames).put(sampleTime).put(int32_t(failure_.load()));
        request.put(start_.load()).put(end_.load()).put(channels);
        request.putBytes(input.data(), input.size() * sizeof(float));
        if (::send(socket_, request.bytes.data(), request.bytes.size(), MSG_NOSIGNAL) !=
            ssize_t(request.bytes.size())) {
            remoteStatus_.store(status::noConnection);
            return;
        }
        ssize_t got;
        for (;;) {
            pollfd p{socket_, POLLIN, 0};
            // The wait is split into 100 ms polls so that stop() is noticed within about 100 ms
            // even if no reply comes.
            const int ready = ::poll(&p, 1, 100);
            if (ready == 1) break;
            if (stopping_.load()) {
                unanswered_ = true;  // its answer is dropped before the next pull
                return;
            }
        }
        got = ::recv(socket_, reply.data(), reply.size(), 0);
        interapp::RenderedMessage answer;
        // A closed connection (got == 0) or a reply that cannot be parsed ends the pulls with
        // noConnection.
        if (!interapp::parseRendered(reply.data(), got > 0 ? size_t(got) : 0, &answer)) {
            remoteStatus_.store(status::noConnection);
            return;
        }
        const RenderActionFlags flags = answer.flags;
        calls_.fetch_add(int(answer.transportCalls));
        // Only failures are stored; a later ok cycle does not reset remoteStatus.
        if (answer.status != status::ok) remoteStatus_.store(answer.status);
        // A reply whose frame or channel count differs from the request is delivered as silence.
        const uint8_t* data = (answer.frames == frames && answer.channels == channels) ? answer.audio : nullptr;
        if (data)
            std::memcpy(output.data(), data, output.size() * sizeof(float));
        else
            std::fill(output.begin(), output.end(), 0.0f);
        // With 256 frames per cycle, sampleTime runs 0, 256, 512, and so on.
        sampleTime += frames;
        pulled_.fetch_add(1);
        if (sink) {
            BufferList out;
            out.count = 1;
            out.buffers[0] = {channels, uint32_t(output.size() * sizeof(float)), output.data()};
            sink(out, flags);
        }
    }
}

void InterAppHost::startPulling(uint32_t frames, uint64_t cycles,
                                std::function<void(const BufferList&, RenderActionFlags)> sink) {
    // Any running pull thread is joined first. A remote socket takes precedence over a local unit,
    // and with neither the call does nothing.
    stop();
    if (socket_ >= 0) {
        stopping_.store(false);
        thread_ =
            std::thread([this, frames, cycles, sink = std::move(sink)] { pullRemote(frames, cycles, sink); });
        return;
    }
    if (!unit_) return;
    stopping_.store(false);
    thread_ = std::thread([this, frames, cycles, sink = std::move(sink)] {
        StreamFormat format;
        unit_->streamFormat(Scope::Output, 0, &format);
        const uint32_t buffers = format.bufferCount();
        // All buffers share one block, and buffer b starts at b * frames * bytesPerFrame. For
        // example, 512 frames at 4 bytes per frame with 2 buffers gives 4096 bytes, with the
        // second buffer starting at 2048.
        std::vector<uint8_t> memory(size_t(frames) * format.bytesPerFrame * buffers);
        TimeStamp ts;
        ts.flags = TimeStamp::sampleTimeValid | TimeStamp::hostTimeValid;
        for (uint64_t n = 0; !stopping_.load() && (cycles == 0 || n < cycles); ++n) {
            BufferList list;
            list.count = buffers;
            for (uint32_t b = 0; b < buffers; ++b)
                list.buffers[b] = {format.channelsPerBuffer(), frames * format.bytesPerFrame,
                                   memory.data() + size_t(b) * frames * format.bytesPerFrame};
            ts.hostTime = hostTimeNow();
            RenderActionFlags flags = 0;
            unit_->render(&flags, ts, 0, frames, &list);
            // ts.sampleTime keeps advancing across cycles, while hostTime is refreshed before each
            // render.
            ts.sampleTime += frames;
            pulled_.fetch_add(1);
            if (sink) sink(list, flags);
        }
    });
}

void InterAppHost::stop() {
    stopping_.store(true);
    // A bounded run that has already ended is simply joined here.
    if (thread_.joinable()) thread_.join();
}

void InterAppHost::disconnect() {
    stop();
    if (socket_ >= 0) {
        interapp::Writer bye;
        bye.put(interapp::kDisconnect);
        if (::send(socket_, bye.bytes.data(), bye.bytes.size(), MSG_NOSIGNAL) == ssize_t(bye.bytes.size())) {
            // The node closes its end once it has reported the disconnection to the unit;
            // wait for that (bounded), so the caller sees the node disconnected on return.
            std::vector<uint8_t> drain(interapp::kMaxPacket);
            // Up to 50 polls of 100 ms each bound the wait to about 5 s.
            for (int waited = 0; waited < 50; ++waited) {
                pollfd p{socket_, POLLIN, 0};
                if (::poll(&p, 1, 100) != 1) continue;
                // A recv of zero or less means the node has closed its end, so the wait ends
                // early.
                if (::recv(socket_, drain.data(), drain.size(), 0) <= 0) break;  // late replies are dropped
            }
        }
        ::close(socket_);
        socket_ = -1;
    }
    if (!unit_) return;
    // The render callback and the connection are removed before the unit is released, so the unit
    // no longer holds this host's pointer.
    unit_->setRenderCallback(Scope::Input, 1, {});
    unit_->setInterAppConnection(false);
    unit_.reset();
}

}  // namespace audio
