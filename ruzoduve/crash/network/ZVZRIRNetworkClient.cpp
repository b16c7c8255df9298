/*
 * Sends download and data requests through one session. Each result goes through the response
 * handler, and a retryable outcome is sent again after a back-off until the retry limit. The
 * back-off is jittered and exponential, with "Retry-After" as its floor. Each task's callback
 * holds a strong reference to the client, so the client lives until its chain of retries ends. A
 * session delegate that holds the client weakly forwards invalidation. Destroying the client lets
 * running tasks finish before the session is invalidated, while invalidateAndCancel stops them.
 */
#include "ruzoduve/crash/network/ZVZRIRNetworkClient.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ruzoduve/crash/network/ZVZNetworkResponseHandler.h"
#include "ruzoduve/utilities/VDUTransferLimits.h"

// The session keeps its delegate until it is invalidated; a separate object that holds the
// client weakly lets the client go away (and so invalidate the session) while it is kept.
class ZVZRIRNetworkClient::SessionDelegate : public net::SessionDelegate {
  public:
    explicit SessionDelegate(std::weak_ptr<ZVZRIRNetworkClient> client) : client_(std::move(client)) {}
    void didBecomeInvalid(net::Session&, const std::optional<fnd::Error>& error) override {
        // If the client is already gone, the invalidation notice is dropped.
        if (auto client = client_.lock()) client->URLSessionDidBecomeInvalid(error);
    }

  private:
    std::weak_ptr<ZVZRIRNetworkClient> client_;
};

ZVZRIRNetworkClient::ZVZRIRNetworkClient(Tag) {}

ZVZRIRNetworkClient::~ZVZRIRNetworkClient() {
    // Unlike invalidateAndCancel, this lets tasks already running complete.
    if (session_) session_->finishTasksAndInvalidate();
}

std::shared_ptr<ZVZRIRNetworkClient> ZVZRIRNetworkClient::init() {
    return initWithQueue(std::nullopt);
}

std::shared_ptr<ZVZRIRNetworkClient> ZVZRIRNetworkClient::initWithQueue(
    std::optional<dispatch::Queue> queue) {
    // The default session configuration is adjusted with the transfer limits for crash settings
    // before the session is made.
    return initWithSessionConfiguration(
        VDUTransferLimits::configured(net::SessionConfiguration::defaultConfiguration(),
                                      VDUTransferKind::CrashSettings),
        std::move(queue));
}

std::shared_ptr<ZVZRIRNetworkClient> ZVZRIRNetworkClient::initWithSessionConfiguration(
    net::SessionConfiguration configuration, std::optional<dispatch::Queue> queue) {
    auto client = std::make_shared<ZVZRIRNetworkClient>(Tag{});
    // The delegate gets a weak reference made from the new shared pointer; an empty queue is used
    // when none was given.
    client->session_ = net::Session::make(std::move(configuration), std::make_shared<SessionDelegate>(client),
                                          queue ? *queue : dispatch::Queue{});
    // Callers of every factory must check for nullptr, which is returned when the session cannot
    // be made.
    if (!client->session_) return nullptr;
    return client;
}

fnd::Error ZVZRIRNetworkClient::retryLimitError(const net::Request& request, int retryLimit) const {
    fnd::Dictionary info;
    // A negative limit is clamped to 0 before the unsigned conversion so it cannot wrap around.
    info.set(kZVZNetworkErrorRetryLimitKey, fnd::Value(uint64_t(std::max(retryLimit, 0))));
    info.set(net::kURLErrorFailingURLStringKey, fnd::Value(request.url ? request.url->absoluteString() : ""));
    return ZVZNetworkResponseHandler::errorForCode(ZVZNetworkErrorRetryLimitReached, std::move(info));
}

// tries counts attempts already made. With retryLimit 2, retryable failures send the request at
// tries 0, 1 and 2; the third failure hits the limit and reports -6 in place of the handler's
// error.
void ZVZRIRNetworkClient::startDownloadTaskWithRequest(const net::Request& request, int retryLimit, int tries,
                                                       DownloadCompletion completion) {
    auto self = shared_from_this();
    auto task = session_->downloadTask(request, [self, request, retryLimit, tries, completion](
                                                    std::optional<std::string> location,
                                                    std::optional<net::Response> response,
                                                    std::optional<fnd::Error> error) {
        ZVZNetworkResponseHandler::handleCompletedResponse(
            response, request, error, [&](bool retry, std::optional<fnd::Error> handlerError) {
                if (!retry) {
                    completion(location, response, handlerError);
                } else if (tries < retryLimit) {
                    self->runAfterRetryValueFromResponse(
                        response, tries, [self, request, retryLimit, tries, completion] {
                            self->startDownloadTaskWithRequest(request, retryLimit, tries + 1, completion);
                        });
                } else {
                    // Once the limit is reached, the last response and data are dropped, and only
                    // the limit error reaches the caller.
                    completion(std::nullopt, std::nullopt, self->retryLimitError(request, retryLimit));
                }
            });
    });
    if (!task) {
        // Without a task, the completion runs synchronously on the caller's thread, before this
        // function returns, with -3.
        completion(std::nullopt, std::nullopt,
                   ZVZNetworkResponseHandler::errorForCode(ZVZNetworkErrorNoTask));
        return;
    }
    task->resume();
}

void ZVZRIRNetworkClient::startDataTaskWithRequest(const net::Request& request, int retryLimit, int tries,
                                                   DataCompletion completion) {
    auto self = shared_from_this();
    auto task =
        session_->dataTask(request, [self, request, retryLimit, tries, completion](
                                        std::optional<fnd::Data> data, std::optional<net::Response> response,
                                        std::optional<fnd::Error> error) {
            ZVZNetworkResponseHandler::handleCompletedResponse(
                response, request, error, [&](bool retry, std::optional<fnd::Error> handlerError) {
                    if (!retry) {
                        completion(data, response, handlerError);
                    } else if (tries < retryLimit) {
                        self->runAfterRetryValueFromResponse(
                            response, tries, [self, request, retryLimit, tries, completion] {
                                self->startDataTaskWithRequest(request, retryLimit, tries + 1, completion);
                            });
                    } else {
                        completion(std::nullopt, std::nullopt, self->retryLimitError(request, retryLimit));
                    }
                });
        });
    // Same no-task path as for downloads: the completion runs at once with -3, and no request is
    // sent.
    if (!task) {
        completion(std::nullopt, std::nullopt,
                   ZVZNetworkResponseHandler::errorForCode(ZVZNetworkErrorNoTask));
        return;
    }
    task->resume();
}

double ZVZRIRNetworkClient::computeDelayForResponse(const std::optional<net::Response>& response, int tries) {
    // Tries 0 and 1 both use 2^1. The jitter is in [0.9, 1.1), so the delay is about 1.8 to 2.2 s,
    // then 3.6 to 4.4 s at try 2 and 7.2 to 8.8 s at try 3.
    int exponent = tries > 1 ? tries : 1;
    double backoff = generateRandomJitter() * std::pow(2.0, exponent);
    // The server's "Retry-After" is a floor, not a base to raise: 30 s at the second try
    // would otherwise become 900 s.
    if (ZVZNetworkResponseHandler::hasRetryValue(response))
        return std::max(ZVZNetworkResponseHandler::retryValueForResponse(response), backoff);
    return backoff;
}

void ZVZRIRNetworkClient::runAfterRetryValueFromResponse(const std::optional<net::Response>& response,
                                                         int attempts, std::function<void()> block) {
    runAfterRetryValueFromResponse(response, attempts, dispatch::Queue::global(dispatch::Priority::Default),
                                   std::move(block));
}

void ZVZRIRNetworkClient::runAfterRetryValueFromResponse(const std::optional<net::Response>& response,
                                                         int attempts, const dispatch::Queue& queue,
                                                         std::function<void()> block) {
    double delay = computeDelayForResponse(response, attempts);
    // The delay in whole nanoseconds, as a dispatch time is.
    double nanoseconds = std::trunc(delay * 1e9);
    queue.after(nanoseconds / 1e9, std::move(block));
}

double ZVZRIRNetworkClient::generateRandomJitter() {
    // The bounds are float literals widened to double, so they carry float rounding: 0.9f is not
    // exactly 0.9.
    return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

double ZVZRIRNetworkClient::randomDoubleWithMin(double min, double max) {
    // drand48 returns values in [0, 1), so the result lies in [min, max) and never reaches max.
    return min + (max - min) * drand48();
}

void ZVZRIRNetworkClient::invalidateAndCancel() {
    if (session_) session_->invalidateAndCancel();
}
