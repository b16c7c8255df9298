#pragma once
// ZVRKVTUploader — the uploader of targets 1000 to 1003 (registered for them, in that
// order, by load()). Each upload request becomes a ZVRKVTUploadOperation on an operation
// queue that runs one at a time; the first operation of a pass that sends a request drops
// the operations still queued behind it. It supplies each target's URL (the test server URL
// when one is set, else ZVRCOREndpoints) and API key (1001 to 1003 only), and remembers in
// memory, per target, the earliest time the service allows the next upload: after a
// restart every target may upload at once.
//
// Thread safety: every method may be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/URL.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"
#include "ruzoduve/data_transport/ZVRCORStorageProtocol.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTUploadOperation.h"

class ZVRCORRegistrar;

class ZVRKVTUploader : public ZVRCORUploader,
                       public ZVRKVTUploadMetadataProvider,
                       public std::enable_shared_from_this<ZVRKVTUploader> {
  public:
    // Registers the shared instance with the shared registrar for 1000, 1001, 1002, 1003.
    static void load();
    static std::shared_ptr<ZVRKVTUploader> sharedInstance();
    // An uploader of its own (tests): storages are looked up in `registrar`.
    ZVRKVTUploader(std::shared_ptr<ZVRCORRegistrar> registrar, ZVRCORApplicationProtocol& application);

    void uploadTarget(int64_t target, int64_t conditions) override;

    std::shared_ptr<ZVRCORClock> nextUploadTimeForTarget(int64_t target) override;
    void setNextUploadTime(std::shared_ptr<ZVRCORClock> time, int64_t target) override;
    std::optional<std::string> APIKeyForTarget(int64_t target) override;

    static std::optional<fnd::URL> serverURLForTarget(int64_t target);
    // This uploader's own URL table, used instead of the test server URL and the endpoints
    // (tests that run a collector per case).
    void setUploadURLsForTesting(std::optional<std::map<int64_t, fnd::URL>> urls);
    static std::optional<fnd::URL> testServerURL();
    static void setTestServerURL(std::optional<fnd::URL> url);
    static const std::string& ZLLAndCSHAndINTAPIKey();

    // True as soon as no operation is queued or running; false after `seconds` (dispatch
    // clock) with operations left.
    bool waitForUploadFinishedWithTimeout(double seconds);

    dispatch::OperationQueue& uploadOperationQueue() { return uploadOperationQueue_; }
    const dispatch::Queue& uploadQueue() const { return uploadQueue_; }

  private:
    std::shared_ptr<ZVRCORStoragePromiseProtocol> storageForTarget(int64_t target) const;

    dispatch::OperationQueue uploadOperationQueue_;
    dispatch::Queue uploadQueue_;
    // Weak: the registrar keeps its uploaders, so a strong pointer back would be a cycle.
    std::weak_ptr<ZVRCORRegistrar> registrar_;
    ZVRCORApplicationProtocol& application_;
    std::mutex mutex_;  // guards what follows
    std::map<int64_t, std::shared_ptr<ZVRCORClock>> nextUploadTimeByTarget_;
    std::optional<std::map<int64_t, fnd::URL>> uploadURLsForTesting_;
};
