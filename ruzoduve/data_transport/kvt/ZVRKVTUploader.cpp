/*
 * Uploads stored events for four targets through one shared instance registered with the
 * registrar. Each uploadTarget call looks up the target's promise storage and upload URL, then
 * queues a new upload operation on a queue that runs one at a time. When an attempt sends a
 * request, that pass's remaining queued operations are cancelled. The instance also serves as each
 * operation's metadata provider, holding per-target next upload times and API keys under mutex_.
 * Test hooks replace the URLs, and a polling wait reports when the queue has drained.
 */
#include "ruzoduve/data_transport/kvt/ZVRKVTUploader.h"

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "ruzoduve/data_transport/ZVRCORApplication.h"
#include "ruzoduve/data_transport/ZVRCOREndpoints.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"

namespace {

std::mutex& ZVRKVTUploaderTestURLMutex() {
    // This and the test URL below are heap-allocated once and never freed, so they remain usable
    // during static destruction.
    static auto* m = new std::mutex;
    return *m;
}

std::optional<fnd::URL>& ZVRKVTUploaderTestURL() {
    static auto* url = new std::optional<fnd::URL>;
    return *url;
}

}  // namespace

void ZVRKVTUploader::load() {
    auto registrar = ZVRCORRegistrar::sharedInstance();
    // The same shared instance serves all four targets.
    for (int64_t target : {1000, 1001, 1002, 1003}) registrar->registerUploader(sharedInstance(), target);
}

std::shared_ptr<ZVRKVTUploader> ZVRKVTUploader::sharedInstance() {
    static auto* shared = new std::shared_ptr<ZVRKVTUploader>(std::make_shared<ZVRKVTUploader>(
        ZVRCORRegistrar::sharedInstance(), ZVRCORApplication::sharedApplication()));
    return *shared;
}

ZVRKVTUploader::ZVRKVTUploader(std::shared_ptr<ZVRCORRegistrar> registrar,
                               ZVRCORApplicationProtocol& application)
    : uploadOperationQueue_("com.vodade.ZVRKVTUploader.operations", 1),
      uploadQueue_(dispatch::Queue::serial("com.vodade.ZVRKVTUploader")),
      registrar_(std::move(registrar)),
      application_(application) {}

std::shared_ptr<ZVRCORStoragePromiseProtocol> ZVRKVTUploader::storageForTarget(int64_t target) const {
    // The registrar is held weakly. This returns null if it is gone or if its storage does not
    // implement the promise protocol.
    auto registrar = registrar_.lock();
    if (!registrar) return nullptr;
    return std::dynamic_pointer_cast<ZVRCORStoragePromiseProtocol>(registrar->storageForTarget(target));
}

void ZVRKVTUploader::uploadTarget(int64_t target, int64_t conditions) {
    auto storage = storageForTarget(target);
    // Without storage, no operation is created at all.
    if (!storage) {
        ZVRCORLog(1006, 4, "Failed to upload target: %ld - could not find corresponding storage instance.",
                  long(target));
        return;
    }
    std::optional<fnd::URL> url;
    {
        std::lock_guard lock(mutex_);
        // A test map, when set, replaces the server lookup entirely. A target missing from the map
        // gets no URL, and its operation ends with its events back in storage.
        if (uploadURLsForTesting_) {
            auto it = uploadURLsForTesting_->find(target);
            if (it != uploadURLsForTesting_->end()) url = it->second;
        } else {
            url = serverURLForTarget(target);
        }
    }
    auto operation = std::make_shared<ZVRKVTUploadOperation>(target, conditions, std::move(url), uploadQueue_,
                                                             storage, shared_from_this(), application_);
    ZVRCORLog(0, 1, "Upload operation created: %@, target: %@", operation->description(), target);
    std::weak_ptr<ZVRKVTUploader> weakSelf = weak_from_this();
    // The rest of the pass is dropped before the operation counts as finished, so the queue
    // never starts a sibling in between.
    operation->setAttemptEndedHandler([weakSelf](ZVRKVTUploadOperation&) {
        // This runs before the current operation finishes, so the queue cannot start a sibling in
        // between. Queued operations that are cancelled end without sending.
        if (auto self = weakSelf.lock()) self->uploadOperationQueue_.cancelAllOperations();
    });
    std::weak_ptr<ZVRKVTUploadOperation> weakOperation = operation;
    // Weak captures keep the operation's own completion from holding it or the uploader alive.
    operation->setCompletion([weakSelf, weakOperation] {
        auto self = weakSelf.lock();
        auto op = weakOperation.lock();
        if (!self || !op) {
            ZVRCORLog(0, 1, "%@", "Internal inconsistency: ZVRKVTUploader was deallocated during upload.");
            return;
        }
        ZVRCORLog(0, 1, "Upload operation finished: %@, uploadAttempted: %@", op->description(),
                  op->uploadAttempted() ? "YES" : "NO");
    });
    uploadOperationQueue_.addOperation(operation);
    ZVRCORLog(0, 1, "Upload operation scheduled: %@, operation count: %@", operation->description(),
              static_cast<uint64_t>(uploadOperationQueue_.operationCount()));
}

std::shared_ptr<ZVRCORClock> ZVRKVTUploader::nextUploadTimeForTarget(int64_t target) {
    std::lock_guard lock(mutex_);
    auto it = nextUploadTimeByTarget_.find(target);
    // A target with no stored time gets null, which readyToUploadTarget treats as ready.
    return it == nextUploadTimeByTarget_.end() ? nullptr : it->second;
}

void ZVRKVTUploader::setNextUploadTime(std::shared_ptr<ZVRCORClock> time, int64_t target) {
    std::lock_guard lock(mutex_);
    if (time)
        nextUploadTimeByTarget_[target] = std::move(time);
    else
        nextUploadTimeByTarget_.erase(target);
}

std::optional<std::string> ZVRKVTUploader::APIKeyForTarget(int64_t target) {
    // Only 1001, 1002 and 1003 share the key; 1000 and any other target get none.
    if (target == 1001 || target == 1002 || target == 1003) return ZLLAndCSHAndINTAPIKey();
    return std::nullopt;
}

const std::string& ZVRKVTUploader::ZLLAndCSHAndINTAPIKey() {
    // The key is built once, on first use.
    static const auto* key = new std::string(ZVRKVTBuildAPIKey());
    return *key;
}

std::optional<fnd::URL> ZVRKVTUploader::testServerURL() {
    std::lock_guard lock(ZVRKVTUploaderTestURLMutex());
    return ZVRKVTUploaderTestURL();
}

void ZVRKVTUploader::setTestServerURL(std::optional<fnd::URL> url) {
    std::lock_guard lock(ZVRKVTUploaderTestURLMutex());
    ZVRKVTUploaderTestURL() = std::move(url);
}

std::optional<fnd::URL> ZVRKVTUploader::serverURLForTarget(int64_t target) {
    // A global test URL, when set, overrides the endpoint for every target.
    if (auto url = testServerURL()) return url;
    return ZVRCOREndpoints::uploadURLForTarget(target);
}

void ZVRKVTUploader::setUploadURLsForTesting(std::optional<std::map<int64_t, fnd::URL>> urls) {
    std::lock_guard lock(mutex_);
    uploadURLsForTesting_ = std::move(urls);
}

bool ZVRKVTUploader::waitForUploadFinishedWithTimeout(double seconds) {
    // The queue is polled every 0.1 s. The semaphore is never signalled, so each wait just sleeps
    // until its timeout.
    const double deadline = dispatch::Clock::now() + seconds;
    dispatch::Semaphore never(0);
    while (dispatch::Clock::now() < deadline) {
        if (uploadOperationQueue_.operationCount() == 0) return true;
        never.wait(0.1);
    }
    // The queue is checked one last time in case it drained during the final sleep.
    if (uploadOperationQueue_.operationCount() == 0) return true;
    ZVRCORLog(0, 1, "Uploader wait for finish timeout exceeded. Operations still in queue: %@",
              static_cast<uint64_t>(uploadOperationQueue_.operationCount()));
    return false;
}
