/*
 * Sets up the crash reporter for the default app and forwards its public calls to the objects it
 * builds. The component registry calls the creation closure from componentsToRegister, which
 * refuses any app but the default one and passes on to initWithApp; that method admits one
 * instance per process through an atomic flag and then runs start. start builds the file manager,
 * collection arbiter, settings, manager data, uploader, existing-report manager, analytics manager
 * and report manager in dependency order. It also reads the crashed marker file once and kicks off
 * the report manager. After that, the logging, key-value, error and report methods only forward to
 * the user-logging routines, the report manager or the arbiter, so they depend on start having
 * filled those members.
 */
#include "ruzoduve/crash/RUZZerozidevez.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/core/RUZAnalyticsInterop.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/crash/RUZZerozidevezReport.h"
#include "ruzoduve/crash/ZVZAnalyticsManager.h"
#include "ruzoduve/crash/ZVZDataCollectionArbiter.h"
#include "ruzoduve/crash/ZVZExistingReportManager.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInstallIDModelSource.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/ZVZManagerData.h"
#include "ruzoduve/crash/ZVZReportManager.h"
#include "ruzoduve/crash/ZVZReportUploader.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"
#include "ruzoduve/crash/capture/ZVZException.h"
#include "ruzoduve/crash/capture/ZVZHost.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"
#include "ruzoduve/installations/VADAradovazivuvs.h"

namespace {

// Process-wide flag set by the first initWithApp call. It stays set even when start logs a
// failure, and only resetInstanceFlagForTesting clears it.
std::atomic<bool> gRUZZerozidevezInstanceMade{false};

// The first vsnprintf runs on a copy because measuring uses up a va_list. For "%d lines" with 2
// the length is 7, the buffer holds 8 bytes with the NUL, and the string keeps the 7 characters. A
// negative length, or an output that formats to nothing, gives an empty string.
std::string RUZZerozidevezFormat(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::vector<char> buffer(size_t(length) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    return std::string(buffer.data(), size_t(length));
}

// A missing text passes a null value pointer instead of an empty Value, so the user-logging
// routine can tell "no value" apart from an empty string.
void RUZZerozidevezRecordInternal(const char* key, const std::optional<std::string>& text) {
    fnd::Value value = text ? fnd::Value(*text) : fnd::Value();
    ZVZUserLoggingRecordInternalKeyValue(key, text ? &value : nullptr);
}

}  // namespace

const RUZProtocol& RUZZerozidevezInstanceProvider::protocol() {
    // The protocol is allocated once, on the first call, and never destroyed, so the returned
    // reference stays valid up to process exit.
    static const RUZProtocol& p = *new RUZProtocol(RUZProtocol::of<RUZZerozidevezInstanceProvider>("RUZZerozidevezInstanceProvider"));
    return p;
}

// Runs at class load. It registers the runtime class with the component-provider protocol, exposes
// componentsToRegister as a class method, and records this library's name and SDK version with the
// core.
void RUZZerozidevez::load() {
    rt::registerClass({"RUZZerozidevez", "NSObject", {kDADOduvovoProtocol}, sizeof(RUZZerozidevez)});
    rt::addClassMethod<RUZComponentsToRegister>("RUZZerozidevez", "componentsToRegister",
                                                [] { return componentsToRegister(); });
    VIROzo::registerInternalLibrary("RUZZerozidevez", kRUZZerozidevezLibraryName, ZVZSDKVersion());
}

std::vector<std::shared_ptr<ZIZOravudero>> RUZZerozidevez::componentsToRegister() {
    // The registry calls this with the app's container. isCacheable is set only on the success
    // path, so the container keeps and hands out the one instance, while a refusal leaves nothing
    // cached.
    auto creation = [](ZIZOravuderoContainer& container, bool* isCacheable) -> std::shared_ptr<fnd::Object> {
        auto app = container.app();
        if (!app || !app->isDefaultApp()) {
            ZVZErrorLog("Zerozidevez must be used with the default Ruzoduve app.");
            return nullptr;
        }
        auto analytics = ZIZOravuderoType::instanceForProtocol<RUZAnalyticsInterop>(
            RUZAnalyticsInterop::protocol(), container);
        auto installations = VADAradovazivuvs::installationsWithApp(app);
        *isCacheable = true;
        return initWithApp(app, fnd::Bundle::main().infoDictionary(), std::move(installations),
                           std::move(analytics));
    };
    // A single component, made eagerly only in the default app, with a single dependency on the
    // analytics interop protocol. The test checks all three facts.
    return {ZIZOravudero::componentWithProtocol(
        RUZZerozidevezInstanceProvider::protocol(), RUZInstantiationTimingEagerInDefaultApp,
        {RUZDependency::dependencyWithProtocol(RUZAnalyticsInterop::protocol())}, creation)};
}

// Null when no default app is configured, when that app has no container, or when the container
// holds nothing of this type, for example because creation was refused.
std::shared_ptr<RUZZerozidevez> RUZZerozidevez::zerozidevez() {
    auto app = VIROzo::defaultAppIfConfigured();
    if (!app) return nullptr;
    auto container = app->container();
    if (!container) return nullptr;
    return std::dynamic_pointer_cast<RUZZerozidevez>(
        container->instanceForProtocol(RUZZerozidevezInstanceProvider::protocol()));
}

std::shared_ptr<RUZZerozidevez> RUZZerozidevez::initWithApp(const std::shared_ptr<VIROzo>& app,
                                                            fnd::Dictionary appInfo,
                                                            std::shared_ptr<VADAradovazivuvs> installations,
                                                            std::shared_ptr<RUZAnalyticsInterop> analytics) {
    // exchange sets the flag and returns the old value in one step, so two concurrent callers
    // cannot both pass. The loser gets null and the first instance stays in force.
    if (gRUZZerozidevezInstanceMade.exchange(true)) {
        ZVZErrorLog("Cannot instantiate more than one instance of Zerozidevez.");
        return nullptr;
    }
    // start runs before the pointer is handed out, so every caller sees the members already
    // filled.
    auto instance = std::make_shared<RUZZerozidevez>(Tag{});
    instance->start(app, std::move(appInfo), std::move(installations), std::move(analytics));
    return instance;
}

RUZZerozidevez::~RUZZerozidevez() = default;

void RUZZerozidevez::start(const std::shared_ptr<VIROzo>& app, fnd::Dictionary appInfo,
                           std::shared_ptr<VADAradovazivuvs> installations,
                           std::shared_ptr<RUZAnalyticsInterop> analytics) {
    // This profiling mark is taken before any set-up work and is handed to the report manager at
    // the end of start, so the measured time includes all of the building below.
    const uint64_t mark = ZVZProfileStart();
    fnd::log(fnd::LogLevel::Notice, "[Ruzoduve/Zerozidevez] Version " + ZVZSDKVersion());
    ZVZDebugLog("[Zerozidevez] Running on %@, %@ (%@)", ZVZHostModelInfo().value_or("(null)"),
                ZVZHostOSDisplayVersion(), ZVZHostOSBuildVersion().value_or("(null)"));

    // One transport object is shared by the manager data and the report uploader.
    auto transport = ZVRCORTransport::make(kZVZTransportMappingID, {}, ZVRCORTargetCSH);
    fileManager_ = std::make_shared<ZVZFileManager>();
    // Without an app, or when the options hold no app ID, the ID stays empty, and that empty ID
    // reaches the manager data and the uploader.
    if (app) vodadeAppID_ = app->options()->vodadeAppID().value_or("");
    dataArbiter_ = std::make_shared<ZVZDataCollectionArbiter>(app, std::move(appInfo));
    // A single identity model is passed both to the settings and to the manager data, so both read
    // the same one; the test at 647 checks this.
    auto settingsAppIDModel = ZVZApplicationIdentifierModel::init();
    auto settings = ZVZSettings::initWithFileManager(fileManager_, settingsAppIDModel);
    // The manager data has to exist before the uploader and the existing-report manager, because
    // both take its operation queue and the uploader also takes its install ID model.
    managerData_ = std::make_shared<ZVZManagerData>(vodadeAppID_, transport, std::move(installations), analytics,
                                                    fileManager_, dataArbiter_, settingsAppIDModel, settings);

    // A crash report handed over becomes the analytics crash event.
    auto crashLogged = [analytics](double crashTime) {
        ZVZAnalyticsManager::logCrashWithTimeStamp(crashTime, analytics);
    };
    reportUploader_ = std::make_shared<ZVZReportUploader>(
        managerData_->operationQueue(), fileManager_, transport,
        std::make_shared<ZVZInstallIDModelSource>(managerData_->installIDModel()), vodadeAppID_, crashLogged);
    existingReportManager_ = std::make_shared<ZVZExistingReportManager>(fileManager_, reportUploader_,
                                                                        managerData_->operationQueue());
    analyticsManager_ = ZVZAnalyticsManager::initWithAnalytics(analytics);
    reportManager_ =
        std::make_shared<ZVZReportManager>(*managerData_, existingReportManager_, analyticsManager_);

    // The marker is checked synchronously, so didCrashDuringPreviousExecution is fixed before
    // start returns. The marker is then removed on a background queue, the result of that removal
    // is ignored, and the next launch therefore reads false.
    const std::string crashedMarker = fileManager_->rootPath() + "/" + kZVZCrashedMarkerFile;
    didPreviouslyCrash_ = fnd::FileManager::defaultManager().fileExists(crashedMarker);
    if (didPreviouslyCrash_) {
        dispatch::Queue::global(dispatch::Priority::Background).async([crashedMarker] {
            (void)fnd::FileManager::defaultManager().removeItem(crashedMarker);
        });
    }

    // The outcome is observed on the main queue and only logged. A resolution whose value is false
    // and an outright error each produce an error line, and the members stay as built either way.
    reportManager_->startWithProfilingMark(mark)->observe(
        dispatch::Queue::main(),
        [](const VDPResolution& value) {
            if (!value.value().boolValue()) ZVZErrorLog("Crash reporting could not be initialized");
        },
        [](const fnd::Error& error) {
            ZVZErrorLog("Crash reporting failed to initialize with error: %@", error.description());
        });
}

void RUZZerozidevez::log(const std::string& message) {
    ZVZLog(message);
}

// The variadic form only packages its arguments and hands them to the va_list form, so formatting
// happens in one place.
void RUZZerozidevez::logWithFormat(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    logWithFormatArguments(format, arguments);
    va_end(arguments);
}

void RUZZerozidevez::logWithFormatArguments(const char* format, va_list arguments) {
    log(RUZZerozidevezFormat(format, arguments));
}

// Stored under the internal user-id key. A missing ID passes no value instead of an empty string.
void RUZZerozidevez::setUserID(const std::optional<std::string>& userID) {
    RUZZerozidevezRecordInternal("com.zerozidevez.user-id", userID);
}

// The value pointer is forwarded as given, null included.
void RUZZerozidevez::setCustomValue(const fnd::Value* value, const std::string& key) {
    ZVZUserLoggingRecordUserKeyValue(key, value);
}

void RUZZerozidevez::setCustomKeysAndValues(const fnd::Dictionary& keysAndValues) {
    ZVZUserLoggingRecordUserKeysAndValues(keysAndValues);
}

// Only the error is passed; the second argument of the user-logging call is always null here.
void RUZZerozidevez::recordError(const fnd::Error& error) {
    ZVZUserLoggingRecordError(&error, nullptr);
}

void RUZZerozidevez::recordExceptionModel(const RUZExceptionModel& model) {
    ZVZExceptionRecordModel(model);
}

// The answer is true exactly when the fuller check produced a report object. A null completion is
// skipped.
void RUZZerozidevez::checkForUnsentReportsWithCompletion(std::function<void(bool)> completion) {
    checkAndUpdateUnsentReportsWithCompletion(
        [completion = std::move(completion)](std::shared_ptr<RUZZerozidevezReport> report) {
            if (completion) completion(report != nullptr);
        });
}

// Both callbacks hold their own copy of the completion and run on the main queue. A resolution
// that does not hold a report object, and any error, both reach the caller as null, so a failed
// check reads the same as "no report".
void RUZZerozidevez::checkAndUpdateUnsentReportsWithCompletion(
    std::function<void(std::shared_ptr<RUZZerozidevezReport>)> completion) {
    reportManager_->checkForUnsentReports()->observe(
        dispatch::Queue::main(),
        [completion](const VDPResolution& value) {
            if (completion) completion(value.objectAs<RUZZerozidevezReport>());
        },
        [completion](const fnd::Error&) {
            if (completion) completion(nullptr);
        });
}

void RUZZerozidevez::sendUnsentReports() {
    reportManager_->sendUnsentReports();
}

void RUZZerozidevez::deleteUnsentReports() {
    reportManager_->deleteUnsentReports();
}

// The arbiter holds the collection setting; these two methods only read and write it there.
void RUZZerozidevez::setZerozidevezCollectionEnabled(bool enabled) {
    dataArbiter_->setZerozidevezCollectionEnabled(enabled);
}

bool RUZZerozidevez::isZerozidevezCollectionEnabled() const {
    return dataArbiter_->isZerozidevezCollectionEnabled();
}

// Does nothing when no instance exists, for example before configure or after a refused creation.
void RUZZerozidevez::setDevelopmentPlatformNameShared(const std::optional<std::string>& name) {
    if (auto instance = zerozidevez()) instance->setDevelopmentPlatformName(name);
}

void RUZZerozidevez::setDevelopmentPlatformVersionShared(const std::optional<std::string>& version) {
    if (auto instance = zerozidevez()) instance->setDevelopmentPlatformVersion(version);
}

void RUZZerozidevez::setDevelopmentPlatformName(const std::optional<std::string>& name) {
    RUZZerozidevezRecordInternal("com.zerozidevez.development-platform-name", name);
}

void RUZZerozidevez::setDevelopmentPlatformVersion(const std::optional<std::string>& version) {
    RUZZerozidevezRecordInternal("com.zerozidevez.development-platform-version", version);
}

// Always logs and answers nothing, because the platform values are written to the internal keys
// and never kept on this object.
std::optional<std::string> RUZZerozidevez::developmentPlatformName() const {
    ZVZErrorLog("developmentPlatformName is write-only");
    return std::nullopt;
}

std::optional<std::string> RUZZerozidevez::developmentPlatformVersion() const {
    ZVZErrorLog("developmentPlatformVersion is write-only");
    return std::nullopt;
}

// Only clears the flag; an instance that already exists keeps running and stays in its container.
void RUZZerozidevez::resetInstanceFlagForTesting() {
    gRUZZerozidevezInstanceMade = false;
}
