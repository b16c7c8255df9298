#pragma once
// ZVZRIRNetworkClient — the crash reporter's URL-session client: data and download tasks
// with a retry limit and a jittered back-off that honours "Retry-After".
//
// What a caller may rely on:
// - A request with retry limit n is sent at most n + 1 times. Each completion runs once,
//   on the delegate queue (the queue given at creation, else the session's own serial
//   queue): (body or file location, response, nil) on success; the response and an error
//   of ZVZNetworkResponseHandler for an HTTP failure; the URL error for a transport
//   failure that is not retried; (nil, nil, -6 with "retryLimit") once retries run out;
//   (nil, nil, -3) when the session makes no task (after invalidation).
// - A download's file exists only during its completion.
// - Back-off: jitter × 2^max(tries, 1) seconds, jitter uniform in [0.9, 1.1] (single
//   precision bounds) from drand48(); a "Retry-After" of r seconds makes it
//   max(r, that). The wait is a dispatch timer on the clock, on the default global queue,
//   and the next attempt is made from there.
// - Destroying the client lets its running tasks finish and then invalidates the session;
//   invalidateAndCancel() cancels them (their completions get the cancellation, which is
//   never retried) and no task can be started afterwards.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/net/Session.h"

class ZVZRIRNetworkClient : public std::enable_shared_from_this<ZVZRIRNetworkClient> {
    struct Tag {};

  public:
    using DownloadCompletion =
        std::function<void(std::optional<std::string> location, std::optional<net::Response> response,
                           std::optional<fnd::Error> error)>;
    using DataCompletion =
        std::function<void(std::optional<fnd::Data> data, std::optional<net::Response> response,
                           std::optional<fnd::Error> error)>;
    static constexpr int kDefaultRetryLimit = 10;

    static std::shared_ptr<ZVZRIRNetworkClient> init();
    // A null queue: the session makes its own serial queue.
    static std::shared_ptr<ZVZRIRNetworkClient> initWithQueue(std::optional<dispatch::Queue> queue);
    static std::shared_ptr<ZVZRIRNetworkClient> initWithSessionConfiguration(
        net::SessionConfiguration configuration, std::optional<dispatch::Queue> queue);
    ZVZRIRNetworkClient(Tag);
    ~ZVZRIRNetworkClient();

    const std::shared_ptr<net::Session>& session() const { return session_; }

    void startDownloadTaskWithRequest(const net::Request& request, int retryLimit, int tries,
                                      DownloadCompletion completion);
    void startDownloadTaskWithRequest(const net::Request& request, int retryLimit,
                                      DownloadCompletion completion) {
        startDownloadTaskWithRequest(request, retryLimit, 0, std::move(completion));
    }
    void startDownloadTaskWithRequest(const net::Request& request, DownloadCompletion completion) {
        startDownloadTaskWithRequest(request, kDefaultRetryLimit, 0, std::move(completion));
    }
    void startDataTaskWithRequest(const net::Request& request, int retryLimit, int tries,
                                  DataCompletion completion);
    void startDataTaskWithRequest(const net::Request& request, int retryLimit, DataCompletion completion) {
        startDataTaskWithRequest(request, retryLimit, 0, std::move(completion));
    }
    void startDataTaskWithRequest(const net::Request& request, DataCompletion completion) {
        startDataTaskWithRequest(request, kDefaultRetryLimit, 0, std::move(completion));
    }

    double computeDelayForResponse(const std::optional<net::Response>& response, int tries);
    void runAfterRetryValueFromResponse(const std::optional<net::Response>& response, int attempts,
                                        std::function<void()> block);
    void runAfterRetryValueFromResponse(const std::optional<net::Response>& response, int attempts,
                                        const dispatch::Queue& queue, std::function<void()> block);
    double generateRandomJitter();
    static double randomDoubleWithMin(double min, double max);

    void invalidateAndCancel();
    // The session delegate's call; nothing to do.
    void URLSessionDidBecomeInvalid(const std::optional<fnd::Error>&) {}

  private:
    class SessionDelegate;
    fnd::Error retryLimitError(const net::Request& request, int retryLimit) const;

    std::shared_ptr<net::Session> session_;
};
