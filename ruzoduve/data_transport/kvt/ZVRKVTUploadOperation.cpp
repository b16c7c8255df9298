/*
 * Runs one upload attempt for one target as an asynchronous operation. main() sets up a promise
 * chain on the uploader's serial queue that checks readiness, returns leftover batches to storage,
 * forms a batch, POSTs it and books the storage outcome. The chain ends in a single done block
 * that runs the attempt-ended handler, finishes the operation and ends the background task. mutex_
 * guards the in-flight task, the session, the background task id and the handler, because the
 * expiration handler and the session callback may run on other threads. Each request gets its own
 * session, which is invalidated as soon as its one task completes.
 */
#include "ruzoduve/data_transport/kvt/ZVRKVTUploadOperation.h"

#include <cmath>
#include <cstdlib>

#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTCompressionHelper.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTProtoSupport.h"
#include "ruzoduve/utilities/VDUAPIKeyHeader.h"
#include "ruzoduve/utilities/VDUNetwork.h"
#include "ruzoduve/utilities/VDUTransferLimits.h"

namespace {

// Appears twice in every User-Agent built by userAgentForTarget.
constexpr const char* kZVRKVTSDKVersion = "9.0.1";

// "Retry-After" as a decimal number of seconds (blanks around it allowed); nullopt when it
// is no number.
std::optional<double> ZVRKVTUploadRetryAfterSeconds(const std::string& text) {
    // Only spaces and tabs are trimmed. An all-blank or empty header gives nullopt here, so t
    // below is never empty and t[0] is safe.
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return std::nullopt;
    size_t e = text.find_last_not_of(" \t");
    std::string t = text.substr(b, e - b + 1);
    size_t i = 0;
    // One leading sign is allowed. A bare "+" has no digits and is rejected below, and "-3" parses
    // to -3, which waitMillisForResponse turns into a wait of 0.
    if (t[i] == '+' || t[i] == '-') ++i;
    size_t digits = 0, dots = 0;
    // Only digits and at most one dot may follow. For example, " 12.5 " trims to "12.5" and passes
    // with 3 digits and 1 dot, while "1.2.3" fails at the second dot and "5s" fails at 's'.
    for (; i < t.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(t[i])))
            ++digits;
        else if (t[i] == '.' && dots == 0)
            ++dots;
        else
            return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    // By this point the whole of t is a valid decimal, so strtod consumes all of it and no end
    // pointer is needed.
    return std::strtod(t.c_str(), nullptr);
}

int ZVRKVTUploadDefaultPort(const fnd::URL& url) {
    return url.port().value_or(url.scheme() == "https" ? 443 : url.scheme() == "http" ? 80 : 0);
}

bool ZVRKVTUploadSameOrigin(const fnd::URL& a, const fnd::URL& b) {
    return a.scheme() == b.scheme() && a.host() == b.host() &&
           ZVRKVTUploadDefaultPort(a) == ZVRKVTUploadDefaultPort(b);
}

}  // namespace

// The metadata provider is kept only as a weak_ptr, so the operation never keeps its uploader
// alive. The application is held by reference and must outlive the operation.
ZVRKVTUploadOperation::ZVRKVTUploadOperation(int64_t target, int64_t conditions,
                                             std::optional<fnd::URL> uploadURL, dispatch::Queue queue,
                                             std::shared_ptr<ZVRCORStoragePromiseProtocol> storage,
                                             std::shared_ptr<ZVRKVTUploadMetadataProvider> metadataProvider,
                                             ZVRCORApplicationProtocol& application)
    : target_(target),
      conditions_(conditions),
      uploadURL_(std::move(uploadURL)),
      uploaderQueue_(std::move(queue)),
      storage_(std::move(storage)),
      metadataProvider_(std::move(metadataProvider)),
      application_(application) {}

ZVRKVTUploadOperation::~ZVRKVTUploadOperation() = default;

std::string ZVRKVTUploadOperation::description() const {
    return "<ZVRKVTUploadOperation target: " + std::to_string(target_) +
           " conditions: " + std::to_string(conditions_) + ">";
}

std::shared_ptr<net::Task> ZVRKVTUploadOperation::currentTask() const {
    // Locked because the expiration handler may read the task from another thread to cancel it.
    std::lock_guard lock(mutex_);
    return currentTask_;
}

void ZVRKVTUploadOperation::setAttemptEndedHandler(std::function<void(ZVRKVTUploadOperation&)> handler) {
    std::lock_guard lock(mutex_);
    attemptEnded_ = std::move(handler);
}

// --- start and finish -----------------------------------------------------------------------

void ZVRKVTUploadOperation::main() {
    // After uploadTarget sets up its chain, main returns at once. The operation stays unfinished
    // until the chain's done block calls finishOperation.
    startOperation();
    ZVRCORLog(0, 1, "Upload operation started: %@", description());
    uploadTarget(target_, conditions_);
}

void ZVRKVTUploadOperation::startOperation() {
    // The queue's start() has marked the operation executing; nothing more to do here.
}

void ZVRKVTUploadOperation::finishOperation() {
    finish();
}

void ZVRKVTUploadOperation::endBackgroundTask() {
    ZVRCORApplicationProtocol::TaskID task = 0;
    {
        std::lock_guard lock(mutex_);
        // The exchange makes the id 0 under the lock. The end call from done and the one from
        // expiration therefore release the task only once between them.
        task = std::exchange(backgroundTask_, 0);
    }
    if (task != 0) application_.endBackgroundTask(task);
}

void ZVRKVTUploadOperation::backgroundTaskExpired() {
    std::shared_ptr<net::Task> inFlight;
    {
        std::lock_guard lock(mutex_);
        // An id of 0 means the attempt has already ended its background task, so there is nothing
        // to cancel.
        if (backgroundTask_ == 0) return;
        inFlight = currentTask_;
    }
    // Cancel is called outside the lock because the task's completion handler takes mutex_ itself.
    // A cancelled request rejects the send promise, so its events go back to storage.
    if (inFlight) inFlight->cancel();
    endBackgroundTask();
}

// --- the attempt ----------------------------------------------------------------------------

void ZVRKVTUploadOperation::uploadTarget(int64_t target, int64_t conditions) {
    // The strong self captured by the chain blocks and done keeps the operation alive until the
    // chain settles. The expiration handler gets only a weak reference.
    auto self = std::static_pointer_cast<ZVRKVTUploadOperation>(shared_from_this());
    std::weak_ptr<ZVRKVTUploadOperation> weak = self;
    // The background task begins before any storage work, so the whole chain runs inside it. It
    // ends in done or on expiry, whichever comes first.
    const auto task = application_.beginBackgroundTaskWithName(kBackgroundTaskName, [weak] {
        if (auto op = weak.lock()) op->backgroundTaskExpired();
    });
    {
        std::lock_guard lock(mutex_);
        backgroundTask_ = task;
    }
    const auto& q = uploaderQueue_;
    auto storage = storage_;
    auto chain =
        isReadyToUploadTarget(target, conditions)
            ->then(q,
                   [storage, target](const VDPResolution&) -> VDPResolution {
                       // With false, the batches left on disk for the target are dissolved and
                       // their events return to the store. A new batch can then include them.
                       return storage->removeAllBatchesForTarget(target, false);
                   })
            ->then(q,
                   [storage, target](const VDPResolution&) -> VDPResolution {
                       return storage->hasEventsForTarget(target);
                   })
            ->validate(q, [](const VDPResolution& hasEvents) { return hasEvents.value().boolValue(); })
            ->then(q,
                   [self, storage, target, conditions](const VDPResolution&) -> VDPResolution {
                       // A cancelled operation resolves to null. The batch check below then fails,
                       // so the chain ends without a request and uploadAttempted stays false.
                       if (self->isCancelled()) return nullptr;
                       // The batch expires kBatchExpiration seconds from now. For example, at unix
                       // time 1000 it expires at 1600.
                       return storage->batchWithEventSelector(
                           eventSelectorTarget(target, conditions),
                           fnd::Date::fromUnix(dispatch::Clock::date().unixSeconds() + kBatchExpiration));
                   })
            ->validate(q,
                       [](const VDPResolution& value) {
                           auto batch = value.objectAs<ZVRCORUploadBatch>();
                           // A missing or empty batch rejects the chain, so nothing is sent.
                           return batch && !batch->events().empty();
                       })
            ->then(q, [self, storage, target](const VDPResolution& value) -> VDPResolution {
                // This is set before sending, so an attempt whose encoding or transport fails
                // still counts as attempted and still triggers the attempt-ended handler.
                self->uploadAttempted_ = true;
                return self->sendURLRequestWithBatch(value.objectAs<ZVRCORUploadBatch>(), target, storage);
            });
    // The handler is moved out under the lock so it runs at most once and outside the lock. The
    // order matters: the handler runs first, then the operation finishes, then the background task
    // ends.
    auto done = [self] {
        std::function<void(ZVRKVTUploadOperation&)> ended;
        {
            std::lock_guard lock(self->mutex_);
            ended = std::move(self->attemptEnded_);
        }
        if (self->uploadAttempted() && ended) ended(*self);
        self->finishOperation();
        self->endBackgroundTask();
    };
    // Every rejection reaches the error branch and then done: not ready, no events, cancelled, no
    // batch, or a failed send. The operation therefore always finishes.
    chain->observe(
        q, [done](const VDPResolution&) { done(); },
        [done](const fnd::Error& error) {
            ZVRCORLog(0, 1, "Upload operation ended without a delivery: %@", error);
            done();
        });
}

// This wraps the synchronous check in a promise so it can head the chain. A refusal becomes a
// rejection whose failure reason names the target and conditions.
VDPPromise::Ptr ZVRKVTUploadOperation::isReadyToUploadTarget(int64_t target, int64_t conditions) {
    auto promise = VDPPromise::pendingPromise();
    if (readyToUploadTarget(target, conditions))
        promise->fulfill(fnd::Value());
    else
        promise->reject(genericRejectedPromiseErrorWithReason(
            "Target " + std::to_string(target) +
            " is not ready to upload with condition: " + std::to_string(conditions)));
    return promise;
}

bool ZVRKVTUploadOperation::readyToUploadTarget(int64_t target, int64_t conditions) {
    // The no-network bit is checked first, so it wins even when the high-priority bit is also set.
    if (conditions & ZVRCORUploadConditionNoNetwork) {
        ZVRCORLog(0, 1, "%@", "KVT: Not ready to upload without a network connection.");
        return false;
    }
    if (conditions & ZVRCORUploadConditionHighPriority) {
        ZVRCORLog(0, 1, "%@", "KVT: a high priority event is allowing an upload");
        return true;
    }
    // If the provider is gone or holds no time for the target, next is null and the upload is
    // allowed.
    auto provider = metadataProvider_.lock();
    auto next = provider ? provider->nextUploadTimeForTarget(target) : nullptr;
    if (!next || ZVRCORClock::snapshot()->isAfter(*next)) {
        ZVRCORLog(0, 1, "KVT: can upload to target %ld because the request wait time has transpired",
                  long(target));
        return true;
    }
    ZVRCORLog(0, 1, "KVT: can't upload to target %ld because the backend asked to wait", long(target));
    return false;
}

// High priority selects all tiers. Otherwise the tiers come from the network bits, and both bits
// together give the union of the two lists.
ZVRCORStorageEventSelector ZVRKVTUploadOperation::eventSelectorTarget(int64_t target, int64_t conditions) {
    if (conditions & ZVRCORUploadConditionHighPriority)
        return ZVRCORStorageEventSelector::eventSelectorForTarget(target);
    ZVRCORStorageEventSelector selector{target, {}, {}, {}};
    if (conditions & ZVRCORUploadConditionWifiData) selector.selectedQosTiers.insert({4, 5, 3, 1, 0});
    if (conditions & ZVRCORUploadConditionMobileData) selector.selectedQosTiers.insert({4, 3});
    return selector;
}

// --- sending --------------------------------------------------------------------------------

VDPPromise::Ptr ZVRKVTUploadOperation::sendURLRequestWithBatch(
    std::shared_ptr<ZVRCORUploadBatch> batch, int64_t target,
    std::shared_ptr<ZVRCORStoragePromiseProtocol> storage) {
    // The id is read here because the batch itself is moved into the inner call.
    const int64_t batchID = batch->batchID();
    auto self = std::static_pointer_cast<ZVRKVTUploadOperation>(shared_from_this());
    return sendURLRequestWithBatch(std::move(batch), target)
        ->chain(
            uploaderQueue_,
            [self, storage, target, batchID](const VDPResolution& value) -> VDPResolution {
                auto response = value.objectAs<VDUURLSessionDataResponse>();
                // A fulfilled value that carries no response object puts the events back and
                // leaves the next upload time unchanged.
                if (!response) return storage->removeBatchWithID(batchID, false);
                // Every response, whatever its status, sets the next upload time before the status
                // is examined.
                self->updateNextUploadTimeWithResponse(*response, target);
                const int status = response->HTTPResponse().statusCode;
                // For example, 503 or 429 returns the events to the store for a later pass.
                if (status == 429 || (status >= 500 && status <= 599))
                    return storage->removeBatchWithID(batchID, false);
                if (status >= 200 && status <= 300)
                    ZVRCORLog(0, 1, "KVT: batch %@ delivered", batchID);
                else
                    ZVRCORLog(0, 1,
                              "KVT: batch %@ was rejected by the server and will be deleted with all events",
                              batchID);
                // Every other status deletes the batch together with its events. For example, both
                // a 200 and a 404 end here, differing only in the log line.
                return storage->removeBatchWithID(batchID, true);
            },
            [storage, batchID](const fnd::Error& error) -> VDPResolution {
                // A transport error or cancellation puts the events back. No response arrived, so
                // the next upload time is not touched.
                ZVRCORLog(0, 1, "KVT: batch %@ was not delivered and goes back to the store: %@", batchID,
                          error);
                return storage->removeBatchWithID(batchID, false);
            });
}

VDPPromise::Ptr ZVRKVTUploadOperation::sendURLRequestWithBatch(std::shared_ptr<ZVRCORUploadBatch> batch,
                                                               int64_t target) {
    // The returned promise is fulfilled with the response and body, or rejected with the reason
    // the request could not be made or completed.
    auto promise = VDPPromise::pendingPromise();
    auto data = constructRequestProtoWithEvents(batch->events());
    if (!data) {
        promise->reject(genericRejectedPromiseErrorWithReason("The batch could not be encoded."));
        return promise;
    }
    // This yields nullopt only when the operation has no upload URL.
    auto request = constructRequestWithURL(uploadURL_, target, *data);
    if (!request) {
        promise->reject(genericRejectedPromiseErrorWithReason("There is no upload URL for target " +
                                                              std::to_string(target) + "."));
        return promise;
    }
    ZVRCORLog(0, 1, "KTT: request containing %lu events for batch: %@ for target: %ld created: %@",
              static_cast<unsigned long>(batch->events().size()), batch->batchID(), long(target),
              request->url ? request->url->string() : std::string());
    // Each request uses a fresh session with this operation as its delegate, which routes
    // redirects to willPerformRedirection.
    auto session = uploaderSessionCreateIfNeeded();
    auto weak = std::weak_ptr<ZVRKVTUploadOperation>(
        std::static_pointer_cast<ZVRKVTUploadOperation>(shared_from_this()));
    auto task = session ? session->dataTask(*request,
                                            [promise, weak, session](std::optional<fnd::Data> body,
                                                                     std::optional<net::Response> response,
                                                                     std::optional<fnd::Error> error) {
                                                // The session is invalidated after its single task.
                                                // Capturing it in the handler keeps it alive until
                                                // this call.
                                                session->finishTasksAndInvalidate();
                                                // The handler holds a weak reference, so a pending
                                                // request does not extend the operation's life.
                                                // Clearing both fields lets the next request create
                                                // a new session.
                                                if (auto self = weak.lock()) {
                                                    std::lock_guard lock(self->mutex_);
                                                    self->currentTask_.reset();
                                                    self->uploaderSession_.reset();
                                                }
                                                if (error) {
                                                    promise->reject(*error);
                                                    return;
                                                }
                                                // A missing response becomes a default Response, and
                                                // the body may be absent. Both still count as an
                                                // answer and go through the status handling.
                                                promise->fulfill(std::make_shared<VDUURLSessionDataResponse>(
                                                    response.value_or(net::Response{}), std::move(body)));
                                            })
                        : nullptr;
    if (!task) {
        // This rejection takes the error path, so the batch's events go back to the store.
        promise->reject(
            net::urlError(net::URLErrorCancelled, request->url, "The session cannot make tasks."));
        return promise;
    }
    {
        std::lock_guard lock(mutex_);
        // The task is stored before resume so that the expiration handler can cancel the running
        // request.
        currentTask_ = task;
    }
    task->resume();
    return promise;
}

std::optional<fnd::Data> ZVRKVTUploadOperation::constructRequestProtoWithEvents(
    const ZVRCOREventSet& events) {
    // The events are grouped by mapping ID into one batched request. That request's encoding is
    // returned, or nullopt if encoding fails.
    auto request = ZVRKVTConstructBatchedLogRequest(ZVRKVTGroupEventsByMappingID(events));
    return ZVRKVTEncodeBatchedLogRequest(request);
}

std::string ZVRKVTUploadOperation::targetName(int64_t target) {
    switch (target) {
        case 1000:
            return "kvt";
        case 1001:
            return "zll";
        case 1002:
            return "csh";
        case 1003:
            return "int";
        default:
            return "unknown";
    }
}

std::string ZVRKVTUploadOperation::userAgentForTarget(int64_t target) {
    // For example, target 1001 gives "datatransport/V zllsupport/V apple/", where V is
    // kZVRKVTSDKVersion. Note that no space separates the target name from "support".
    return std::string("datatransport/") + kZVRKVTSDKVersion + " " + targetName(target) + "support/" +
           kZVRKVTSDKVersion + " apple/";
}

net::Request ZVRKVTUploadOperation::requestWithBody(const fnd::URL& url, int64_t target, fnd::Data body,
                                                    bool gzipped, bool withAPIKey) {
    net::Request request(url);
    request.method = "POST";
    // The key header is added only when it is asked for, the provider is still alive and the
    // provider has a key for the target. For example, target 1000 gets none from the uploader.
    if (withAPIKey)
        if (auto provider = metadataProvider_.lock())
            if (auto key = provider->APIKeyForTarget(target)) request.headers.set(kVDUAPIKeyHeaderName, *key);
    if (gzipped) request.headers.set("Content-Encoding", "gzip");
    request.headers.set("Content-Type", "application/x-protobuf");
    request.headers.set("Accept-Encoding", "gzip");
    request.headers.set("User-Agent", userAgentForTarget(target));
    // The body goes out unchanged; gzipped only sets the header and never compresses.
    request.body = std::move(body);
    return request;
}

std::optional<net::Request> ZVRKVTUploadOperation::constructRequestWithURL(const std::optional<fnd::URL>& url,
                                                                           int64_t target,
                                                                           const fnd::Data& data) {
    if (!url) return std::nullopt;
    // The compressed form is used only when it is strictly shorter. For example, a 100-byte
    // payload that compresses to 120 bytes is sent plain, and a failed compression also falls back
    // to plain.
    auto gzipped = ZVRKVTCompressionHelper::gzippedData(data);
    if (gzipped && gzipped->size() < data.size())
        return requestWithBody(*url, target, std::move(*gzipped), true, true);
    return requestWithBody(*url, target, data, false, true);
}

void ZVRKVTUploadOperation::willPerformRedirection(net::Session&, net::Task& task,
                                                   const net::Response& response, net::Request proposed,
                                                   RedirectCompletion completion) {
    // Any other redirect status, or a proposal without a URL, is accepted exactly as the session
    // proposed it.
    if ((response.statusCode != 301 && response.statusCode != 302) || !proposed.url) {
        completion(std::move(proposed));
        return;
    }
    // The body goes on exactly as it was sent (already encoded): encoding it again would
    // send gzip bytes that claim to be plain.
    const net::Request original = task.originalRequest();
    // The original's Content-Encoding header decides whether the rebuilt request is marked gzip.
    const bool gzipped = original.headers.value("Content-Encoding").value_or("") == "gzip";
    const bool sameOrigin = original.url && ZVRKVTUploadSameOrigin(*original.url, *proposed.url);
    completion(
        requestWithBody(*proposed.url, target_, original.body.value_or(fnd::Data{}), gzipped, sameOrigin));
}

// --- the answer -----------------------------------------------------------------------------

uint64_t ZVRKVTUploadOperation::waitMillisForResponse(const VDUURLSessionDataResponse& response) {
    // The body's wait field is tried first. A decode error, or a body without the field, falls
    // through to Retry-After.
    if (response.HTTPBody()) {
        fnd::Error error;
        auto decoded = ZVRKVTDecodeLogResponse(*response.HTTPBody(), &error);
        // A decode failure is detected by the error gaining a non-empty domain.
        if (!error.domain().empty()) {
            ZVRCORLog(0, 1, "There was a response decoding error: %@", error);
        } else if (decoded.nextRequestWaitMillis) {
            const int64_t millis = *decoded.nextRequestWaitMillis;
            ZVRCORLog(0, 1, "KVT: The backend responded asking to not upload for %lld millis from now.",
                      static_cast<long long>(millis));
            // Negative waits clamp to 0. For example, -50 gives 0 and 2000 gives 2000.
            return millis < 0 ? 0 : uint64_t(millis);
        }
    }
    if (auto retryAfter = response.HTTPResponse().headers.value("Retry-After"))
        if (auto seconds = ZVRKVTUploadRetryAfterSeconds(*retryAfter)) {
            // Zero or negative seconds mean no wait.
            if (!(*seconds > 0)) return 0;
            // Fractions are dropped: "2.9" becomes 2000 ms.
            const double millis = std::floor(*seconds) * 1000.0;
            // A product at or above 1.8e19 would not fit in uint64_t, so it saturates to
            // UINT64_MAX instead of converting.
            return millis >= 1.8e19 ? UINT64_MAX : uint64_t(millis);
        }
    ZVRCORLog(0, 1, "%@",
              "KVT: The backend response failed to parse, so the next request won't occur until 15 minutes "
              "from now");
    // This is reached with no usable body wait and no numeric Retry-After. kDefaultWaitMillis is
    // 900000 ms, which is 15 minutes.
    return kDefaultWaitMillis;
}

void ZVRKVTUploadOperation::updateNextUploadTimeWithResponse(const VDUURLSessionDataResponse& response,
                                                             int64_t target) {
    // The time is stored through the provider for the target. If the provider is gone, the wait is
    // dropped.
    auto time = ZVRCORClock::clockSnapshotInTheFuture(waitMillisForResponse(response));
    if (auto provider = metadataProvider_.lock()) provider->setNextUploadTime(time, target);
}

std::shared_ptr<net::Session> ZVRKVTUploadOperation::uploaderSessionCreateIfNeeded() {
    std::lock_guard lock(mutex_);
    // The session is created lazily under the lock. It is reset after each request completes, so
    // each call after that builds a new one.
    if (!uploaderSession_) {
        auto self = std::static_pointer_cast<ZVRKVTUploadOperation>(shared_from_this());
        uploaderSession_ = net::Session::make(
            VDUTransferLimits::configured(net::SessionConfiguration::defaultConfiguration(),
                                          VDUTransferKind::TelemetryUpload),
            self);
    }
    return uploaderSession_;
}

// Every internal rejection uses domain kErrorDomain with code -1, and carries the reason under the
// failure-reason key.
fnd::Error ZVRKVTUploadOperation::genericRejectedPromiseErrorWithReason(const std::string& reason) {
    fnd::Dictionary info;
    info.set(fnd::kErrorFailureReasonKey, fnd::Value(reason));
    return fnd::Error(kErrorDomain, -1, std::move(info));
}
