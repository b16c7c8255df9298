/*
 * Keeps one primary process per socket path. acquireAt serialises launches with a flock on a
 * sibling .lock file and probes the socket by connecting. It then either hands the URLs to the
 * listener (encode, then handOver waits for a one-byte answer) or clears a stale socket, binds,
 * listens and returns an object owning the listener. In the primary, setHandler registers the
 * listener with the main run loop, and acceptAll admits same-user peers as Connection records,
 * each with its own read source and idle timer. readFrom accumulates and validates bytes
 * incrementally, and finish is the single exit that answers, closes and, on success, calls the
 * handler.
 */
#include "platform/ui/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Utf8.h"

namespace ui {

namespace {

// Every message starts with these eight bytes; readFrom compares them against whatever prefix has
// arrived.
constexpr char kMagic[8] = {'L', 'K', 'O', 'P', 'E', 'N', '0', '1'};

fnd::Error instanceError(int64_t code, const std::string& description) {
    return fnd::Error(kSingleInstanceErrorDomain, code, description);
}

// Appends v least significant byte first: 300 becomes 2C 01 00 00.
void putU32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// Reads the four bytes at `at` back in the same order; callers check first that they are present.
uint32_t getU32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(in[at + i])) << (8 * i);
    return v;
}

// The path and its terminating NUL must fit in sun_path; longer paths are rejected rather than cut
// short.
bool fillAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Closes its descriptor on scope exit, so every early return releases its sockets and the lock
// file. release() hands the descriptor on without closing it.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Writes everything or fails; `deadlineMs` bounds the whole exchange in real time.
bool writeAll(int fd, const std::string& bytes, int timeoutMs) {
    // Sends without blocking, and without SIGPIPE if the peer has gone. When the socket buffer is
    // full, it waits up to timeoutMs for room and fails on a timeout, a poll error or a zero-byte
    // send.
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            off += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, timeoutMs) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Sends a message on a connected socket and waits for the one-byte answer.
fnd::Status handOver(int fd, const std::vector<std::string>& urls) {
    // These limits match the listener's, so an oversized request fails here with code 2 instead of
    // being refused by the running instance.
    if (urls.size() > SingleInstance::kMaxURLs) return instanceError(2, "Too many URLs to hand over");
    for (auto& u : urls)
        if (u.size() > SingleInstance::kMaxURLBytes) return instanceError(2, "A URL is too long to hand over");
    if (!writeAll(fd, SingleInstance::encode(urls), SingleInstance::kHandOverTimeoutMs))
        return instanceError(3, "The running instance did not take the URLs");
    // The listener answers only after the whole message. poll restarts on signals, each time with
    // the full timeout.
    pollfd p{fd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, SingleInstance::kHandOverTimeoutMs);
    while (r < 0 && errno == EINTR);
    char answer = 0;
    if (r <= 0 || ::recv(fd, &answer, 1, 0) != 1) return instanceError(3, "The running instance did not answer");
    // Any byte other than 'K' means refused; the listener sends 'E'.
    if (answer != 'K') return instanceError(4, "The running instance refused the URLs");
    return {};
}

}  // namespace

// One accepted connection: the bytes received so far, its read source and idle timer, and the URLs
// once a valid message is complete.
struct SingleInstance::Connection {
    int fd = -1;
    std::string buffer;
    std::shared_ptr<dispatch::FdSource> source;
    std::shared_ptr<dispatch::Timer> timer;
    std::vector<std::string> urls;
};

std::string SingleInstance::socketPath(const std::string& name) {
    // $XDG_RUNTIME_DIR is used only when it is absolute and names an existing directory; otherwise
    // the socket goes in the file manager's temporary directory.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(runtime) + "/larkspan/" + name + ".socket";
    return fnd::FileManager::defaultManager().temporaryDirectory() + "/" + name + ".socket";
}

// Example: {"ab"} encodes as the 8 magic bytes, then 01 00 00 00, then 02 00 00 00, then 'a' 'b',
// for 18 bytes in all.
std::string SingleInstance::encode(const std::vector<std::string>& urls) {
    std::string out(kMagic, sizeof kMagic);
    putU32(out, uint32_t(urls.size()));
    for (auto& u : urls) {
        putU32(out, uint32_t(u.size()));
        out += u;
    }
    return out;
}

fnd::Status SingleInstance::send(const std::string& socketPath, const std::vector<std::string>& urls) {
    sockaddr_un addr;
    if (!fillAddress(socketPath, addr)) return instanceError(1, "The socket path is too long: " + socketPath);
    // Connects and hands over without taking the launch lock.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0) return fnd::Error::posix(errno, "socket");
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fnd::fileError(errno, "connect", socketPath);
    return handOver(fd.fd, urls);
}

fnd::Result<SingleInstance::Role> SingleInstance::acquire(const std::string& name,
                                                          const std::vector<std::string>& urls,
                                                          std::unique_ptr<SingleInstance>* primary) {
    return acquireAt(socketPath(name), urls, primary);
}

fnd::Result<SingleInstance::Role> SingleInstance::acquireAt(const std::string& path,
                                                            const std::vector<std::string>& urls,
                                                            std::unique_ptr<SingleInstance>* primary) {
    sockaddr_un addr;
    if (!fillAddress(path, addr)) return instanceError(1, "The socket path is too long: " + path);
    // The socket's directory, with any missing parents, is created private to the user before the
    // lock file is opened in it.
    const std::string dir = path.substr(0, path.rfind('/'));
    if (auto made = fnd::FileManager::defaultManager().createDirectory(dir, true, 0700); !made) return made.error();

    // One launch at a time decides who is primary.
    Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.fd < 0) return fnd::fileError(errno, "open", path + ".lock");
    // Blocks until any other launch is done. The lock is released when `lock` closes at return, by
    // which time this process has either handed over or is listening.
    while (::flock(lock.fd, LOCK_EX) != 0)
        if (errno != EINTR) return fnd::fileError(errno, "lock", path + ".lock");

    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.fd < 0) return fnd::Error::posix(errno, "socket");
    // A successful connect means a primary is running, and its answer decides the result.
    if (::connect(probe.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        auto sent = handOver(probe.fd, urls);
        if (!sent) return sent.error();
        return Role::HandedOver;
    }
    int err = errno;
    // ENOENT means there is no socket file, and ECONNREFUSED means a file with no listener. Any
    // other failure is reported.
    if (err != ECONNREFUSED && err != ENOENT) return fnd::fileError(err, "connect", path);
    // Nobody listens: a socket left by a process that ended goes, ours takes its place.
    if (err == ECONNREFUSED) {
        struct stat st;
        // lstat does not follow links, so only a socket file is unlinked.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            return instanceError(1, "Something other than a socket is in the way: " + path);
        ::unlink(path.c_str());
    }
    // Non-blocking, so acceptAll can drain pending connections and stop at EAGAIN.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.fd < 0) return fnd::Error::posix(errno, "socket");
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fnd::fileError(errno, "bind", path);
    ::chmod(path.c_str(), 0600);
    // After bind, the socket file is limited to its owner. The backlog of 16 holds launches that
    // arrive before setHandler starts accepting.
    if (::listen(listener.fd, 16) != 0) return fnd::fileError(errno, "listen", path);
    // Ownership of the listening descriptor moves into the object, whose destructor closes it and
    // unlinks the path. `primary` must be non-null.
    primary->reset(new SingleInstance(path, listener.release()));
    return Role::Primary;
}

SingleInstance::SingleInstance(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

SingleInstance::~SingleInstance() {
    // Connections still being read are closed without an answer and never reach the handler.
    for (auto& c : connections_) {
        if (c->source) c->source->cancel();
        if (c->timer) c->timer->invalidate();
        ::close(c->fd);
    }
    if (source_) source_->cancel();
    // Only an object holding a listening descriptor removes the socket file.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void SingleInstance::setHandler(Handler handler) {
    handler_ = std::move(handler);
    // The listener is registered once; later calls only replace the handler. Until the first call,
    // connections wait in the backlog.
    if (!source_) source_ = dispatch::RunLoop::main().addFd(fd_, [this] { acceptAll(); });
}

void SingleInstance::acceptAll() {
    for (;;) {
        // Accepted sockets are non-blocking, so readFrom's drain loop cannot stall the main loop.
        int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno == EINTR) continue;
            return;  // EAGAIN, or a connection that went away before we took it
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel reports the peer's credentials. A peer with another user id, or one whose
        // credentials cannot be read, is closed without an answer.
        if (::getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            fnd::log(fnd::LogLevel::Error, "ui: refused a hand-over from another user");
            ::close(cfd);
            continue;
        }
        auto c = std::make_shared<Connection>();
        c->fd = cfd;
        // Callbacks hold only weak references: connections_ keeps each Connection alive until
        // finish erases it, after which late callbacks find nothing.
        std::weak_ptr<Connection> weak = c;
        c->source = dispatch::RunLoop::main().addFd(cfd, [this, weak] {
            if (auto conn = weak.lock()) readFrom(conn);
        });
        // A one-shot timer refuses a sender that has not completed its message within kIdleTimeout
        // (10 s).
        c->timer = dispatch::Timer::schedule(
            kIdleTimeout, false,
            [this, weak](dispatch::Timer&) {
                if (auto conn = weak.lock()) {
                    fnd::log(fnd::LogLevel::Error, "ui: a hand-over stalled; closing it");
                    finish(conn, false);
                }
            },
            dispatch::RunLoop::main());
        connections_.push_back(c);
    }
}

void SingleInstance::readFrom(const std::shared_ptr<Connection>& c) {
    char chunk[16384];
    bool closed = false;
    // Drains everything available until the socket would block; recv returning 0 or failing means
    // the peer has closed.
    for (;;) {
        ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            c->buffer.append(chunk, size_t(n));
            // Reading stops once more than the largest valid message has arrived: 12 + 256 × (4 +
            // 65536) = 16,778,252 bytes.
            if (c->buffer.size() > 12 + kMaxURLs * (4 + kMaxURLBytes)) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        closed = true;  // end of stream or an error
        break;
    }

    // Check what has arrived so far; refuse as soon as something is wrong.
    const std::string& b = c->buffer;
    size_t have = b.size();
    // Only the prefix that has arrived is compared, so "LKO" waits for more while a wrong first
    // byte is refused at once. With nothing received, the comparison covers zero bytes.
    if (std::memcmp(b.data(), kMagic, std::min(have, sizeof kMagic)) != 0) return finish(c, false);
    bool complete = false;
    if (have >= 12) {
        uint32_t count = getU32(b, 8);
        // The count is checked before any URL is parsed, so a huge count is refused without
        // waiting for more data.
        if (count > kMaxURLs) return finish(c, false);
        size_t at = 12;
        std::vector<std::string> urls;
        bool whole = true;
        for (uint32_t i = 0; i < count; ++i) {
            // A length prefix or URL body not yet fully received marks the message incomplete. The
            // next readable event parses again from the start of the buffer.
            if (have < at + 4) {
                whole = false;
                break;
            }
            // Example: after the 12-byte header, a length of 2 followed by "ab" yields "ab" and
            // moves `at` to 18.
            uint32_t len = getU32(b, at);
            if (len > kMaxURLBytes) return finish(c, false);
            if (have < at + 4 + len) {
                whole = false;
                break;
            }
            urls.push_back(b.substr(at + 4, len));
            at += 4 + len;
        }
        if (whole) {
            // A complete message must end exactly at `at`; any extra bytes refuse it.
            if (have != at) return finish(c, false);  // trailing bytes
            for (auto& u : urls)
                if (!fnd::utf8::isValid(u) || u.find('\0') != std::string::npos) return finish(c, false);
            c->urls = std::move(urls);
            complete = true;
        }
    }
    if (complete) return finish(c, true);
    // A peer that closed before sending a whole message is refused; otherwise the connection waits
    // for more data or for the idle timer.
    if (closed) finish(c, false);
}

void SingleInstance::finish(const std::shared_ptr<Connection>& c, bool ok) {
    // This lookup makes finish run once per connection: a timer firing after the read already
    // finished, or the reverse, does nothing.
    auto it = std::find(connections_.begin(), connections_.end(), c);
    if (it == connections_.end()) return;
    connections_.erase(it);
    // The one-byte answer is sent without blocking and its failure is ignored, since the
    // connection closes either way.
    char answer = ok ? 'K' : 'E';
    (void)!::send(c->fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (c->source) c->source->cancel();
    if (c->timer) c->timer->invalidate();
    ::close(c->fd);
    if (!ok) {
        fnd::log(fnd::LogLevel::Error, "ui: refused a malformed hand-over");
        return;
    }
    // The handler runs last, with the URLs in the order sent. With no handler set, a valid message
    // is still answered 'K'.
    if (handler_) handler_(c->urls);
}

}  // namespace ui
