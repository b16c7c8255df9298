#pragma once
// ZVRKVTUploadOperation — one upload attempt for one target, run on the uploader's
// operation queue (one at a time); every promise block of the attempt runs on the
// uploader's serial queue.
//
// The attempt, inside the background task "ZVRKVTUploader-upload":
//  1. Ready? Not without a network (conditions bit 1); always when urgent (bit 16); else
//     only once the target's next upload time, which the service set, has passed.
//  2. Every batch left on disk for the target goes back to the event store first.
//  3. With events stored and the operation not cancelled, a batch is formed of the tiers
//     the network allows (Wi-Fi: 4, 5, 3, 1, 0; cellular: 4, 3; urgent: every tier),
//     expiring in 600 s.
//  4. The batch is POSTed as one ZVRKVTBatchedLogRequest: gzipped (with "Content-Encoding:
//     gzip") only when that is strictly shorter, "Content-Type: application/x-protobuf",
//     "Accept-Encoding: gzip", the target's User-Agent, and "X-Zoda-Api-Key" where the
//     metadata provider has a key for the target. One request per URL session.
//  5. Any answer sets the next upload time: the response's wait (field 1, ms), else
//     "Retry-After" seconds, else 15 minutes; waits saturate and a negative wait counts as
//     none. 429 and 5xx put the batch's events back; any other status deletes them.
//  6. No answer (a transport error, a cancelled request, a batch that could not be
//     encoded, no URL): the events go back and the next upload time stays as it was.
//
// A 301 or 302 is followed by the same request rebuilt for the new URL: this operation's
// target (its User-Agent), the body as it was sent with its encoding, and the API key only
// when the new URL has the original's scheme, host and port.
//
// The background task's identifier and the request in flight are shared with the task's
// expiration handler, which may run on another thread: both are guarded.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Operation.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"
#include "platform/net/Session.h"
#include "ruzoduve/data_transport/ZVRCORClock.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"
#include "ruzoduve/data_transport/ZVRCORStorageProtocol.h"
#include "ruzoduve/promises/VDPPromise.h"

class VDUURLSessionDataResponse;

// What an upload operation asks of its uploader.
class ZVRKVTUploadMetadataProvider {
  public:
    virtual ~ZVRKVTUploadMetadataProvider() = default;
    virtual std::shared_ptr<ZVRCORClock> nextUploadTimeForTarget(int64_t target) = 0;
    // Null removes the target's time.
    virtual void setNextUploadTime(std::shared_ptr<ZVRCORClock> time, int64_t target) = 0;
    virtual std::optional<std::string> APIKeyForTarget(int64_t target) = 0;
};

class ZVRKVTUploadOperation : public dispatch::Operation, public net::SessionDelegate {
  public:
    static constexpr const char* kBackgroundTaskName = "ZVRKVTUploader-upload";
    static constexpr const char* kErrorDomain = "ZVRKVTUploader";
    static constexpr double kBatchExpiration = 600.0;
    static constexpr uint64_t kDefaultWaitMillis = 900'000;

    ZVRKVTUploadOperation(int64_t target, int64_t conditions, std::optional<fnd::URL> uploadURL,
                          dispatch::Queue queue, std::shared_ptr<ZVRCORStoragePromiseProtocol> storage,
                          std::shared_ptr<ZVRKVTUploadMetadataProvider> metadataProvider,
                          ZVRCORApplicationProtocol& application);
    ~ZVRKVTUploadOperation() override;

    bool isAsynchronous() const override { return true; }
    void main() override;

    int64_t target() const { return target_; }
    int64_t conditions() const { return conditions_; }
    const std::optional<fnd::URL>& uploadURL() const { return uploadURL_; }
    bool uploadAttempted() const { return uploadAttempted_.load(); }
    std::shared_ptr<net::Task> currentTask() const;

    // Runs on the uploader's queue when an attempt that sent a request ends, before the
    // operation finishes (the uploader drops the rest of the pass there).
    void setAttemptEndedHandler(std::function<void(ZVRKVTUploadOperation&)> handler);

    // The steps, public for tests.
    void uploadTarget(int64_t target, int64_t conditions);
    VDPPromise::Ptr isReadyToUploadTarget(int64_t target, int64_t conditions);
    bool readyToUploadTarget(int64_t target, int64_t conditions);
    static ZVRCORStorageEventSelector eventSelectorTarget(int64_t target, int64_t conditions);
    VDPPromise::Ptr sendURLRequestWithBatch(std::shared_ptr<ZVRCORUploadBatch> batch, int64_t target,
                                            std::shared_ptr<ZVRCORStoragePromiseProtocol> storage);
    VDPPromise::Ptr sendURLRequestWithBatch(std::shared_ptr<ZVRCORUploadBatch> batch, int64_t target);
    // The encoded request of the events; nullopt when encoding failed.
    static std::optional<fnd::Data> constructRequestProtoWithEvents(const ZVRCOREventSet& events);
    // The POST of `data` (gzipped when that is shorter) to `url`; nullopt without a URL.
    std::optional<net::Request> constructRequestWithURL(const std::optional<fnd::URL>& url, int64_t target,
                                                        const fnd::Data& data);
    void updateNextUploadTimeWithResponse(const VDUURLSessionDataResponse& response, int64_t target);
    // The wait the answer asks for, in milliseconds from now (what the rule above gives).
    static uint64_t waitMillisForResponse(const VDUURLSessionDataResponse& response);
    std::shared_ptr<net::Session> uploaderSessionCreateIfNeeded();
    static fnd::Error genericRejectedPromiseErrorWithReason(const std::string& reason);

    static std::string targetName(int64_t target);  // "kvt", "zll", "csh", "int", "unknown"
    static std::string userAgentForTarget(int64_t target);

    void willPerformRedirection(net::Session&, net::Task&, const net::Response& response,
                                net::Request proposed, RedirectCompletion completion) override;

    std::string description() const;

  private:
    void startOperation();
    void finishOperation();
    void endBackgroundTask();
    void backgroundTaskExpired();
    // The request of `body` exactly as given (already encoded), with the headers.
    net::Request requestWithBody(const fnd::URL& url, int64_t target, fnd::Data body, bool gzipped,
                                 bool withAPIKey);

    const int64_t target_;
    const int64_t conditions_;
    const std::optional<fnd::URL> uploadURL_;
    const dispatch::Queue uploaderQueue_;
    const std::shared_ptr<ZVRCORStoragePromiseProtocol> storage_;
    const std::weak_ptr<ZVRKVTUploadMetadataProvider> metadataProvider_;
    ZVRCORApplicationProtocol& application_;
    std::atomic<bool> uploadAttempted_{false};

    mutable std::mutex mutex_;  // guards what follows
    std::shared_ptr<net::Task> currentTask_;
    std::shared_ptr<net::Session> uploaderSession_;
    ZVRCORApplicationProtocol::TaskID backgroundTask_ = 0;
    std::function<void(ZVRKVTUploadOperation&)> attemptEnded_;
};
