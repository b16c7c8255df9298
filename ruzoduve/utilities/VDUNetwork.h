#pragma once
// VDUNetwork — the SDK's HTTP client: gzipped POSTs and plain GETs, one URL session per
// request (VDUNetworkURLSession), a table of the requests in flight, the reachability of
// one host, and failures as errors of kVDUNetworkErrorDomain.
//
// What a caller may rely on:
//  - postURL/getURL return the request's session ID, or nullopt when it could not start;
//    the handler runs exactly once, on the given queue (the main queue when none), after
//    the request has left the table, never during the call: with the response and body
//    (any HTTP status, no error), or with an error and neither.
//  - A request that cannot start reports one error: 1 (no URL), 3 (payload not
//    compressible), 4 (no request), or the session's own 2 (no URL session).
//  - POST headers are exactly "Content-Length", "Content-Type"
//    ("application/x-www-form-urlencoded") and "Content-Encoding" ("gzip"), plus what the
//    transport adds; a GET's headers are exactly the ones given. Requests ignore the local
//    cache and time out after timeoutInterval seconds (0 means 60).
//  - Once the client is gone its handlers are not called.
//  - Messages go to the logger delegate; without one, errors, warnings and infos (and
//    everything in debug mode) are printed and logged as "<Vodade/Utilities/Network/LEVEL>
//    text: contexts".

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"
#include "platform/net/Session.h"
#include "ruzoduve/promises/VDPPromise.h"
#include "ruzoduve/utilities/VDUMutableDictionary.h"
#include "ruzoduve/utilities/VDUNetworkLoggerDelegate.h"
#include "ruzoduve/utilities/VDUNetworkURLSession.h"
#include "ruzoduve/utilities/VDUReachabilityChecker.h"

class VDUNetworkReachabilityDelegate {
  public:
    virtual ~VDUNetworkReachabilityDelegate() = default;
    virtual void reachabilityDidChange() = 0;
};

class VDUNetwork : public VDUReachabilityDelegate,
                   public VDUNetworkLoggerDelegate,
                   public std::enable_shared_from_this<VDUNetwork> {
    struct Tag {};

  public:
    using CompletionHandler = std::function<void(std::optional<net::Response>, std::optional<fnd::Data>,
                                                 std::optional<fnd::Error>)>;
    static constexpr const char* kDefaultReachabilityHost = "127.0.0.1";

    // Null when the reachability checker cannot be made or started.
    static std::shared_ptr<VDUNetwork> initWithReachabilityHost(const std::string& host);
    static std::shared_ptr<VDUNetwork> init() { return initWithReachabilityHost(kDefaultReachabilityHost); }
    explicit VDUNetwork(Tag) {}
    ~VDUNetwork() override;

    std::optional<std::string> postURL(const std::optional<fnd::URL>& url, const fnd::Data& payload,
                                       std::optional<dispatch::Queue> queue, bool usingBackgroundSession,
                                       CompletionHandler handler);
    std::optional<std::string> getURL(const std::optional<fnd::URL>& url, const net::HeaderFields& headers,
                                      std::optional<dispatch::Queue> queue, bool usingBackgroundSession,
                                      CompletionHandler handler);

    bool hasUploadInProgress() const { return requests_.count() > 0; }
    bool isNetworkConnected() const { return networkConnected_; }
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }
    bool isDebugModeEnabled() const { return debugMode_; }
    void setIsDebugModeEnabled(bool on) { debugMode_ = on; }
    // A null delegate is refused (logged) and the previous one stays.
    void setLoggerDelegate(std::weak_ptr<VDUNetworkLoggerDelegate> delegate);
    std::shared_ptr<VDUNetworkLoggerDelegate> loggerDelegate() const { return loggerDelegate_.lock(); }
    void setReachabilityDelegate(std::weak_ptr<VDUNetworkReachabilityDelegate> d) {
        reachabilityDelegate_ = std::move(d);
    }
    const std::shared_ptr<VDUReachabilityChecker>& reachability() const { return reachability_; }

    static void handleEventsForBackgroundURLSessionID(const std::string& identifier,
                                                      VDUNetworkURLSession::SystemCompletionHandler handler);

    // VDUNetworkLoggerDelegate (the client's own session objects log through it).
    void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t code,
                                 const std::optional<std::string>& message,
                                 const std::vector<VDPResolution>& contexts) override;
    void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t code,
                                 const std::optional<std::string>& message,
                                 const VDPResolution& context) override;
    void VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t code,
                                 const std::optional<std::string>& message) override;
    // VDUReachabilityDelegate.
    void reachabilityStatusChanged(VDUReachabilityChecker& checker, VDUReachabilityStatus status) override;

  private:
    void handleErrorWithCode(int64_t code, std::optional<dispatch::Queue> queue, CompletionHandler handler);
    std::optional<std::string> startRequest(const std::shared_ptr<VDUNetworkURLSession>& session, bool post,
                                            const net::Request& request, std::optional<dispatch::Queue> queue,
                                            CompletionHandler handler);
    double effectiveTimeout() const { return timeoutInterval_ == 0 ? 60.0 : timeoutInterval_.load(); }

    std::shared_ptr<VDUReachabilityChecker> reachability_;
    VDUMutableDictionary<std::string, std::shared_ptr<VDUNetworkURLSession>> requests_;
    std::atomic<bool> networkConnected_{false};
    std::atomic<bool> debugMode_{false};
    std::atomic<double> timeoutInterval_{60.0};
    std::weak_ptr<VDUNetworkLoggerDelegate> loggerDelegate_;
    std::weak_ptr<VDUNetworkReachabilityDelegate> reachabilityDelegate_;
};

// The object a data-task promise fulfils with.
class VDUURLSessionDataResponse : public fnd::Object {
  public:
    VDUURLSessionDataResponse(net::Response response, std::optional<fnd::Data> body)
        : HTTPResponse_(std::move(response)), HTTPBody_(std::move(body)) {}
    const net::Response& HTTPResponse() const { return HTTPResponse_; }
    // The body as it came, empty data for an empty one.
    const std::optional<fnd::Data>& HTTPBody() const { return HTTPBody_; }

  private:
    net::Response HTTPResponse_;
    std::optional<fnd::Data> HTTPBody_;
};

// A data task of `session` for `request`, resumed at once: fulfilled with a
// VDUURLSessionDataResponse when any HTTP answer came, rejected with the task's error.
VDPPromise::Ptr vdu_dataTaskPromiseWithRequest(const std::shared_ptr<net::Session>& session,
                                               net::Request request);
