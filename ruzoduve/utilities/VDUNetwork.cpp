/*
 * Provides the SDK's HTTP client. It builds gzipped POSTs and plain GETs, each on a new
 * VDUNetworkURLSession. The session is kept in requests_ under its session ID until the result is
 * handed to the caller's handler on the given queue, or on the main queue when none is given.
 * Failures before a request starts become network-domain errors, delivered asynchronously.
 * Messages go to a live logger delegate; without one they are filtered by level and debug mode,
 * then written to the platform log and the VDU logger. Reachability callbacks update the
 * connection flag, and a free function wraps a data task in a promise.
 */
#include "ruzoduve/utilities/VDUNetwork.h"

#include "platform/foundation/Log.h"
#include "ruzoduve/utilities/VDUGzip.h"

namespace {

constexpr const char* kNetworkService = "[VDUNetwork]";

// Any level not listed, including Notice and out-of-range values, prints as NOTICE.
const char* levelName(VDULoggerLevel level) {
    switch (level) {
        case VDULoggerLevelError:
            return "ERROR";
        case VDULoggerLevelWarning:
            return "WARNING";
        case VDULoggerLevelInfo:
            return "INFO";
        case VDULoggerLevelDebug:
            return "DEBUG";
        default:
            return "NOTICE";
    }
}

// A nil context or a null value prints "(nil)", a string value prints as its raw text, and
// anything else prints its description.
std::string contextText(const VDPResolution& c) {
    if (c.isNil() || (c.isValue() && c.value().isNull())) return "(nil)";
    if (c.isValue() && c.value().isString()) return c.value().string();
    return c.description();
}

}  // namespace

// The network is created first because the checker needs a shared pointer to it. When make or
// start fails, null is returned, and the network's destructor stops the checker.
std::shared_ptr<VDUNetwork> VDUNetwork::initWithReachabilityHost(const std::string& host) {
    auto network = std::make_shared<VDUNetwork>(Tag{});
    network->reachability_ = VDUReachabilityChecker::make(network, host);
    if (!network->reachability_ || !network->reachability_->start()) return nullptr;
    return network;
}

VDUNetwork::~VDUNetwork() {
    if (reachability_) {
        // The delegate is cleared before stopping, so the checker cannot call back into a network
        // that is being destroyed.
        reachability_->setReachabilityDelegate({});
        reachability_->stop();
    }
}

// Builds an error with the context "Failed to create network request" and logs it as a warning
// with code 900002, with the code and the error as contexts. The handler always runs later on the
// queue, never during this call; without a handler only the log is written.
void VDUNetwork::handleErrorWithCode(int64_t code, std::optional<dispatch::Queue> queue,
                                     CompletionHandler handler) {
    auto error = VDUNetworkError(code, "Failed to create network request");
    VDUNetwork_logWithLevel(
        VDULoggerLevelWarning, 900002, std::string("Failed to create network request. Code, error"),
        std::vector<VDPResolution>{VDPResolution(fnd::Value(code)), VDPResolution(error)});
    if (!handler) return;
    queue.value_or(dispatch::Queue::main()).async([handler, error] {
        handler(std::nullopt, std::nullopt, error);
    });
}

std::optional<std::string> VDUNetwork::startRequest(const std::shared_ptr<VDUNetworkURLSession>& session,
                                                    bool post, const net::Request& request,
                                                    std::optional<dispatch::Queue> queue,
                                                    CompletionHandler handler) {
    // A weak capture keeps a pending request from keeping the client alive; once the client is
    // gone, the result is dropped.
    std::weak_ptr<VDUNetwork> weak = weak_from_this();
    auto completion = [weak, queue, handler](std::optional<net::Response> response,
                                             std::optional<fnd::Data> data, const std::string& sessionID,
                                             std::optional<fnd::Error> error) {
        auto self = weak.lock();
        if (!self) return;  // the client is gone: nobody to tell
        // The body is handed on, never copied.
        queue.value_or(dispatch::Queue::main())
            .async([self, handler, response = std::move(response), data = std::move(data), sessionID,
                    error = std::move(error)]() mutable {
                // The removal is posted before the handler runs, so a count read from inside the
                // handler, such as hasUploadInProgress, already excludes this request.
                if (!sessionID.empty()) self->requests_.removeObjectForKey(sessionID);
                if (handler) handler(std::move(response), std::move(data), std::move(error));
            });
    };
    // Known before the call: the table must hold the request before its completion can run.
    const std::string id = session->sessionID();
    requests_.setObject(session, id);
    auto started = post ? session->sessionIDFromAsyncPOSTRequest(request, completion)
                        : session->sessionIDFromAsyncGETRequest(request, completion);
    if (!started) {
        // The session object has reported its failure (code 2) through the completion:
        // the caller hears of it once.
        requests_.removeObjectForKey(id);
        return std::nullopt;
    }
    // Logged only after a successful start, with code 900000 for POST and 900001 for GET; without
    // a delegate, debug lines appear only in debug mode.
    VDUNetwork_logWithLevel(VDULoggerLevelDebug, post ? 900000 : 900001,
                            std::string(post ? "Uploading data. Host" : "Downloading data. Host"),
                            VDPResolution(fnd::Value(request.url->absoluteString())));
    return started;
}

std::optional<std::string> VDUNetwork::postURL(const std::optional<fnd::URL>& url, const fnd::Data& payload,
                                               std::optional<dispatch::Queue> queue, bool background,
                                               CompletionHandler handler) {
    // A missing URL or an empty absolute string gives error code 1; the caller gets nullopt now
    // and the error later through the handler.
    if (!url || url->absoluteString().empty()) {
        handleErrorWithCode(VDUNetworkErrorCodeInvalidURL, queue, std::move(handler));
        return std::nullopt;
    }
    // effectiveTimeout turns a stored 0 into 60 seconds.
    net::Request request(*url, effectiveTimeout());
    request.cachePolicy = net::CachePolicy::ReloadIgnoringLocalCacheData;
    fnd::Error gzipError;
    auto body = vdu_dataByGzippingData(payload, &gzipError);
    if (!body) {
        // Compression failure is code 3 when the error has a domain or the payload was non-empty.
        // An empty payload that compresses to nothing without an error is sent with an empty body
        // and Content-Length 0.
        if (!gzipError.domain().empty() || !payload.empty()) {
            handleErrorWithCode(VDUNetworkErrorCodeCompression, queue, std::move(handler));
            return std::nullopt;
        }
        body = fnd::Data{};
    }
    // The length is taken from the compressed size before the body is moved into the request.
    request.headers.set("Content-Length", std::to_string(body->size()));
    request.body = std::move(*body);
    request.method = "POST";
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.headers.set("Content-Encoding", "gzip");
    // Each request gets its own session, given a weak reference to this client.
    auto session = VDUNetworkURLSession::make(weak_from_this());
    session->setBackgroundNetworkEnabled(background);
    return startRequest(session, true, request, queue, std::move(handler));
}

std::optional<std::string> VDUNetwork::getURL(const std::optional<fnd::URL>& url,
                                              const net::HeaderFields& headers,
                                              std::optional<dispatch::Queue> queue, bool background,
                                              CompletionHandler handler) {
    if (!url || url->absoluteString().empty()) {
        handleErrorWithCode(VDUNetworkErrorCodeInvalidURL, queue, std::move(handler));
        return std::nullopt;
    }
    net::Request request(*url, effectiveTimeout());
    request.cachePolicy = net::CachePolicy::ReloadIgnoringLocalCacheData;
    request.method = "GET";
    // The given headers replace any present, so a GET carries exactly these.
    request.headers = headers;
    auto session = VDUNetworkURLSession::make(weak_from_this());
    session->setBackgroundNetworkEnabled(background);
    return startRequest(session, false, request, queue, std::move(handler));
}

void VDUNetwork::setLoggerDelegate(std::weak_ptr<VDUNetworkLoggerDelegate> delegate) {
    // An empty or expired pointer is refused with an error logged under code 900002, and the
    // previous delegate stays.
    if (delegate.expired()) {
        VDULogError(kNetworkService, false, VDUFormat("I-NET%06ld", 900002L),
                    "Cannot set the network logger delegate: delegate does not conform to the network logger "
                    "protocol.");
        return;
    }
    loggerDelegate_ = std::move(delegate);
}

void VDUNetwork::handleEventsForBackgroundURLSessionID(
    const std::string& identifier, VDUNetworkURLSession::SystemCompletionHandler handler) {
    VDUNetworkURLSession::handleEventsForBackgroundURLSessionID(identifier, std::move(handler));
}

// A live delegate receives the message unchanged, with no filtering. Otherwise, without debug mode
// only Error, Warning and Info pass. For example, Warning, message "Host" and one nil context give
// "<Vodade/Utilities/Network/WARNING> Host: (nil)" tagged I-NET900002.
void VDUNetwork::VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t code,
                                         const std::optional<std::string>& message,
                                         const std::vector<VDPResolution>& contexts) {
    if (auto d = loggerDelegate_.lock()) {
        d->VDUNetwork_logWithLevel(level, code, message, contexts);
        return;
    }
    if (!debugMode_ && level != VDULoggerLevelError && level != VDULoggerLevelWarning &&
        level != VDULoggerLevelInfo)
        return;
    // A missing message prints "(Message was nil)" and an empty one prints "(Message was empty)",
    // so the line always has text.
    std::string text = !message ? "(Message was nil)" : message->empty() ? "(Message was empty)" : *message;
    std::string line = std::string("<Vodade/Utilities/Network/") + levelName(level) + "> " + text;
    if (!contexts.empty()) {
        line += ": ";
        for (size_t i = 0; i < contexts.size(); ++i) line += (i ? ", " : "") + contextText(contexts[i]);
    }
    // The same line goes to the platform log at Notice whatever its level, and to the VDU logger
    // at the message's own level.
    fnd::log(fnd::LogLevel::Notice, line);
    VDULoggerWrapper::log(level, kNetworkService, VDUFormat("I-NET%06ld", long(code)), line);
}

void VDUNetwork::VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t code,
                                         const std::optional<std::string>& message,
                                         const VDPResolution& context) {
    // The delegate is checked first so it receives the single-context form; otherwise a nil
    // context becomes an empty list, and the line gets no ": " part.
    if (auto d = loggerDelegate_.lock()) {
        d->VDUNetwork_logWithLevel(level, code, message, context);
        return;
    }
    VDUNetwork_logWithLevel(
        level, code, message,
        context.isNil() ? std::vector<VDPResolution>{} : std::vector<VDPResolution>{context});
}

void VDUNetwork::VDUNetwork_logWithLevel(VDULoggerLevel level, int64_t code,
                                         const std::optional<std::string>& message) {
    if (auto d = loggerDelegate_.lock()) {
        d->VDUNetwork_logWithLevel(level, code, message);
        return;
    }
    VDUNetwork_logWithLevel(level, code, message, std::vector<VDPResolution>{});
}

// Only the two connected statuses count as connected; the delegate is told on every callback, even
// when the flag did not change.
void VDUNetwork::reachabilityStatusChanged(VDUReachabilityChecker&, VDUReachabilityStatus status) {
    networkConnected_ = status == VDUReachabilityConnected || status == VDUReachabilityConnectedCellular;
    if (auto d = reachabilityDelegate_.lock()) d->reachabilityDidChange();
}

VDPPromise::Ptr vdu_dataTaskPromiseWithRequest(const std::shared_ptr<net::Session>& session,
                                               net::Request request) {
    // Any answer without an error fulfils the promise, even when the HTTP status is an error; a
    // missing response becomes a default Response.
    return VDPPromise::async([session, request](VDPPromise::Resolver fulfill, VDPPromise::Rejecter reject) {
        auto task = session->dataTask(
            request, [fulfill, reject](std::optional<fnd::Data> data, std::optional<net::Response> response,
                                       std::optional<fnd::Error> error) {
                if (error) {
                    reject(*error);
                    return;
                }
                fulfill(VDPResolution(std::make_shared<VDUURLSessionDataResponse>(
                    response.value_or(net::Response{}), std::move(data))));
            });
        if (!task) {
            // When the session returns no task, the promise is rejected with a cancelled URL error
            // for the request's URL, and nothing is resumed.
            reject(net::urlError(net::URLErrorCancelled, request.url, "The session cannot make tasks."));
            return;
        }
        task->resume();
    });
}
