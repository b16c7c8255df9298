#pragma once
// standin::Server — a local HTTP and HTTPS server for tests and demos, the base of the
// service stand-ins. It listens on 127.0.0.1 only, on ephemeral ports:
//   - http:       plain HTTP/1.1;
//   - https:      TLS with a leaf of the test CA for 127.0.0.1/localhost;
//   - untrusted:  TLS with a self-signed leaf for the same names;
//   - wrongHost:  TLS with a leaf of the test CA for another name.
// Every listener answers from the same script and logs every request (bodies with a gzip
// Content-Encoding are logged gunzipped, with the length that came over the wire).
//
// Scripted answers: status, header fields, body, a delay before answering, a drop (the
// connection closes in the middle of the body), a redirect (status 3xx and Location).
// Unscripted requests get 404.
//
// Hostile answers, for clients that must stay small and quick whatever a server does: a
// huge announced body (`length` filler bytes), an endless one, either of them trickling
// (`interval` real seconds between chunks), any status the wire can carry (999), and,
// with the bodies of Bombs.h, small answers that inflate without bound. Such a body stops
// when the client goes away or the server stops; bytesSent() tells how much went out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/standin/Certificates.h"
#include "tools/standin/Listener.h"

namespace standin {

struct Answer {
    int status = 200;
    Fields headers;
    std::string body;
    double delay = 0;      // real seconds before the answer
    bool drop = false;     // close the connection after half the body
    std::string location;  // for 3xx answers
    // In place of `body`: `length` bytes of "x" announced by Content-Length, or (endless)
    // a chunked body that never ends, in chunks of `chunk` bytes `interval` seconds apart.
    uint64_t length = 0;
    bool endless = false;
    size_t chunk = 64 * 1024;
    double interval = 0;
};

struct LoggedRequest {
    std::string listener;  // "http", "https", "untrusted", "wrongHost"
    std::string method;
    std::string path;     // with the query
    std::string version;  // "HTTP/1.1"
    Fields headers;       // as received
    std::string body;     // gunzipped when it came gzipped
    bool gzipped = false;
    long wireLength = -1;  // Content-Length as received (-1 without)
    std::string header(const std::string& name) const;
};

class Server {
  public:
    enum class Listener { Http, Https, Untrusted, WrongHost };
    // How long every listener waits for a client (standin::Listener::Options).
    struct Options {
        int keepAliveSeconds = 30;
        int readTimeoutSeconds = 30;
    };
    Server();
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port(Listener which) const;
    // TLS handshakes begun with the listener since the server started (0 for Http).
    uint64_t handshakes(Listener which) const;
    // "http://127.0.0.1:<port><path>" or "https://…".
    std::string url(Listener which, const std::string& path) const;
    const Certificates& certificates() const { return certificates_; }

    // Answers requests of `method` ("*" for any) to `path` (exact, without the query; "*"
    // for any). The first rule that matches answers.
    void script(const std::string& method, const std::string& path, Answer answer);
    void clearScript();
    // The answer to unscripted requests (404 "not scripted" unless set).
    void setFallback(Answer answer);

    std::vector<LoggedRequest> requests() const;
    // Clears the log and the count of body bytes sent.
    void clearRequests();
    // Body bytes of answers that went out since the last clearRequests().
    uint64_t bytesSent() const { return bytesSent_.load(); }
    // Waits (real time, bounded) until at least `count` requests were logged.
    bool waitForRequests(size_t count, double seconds) const;
    // Every logged request is also printed here (null: not printed).
    void setLogStream(FILE* stream);

    void stop();

  private:
    struct Rule {
        std::string method, path;
        Answer answer;
    };
    void handle(const std::string& listener, const httplib::Request& req, httplib::Response& res);
    Answer answerFor(const std::string& method, const std::string& path) const;
    void log(LoggedRequest request);
    bool sleepUnlessStopped(double seconds);
    bool isStopped() const;
    void sendHostile(const Answer& answer, const std::string& type, httplib::Response& res);

    Certificates certificates_;
    std::vector<std::unique_ptr<standin::Listener>> listeners_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Rule> rules_;
    Answer fallback_{404, {}, "not scripted\n", 0, false, {}};
    std::vector<LoggedRequest> requests_;
    FILE* logStream_ = nullptr;
    bool stopped_ = false;
    std::atomic<uint64_t> bytesSent_{0};
};

// A loopback TCP port nothing listens on (bound, read back and released): for connections
// that must be refused, or for another server to take.
int unusedLoopbackPort();

}  // namespace standin
