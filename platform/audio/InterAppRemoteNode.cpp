/*
 * Connects a host to a unit that runs in another process, over a local sequenced-packet socket,
 * and makes it look like a local unit. connect() sends a hello naming the node and the host's URL,
 * waits for the node's answer (checking a deadline and an optional PendingConnect that another
 * thread may cancel), and builds the unit around the socket with the node's announced format. Each
 * render() takes the host's transport answer once into cycle_, sends one render request with that
 * answer and any effect input, waits a bounded time for the reply, and copies the node's audio
 * into the host's stereo non-interleaved buffers. When the host runs at another rate, the
 * converters set up by resizeBuffers() pull node cycles through pullNode() instead. A send or
 * receive failure marks the connection broken, and every later render() then fails at once; a
 * timeout does not mark it broken.
 */
#include "platform/audio/InterAppRemoteNode.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstring>

#include "platform/audio/OtherAppComponents.h"
#include "platform/dispatch/Clock.h"

namespace audio {

namespace {

// How often a connection waiting for the node's first answer looks at the dispatch clock
// (which may be virtual: a test moves it past the deadline).
constexpr int kInterAppRemoteNodeAnswerPollMs = 10;

// Only these two types get an input element: it decides the element count, the input stream format
// and whether host input is pulled and sent.
bool interAppRemoteNodeIsEffectType(FourCC type) {
    return type == component::typeRemoteEffect || type == component::typeRemoteMusicEffect;
}

// The sample of `channel` at frame `i` of a list in `f` (float layouts and 16-bit).
float interAppRemoteNodeSample(const StreamFormat& f, const BufferList& list, uint32_t i, uint32_t channel) {
    // Non-interleaved lists are read as float, one channel per buffer; a missing buffer reads as
    // silence.
    if (f.isNonInterleaved()) {
        if (channel >= list.count || !list.buffers[channel].data) return 0.0f;
        return static_cast<const float*>(list.buffers[channel].data)[i];
    }
    if (list.count == 0 || !list.buffers[0].data) return 0.0f;
    const uint32_t ch = f.channelsPerFrame;
    if (f.isFloat()) return static_cast<const float*>(list.buffers[0].data)[size_t(i) * ch + channel];
    // 16-bit samples are scaled by 1/32768, so 16384 reads as 0.5 and -32768 as -1.0.
    return static_cast<const int16_t*>(list.buffers[0].data)[size_t(i) * ch + channel] * (1.0f / 32768.0f);
}

void interAppRemoteNodeStore(const StreamFormat& f, BufferList* list, uint32_t i, uint32_t channel, float v) {
    if (f.isNonInterleaved()) {
        if (channel < list->count && list->buffers[channel].data)
            static_cast<float*>(list->buffers[channel].data)[i] = v;
        return;
    }
    if (list->count == 0 || !list->buffers[0].data) return;
    const uint32_t ch = f.channelsPerFrame;
    if (f.isFloat()) {
        static_cast<float*>(list->buffers[0].data)[size_t(i) * ch + channel] = v;
    } else {
        // Clamped before scaling, so 1.5 is stored as 32767; 0.5 gives 16383 because the
        // conversion truncates.
        const float c = std::clamp(v, -1.0f, 1.0f);
        static_cast<int16_t*>(list->buffers[0].data)[size_t(i) * ch + channel] = int16_t(c * 32767.0f);
    }
}

}  // namespace

// Takes the same mutex as begin() and end(), so either begin() sees the flag and refuses, or the
// socket is already registered and the shutdown reaches it.
void InterAppRemoteNode::PendingConnect::cancel() {
    std::lock_guard<std::mutex> guard(mutex_);
    cancelled_ = true;
    // The waiting connect() still owns the socket (it closes it only after end()): shutting
    // it down here ends the connection now, before the node's process gets to it.
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool InterAppRemoteNode::PendingConnect::cancelled() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return cancelled_;
}

// Registers the connecting socket so cancel() can shut it down; refuses when cancel() came first.
bool InterAppRemoteNode::PendingConnect::begin(int socket) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (cancelled_) return false;
    socket_ = socket;
    return true;
}

// After this, cancel() no longer touches the socket; the result says whether the connect survived
// without being cancelled.
bool InterAppRemoteNode::PendingConnect::end() {
    std::lock_guard<std::mutex> guard(mutex_);
    socket_ = -1;
    return !cancelled_;
}

Status InterAppRemoteNode::connect(const std::string& path, const ComponentDescription& node,
                                   const std::string& url, double deadline,
                                   std::shared_ptr<InterAppRemoteNode>* out, PendingConnect* pending) {
    // An overlong URL cannot be sent in a hello, and a connect cancelled before it starts never
    // opens a socket.
    if (!out || url.size() > interapp::kMaxURL) return status::invalidParameter;
    if (pending && pending->cancelled()) return status::initializationTimedOut;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit sun_path; a path that does not fit is treated like
    // an absent node.
    if (path.size() >= sizeof addr.sun_path) return status::componentNotFound;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so a listener with a full backlog makes connect() fail with EAGAIN instead of
    // hanging this thread.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return status::componentNotFound;
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    // Room for two packets in each direction, so a whole request and its answer fit in the socket
    // buffers.
    const int size = int(interapp::kMaxPacket * 2);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // A full backlog: the node's process is not taking connections (a stuck app).
        if (errno == EAGAIN) return status::initializationTimedOut;
        return status::componentNotFound;  // a leftover name: nobody listens there
    }
    // Given up from now on through `pending` (declared after `closer`: the socket is let go
    // of before it is closed).
    struct Registration {
        PendingConnect* pending = nullptr;
        ~Registration() {
            if (pending) pending->end();
        }
    } registration;
    // From here, every early return runs end() through the Registration destructor, before Closer
    // closes the socket.
    if (pending) {
        if (!pending->begin(fd)) return status::initializationTimedOut;
        registration.pending = pending;
    }
    interapp::Writer hello;
    hello.put(interapp::kConnect).put(node.type).put(node.subtype).put(node.manufacturer);
    hello.put(uint32_t(url.size())).putBytes(url.data(), url.size());
    // A node that is busy answers and closes at once, maybe before the hello arrives: its
    // answer is still read.
    const bool sent =
        ::send(fd, hello.bytes.data(), hello.bytes.size(), MSG_NOSIGNAL) == ssize_t(hello.bytes.size());
    // The connect answer is small; a longer datagram is cut to this size.
    uint8_t reply[64];
    ssize_t n = -1;
    // The send fails when the node has already answered and closed; that answer may still be
    // queued, so it is read without waiting.
    if (!sent) n = ::recv(fd, reply, sizeof reply, MSG_DONTWAIT);
    // Waits in 10 ms steps so that the dispatch-clock deadline and cancellation are checked
    // between steps.
    while (sent) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, kInterAppRemoteNodeAnswerPollMs);
        if (ready == 1) {
            n = ::recv(fd, reply, sizeof reply, 0);
            break;
        }
        // A poll error other than EINTR leaves n at -1, which parses as no answer and yields
        // componentNotFound.
        if (ready < 0 && errno != EINTR) break;
        if (dispatch::Clock::now() >= deadline || (pending && pending->cancelled()))
            return status::initializationTimedOut;
    }
    // A cancel that arrives while the answer is being read still wins over that answer.
    if (pending && pending->cancelled()) return status::initializationTimedOut;
    interapp::ConnectedMessage answer;
    if (!interapp::parseConnected(reply, n > 0 ? size_t(n) : 0, &answer))
        return status::componentNotFound;  // the process ended before it answered
    // A refusal from the node, such as tooManyInstances for a second host, is passed back
    // unchanged.
    if (answer.status != status::ok) return answer.status;
    // Zero channels or a rate that is not positive (NaN included) cannot be rendered.
    if (answer.channels == 0 || !(answer.sampleRate > 0)) return status::formatNotSupported;
    // Answered: the unit owns the connection unless it was given up meanwhile.
    registration.pending = nullptr;
    if (pending && !pending->end()) return status::initializationTimedOut;
    // From here on the render thread waits with poll; the socket itself blocks.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *out = std::make_shared<InterAppRemoteNode>(node, fd,
                                                StreamFormat::floatInterleaved(answer.sampleRate, answer.channels));
    // Ownership of the socket has moved to the unit, so Closer must not close it.
    closer.fd = -1;
    return status::ok;
}

// The host always sees stereo non-interleaved float at the node's rate; the buffers are sized up
// front so render() does not allocate for packets up to kMaxPacket.
InterAppRemoteNode::InterAppRemoteNode(const ComponentDescription& description, int socket,
                                       const StreamFormat& remote)
    : Unit(description), socket_(socket), remoteFormat_(remote) {
    const StreamFormat host = StreamFormat::floatNonInterleaved(remote.sampleRate, 2);
    setStreamFormat(Scope::Output, 0, host);
    if (isEffect()) setStreamFormat(Scope::Input, 0, host);
    answer_.assign(interapp::kMaxPacket, 0);
    request_.bytes.reserve(interapp::kMaxPacket);
}

// The goodbye is sent without blocking and at most once; a full socket buffer simply drops it
// before the close.
InterAppRemoteNode::~InterAppRemoteNode() {
    if (socket_ < 0) return;
    interapp::Writer bye;
    bye.put(interapp::kDisconnect);
    ::send(socket_, bye.bytes.data(), bye.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(socket_);
}

bool InterAppRemoteNode::isEffect() const {
    return interAppRemoteNodeIsEffectType(componentDescription().type);
}

// Stored in atomics because render() loads them on the render thread without a lock; listeners are
// then told of the change.
void InterAppRemoteNode::setHostCallbacks(const HostCallbacks& callbacks) {
    hostUserData_.store(callbacks.hostUserData);
    transportState_.store(callbacks.transportStateProc2);
    notifyPropertyChanged(Property::HostCallbacks, Scope::Global, 0);
}

// Reports false once exchange() has marked the connection broken.
Status InterAppRemoteNode::isInterAppConnected(bool* out) const {
    if (out) *out = !broken_.load();
    return status::ok;
}

Status InterAppRemoteNode::nodeComponentDescription(ComponentDescription* out) const {
    if (out) *out = componentDescription();
    return status::ok;
}

Status InterAppRemoteNode::hostCallbacks(HostCallbacks* out) const {
    if (out) {
        out->hostUserData = hostUserData_.load();
        out->transportStateProc2 = transportState_.load();
    }
    return status::ok;
}

// Output always has one element; input has one only for effects; the global scope has none.
Status InterAppRemoteNode::elementCountInScope(Scope scope, uint32_t* out) const {
    if (scope == Scope::Global) return status::invalidScope;
    if (out) *out = scope == Scope::Output ? 1 : (isEffect() ? 1 : 0);
    return status::ok;
}

// Must run before render(): render() refuses any slice that input_ cannot hold at kMaxChannels per
// frame.
void InterAppRemoteNode::resizeBuffers() {
    maxFrames_ = std::min(maximumFramesPerSlice(), interapp::kMaxFrames);
    input_.assign(size_t(maxFrames_) * interapp::kMaxChannels, 0.0f);
    inputWire_.assign(size_t(maxFrames_) * interapp::kMaxChannels, 0.0f);
    // A host at another rate than the node's: the node's audio is converted to the host's
    // rate (and an effect's input to the node's) by converters made here, never in render.
    const StreamFormat& out = formatLocked(Scope::Output, 0);
    converter_.reset();
    inputConverter_.reset();
    converted_.clear();
    nodeTimeKnown_ = false;
    // Conversion is needed only once an output rate is set and it differs from the node's.
    convertsRate_ = out.sampleRate > 0 && out.sampleRate != remoteFormat_.sampleRate;
    if (!convertsRate_) return;
    // A converter that cannot be made is left null; renderConverted() then outputs silence and
    // reports formatNotSupported.
    if (Converter::create(StreamFormat::floatInterleaved(remoteFormat_.sampleRate, out.channelsPerFrame), out,
                          &converter_) != status::ok)
        converter_.reset();
    converted_.assign(size_t(maxFrames_) * out.channelsPerFrame, 0.0f);
    if (isEffect()) {
        const StreamFormat& in = formatLocked(Scope::Input, 0);
        // An effect's input goes from the host's input format to the node's rate; too many
        // channels also leaves the converter null.
        if (in.channelsPerFrame > interapp::kMaxChannels ||
            Converter::create(in, StreamFormat::floatInterleaved(remoteFormat_.sampleRate, in.channelsPerFrame),
                              &inputConverter_) != status::ok)
            inputConverter_.reset();
    }
}

// Returns the answer's size, -1 on error or close, or -2 when the time limit from
// renderAnswerLimit() runs out.
ssize_t InterAppRemoteNode::receiveAnswer() {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + duration<double>(renderAnswerLimit());
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
        pollfd p{socket_, POLLIN, 0};
        // Once the deadline has passed, the remaining time is clamped to 0, so poll only checks
        // and does not wait.
        const int ready = ::poll(&p, 1, int(std::max<int64_t>(0, left)));
        if (ready == 0) {
            // A late answer still arrives later; counting it lets the next wait drop it. After one
            // timeout, the next cycle's first datagram is the stale answer and is skipped, and the
            // second one is returned.
            ++owedAnswers_;  // it may still come: dropped before the next cycle's
            return -2;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        const ssize_t n = ::recv(socket_, answer_.data(), answer_.size(), 0);
        if (n <= 0) return -1;
        if (owedAnswers_ > 0) {
            --owedAnswers_;
            continue;
        }
        return n;
    }
}

// Each buffer is cleared only up to its own byteSize, even when the host asks for more frames than
// it holds.
void InterAppRemoteNode::silence(RenderActionFlags* flags, uint32_t frames, BufferList* data) const {
    const StreamFormat& out = formatLocked(Scope::Output, 0);
    for (uint32_t b = 0; b < data->count; ++b)
        if (data->buffers[b].data)
            std::memset(data->buffers[b].data, 0,
                        std::min<size_t>(data->buffers[b].byteSize, size_t(frames) * out.bytesPerFrame));
    if (flags) *flags |= render::outputIsSilence;
}

Status InterAppRemoteNode::exchange(uint32_t frames, double sampleTime, uint32_t inputChannels,
                                    interapp::RenderedMessage* answer) {
    request_.bytes.clear();
    request_.put(interapp::kRender).put(frames).put(sampleTime).put(int32_t(cycle_.transport));
    request_.put(cycle_.start).put(cycle_.end).put(inputChannels);
    request_.putBytes(inputWire_.data(), size_t(frames) * inputChannels * sizeof(float));
    const ssize_t sent = ::send(socket_, request_.bytes.data(), request_.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN means the node has not read earlier requests: this cycle times out but the connection
    // is kept. Any other error breaks it for good.
    if (sent < 0 && errno != EAGAIN) {
        broken_.store(true);
        return status::noConnection;
    }
    if (sent < 0) return status::renderTimeout;  // the node has not read what was sent before: it is stuck
    const ssize_t n = receiveAnswer();
    if (n == -2) return status::renderTimeout;
    // A closed socket or an unparseable answer marks the connection broken, so later render()
    // calls return noConnection straight away.
    if (n < 0 || !interapp::parseRendered(answer_.data(), size_t(n), answer)) {
        broken_.store(true);
        return status::noConnection;
    }
    return answer->status;
}

Status InterAppRemoteNode::render(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t bus,
                                  uint32_t frames, BufferList* data) {
    if (!isInitialized()) return status::uninitialized;
    // Checked before any other work, so a broken connection costs a render cycle nothing.
    if (broken_.load(std::memory_order_relaxed)) return status::noConnection;
    if (!data) return status::invalidParameter;
    if (bus != 0) return status::invalidElement;
    if (frames > std::min(maximumFramesPerSlice(), interapp::kMaxFrames) ||
        input_.size() < size_t(frames) * interapp::kMaxChannels)
        return status::tooManyFramesToProcess;

    // The host's transport answer for this cycle, for the node's own transport calls.
    cycle_ = Cycle{};
    // The transport state is asked once per host cycle; every request of this cycle, including all
    // the node pulls of a converted cycle, carries this one answer.
    cycle_.stamp = timeStamp;
    if (auto proc = transportState_.load(std::memory_order_relaxed))
        cycle_.transport = proc(hostUserData_.load(std::memory_order_relaxed), nullptr, nullptr, nullptr, nullptr,
                                nullptr, &cycle_.start, &cycle_.end);
    // At another rate, the output comes through the converter, which calls pullNode() for node
    // cycles.
    if (convertsRate_) return renderConverted(flags, frames, data);

    uint32_t inputChannels = 0;
    // An effect pulls the host's input through the base unit, then packs it interleaved into
    // inputWire_, at most kMaxChannels channels.
    if (isEffect()) {
        const StreamFormat& in = formatLocked(Scope::Input, 0);
        inputChannels = std::min(in.channelsPerFrame, interapp::kMaxChannels);
        BufferList list;
        list.count = in.bufferCount();
        const uint32_t perBuffer = in.channelsPerBuffer();
        for (uint32_t b = 0; b < list.count; ++b)
            list.buffers[b] = {perBuffer, frames * in.bytesPerFrame, input_.data() + size_t(b) * frames * perBuffer};
        RenderActionFlags inFlags = 0;
        // A failed input pull clears the list, and the packing loop below then reads it through
        // interAppRemoteNodeSample's empty-list checks.
        if (Unit::render(&inFlags, timeStamp, 0, frames, &list) != status::ok) list.clear();
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < inputChannels; ++c)
                inputWire_[size_t(i) * inputChannels + c] = interAppRemoteNodeSample(in, list, i, c);
    }

    interapp::RenderedMessage answer;
    const Status st = exchange(frames, timeStamp.sampleTime, inputChannels, &answer);
    // A timeout or a lost connection still leaves the host's buffers silent, and the status is
    // passed on.
    if (st != status::ok) {
        silence(flags, frames, data);
        return st;
    }
    // An answer with the wrong frame count or no audio is treated as a silent cycle, not as an
    // error.
    if (answer.frames != frames || answer.channels == 0 || !answer.audio) {
        silence(flags, frames, data);
        return status::ok;
    }
    const StreamFormat& out = formatLocked(Scope::Output, 0);
    const uint32_t channels = out.channelsPerFrame;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            float v;
            // Host channels beyond the node's repeat its last channel, so a mono node fills both
            // stereo channels. memcpy reads the 4-byte floats without alignment assumptions.
            std::memcpy(&v, answer.audio + (size_t(i) * answer.channels + std::min(c, answer.channels - 1)) * 4, 4);
            interAppRemoteNodeStore(out, data, i, c, v);
        }
    // Of the node's render flags, only outputIsSilence is passed on.
    if (flags) *flags |= answer.flags & render::outputIsSilence;
    rendered_.fetch_add(1, std::memory_order_relaxed);
    return status::ok;
}

// ------------------------------------------------------------------ another rate

Status InterAppRemoteNode::renderConverted(RenderActionFlags* flags, uint32_t frames, BufferList* data) {
    if (!converter_ || (isEffect() && !inputConverter_)) {
        silence(flags, frames, data);
        return status::formatNotSupported;
    }
    const StreamFormat& out = formatLocked(Scope::Output, 0);
    // Node frames per host frame: a 48000 Hz node under a 44100 Hz host gives about 1.088, so 512
    // host frames ask for ceil(557.1)+1 = 559 node frames, capped at maxFrames_.
    const double ratio = remoteFormat_.sampleRate / out.sampleRate;
    // The first converted cycle places node time on the host's timeline scaled by the ratio: host
    // time 44100 becomes node time 48000. Both clocks then advance on their own.
    if (!nodeTimeKnown_) {
        nodeSampleTime_ = std::floor(cycle_.stamp.sampleTime * ratio);
        hostInputSampleTime_ = cycle_.stamp.sampleTime;
        nodeTimeKnown_ = true;
    }
    // About one node cycle for each of the host's: what this cycle needs and one frame more
    // (the filter's look-ahead is filled once, by the first cycle).
    pullFrames_ = uint32_t(std::min<double>(maxFrames_, std::ceil(frames * ratio) + 1));
    uint32_t made = frames;
    // Each pullNode() call makes one exchange with the node; the converter decides how many calls
    // it needs.
    const Status st = converter_->fill(&InterAppRemoteNode::pullNode, this, &made, data);
    // A short fill is silenced and reported as noConnection unless the converter returned its own
    // error.
    if (st != status::ok || made < frames) {
        silence(flags, frames, data);
        return st != status::ok ? st : status::noConnection;
    }
    rendered_.fetch_add(1, std::memory_order_relaxed);
    return status::ok;
}

Status InterAppRemoteNode::pullNode(Converter*, uint32_t* ioPackets, BufferList* ioData, void* userData) {
    auto* self = static_cast<InterAppRemoteNode*>(userData);
    // Capped at pullFrames_ so that one host cycle pulls about one node cycle.
    const uint32_t frames = std::min(*ioPackets, self->pullFrames_);
    const uint32_t channels = self->formatLocked(Scope::Output, 0).channelsPerFrame;
    uint32_t inputChannels = 0;
    if (self->isEffect()) inputChannels = self->pullConvertedInput(frames);
    interapp::RenderedMessage answer;
    const Status st = self->exchange(frames, self->nodeSampleTime_, inputChannels, &answer);
    // Zero packets ends this fill, and the exchange's status goes back through the converter.
    if (st != status::ok) {
        *ioPackets = 0;
        return st;
    }
    float* dst = self->converted_.data();
    if (answer.frames != frames || answer.channels == 0 || !answer.audio) {
        std::memset(dst, 0, size_t(frames) * channels * sizeof(float));
    } else {
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < channels; ++c)
                std::memcpy(dst + size_t(i) * channels + c,
                            answer.audio + (size_t(i) * answer.channels + std::min(c, answer.channels - 1)) * 4, 4);
    }
    // Node time advances by the frames requested from the node, independent of the host's time
    // stamps.
    self->nodeSampleTime_ += frames;
    ioData->count = 1;
    // The converter reads from converted_, which the next pull overwrites.
    ioData->buffers[0] = {channels, uint32_t(size_t(frames) * channels * sizeof(float)), dst};
    *ioPackets = frames;
    return status::ok;
}

// Fills inputWire_ with the host's input at the node's rate. A short or failed fill zeroes the
// tail: making 500 of 559 stereo frames zeroes floats 1000 to 1117.
uint32_t InterAppRemoteNode::pullConvertedInput(uint32_t frames) {
    const uint32_t channels = std::min(formatLocked(Scope::Input, 0).channelsPerFrame, interapp::kMaxChannels);
    BufferList list;
    list.count = 1;
    list.buffers[0] = {channels, uint32_t(size_t(frames) * channels * sizeof(float)), inputWire_.data()};
    uint32_t made = frames;
    if (inputConverter_->fill(&InterAppRemoteNode::pullHostInput, this, &made, &list) != status::ok || made < frames)
        std::fill(inputWire_.begin() + ptrdiff_t(size_t(made) * channels),
                  inputWire_.begin() + ptrdiff_t(size_t(frames) * channels), 0.0f);
    return channels;
}

Status InterAppRemoteNode::pullHostInput(Converter*, uint32_t* ioPackets, BufferList* ioData, void* userData) {
    auto* self = static_cast<InterAppRemoteNode*>(userData);
    const StreamFormat& in = self->formatLocked(Scope::Input, 0);
    // Capped at maxFrames_ because input_ holds only maxFrames_ frames at kMaxChannels.
    const uint32_t frames = std::min(*ioPackets, self->maxFrames_);
    ioData->count = in.bufferCount();
    const uint32_t perBuffer = in.channelsPerBuffer();
    for (uint32_t b = 0; b < ioData->count; ++b)
        ioData->buffers[b] = {perBuffer, frames * in.bytesPerFrame,
                              self->input_.data() + size_t(b) * frames * perBuffer};
    // Input is pulled at its own running host sample time, which advances by the frames the input
    // converter asks for, not by the output cycle's stamp.
    TimeStamp stamp = self->cycle_.stamp;
    stamp.sampleTime = self->hostInputSampleTime_;
    RenderActionFlags inFlags = 0;
    // A failed pull still reports the frames as made, so the converter continues, with the cleared
    // list as its input.
    if (self->Unit::render(&inFlags, stamp, 0, frames, ioData) != status::ok) ioData->clear();
    self->hostInputSampleTime_ += frames;
    *ioPackets = frames;
    return status::ok;
}

}  // namespace audio
