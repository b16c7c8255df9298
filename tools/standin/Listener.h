#pragma once
// standin::Listener — one HTTP or HTTPS listener on 127.0.0.1, the part every stand-in
// service shares: it binds (the given port, or an ephemeral one), runs the library's loop on
// a thread of its own, hands every request of the routed methods to one handler, and stops
// (joining that thread) on stop() or destruction. stop() returns once the loop has ended,
// whenever it comes: before the loop started, while it waits for a connection, or while
// requests are handled. It ends the reading of every open connection, so a connection
// waiting for its client's next request holds it for no time; an answer being written is
// finished first.
//
// Beside it, the pieces of an answer the services all give the same way: the fields a
// request came with, a body of known length, a body cut off in the middle.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/standin/Certificates.h"
#include "tools/standin/RequestLog.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace standin {

class Listener {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    struct Options {
        const KeyPair* tls = nullptr;  // null: plain HTTP; else TLS with this leaf
        int port = 0;                  // 0: an ephemeral port
        size_t maxBody = 0;            // the largest body read (0: the library's limit)
        // How long an idle kept-alive connection stays open, and how long a new connection's
        // first request may take to begin. As patient as real servers are with a client
        // starved of time; every connection has a thread of its own, and stop() ends the wait.
        int keepAliveSeconds = 30;
        // How long each step of a TLS handshake and each read of a request may wait for the
        // client.
        int readTimeoutSeconds = 30;
        // The methods handed to the handler; others get the library's own answer.
        std::vector<std::string> methods{"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    };
    Listener(const Options& options, Handler handler);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The bound port; not above 0 when binding failed (nothing then runs).
    int port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:<port>" or "https://…".
    std::string baseURL() const;
    // TLS handshakes begun with this listener since it started (0 for plain HTTP), failed
    // ones included: what a client's connection handling costs the server.
    uint64_t handshakes() const { return handshakes_.load(); }
    void stop();

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::mutex loopMutex_;
    std::condition_variable loopChanged_;
    bool loopEnded_ = false;
    int port_ = 0;
    bool tls_ = false;
    // Counted by OpenSSL's callback of the listener's context, which holds its address.
    std::atomic<uint64_t> handshakes_{0};
};

// The fields a request came with, in the library's order, without the socket addresses the
// library adds as fields of its own.
Fields receivedFields(const httplib::Request& request);
// The same with the names in lower case.
Fields lowerCaseFields(const httplib::Request& request);

// Sends `body` as a provider of known length, so the library never compresses it on its
// own; an empty body is sent as empty content.
void sendKnownLength(httplib::Response& response, std::string body, const std::string& type);
// Announces `body` (64 bytes of "x" when empty) and closes the connection after half of it.
void sendDropped(httplib::Response& response, std::string body, const std::string& type);

}  // namespace standin
