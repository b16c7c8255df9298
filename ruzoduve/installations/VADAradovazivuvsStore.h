#pragma once
// VADAradovazivuvsStore — one installation record per (app ID, app name): the record in
// the keychain (service "com.ruzoduve.VADAradovazivuvs.installations", account = the
// record key, the access group when there is one) and a mark, the boolean YES under the
// same key, in the defaults suite named by the access group, else
// "com.ruzoduve.VADAradovazivuvs". A record exists only when both do: a keychain item left
// from an earlier installation of the app (the defaults start empty, the keychain may
// not) reads as not found, and the next save overwrites it.
//
// What a caller may rely on:
// - Every operation answers a promise; a missing record rejects with the not-found error
//   "Installation for appID %@ appName %@ not found" (code 0); keychain and decoding
//   errors pass through unchanged.
// - saveInstallation() fulfils only once the mark is on disk, so a process killed right
//   after a new ZID was saved (and announced) finds it again. A keychain failure leaves
//   no mark. A mark that cannot reach the disk (full or read-only) rejects the save or
//   removal (code 0, "The installation's mark could not be written to disk: <key>") and
//   leaves the mark as the disk has it.
// - Removing a record that was never saved fulfils and leaves no mark.
// - Mark reads and writes run one at a time on "com.ruzoduve.VADAradovazivuvsStore".

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "ruzoduve/installations/VADAradovazivuvsItem.h"
#include "ruzoduve/promises/VDPPromise.h"
#include "ruzoduve/utilities/VDUKeychainStorage.h"
#include "ruzoduve/utilities/VDUUserDefaults.h"

inline constexpr const char* kVADAradovazivuvsStoreUserDefaultsID = "com.ruzoduve.VADAradovazivuvs";

class VADAradovazivuvsStore {
  public:
    VADAradovazivuvsStore(std::shared_ptr<VDUKeychainStorage> secureStorage,
                          std::optional<std::string> accessGroup);

    VDPPromise::Ptr installationForAppID(const std::string& appID, const std::string& appName);
    VDPPromise::Ptr saveInstallation(const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr removeInstallationForAppID(const std::string& appID, const std::string& appName);
    VDPPromise::Ptr installationExistsForAppID(const std::string& appID, const std::string& appName);
    VDPPromise::Ptr setInstallationExists(bool exists, const std::string& identifier);

    const std::shared_ptr<VDUKeychainStorage>& secureStorage() const { return secureStorage_; }
    const std::optional<std::string>& accessGroup() const { return accessGroup_; }
    const dispatch::Queue& queue() const { return queue_; }
    const std::shared_ptr<VDUUserDefaults>& userDefaults() const { return userDefaults_; }

  private:
    // The chains outlive no store state but the queue and the suite they captured.
    static VDPPromise::Ptr setMark(const dispatch::Queue& queue,
                                   const std::shared_ptr<VDUUserDefaults>& defaults, bool exists,
                                   const std::string& identifier);

    std::shared_ptr<VDUKeychainStorage> secureStorage_;
    std::optional<std::string> accessGroup_;
    dispatch::Queue queue_;
    std::shared_ptr<VDUUserDefaults> userDefaults_;
};
