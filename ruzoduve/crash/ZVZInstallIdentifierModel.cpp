/*
 * Keeps the crash reporter's install UUID in stored defaults and replaces it when the installation
 * ID from a source changes. The constructor reuses the stored UUID or generates and stores a new
 * one. regenerateInstallIDIfNeeded asks the source for the ID on a private serial queue and blocks
 * the caller up to kRegenerateTimeout, running the main loop if it is on the main thread. The
 * answer goes to rotateZerozidevezInstallUUIDWithIID, which compares a hash of the ID with the
 * stored hash. installID_ is guarded by mutex_ because the completion can replace it on the
 * private queue while other threads read it.
 */
#include "ruzoduve/crash/ZVZInstallIdentifierModel.h"

#include <atomic>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/FirstFrameGate.h"
#include "ruzoduve/crash/RUZZVZStoredDefaults.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"
#include "ruzoduve/installations/VADAradovazivuvs.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/installations/VADAradovazivuvsItem.h"

namespace {

// The installations client's ID, observed on the caller's queue instead of the main queue.
class ZVZInstallIdentifierModelInstallationsSource : public ZVZInstallationIDSource {
  public:
    // Adapts the installations client to ZVZInstallationIDSource.
    explicit ZVZInstallIdentifierModelInstallationsSource(std::shared_ptr<VADAradovazivuvs> installations)
        : installations_(std::move(installations)) {}
    // Observes the installation item on the given queue. A resolution that is not an item gives no
    // ID and no error; a failure gives no ID and the error converted by
    // publicDomainErrorWithError.
    void installationID(const dispatch::Queue& queue, Completion completion) override {
        installations_->installationsIDController()->getInstallationItem()->observe(
            queue,
            [completion](const VDPResolution& value) {
                auto item = value.objectAs<VADAradovazivuvsItem>();
                completion(item ? item->ruzoduveInstallationID : std::nullopt, std::nullopt);
            },
            [completion](const fnd::Error& error) {
                completion(std::nullopt, VADAradovazivuvsErrorUtil::publicDomainErrorWithError(error));
            });
    }

  private:
    std::shared_ptr<VADAradovazivuvs> installations_;
};

}  // namespace

// With no installations client the source stays null; regenerateInstallIDIfNeeded then only clears
// the legacy key and returns false.
std::shared_ptr<ZVZInstallIdentifierModel> ZVZInstallIdentifierModel::initWithInstallations(
    std::shared_ptr<VADAradovazivuvs> installations) {
    std::shared_ptr<ZVZInstallationIDSource> source;
    if (installations)
        source = std::make_shared<ZVZInstallIdentifierModelInstallationsSource>(std::move(installations));
    return initWithInstallationIDSource(std::move(source));
}

// The private Tag type means only these factories can build a model, so every instance is owned by
// a shared_ptr, which shared_from_this in regenerateInstallIDIfNeeded needs. A null defaults
// pointer means the standard user defaults.
std::shared_ptr<ZVZInstallIdentifierModel> ZVZInstallIdentifierModel::initWithInstallationIDSource(
    std::shared_ptr<ZVZInstallationIDSource> source, RUZZVZStoredDefaults* defaults) {
    return std::make_shared<ZVZInstallIdentifierModel>(Tag{}, std::move(source), defaults);
}

ZVZInstallIdentifierModel::ZVZInstallIdentifierModel(Tag, std::shared_ptr<ZVZInstallationIDSource> source,
                                                     RUZZVZStoredDefaults* defaults)
    : source_(std::move(source)),
      defaults_(defaults),
      queue_(dispatch::Queue::serial("com.zerozidevez.install-identifier")) {
    // An empty stored string is treated like no UUID and gets replaced.
    auto stored = readInstallationUUID();
    if (stored && !stored->empty()) {
        installID_ = *stored;
        return;
    }
    ZVZDebugLog("Generating Install ID");
    // generateInstallationUUID only sets the value; the synchronize after it writes it to storage.
    installID_ = generateInstallationUUID();
    this->defaults().synchronize();
}

RUZZVZStoredDefaults& ZVZInstallIdentifierModel::defaults() const {
    return defaults_ ? *defaults_ : RUZZVZStoredDefaults::standardUserDefaults();
}

std::string ZVZInstallIdentifierModel::installID() const {
    std::lock_guard guard(mutex_);
    return installID_;
}

void ZVZInstallIdentifierModel::setInstallID(std::string installID) {
    std::lock_guard guard(mutex_);
    installID_ = std::move(installID);
}

// Returns true only when a rotation finished within the time-out; a time-out returns false even if
// the late answer rotates later.
bool ZVZInstallIdentifierModel::regenerateInstallIDIfNeeded() {
    // Shared through a shared_ptr so the completion can still write here after this call has timed
    // out and returned.
    struct Wait {
        std::atomic<bool> finished{false};
        std::atomic<bool> rotated{false};
        dispatch::Semaphore semaphore;
    };
    auto wait = std::make_shared<Wait>();
    if (!source_) {
        rotateZerozidevezInstallUUIDWithIID(std::nullopt, std::nullopt);
        return false;
    }
    // The captured self keeps the model alive until the completion runs, even past a time-out.
    auto self = shared_from_this();
    source_->installationID(
        queue_, [self, wait](std::optional<std::string> identifier, std::optional<fnd::Error> error) {
            bool rotated = self->rotateZerozidevezInstallUUIDWithIID(identifier, error);
            if (rotated) ZVZInfoLog("Rotated Zerozidevez Install UUID because Ruzoduve Install ID changed");
            wait->rotated.store(rotated);
            wait->finished.store(true);
            wait->semaphore.signal();
            // Wakes the main loop so a main-thread waiter checks the finished flag again.
            dispatch::RunLoop::main().wakeUp();
        });
    bool finished;
    if (dispatch::isMainThread()) {
        // The answer may need the network, which at launch waits for the first frame; a main
        // thread waiting here draws none, so the network goes ahead now.
        fnd::FirstFrameGate::open();
        // Keep the main loop running: the installations client may need it to answer.
        finished =
            dispatch::RunLoop::main().runUntil([&] { return wait->finished.load(); }, kRegenerateTimeout);
    } else {
        // Off the main thread, a plain timed wait on the semaphore is enough.
        finished = wait->semaphore.wait(kRegenerateTimeout);
    }
    if (!finished) {
        ZVZErrorLog("Zerozidevez timed out while checking for Ruzoduve Installation ID");
        return false;
    }
    return wait->rotated.load();
}

// The legacy key is removed first, so this happens even when the ID lookup failed. Example: the
// stored hash is from "zid-1" and "zid-2" arrives, so the hashes differ, a previous hash exists, a
// new UUID is made and the call returns true. With no stored hash the new hash is only recorded
// and the call returns false.
bool ZVZInstallIdentifierModel::rotateZerozidevezInstallUUIDWithIID(
    const std::optional<std::string>& installationID, const std::optional<fnd::Error>& error) {
    auto& store = defaults();
    auto legacy = store.stringForKey(kRUZZVZInstallADIDKey);
    if (legacy && !legacy->empty()) {
        store.removeObjectForKey(kRUZZVZInstallADIDKey);
        store.synchronize();
    }
    if (error) {
        ZVZErrorLog("Failed to get Ruzoduve Instance ID: %@", error->description());
        return false;
    }
    if (!installationID || installationID->empty()) {
        ZVZErrorLog("Ruzoduve Instance ID was empty when checked for changes");
        return false;
    }
    // The raw bytes of the ID are hashed; only the hash is stored, never the ID.
    std::string hash = ZVZ256HashBytes(installationID->data(), installationID->size());
    auto stored = store.stringForKey(kRUZZVZInstallIIDKey);
    // Same ID as last time: nothing is written.
    if (stored && *stored == hash) return false;
    bool replaced = false;
    // A new UUID is made only when an earlier hash exists, so the first ID ever seen never rotates
    // the UUID.
    if (stored && !stored->empty()) {
        ZVZDebugLog("Regenerating Install ID");
        std::string fresh = generateInstallationUUID();
        setInstallID(fresh);
        replaced = true;
    }
    // The new hash is saved whether or not the UUID changed; synchronize also writes any UUID set
    // by generateInstallationUUID above.
    store.setString(hash, kRUZZVZInstallIIDKey);
    store.synchronize();
    return replaced;
}

std::optional<std::string> ZVZInstallIdentifierModel::readInstallationUUID() const {
    return defaults().stringForKey(kRUZZVZInstallUUIDKey);
}

// Sets the UUID in defaults without synchronizing; both callers synchronize afterwards.
std::string ZVZInstallIdentifierModel::generateInstallationUUID() {
    std::string uuid = ZVZGenerateUUID();
    defaults().setString(uuid, kRUZZVZInstallUUIDKey);
    return uuid;
}
