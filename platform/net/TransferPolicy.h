#pragma once
// net::TransferPolicy — what every transfer of a session is held to, whatever its delegate
// answers: servers and proxies are not trusted to be small, quick or honest. A session
// makes one from its configuration; Session.h says what callers see of it.
//  - Body: a response body may grow to maximumBodyBytes, counted after decoding.
//  - Status: a status outside 100-599 is a malformed answer.
//  - Redirects: at most maximumRedirects hops; never from HTTPS to anything else; on a hop
//    to another origin only kFieldsKeptAcrossOrigins travel on; a hop that would drop the
//    body of a request that sends one is refused.
//  - Time: a transfer ends when nothing moved for the idle limit (the request's own
//    timeout, else the configuration's) or when it ran for the total limit.
//  - Connections: a request that a connection closed under it before the server could take
//    it (a send that failed, or a handshake that failed after its chain was trusted; no byte
//    of an answer) goes again on a new connection, at most kMaximumReconnects times in a
//    task, within the task's time.

#include <cstdint>
#include <optional>

#include "platform/net/HttpMessage.h"

namespace net {

// Request fields that follow a redirect to another origin; every other field stays behind.
inline constexpr const char* kFieldsKeptAcrossOrigins[] = {
    "Accept",           "Accept-Encoding", "Accept-Language", "Cache-Control",
    "Content-Encoding", "Content-Type",    "User-Agent"};

class TransferPolicy {
  public:
    struct Limits {
        uint64_t maximumBodyBytes = 0;
        int maximumRedirects = 0;
        double idleSeconds = 0;   // unless the request has a timeout of its own
        double totalSeconds = 0;  // the whole task, redirects included
    };
    explicit TransferPolicy(Limits limits) : limits_(limits) {}
    const Limits& limits() const { return limits_; }

    // --- body
    bool bodyFits(uint64_t bytes) const { return bytes <= limits_.maximumBodyBytes; }
    // The failure of an answer whose body passed the limit: a small encoded answer that
    // inflates without bound cannot be decoded; a plain one is too long.
    fnd::Error bodyTooLarge(const Response& answer, const std::optional<fnd::URL>& url) const;

    // --- status
    static bool isValidStatus(int status) { return status >= 100 && status <= 599; }
    fnd::Error malformedStatus(const std::optional<fnd::URL>& url) const;

    // --- redirects
    // A 3xx answer (but 304) with a Location: a redirect to decide, its body held back.
    static bool isRedirect(int status, const HeaderFields& fields);
    static bool isSecure(const fnd::URL& url);
    // The request a redirect answer proposes after `current` (whose body is `body`): the
    // Location resolved, the method and body as the status has them (301 and 302 turn a
    // POST into a body-less GET, 303 anything but HEAD). No request when the Location is
    // unusable (the answer is then the response); an error when the hop leaves HTTPS.
    struct Proposal {
        std::optional<Request> request;
        std::optional<fnd::Error> error;
    };
    Proposal propose(const Request& current, const Response& answer, const std::optional<fnd::Data>& body,
                     bool secure) const;
    // Whether a task may make its hop number `hop` (1 for the first redirect).
    bool allowsHop(int hop) const { return hop <= limits_.maximumRedirects; }
    // The failure of following `next` (the delegate's choice) in a task that used HTTPS
    // before (`secure`) and sends a body (`sendsBody`, from memory or a file:
    // `bodyFromFile`), or none when it may go.
    std::optional<fnd::Error> refuseHop(const Request& next, bool secure, bool sendsBody,
                                        bool bodyFromFile) const;
    // Whether a hop from `from` to `to` leaves the origin (scheme, host and port).
    static bool crossesOrigin(const fnd::URL& from, const fnd::URL& to);
    // The fields that travel on once a task left its first origin.
    static HeaderFields fieldsKeptAcrossOrigins(const HeaderFields& fields);

    // --- connections
    static constexpr int kMaximumReconnects = 3;
    // Whether a task may open its new connection number `reconnect` (1 for the first) after
    // one closed before the server took the request.
    static bool allowsReconnect(int reconnect) { return reconnect <= kMaximumReconnects; }

    // --- time
    double idleLimit(const Request& request) const {
        return request.timeoutInterval > 0 ? request.timeoutInterval : limits_.idleSeconds;
    }
    // When a task that started at `started` and last moved at `lastActivity` runs out.
    double deadline(const Request& request, double started, double lastActivity) const;
    bool expired(const Request& request, double started, double lastActivity, double now) const;

  private:
    Limits limits_;
};

}  // namespace net
