#pragma once
// VADAradovazivuvsIDController — the installations client's logic for one configured app:
// what is this installation's ZID (creating, migrating and saving one when none is
// stored), give me a valid auth token (registering first when needed, refreshing when it
// expires within an hour or when asked, replacing the ZID when the service no longer
// knows it), and delete this installation (on the service and locally).
//
// What a caller may rely on:
// - Each of the four operations runs at most once at a time: concurrent callers share one
//   promise and one run. A non-forced token request made while a forced one is pending
//   joins the forced one. A delete first waits for the most recent operation in flight.
//   Operations that find the same ZID unregistered share one registration request.
// - Every change of the ZID is announced with "VADAradovazivuvIDDidChangeNotification"
//   (no sender; user info {"VADAradovazivuvIDDidChangeNotification": app name}) after the
//   change is saved.
// - Only the default app ("__VIROZO_DEFAULT") migrates and deletes the legacy instance ID.
// - Back-off: success after a successful request; unrecoverable (24 h) for 400 and 403,
//   and for a registration answered 401 or 404 (a registration never replaces the ZID, so
//   a service that keeps refusing it is asked again only a day later); nothing for a
//   token request answered 401 or 404 (the ZID is replaced, once per operation) or for
//   failures without a status; recoverable for any other status.
// - Promise continuations run on the promise library's default queue (the main queue).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ruzoduve/installations/VADAradovazivuvsAPIService.h"
#include "ruzoduve/installations/VADAradovazivuvsBackoffController.h"
#include "ruzoduve/installations/VADAradovazivuvsIIDStore.h"
#include "ruzoduve/installations/VADAradovazivuvsIIDTokenStore.h"
#include "ruzoduve/installations/VADAradovazivuvsItem.h"
#include "ruzoduve/installations/VADAradovazivuvsSingleOperationPromiseCache.h"
#include "ruzoduve/installations/VADAradovazivuvsStore.h"

inline constexpr const char* kVADAradovazivuvIDDidChangeNotification =
    "VADAradovazivuvIDDidChangeNotification";
inline constexpr const char* kVADAradovazivuvsKeychainService = "com.ruzoduve.VADAradovazivuvs.installations";
// A token expiring sooner than this is refreshed before it is handed out.
inline constexpr double kVADAradovazivuvsTokenExpirationThreshold = 60 * 60;

class VADAradovazivuvsIDController : public std::enable_shared_from_this<VADAradovazivuvsIDController> {
    struct Tag {};

  public:
    static std::shared_ptr<VADAradovazivuvsIDController> make(const std::string& vodadeAppID,
                                                              const std::string& appName,
                                                              const std::string& APIKey,
                                                              const std::string& projectID,
                                                              const std::string& ZCMSenderID,
                                                              const std::optional<std::string>& accessGroup);
    static std::shared_ptr<VADAradovazivuvsIDController> make(
        std::string vodadeAppID, std::string appName,
        std::shared_ptr<VADAradovazivuvsStore> installationsStore,
        std::shared_ptr<VADAradovazivuvsAPIService> APIService,
        std::shared_ptr<VADAradovazivuvsIIDStore> IIDStore,
        std::shared_ptr<VADAradovazivuvsIIDTokenStore> IIDTokenStore,
        std::shared_ptr<VADAradovazivuvsBackoffControllerProtocol> backoffController);
    VADAradovazivuvsIDController(
        Tag, std::string vodadeAppID, std::string appName,
        std::shared_ptr<VADAradovazivuvsStore> installationsStore,
        std::shared_ptr<VADAradovazivuvsAPIService> APIService,
        std::shared_ptr<VADAradovazivuvsIIDStore> IIDStore,
        std::shared_ptr<VADAradovazivuvsIIDTokenStore> IIDTokenStore,
        std::shared_ptr<VADAradovazivuvsBackoffControllerProtocol> backoffController);

    static std::string keychainServiceWithAppID(const std::string& appID);

    // Promise of the current record (status 1 or 2).
    VDPPromise::Ptr getInstallationItem();
    // Promise of a registered record with a valid auth token.
    VDPPromise::Ptr getAuthTokenForcingRefresh(bool forceRefresh);
    // Fulfilled (with the null value) once the installation is gone.
    VDPPromise::Ptr deleteInstallation();

    const std::string& appID() const { return appID_; }
    const std::string& appName() const { return appName_; }
    const std::shared_ptr<VADAradovazivuvsStore>& installationsStore() const { return installationsStore_; }
    const std::shared_ptr<VADAradovazivuvsAPIService>& APIService() const { return APIService_; }
    const std::shared_ptr<VADAradovazivuvsIIDStore>& IIDStore() const { return IIDStore_; }
    const std::shared_ptr<VADAradovazivuvsIIDTokenStore>& IIDTokenStore() const { return IIDTokenStore_; }
    const std::shared_ptr<VADAradovazivuvsBackoffControllerProtocol>& backoffController() const {
        return backoffController_;
    }
    bool isDefaultApp() const;

    // --- steps -------------------------------------------------------------------------------
    VDPPromise::Ptr createGetInstallationItemPromise();
    VDPPromise::Ptr getStoredInstallation();
    VDPPromise::Ptr createAndSaveZID();
    VDPPromise::Ptr saveInstallation(const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr migrateOrGenerateInstallation();
    std::shared_ptr<VADAradovazivuvsItem> createInstallationWithZID(
        const std::string& ZID, const std::optional<std::string>& IIDDefaultToken);
    VDPPromise::Ptr installationWithValidAuthTokenForcingRefresh(bool forceRefresh);
    VDPPromise::Ptr registerInstallationIfNeeded(const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr refreshAuthTokenForInstallation(
        const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr regenerateZIDOnRefreshTokenErrorIfNeeded(const fnd::Error& error);
    VDPPromise::Ptr createDeleteInstallationPromise();
    VDPPromise::Ptr sendDeleteInstallationRequestIfNeeded(
        const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr deleteInstallationLocally(const std::shared_ptr<VADAradovazivuvsItem>& installation);
    VDPPromise::Ptr deleteExistingIIDIfNeeded();
    VDPPromise::Ptr mostRecentInstallationOperation();
    void updateBackoffWithSuccess(bool success, const std::optional<fnd::Error>& APIError);
    void postZIDDidChangeNotification();
    static bool doesRegistrationErrorRequireConfigChange(const fnd::Error& error);

  private:
    void makeCaches();
    // `mayReplaceZID`: a token request answered 401/404 replaces the ZID at most once per
    // operation, so a service that keeps refusing fresh installations cannot loop us.
    VDPPromise::Ptr validAuthToken(bool forceRefresh, bool mayReplaceZID);
    void updateBackoffAfterRegistrationFailure(const fnd::Error& error);
    VDPPromise::Ptr sendRegistration(const std::shared_ptr<VADAradovazivuvsItem>& installation);

    std::string appID_;
    std::string appName_;
    std::shared_ptr<VADAradovazivuvsStore> installationsStore_;
    std::shared_ptr<VADAradovazivuvsAPIService> APIService_;
    std::shared_ptr<VADAradovazivuvsIIDStore> IIDStore_;
    std::shared_ptr<VADAradovazivuvsIIDTokenStore> IIDTokenStore_;
    std::shared_ptr<VADAradovazivuvsBackoffControllerProtocol> backoffController_;
    std::unique_ptr<VADAradovazivuvsSingleOperationPromiseCache> getInstallationPromiseCache_;
    std::unique_ptr<VADAradovazivuvsSingleOperationPromiseCache> authTokenPromiseCache_;
    std::unique_ptr<VADAradovazivuvsSingleOperationPromiseCache> authTokenForcingRefreshPromiseCache_;
    std::unique_ptr<VADAradovazivuvsSingleOperationPromiseCache> deleteInstallationPromiseCache_;
    // The registration in flight and the ZID it registers.
    std::mutex registrationMutex_;
    VDPPromise::Ptr pendingRegistration_;
    std::optional<std::string> pendingRegistrationZID_;
};
