#pragma once
// ui::SingleInstance — at most one running instance of the app per user: the first launch
// listens on a Unix-domain socket; a later launch hands its URLs to it and exits.
//
// The socket is "<name>.socket" in $XDG_RUNTIME_DIR/larkspan (when that variable names a
// directory), else in the sandbox's tmp/; its directory is private to the user (0700).
//
// Wire format of a hand-over (all integers little-endian):
//   "LKOPEN01", uint32 count, then count × (uint32 length, length bytes of UTF-8);
// answered by one byte: 'K' taken, 'E' refused. Limits: kMaxURLs URLs of at most
// kMaxURLBytes bytes each; anything else, a connection from another user, or a sender that
// stalls for kIdleTimeout seconds (on the dispatch clock) is refused and closed. Nothing a
// peer sends can crash the listener or reach the handler unless the whole message is valid.
//
// What a caller may rely on:
// - acquire() answers Primary (this process now owns the socket; a socket left behind by a
//   process that died is replaced), HandedOver (a running instance took the URLs) or an
//   error. Two launches at the same moment agree on one primary (a lock serialises them).
// - The primary's handler runs on the main run loop, once per valid hand-over, with the
//   URLs in the order sent.
// - The socket file is removed when the primary's object is destroyed.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace dispatch {
class FdSource;
class Timer;
}

namespace ui {

inline constexpr const char* kSingleInstanceErrorDomain = "ui.SingleInstance";

class SingleInstance {
public:
    static constexpr size_t kMaxURLs = 256;
    static constexpr size_t kMaxURLBytes = 64 * 1024;
    static constexpr double kIdleTimeout = 10;
    // How long a second launch waits for the running instance to answer (real time).
    static constexpr int kHandOverTimeoutMs = 5000;

    enum class Role { Primary, HandedOver };
    using Handler = std::function<void(const std::vector<std::string>& urls)>;

    static std::string socketPath(const std::string& name);

    // Becomes the primary instance, or hands `urls` to the running one.
    static fnd::Result<Role> acquire(const std::string& name, const std::vector<std::string>& urls,
                                     std::unique_ptr<SingleInstance>* primary);
    // The same at an explicit socket path.
    static fnd::Result<Role> acquireAt(const std::string& socketPath, const std::vector<std::string>& urls,
                                       std::unique_ptr<SingleInstance>* primary);

    // Sends `urls` to whoever listens at `socketPath` (used by acquire; tests).
    static fnd::Status send(const std::string& socketPath, const std::vector<std::string>& urls);
    // The bytes of one hand-over message.
    static std::string encode(const std::vector<std::string>& urls);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    const std::string& path() const { return path_; }
    // Starts serving hand-overs on the main run loop.
    void setHandler(Handler handler);
    // Connections being read right now.
    size_t pendingConnections() const { return connections_.size(); }

private:
    struct Connection;
    SingleInstance(std::string path, int fd);
    void acceptAll();
    void readFrom(const std::shared_ptr<Connection>& c);
    void finish(const std::shared_ptr<Connection>& c, bool ok);

    std::string path_;
    int fd_ = -1;
    Handler handler_;
    std::shared_ptr<dispatch::FdSource> source_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace ui
