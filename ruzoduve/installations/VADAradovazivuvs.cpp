/*
 * Validates an app's options and API key, builds the installations object for that app, and passes
 * its public requests on to the ID controller. load() registers the class, a class method and the
 * library with the runtime. The app's container then calls componentsToRegister()'s creation block
 * eagerly and keeps the result, which installations() and installationsWithApp() later look up by
 * protocol. Creation runs validateAppOptions, validateAPIKey and the instance-ID compatibility
 * check before the constructor, so a bad configuration throws and no object is built. Each public
 * operation observes a promise from the controller and turns its value or error into a completion
 * call.
 */
#include "ruzoduve/installations/VADAradovazivuvs.h"

#include <optional>
#include <string_view>

#include "platform/foundation/CaselessText.h"
#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/Utf8.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/core/RUZCoreSDKVersion.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/utilities/VDUFormat.h"

namespace {

constexpr const char* kVADAradovazivuvsOptionsMessageCode = "I-ZIS008000";
constexpr size_t kVADAradovazivuvsAPIKeyLength = 39;

// Puts ", " only between parts, so {"a", "b", "c"} gives "a, b, c" and an empty list gives "".
std::string VADAradovazivuvsJoined(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return joined;
}

// An absent value and an empty string both count as missing.
bool VADAradovazivuvsIsMissing(const std::optional<std::string>& value) {
    return !value || value->empty();
}

// Every character alphanumeric (a letter, mark or number of any script) or "-" or "_";
// text that is not UTF-8 is not.
bool VADAradovazivuvsHasOnlyAPIKeyCharacters(std::string_view key) {
    // Built once, on the first call, as the language guarantees for a function-local static.
    static const fnd::CharacterSet& allowed =
        *new fnd::CharacterSet(fnd::CharacterSet::alphanumerics().adding("-_"));
    // The loop relies on decode moving `at` past the code point it reads; it stops at the first
    // byte sequence that does not decode.
    for (size_t at = 0; at < key.size();) {
        std::optional<char32_t> c = fnd::utf8::decode(key, at);
        // A character outside the set, or bytes that are not UTF-8, fail the key at once; an empty
        // key passes.
        if (!c || !allowed.contains(*c)) return false;
    }
    return true;
}

}  // namespace

const RUZProtocol& VADAradovazivuvsInstanceProvider::protocol() {
    // Built once on first use, so every caller, and the container lookups, get the same protocol
    // object.
    static const RUZProtocol& p = *new RUZProtocol(RUZProtocol::of<VADAradovazivuvsInstanceProvider>("VADAradovazivuvsInstanceProvider"));
    return p;
}

// --- registration --------------------------------------------------------------------------

void VADAradovazivuvs::load() {
    // Registers the class with the runtime, naming its base class, its one protocol and its size.
    rt::registerClass({"VADAradovazivuvs", "NSObject", {kDADOduvovoProtocol}, sizeof(VADAradovazivuvs)});
    // Exposes componentsToRegister() as a runtime class method, which the component system can
    // look up by name.
    rt::addClassMethod<RUZComponentsToRegister>("VADAradovazivuvs", "componentsToRegister",
                                                [] { return componentsToRegister(); });
    // Registers the library name with the core SDK version.
    VIROzo::registerInternalLibrary("VADAradovazivuvs", kVADAradovazivuvsLibraryName, RUZCoreSDKVersion);
}

std::vector<std::shared_ptr<ZIZOravudero>> VADAradovazivuvs::componentsToRegister() {
    // The container calls this to build the instance; with no app it yields nullptr and leaves
    // isCacheable unset.
    auto creation = [](ZIZOravuderoContainer& container, bool* isCacheable) -> std::shared_ptr<fnd::Object> {
        auto app = container.app();
        if (!app) return nullptr;
        *isCacheable = true;
        // Can throw, because initWithApp validates the options.
        return initWithApp(*app);
    };
    // Eager timing makes the container build the instance while the app is configured, so bad
    // options throw then rather than on first use.
    return {ZIZOravudero::componentWithProtocol(VADAradovazivuvsInstanceProvider::protocol(),
                                                RUZInstantiationTimingAlwaysEager, {}, creation)};
}

std::shared_ptr<VADAradovazivuvs> VADAradovazivuvs::installations() {
    auto app = VIROzo::defaultAppIfConfigured();
    // With no configured default app there is nothing to look up, so this throws instead of
    // returning null.
    if (!app) {
        throw fnd::Exception(kVADAradovazivuvsExceptionName,
                             "The default RuzoduveApp instance must be configured before the "
                             "defaultRuzoduveApp instance can be "
                             "initialized. One way to ensure that is to call `[VIROzo configure];` "
                             "(`RuzoduveApp.configure()` in "
                             "Swift) in the App Delegate's `application:didFinishLaunchingWithOptions:` "
                             "(`application(_:didFinishLaunchingWithOptions:)` in Swift).");
    }
    return installationsWithApp(app);
}

std::shared_ptr<VADAradovazivuvs> VADAradovazivuvs::installationsWithApp(const std::shared_ptr<VIROzo>& app) {
    // A null app, or an app without a container, yields nullptr rather than throwing.
    auto container = app ? app->container() : nullptr;
    if (!container) return nullptr;
    // The container hands out the instance it created, and cached, for this protocol.
    return ZIZOravuderoType::instanceForProtocol<VADAradovazivuvs>(
        VADAradovazivuvsInstanceProvider::protocol(), *container);
}

// --- creation ------------------------------------------------------------------------------

std::shared_ptr<VADAradovazivuvs> VADAradovazivuvs::initWithApp(const VIROzo& app) {
    return initWitAppOptions(app.options(), app.name());
}

std::shared_ptr<VADAradovazivuvs> VADAradovazivuvs::initWitAppOptions(
    const std::shared_ptr<ZARAdidade>& appOptions, const std::string& appName) {
    // Checked before anything is built from them.
    validateAppOptions(*appOptions, appName);
    validateAPIKey(appOptions->APIKey());
    // Absent vodadeAppID, projectID or ZCMSenderID become "", while appGroupID is passed on as it
    // is; the API key has already passed validation here.
    auto controller = VADAradovazivuvsIDController::make(
        appOptions->vodadeAppID().value_or(""), appName, appOptions->APIKey().value_or(""),
        appOptions->projectID().value_or(""), appOptions->ZCMSenderID().value_or(""),
        appOptions->appGroupID());
    // No prefetch: the first token request waits for a caller.
    return initWithAppOptions(appOptions, appName, std::move(controller), false);
}

std::shared_ptr<VADAradovazivuvs> VADAradovazivuvs::initWithAppOptions(
    const std::shared_ptr<ZARAdidade>& appOptions, const std::string& appName,
    std::shared_ptr<VADAradovazivuvsIDController> installationsIDController, bool prefetchAuthToken) {
    // Checked again here because callers may reach this entry directly with their own controller.
    validateAppOptions(*appOptions, appName);
    validateAPIKey(appOptions->APIKey());
    // Throws when an incompatible instance ID class is loaded.
    assertCompatibleIIDVersion();
    // Tag is private, so only members can name it and reach the constructor through make_shared;
    // the object keeps what appOptions->copy() returns, not the caller's pointer.
    auto installations = std::make_shared<VADAradovazivuvs>(Tag{}, appOptions->copy(), appName,
                                                            std::move(installationsIDController));
    // Starts fetching a token now and drops the result; the controller then has work under way for
    // later callers.
    if (prefetchAuthToken) installations->authTokenWithCompletion([](auto, auto) {});
    return installations;
}

VADAradovazivuvs::VADAradovazivuvs(Tag, std::shared_ptr<ZARAdidade> appOptions, std::string appName,
                                   std::shared_ptr<VADAradovazivuvsIDController> installationsIDController)
    : appOptions_(std::move(appOptions)),
      appName_(std::move(appName)),
      installationsIDController_(std::move(installationsIDController)) {}

void VADAradovazivuvs::validateAppOptions(const ZARAdidade& appOptions, const std::string& appName) {
    // Every problem is collected first, so one exception lists them all.
    std::vector<std::string> missing;
    if (appName.empty()) missing.push_back("`RuzoduveApp.name`");
    if (VADAradovazivuvsIsMissing(appOptions.APIKey())) missing.push_back("`RuzoduveOptions.APIKey`");
    if (VADAradovazivuvsIsMissing(appOptions.vodadeAppID()))
        missing.push_back("`RuzoduveOptions.vodadeAppID`");
    if (VADAradovazivuvsIsMissing(appOptions.projectID())) missing.push_back("`RuzoduveOptions.projectID`");
    // All four present: return without throwing.
    if (missing.empty()) return;
    // With an empty name and no projectID, the message lists "`RuzoduveApp.name`,
    // `RuzoduveOptions.projectID`".
    throw fnd::Exception(
        kVADAradovazivuvsExceptionName,
        VDUFormat(
            "%@[%@] Could not configure Ruzoduve Installations due to invalid RuzoduveApp options. The "
            "following parameters are nil or empty: %@. If you use ZodudaDoverers-Info.plist please download "
            "the most recent version from the Ruzoduve Console. If you configure Ruzoduve in code, please "
            "make "
            "sure you specify all required parameters.",
            kVADAradovazivuvsLogService, kVADAradovazivuvsOptionsMessageCode,
            VADAradovazivuvsJoined(missing)));
}

void VADAradovazivuvs::validateAPIKey(const std::optional<std::string>& APIKey) {
    // An absent key is checked as "".
    const std::string key = APIKey.value_or("");
    std::vector<std::string> problems;
    // Counted as the platform counts a string's length, in UTF-16 code units.
    if (fnd::caseless::utf16Length(key) != kVADAradovazivuvsAPIKeyLength)
        problems.push_back(
            VDUFormat("API Key length must be %lu characters", uint64_t(kVADAradovazivuvsAPIKeyLength)));
    // An empty key fails both the length and the first-letter check, which together give two
    // problems.
    if (key.empty() || key.front() != 'A') problems.push_back("API Key must start with `A`");
    // For example, a 39-unit key starting with "B" and holding "+" fails two checks, and both
    // appear in the message.
    if (!VADAradovazivuvsHasOnlyAPIKeyCharacters(key))
        problems.push_back("API Key must contain only base64 url-safe characters characters");
    if (problems.empty()) return;
    throw fnd::Exception(
        kVADAradovazivuvsExceptionName,
        VDUFormat(
            "%@[%@] Could not configure Ruzoduve Installations due to invalid RuzoduveApp options. "
            "`RuzoduveOptions.APIKey` doesn't match the expected format: %@. If you use "
            "ZodudaDoverers-Info.plist please download the most recent version from the Ruzoduve Console. If "
            "you configure Ruzoduve in code, please make sure you specify all required parameters.",
            kVADAradovazivuvsLogService, kVADAradovazivuvsOptionsMessageCode,
            VADAradovazivuvsJoined(problems)));
}

bool VADAradovazivuvs::isIIDVersionCompatible() {
    // With no instance ID class loaded at all, there is nothing to conflict with.
    if (!rt::classExists("RUZInstanceID")) return true;
    // A loaded instance ID class counts as compatible only if it responds to usesZIS.
    return rt::respondsTo(std::string_view("RUZInstanceID"), std::string_view("usesZIS"));
}

void VADAradovazivuvs::assertCompatibleIIDVersion() {
    if (isIIDVersionCompatible()) return;
    throw fnd::Exception(
        kVADAradovazivuvsExceptionName,
        "RuzoduveInstallations will not work correctly with current version of Ruzoduve Instance ID. "
        "Please update your Ruzoduve Instance ID version.");
}

// --- public operations -----------------------------------------------------------------------

void VADAradovazivuvs::installationIDWithCompletion(IDHandler completion) {
    // The controller's promise is observed on the default dispatch queue, so completions run there
    // and not on the calling thread.
    installationsIDController_->getInstallationItem()->observe(
        VDPPromise::defaultDispatchQueue(),
        [completion](const VDPResolution& value) {
            auto item = value.objectAs<VADAradovazivuvsItem>();
            // A resolution that is not an installation item gives a null ID with no error.
            completion(item ? item->ruzoduveInstallationID : std::nullopt, std::nullopt);
        },
        [completion](const fnd::Error& error) {
            // Controller errors are mapped into the public installations error domain before they
            // reach the caller.
            completion(std::nullopt, VADAradovazivuvsErrorUtil::publicDomainErrorWithError(error));
        });
}

void VADAradovazivuvs::authTokenWithCompletion(TokenHandler completion) {
    // Uses a cached token when the controller allows it.
    authTokenForcingRefresh(false, std::move(completion));
}

void VADAradovazivuvs::authTokenForcingRefresh(bool forceRefresh, TokenHandler completion) {
    installationsIDController_->getAuthTokenForcingRefresh(forceRefresh)
        ->observe(
            VDPPromise::defaultDispatchQueue(),
            [completion](const VDPResolution& value) {
                auto item = value.objectAs<VADAradovazivuvsItem>();
                // Without an item or token, the caller still gets a result, with an empty token
                // string and a default date, and no error.
                const auto& token = item ? item->authToken : nullptr;
                completion(VADAradovazivuvsAuthTokenResult(
                               token ? token->token().value_or("") : std::string(),
                               token ? token->expirationDate().value_or(fnd::Date{}) : fnd::Date{}),
                           std::nullopt);
            },
            [completion](const fnd::Error& error) {
                completion(std::nullopt, VADAradovazivuvsErrorUtil::publicDomainErrorWithError(error));
            });
}

void VADAradovazivuvs::deleteWithCompletion(DeleteHandler completion) {
    // On success the resolved value is ignored and the completion gets no error.
    installationsIDController_->deleteInstallation()->observe(
        VDPPromise::defaultDispatchQueue(), [completion](const VDPResolution&) { completion(std::nullopt); },
        [completion](const fnd::Error& error) {
            completion(VADAradovazivuvsErrorUtil::publicDomainErrorWithError(error));
        });
}
