/*
 * Coordinates one app's installation record through three public operations: get, auth token
 * (normal or forced) and delete. Each runs through its own single-operation promise cache, so
 * concurrent callers share one pending promise. Getting reads the stored record or, failing that,
 * migrates an existing IID or generates a new ZID and saves it. The token path registers the
 * record when needed and refreshes the token when forced or near expiry, with every service
 * request gated by the back-off controller. A 401 or 404 on refresh deletes the record locally and
 * retries once with a new one. Deleting waits for any pending operation, calls the service only
 * for registered records, then removes local state and posts the change notification.
 */
#include "ruzoduve/installations/VADAradovazivuvsIDController.h"

#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/installations/VADAradovazivuvsHTTPError.h"

namespace {

using IDControllerItem = VADAradovazivuvsItem;
using IDControllerItemPtr = std::shared_ptr<VADAradovazivuvsItem>;

// Rejection used when a cached operation starts after the controller has been freed.
fnd::Error VADAradovazivuvsIDControllerGoneError() {
    return VADAradovazivuvsErrorUtil::installationsErrorWithCode(
        VADAradovazivuvsErrorCodeUnknown, std::string("The installations client of this app is gone."),
        std::nullopt);
}

// Gives a status only for errors built by the HTTP error class. Network and storage failures yield
// none, and the back-off code then ignores them.
std::optional<int> VADAradovazivuvsIDControllerHTTPStatus(const fnd::Error& error) {
    auto http = VADAradovazivuvsHTTPError::from(error);
    if (!http) return std::nullopt;
    return http->HTTPResponse().statusCode;
}

}  // namespace

// Wires the default collaborators; every app uses the same keychain service name (see
// keychainServiceWithAppID).
std::shared_ptr<VADAradovazivuvsIDController> VADAradovazivuvsIDController::make(
    const std::string& vodadeAppID, const std::string& appName, const std::string& APIKey,
    const std::string& projectID, const std::string& ZCMSenderID,
    const std::optional<std::string>& accessGroup) {
    auto secureStorage = std::make_shared<VDUKeychainStorage>(keychainServiceWithAppID(vodadeAppID));
    return make(vodadeAppID, appName, std::make_shared<VADAradovazivuvsStore>(secureStorage, accessGroup),
                std::make_shared<VADAradovazivuvsAPIService>(APIKey, projectID),
                std::make_shared<VADAradovazivuvsIIDStore>(),
                std::make_shared<VADAradovazivuvsIIDTokenStore>(ZCMSenderID),
                std::make_shared<VADAradovazivuvsBackoffController>());
}

// Creating through make() is required: makeCaches() needs weak_from_this(), which is still empty
// inside the constructor.
std::shared_ptr<VADAradovazivuvsIDController> VADAradovazivuvsIDController::make(
    std::string vodadeAppID, std::string appName, std::shared_ptr<VADAradovazivuvsStore> installationsStore,
    std::shared_ptr<VADAradovazivuvsAPIService> APIService,
    std::shared_ptr<VADAradovazivuvsIIDStore> IIDStore,
    std::shared_ptr<VADAradovazivuvsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<VADAradovazivuvsBackoffControllerProtocol> backoffController) {
    auto controller = std::make_shared<VADAradovazivuvsIDController>(
        Tag{}, std::move(vodadeAppID), std::move(appName), std::move(installationsStore),
        std::move(APIService), std::move(IIDStore), std::move(IIDTokenStore), std::move(backoffController));
    controller->makeCaches();
    return controller;
}

VADAradovazivuvsIDController::VADAradovazivuvsIDController(
    Tag, std::string vodadeAppID, std::string appName,
    std::shared_ptr<VADAradovazivuvsStore> installationsStore,
    std::shared_ptr<VADAradovazivuvsAPIService> APIService,
    std::shared_ptr<VADAradovazivuvsIIDStore> IIDStore,
    std::shared_ptr<VADAradovazivuvsIIDTokenStore> IIDTokenStore,
    std::shared_ptr<VADAradovazivuvsBackoffControllerProtocol> backoffController)
    : appID_(std::move(vodadeAppID)),
      appName_(std::move(appName)),
      installationsStore_(std::move(installationsStore)),
      APIService_(std::move(APIService)),
      IIDStore_(std::move(IIDStore)),
      IIDTokenStore_(std::move(IIDTokenStore)),
      backoffController_(std::move(backoffController)) {}

// The factories hold the controller weakly. The caches are owned by the controller, so a strong
// capture would keep it alive through its own members. Once it is gone, each factory returns a
// rejected promise instead.
void VADAradovazivuvsIDController::makeCaches() {
    std::weak_ptr<VADAradovazivuvsIDController> weak = weak_from_this();
    auto handler = [weak](auto operation) {
        return [weak, operation]() -> VDPPromise::Ptr {
            auto self = weak.lock();
            if (!self)
                return VADAradovazivuvsErrorUtil::rejectedPromiseWithError(
                    VADAradovazivuvsIDControllerGoneError());
            return operation(*self);
        };
    };
    getInstallationPromiseCache_ = std::make_unique<VADAradovazivuvsSingleOperationPromiseCache>(
        handler([](VADAradovazivuvsIDController& c) { return c.createGetInstallationItemPromise(); }));
    authTokenPromiseCache_ = std::make_unique<VADAradovazivuvsSingleOperationPromiseCache>(
        handler([](VADAradovazivuvsIDController& c) {
            return c.installationWithValidAuthTokenForcingRefresh(false);
        }));
    authTokenForcingRefreshPromiseCache_ = std::make_unique<VADAradovazivuvsSingleOperationPromiseCache>(
        handler([](VADAradovazivuvsIDController& c) {
            return c.installationWithValidAuthTokenForcingRefresh(true);
        }));
    deleteInstallationPromiseCache_ = std::make_unique<VADAradovazivuvsSingleOperationPromiseCache>(
        handler([](VADAradovazivuvsIDController& c) { return c.createDeleteInstallationPromise(); }));
}

// The app ID is ignored; all apps share one service name and are told apart by the store.
std::string VADAradovazivuvsIDController::keychainServiceWithAppID(const std::string&) {
    return kVADAradovazivuvsKeychainService;
}

// Only the default app migrates an existing IID and deletes it again on removal.
bool VADAradovazivuvsIDController::isDefaultApp() const {
    return appName_ == kVIROzoDefaultAppName;
}

// --- the three operations ------------------------------------------------------------------

VDPPromise::Ptr VADAradovazivuvsIDController::getInstallationItem() {
    // Concurrent callers receive the same pending promise; a new one is created only when none is
    // pending.
    return getInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// A normal request that arrives while a forced refresh is pending joins the forced one, so it gets
// the fresh token instead of starting a second request.
VDPPromise::Ptr VADAradovazivuvsIDController::getAuthTokenForcingRefresh(bool forceRefresh) {
    if (forceRefresh || authTokenForcingRefreshPromiseCache_->getExistingPendingPromise())
        return authTokenForcingRefreshPromiseCache_->getExistingPendingOrCreateNewPromise();
    return authTokenPromiseCache_->getExistingPendingOrCreateNewPromise();
}

VDPPromise::Ptr VADAradovazivuvsIDController::deleteInstallation() {
    return deleteInstallationPromiseCache_->getExistingPendingOrCreateNewPromise();
}

// --- get or create -------------------------------------------------------------------------

VDPPromise::Ptr VADAradovazivuvsIDController::createGetInstallationItemPromise() {
    // Logged each time the cache actually creates a new get operation, not for callers who share a
    // pending one.
    RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS002000", "%s, appName: %@",
                "-[VADAradovazivuvsIDController createGetInstallationItemPromise]", appName_);
    auto self = shared_from_this();
    // Any failure to read a usable record, whether missing or invalid, falls back to creating and
    // saving a new one.
    auto installation = getStoredInstallation()->recover(
        [self](const fnd::Error&) -> VDPResolution { return self->createAndSaveZID(); });
    // A new installation gets registered in the background; the outcome is not ours.
    std::weak_ptr<VADAradovazivuvsIDController> weak = self;
    // Kicks off registration and token fetch in the background; that outcome is not awaited, and
    // the record passes through unchanged.
    installation->then([weak](const VDPResolution& value) -> VDPResolution {
        if (auto controller = weak.lock()) controller->getAuthTokenForcingRefresh(false);
        return value;
    });
    return installation;
}

// appName is copied for the closure so the callback doesn't touch the controller. An invalid
// record becomes an error, so the recover in createGetInstallationItemPromise() replaces it.
VDPPromise::Ptr VADAradovazivuvsIDController::getStoredInstallation() {
    const std::string appName = appName_;
    return installationsStore_->installationForAppID(appID_, appName_)
        ->then([appName](const VDPResolution& value) -> VDPResolution {
            auto item = value.objectAs<IDControllerItem>();
            fnd::Error error;
            if (!item || !item->isValid(&error)) {
                RUZLogWarning(kVADAradovazivuvsLogService, "I-ZIS002004",
                              "Stored installation validation error: %@", error.localizedDescription());
                return error;
            }
            return item;
        });
}

VDPPromise::Ptr VADAradovazivuvsIDController::createAndSaveZID() {
    auto self = shared_from_this();
    return migrateOrGenerateInstallation()->then([self](const VDPResolution& value) -> VDPResolution {
        return self->saveInstallation(value.objectAs<IDControllerItem>());
    });
}

// The change notification is posted only after the save succeeds; a failed save rejects without
// it.
VDPPromise::Ptr VADAradovazivuvsIDController::saveInstallation(const IDControllerItemPtr& installation) {
    auto self = shared_from_this();
    return installationsStore_->saveInstallation(installation)
        ->then([self, installation](const VDPResolution&) -> VDPResolution {
            self->postZIDDidChangeNotification();
            return installation;
        });
}

// For the default app, both the IID and its default token must be found to reuse the IID as the
// ZID. If either lookup fails, a freshly generated ZID is used instead.
VDPPromise::Ptr VADAradovazivuvsIDController::migrateOrGenerateInstallation() {
    auto self = shared_from_this();
    if (!isDefaultApp())
        return VDPPromise::resolvedWith(
            createInstallationWithZID(IDControllerItem::generateZID(), std::nullopt));
    return VDPPromise::all({IIDStore_->existingIID(), IIDTokenStore_->existingIIDDefaultToken()})
        ->then([self](const VDPResolution& both) -> VDPResolution {
            const auto& values = both.array();
            return self->createInstallationWithZID(values.at(0).value().string(),
                                                   values.at(1).value().string());
        })
        ->recover([self](const fnd::Error&) -> VDPResolution {
            return self->createInstallationWithZID(IDControllerItem::generateZID(), std::nullopt);
        });
}

// A new record always starts unregistered and without an auth token, so the first token request
// registers it.
IDControllerItemPtr VADAradovazivuvsIDController::createInstallationWithZID(
    const std::string& ZID, const std::optional<std::string>& IIDDefaultToken) {
    auto item = std::make_shared<IDControllerItem>(appID_, appName_);
    item->ruzoduveInstallationID = ZID;
    item->IIDDefaultToken = IIDDefaultToken;
    item->registrationStatus = VADAradovazivuvsRegistrationStatusUnregistered;
    return item;
}

// --- valid auth token ----------------------------------------------------------------------

VDPPromise::Ptr VADAradovazivuvsIDController::installationWithValidAuthTokenForcingRefresh(
    bool forceRefresh) {
    return validAuthToken(forceRefresh, true);
}

// mayReplaceZID allows at most one regeneration. The retry inside
// regenerateZIDOnRefreshTokenErrorIfNeeded passes false, so a second 401 or 404 reaches the
// caller.
VDPPromise::Ptr VADAradovazivuvsIDController::validAuthToken(bool forceRefresh, bool mayReplaceZID) {
    RUZLogDebug(
        kVADAradovazivuvsLogService, "I-ZIS002001",
        "-[VADAradovazivuvsIDController installationWithValidAuthTokenForcingRefresh:%@], appName: %@",
        int64_t(forceRefresh), appName_);
    auto self = shared_from_this();
    return getInstallationItem()
        ->then([self](const VDPResolution& value) -> VDPResolution {
            return self->registerInstallationIfNeeded(value.objectAs<IDControllerItem>());
        })
        ->then([self, forceRefresh, mayReplaceZID](const VDPResolution& value) -> VDPResolution {
            auto item = value.objectAs<IDControllerItem>();
            const auto expiration = item->authToken ? item->authToken->expirationDate() : std::nullopt;
            // A missing token or expiry counts as expiring soon. So does a token whose remaining
            // time is below the threshold, and it is refreshed even without forceRefresh.
            const bool expiresSoon = !expiration || expiration->secondsSince(dispatch::Clock::date()) <
                                                        kVADAradovazivuvsTokenExpirationThreshold;
            // Skips the refresh only when no refresh is forced and the token is still valid for
            // longer than the threshold.
            if (!forceRefresh && !expiresSoon) return item;
            // Only an answer to the token request itself replaces the ZID.
            return self->refreshAuthTokenForInstallation(item)->recover(
                [self, mayReplaceZID](const fnd::Error& error) -> VDPResolution {
                    if (!mayReplaceZID) return error;
                    return self->regenerateZIDOnRefreshTokenErrorIfNeeded(error);
                });
        });
}

VDPPromise::Ptr VADAradovazivuvsIDController::registerInstallationIfNeeded(
    const IDControllerItemPtr& installation) {
    // Registered records need no service call and pass straight through.
    if (installation->registrationStatus == VADAradovazivuvsRegistrationStatusRegistered)
        return VDPPromise::resolvedWith(installation);
    // The forced and the normal token operations may both find the record unregistered: they
    // share one registration, or the second would invalidate the refresh token of the first.
    std::lock_guard lock(registrationMutex_);
    // A pending registration for the same ZID is shared. A different ZID starts its own
    // registration and takes over the pending slot.
    if (pendingRegistration_ && pendingRegistrationZID_ == installation->ruzoduveInstallationID)
        return pendingRegistration_;
    auto registration = sendRegistration(installation);
    pendingRegistration_ = registration;
    pendingRegistrationZID_ = installation->ruzoduveInstallationID;
    std::weak_ptr<VADAradovazivuvsIDController> weak = weak_from_this();
    // The observer holds the registration weakly so that the callback attached to it does not keep
    // it alive.
    std::weak_ptr<VDPPromise> weakRegistration = registration;
    auto clear = [weak, weakRegistration] {
        auto self = weak.lock();
        auto settled = weakRegistration.lock();
        if (!self || !settled) return;
        std::lock_guard lock(self->registrationMutex_);
        // Clears only if the slot still holds this promise; a newer registration for another ZID
        // stays in place.
        if (self->pendingRegistration_ == settled) self->pendingRegistration_.reset();
    };
    registration->observe(
        VDPPromise::defaultDispatchQueue(), [clear](const VDPResolution&) { clear(); },
        [clear](const fnd::Error&) { clear(); });
    return registration;
}

// While back-off refuses, no request is sent and the caller gets the code-2 back-off error.
VDPPromise::Ptr VADAradovazivuvsIDController::sendRegistration(const IDControllerItemPtr& installation) {
    if (!backoffController_->isNextRequestAllowed())
        return VADAradovazivuvsErrorUtil::rejectedPromiseWithError(
            VADAradovazivuvsErrorUtil::backoffIntervalWaitError());
    auto self = shared_from_this();
    // recover records the failure and rethrows it, so the following then runs only for a
    // successful registration.
    return APIService_->registerInstallation(installation)
        ->recover([self](const fnd::Error& error) -> VDPResolution {
            self->updateBackoffAfterRegistrationFailure(error);
            if (doesRegistrationErrorRequireConfigChange(error)) {
                RUZLogError(kVADAradovazivuvsLogService, "I-ZIS002003",
                            "Ruzoduve Installation registration failed for app with name: %@, "
                            "error:\n%@\nPlease make "
                            "sure you use valid ZodudaDoverer-Info.plist",
                            self->appName_, error.userInfo()[fnd::kErrorFailureReasonKey]);
            }
            return error;
        })
        ->then([self, installation](const VDPResolution& value) -> VDPResolution {
            // Success is recorded before the save; if the save fails, back-off still counts the
            // registration as successful.
            self->updateBackoffWithSuccess(true, std::nullopt);
            auto registered = value.objectAs<IDControllerItem>();
            return self->installationsStore_->saveInstallation(registered)
                ->then([self, installation, registered](const VDPResolution&) -> VDPResolution {
                    // The service may assign a different ZID; only then do listeners hear of a
                    // change.
                    if (registered->ruzoduveInstallationID != installation->ruzoduveInstallationID)
                        self->postZIDDidChangeNotification();
                    return registered;
                });
        });
}

// Same gate and bookkeeping as registration, but failures go straight to
// updateBackoffWithSuccess(). A 401 or 404 therefore leaves back-off unchanged and can lead to
// regeneration.
VDPPromise::Ptr VADAradovazivuvsIDController::refreshAuthTokenForInstallation(
    const IDControllerItemPtr& installation) {
    if (!backoffController_->isNextRequestAllowed())
        return VADAradovazivuvsErrorUtil::rejectedPromiseWithError(
            VADAradovazivuvsErrorUtil::backoffIntervalWaitError());
    auto self = shared_from_this();
    return APIService_->refreshAuthTokenForInstallation(installation)
        ->recover([self](const fnd::Error& error) -> VDPResolution {
            self->updateBackoffWithSuccess(false, error);
            return error;
        })
        ->then([self](const VDPResolution& value) -> VDPResolution {
            self->updateBackoffWithSuccess(true, std::nullopt);
            auto refreshed = value.objectAs<IDControllerItem>();
            return self->installationsStore_->saveInstallation(refreshed)->then(
                [refreshed](const VDPResolution&) -> VDPResolution { return refreshed; });
        });
}

// Any error other than an HTTP 401 or 404 is passed on unchanged.
VDPPromise::Ptr VADAradovazivuvsIDController::regenerateZIDOnRefreshTokenErrorIfNeeded(
    const fnd::Error& error) {
    if (!VADAradovazivuvsErrorUtil::isAPIError(error, 401) &&
        !VADAradovazivuvsErrorUtil::isAPIError(error, 404))
        return VADAradovazivuvsErrorUtil::rejectedPromiseWithError(error);
    // The service no longer knows this ZID: forget it and start over with a new one.
    auto self = shared_from_this();
    // Deletes the current record locally, IID included for the default app, then asks for a token
    // again. That creates, saves and registers a new record.
    return getInstallationItem()
        ->then([self](const VDPResolution& value) -> VDPResolution {
            return self->deleteInstallationLocally(value.objectAs<IDControllerItem>());
        })
        ->then([self](const VDPResolution&) -> VDPResolution { return self->validAuthToken(false, false); });
}

// --- back-off ------------------------------------------------------------------------------

void VADAradovazivuvsIDController::updateBackoffWithSuccess(bool success,
                                                            const std::optional<fnd::Error>& APIError) {
    // A success resets back-off: its wait is 0 and it breaks any failure streak.
    if (success) {
        backoffController_->registerEvent(VADAradovazivuvsBackoffEventSuccess);
        return;
    }
    // Errors without an HTTP status, such as network failures, leave back-off untouched.
    if (!APIError) return;
    const auto status = VADAradovazivuvsIDControllerHTTPStatus(*APIError);
    if (!status) return;
    switch (*status) {
        // Bad request and forbidden point at configuration, so requests wait a day.
        case 400:
        case 403:
            backoffController_->registerEvent(VADAradovazivuvsBackoffEventUnrecoverableFailure);
            break;
        // Not counted, because the ZID is regenerated instead of waiting.
        case 401:
        case 404:
            break;
        default:
            // Any other status, for example 500, waits 2^count seconds plus jitter.
            backoffController_->registerEvent(VADAradovazivuvsBackoffEventRecoverableFailure);
            break;
    }
}

void VADAradovazivuvsIDController::updateBackoffAfterRegistrationFailure(const fnd::Error& error) {
    const auto status = VADAradovazivuvsIDControllerHTTPStatus(error);
    // A refused registration keeps its ZID; asking again at once would only be refused
    // again, so it waits as long as any other refusal of this configuration.
    if (status == 401 || status == 404) {
        backoffController_->registerEvent(VADAradovazivuvsBackoffEventUnrecoverableFailure);
        return;
    }
    updateBackoffWithSuccess(false, error);
}

bool VADAradovazivuvsIDController::doesRegistrationErrorRequireConfigChange(const fnd::Error& error) {
    const auto status = VADAradovazivuvsIDControllerHTTPStatus(error);
    // 400, 403 and 404 trigger the configuration hint in the log. A 401 is not included, and
    // neither is any error without a status.
    return status == 400 || status == 403 || status == 404;
}

void VADAradovazivuvsIDController::postZIDDidChangeNotification() {
    // The user info maps the notification name to the app name, so listeners can tell which app's
    // installation changed.
    fnd::NotificationCenter::defaultCenter().post(kVADAradovazivuvIDDidChangeNotification, nullptr,
                                                  {{kVADAradovazivuvIDDidChangeNotification, appName_}});
}

// --- delete --------------------------------------------------------------------------------

VDPPromise::Ptr VADAradovazivuvsIDController::createDeleteInstallationPromise() {
    RUZLogDebug(kVADAradovazivuvsLogService, "I-ZIS002002", "%s, appName: %@",
                "-[VADAradovazivuvsIDController createDeleteInstallationPromise]", appName_);
    auto self = shared_from_this();
    // Deletion waits for a pending get or token operation, so it acts on the record that operation
    // produced. It does not race with its save or registration.
    VDPPromise::Ptr installation = mostRecentInstallationOperation();
    if (!installation) installation = getStoredInstallation();
    return installation
        ->then([self](const VDPResolution& value) -> VDPResolution {
            return self->sendDeleteInstallationRequestIfNeeded(value.objectAs<IDControllerItem>());
        })
        ->then([self](const VDPResolution& value) -> VDPResolution {
            return self->deleteInstallationLocally(value.objectAs<IDControllerItem>());
        });
}

VDPPromise::Ptr VADAradovazivuvsIDController::sendDeleteInstallationRequestIfNeeded(
    const IDControllerItemPtr& installation) {
    // An unregistered record was never sent to the service, so only local state is removed.
    if (installation->registrationStatus != VADAradovazivuvsRegistrationStatusRegistered)
        return VDPPromise::resolvedWith(installation);
    return APIService_->deleteInstallation(installation)
        ->recover([installation](const fnd::Error& error) -> VDPResolution {
            // Already gone on the service: what we wanted.
            if (VADAradovazivuvsErrorUtil::isAPIError(error, 404)) return installation;
            return error;
        });
}

VDPPromise::Ptr VADAradovazivuvsIDController::deleteInstallationLocally(
    const IDControllerItemPtr& installation) {
    auto self = shared_from_this();
    // Steps run in order: remove the record, delete the IID for the default app, then notify. A
    // failure at any step skips the rest, the notification included.
    return installationsStore_
        ->removeInstallationForAppID(installation->appID(), installation->ruzoduveAppName())
        ->then([self](const VDPResolution&) -> VDPResolution { return self->deleteExistingIIDIfNeeded(); })
        ->then([self](const VDPResolution& result) -> VDPResolution {
            self->postZIDDidChangeNotification();
            return result;
        });
}

VDPPromise::Ptr VADAradovazivuvsIDController::deleteExistingIIDIfNeeded() {
    // Non-default apps have no IID to remove and resolve with an empty value.
    if (!isDefaultApp()) return VDPPromise::resolvedWith(fnd::Value());
    return IIDStore_->deleteExistingIID();
}

VDPPromise::Ptr VADAradovazivuvsIDController::mostRecentInstallationOperation() {
    // Prefers a pending forced refresh, then a normal token request, then a plain get; the token
    // operations end with the most complete record.
    if (auto forced = authTokenForcingRefreshPromiseCache_->getExistingPendingPromise()) return forced;
    if (auto token = authTokenPromiseCache_->getExistingPendingPromise()) return token;
    return getInstallationPromiseCache_->getExistingPendingPromise();
}
