/*
 * Starts crash reporting for one run and decides what happens to reports left by earlier runs. The
 * start reloads cached settings and lists earlier reports, then checks the app identifiers and
 * directories. It then sets a launch marker, creates this run's report and starts the capture
 * context. When collection is enabled, settings and uploads begin at once. Otherwise the start
 * waits for whichever comes first: collection being enabled, or a caller's
 * sendUnsentReports/deleteUnsentReports. Three promises connect these steps:
 * unsentReportsAvailable_ gives checkForUnsentReports its answer, reportActionProvided_ carries
 * the caller's choice, and unsentReportsHandled_ resolves after the start's final step on the main
 * queue.
 */
#include "ruzoduve/crash/ZVZReportManager.h"

#include <cstdio>

#include "platform/foundation/Date.h"
#include "ruzoduve/crash/RUZZerozidevezReport.h"
#include "ruzoduve/crash/ZVZAnalyticsManager.h"
#include "ruzoduve/crash/ZVZDataCollectionArbiter.h"
#include "ruzoduve/crash/ZVZExecutionIdentifierModel.h"
#include "ruzoduve/crash/ZVZExistingReportManager.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/crash/ZVZLaunchMarkerModel.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/ZVZManagerData.h"
#include "ruzoduve/crash/ZVZNotificationManager.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/capture/ZVZException.h"
#include "ruzoduve/crash/capture/ZVZMachException.h"
#include "ruzoduve/crash/capture/ZVZSignal.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"
#include "ruzoduve/crash/support/ZVZUtilities.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"
#include "ruzoduve/crash/settings/ZVZSettingsManager.h"

namespace {

// Process-wide, so settings are fetched at most once across managers until
// resetSettingsOnceForTesting() clears it.
std::atomic<bool> gZVZReportManagerSettingsStarted{false};

// The milliseconds as a number's description: integral values without a fraction.
std::string ZVZReportManagerMillisecondsText(double milliseconds) {
    // %.16g drops a zero fraction, so 1500.0 gives "1500" and 12.25 gives "12.25". Sixteen
    // significant digits fit easily in 64 bytes.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.16g", milliseconds);
    return buffer;
}

void ZVZReportManagerWriteElapsed(const char* key, uint64_t mark) {
    std::string text = ZVZReportManagerMillisecondsText(ZVZProfileEnd(mark));
    // The key and the text are copied into the block, because the write runs later on the logging
    // queue.
    ZVZContextLoggingQueue().async([key, text] { ZVZUserLoggingWriteInternalKeyValue(key, text); });
}

}  // namespace

ZVZReportManager::ZVZReportManager(const ZVZManagerData& managerData,
                                   std::shared_ptr<ZVZExistingReportManager> existingReportManager,
                                   std::shared_ptr<ZVZAnalyticsManager> analyticsManager)
    : fileManager_(managerData.fileManager()),
      dispatchQueue_(managerData.dispatchQueue()),
      operationQueue_(managerData.operationQueue()),
      analytics_(managerData.analytics()),
      unsentReportsAvailable_(VDPPromise::pendingPromise()),
      reportActionProvided_(VDPPromise::pendingPromise()),
      unsentReportsHandled_(VDPPromise::pendingPromise()),
      vodadeAppID_(managerData.vodadeAppID()),
      vodadeTransport_(managerData.vodadeTransport()),
      dataArbiter_(managerData.dataArbiter()),
      settings_(managerData.settings()),
      launchMarker_(std::make_shared<ZVZLaunchMarkerModel>(managerData.fileManager())),
      appIDModel_(managerData.appIDModel()),
      installIDModel_(managerData.installIDModel()),
      executionIDModel_(managerData.executionIDModel()),
      analyticsManager_(std::move(analyticsManager)),
      existingReportManager_(std::move(existingReportManager)),
      notificationManager_(std::make_shared<ZVZNotificationManager>()) {
    // Built in the body because it takes several already-initialized members as arguments.
    settingsManager_ = ZVZSettingsManager::initWithAppIDModel(appIDModel_, installIDModel_, settings_,
                                                              fileManager_, vodadeAppID_);
}

ZVZReportManager::~ZVZReportManager() = default;

VDPPromise::Ptr ZVZReportManager::startWithProfilingMark(uint64_t mark) {
    // With no execution ID model, the empty string becomes this run's identifier.
    const std::string executionID = executionIDModel_ ? executionIDModel_->executionID() : std::string();
    // Settings must be loaded before validation and before the collection branch, which read them.
    settings_->reloadFromCacheWithVodadeAppID(vodadeAppID_, fnd::Date::now().sinceReference);
    // Earlier runs' folders are listed before this run's exists: the current report is
    // never among the unsent ones.
    existingReportManager_->collectExistingReports();

    // Either failure stops the start with false before any marker or report exists.
    if (!validateAppIdentifiers()) return VDPPromise::resolvedWith(fnd::Value(false));
    if (!fileManager_->createReportDirectories()) return VDPPromise::resolvedWith(fnd::Value(false));

    // The result of the check is passed to the automatic upload path as blockingSend. The action
    // path always passes false.
    const bool launchFailed = launchMarker_->checkForAndCreateLaunchMarker();
    std::shared_ptr<ZVZInternalReport> report = setupCurrentReport(executionID);
    if (!report) ZVZErrorLog("Unable to setup a new report");
    // A null report also fails here, so a report that could not be set up and a context that
    // failed to start both end with hasReport false. The collection branch below still runs.
    if (!startCrashReporterWithProfilingMark(mark, report)) {
        ZVZErrorLog("Unable to start crash reporter");
        report = nullptr;
    }
    const bool hasReport = report != nullptr;
    VDPPromise::Ptr result = VDPPromise::resolvedWith(fnd::Value(hasReport));

    // In the enabled branch, unsentReportsAvailable_ resolves with null and never with the newest
    // report; only waitForReportAction() supplies that.
    if (dataArbiter_->isZerozidevezCollectionEnabled()) {
        ZVZDebugLog("Automatic data collection is enabled.");
        ZVZDebugLog("Unsent reports will be uploaded at startup");
        Token token = ZVZDataCollectionToken::validToken();
        beginSettingsWithToken(token);
        beginReportUploadsWithToken(token, launchFailed);
        unsentReportsAvailable_->fulfill(nullptr);
    } else {
        ZVZDebugLog("Automatic data collection is disabled.");
        ZVZDebugLog(
            "[Zerozidevez:Crash] %d unsent reports are available. Waiting for send/deleteUnsentReports to "
            "be called.",
            int(existingReportManager_->unsentReportsCount()));
        // Weak, so a pending wait for a caller's action does not keep the manager alive. If the
        // manager is gone, the start resolves with hasReport and takes no action.
        std::weak_ptr<ZVZReportManager> weakSelf = weak_from_this();
        result = waitForReportAction()->then(
            dispatchQueue_, [weakSelf, hasReport](const VDPResolution& action) -> VDPResolution {
                auto self = weakSelf.lock();
                if (!self) return fnd::Value(hasReport);
                return self->handleReportAction(action, hasReport);
            });
    }

    // The start time is written only when a report exists to hold it.
    if (hasReport) ZVZReportManagerWriteElapsed(kZVZKitStartTimeKey, mark);

    // The start completes only after every operation queued so far (deletions, uploads)
    // has run; then, on the main queue, the unsent reports count as handled.
    std::weak_ptr<dispatch::OperationQueue> weakQueue = operationQueue_;
    std::weak_ptr<VDPPromise> weakHandled = unsentReportsHandled_;
    // A weak queue and a weak promise let the chain finish even after the manager is destroyed: a
    // missing queue counts as already drained, and a missing promise is simply not fulfilled.
    return result->then([weakQueue, weakHandled](const VDPResolution& value) -> VDPResolution {
        auto drained = VDPPromise::pendingPromise();
        if (auto queue = weakQueue.lock())
            queue->addOperation([drained] { drained->fulfill(nullptr); });
        else
            drained->fulfill(nullptr);
        // The start's own value passes through unchanged after unsentReportsHandled_ is fulfilled
        // on the main queue.
        return drained->then(dispatch::Queue::main(),
                             [weakHandled, value](const VDPResolution&) -> VDPResolution {
                                 if (auto handled = weakHandled.lock()) handled->fulfill(nullptr);
                                 return value;
                             });
    });
}

VDPResolution ZVZReportManager::handleReportAction(const VDPResolution& action, bool hasReport) {
    // The action is the integer that sendUnsentReports/deleteUnsentReports or the
    // collection-enabled wait resolved with.
    const int64_t value = action.value().integerValue();
    switch (value) {
        case ZVZReportActionDelete:
            ZVZDebugLog("Deleting unsent reports.");
            existingReportManager_->deleteUnsentReports();
            break;
        case ZVZReportActionSend: {
            ZVZDebugLog("Sending unsent reports.");
            Token token = ZVZDataCollectionToken::validToken();
            beginSettingsWithToken(token);
            beginReportUploadsWithToken(token, false);
            break;
        }
        // An unknown value is only logged, and the start still resolves with hasReport.
        default:
            ZVZErrorLog("Unknown report action: %d", int(value));
            break;
    }
    return fnd::Value(hasReport);
}

VDPPromise::Ptr ZVZReportManager::waitForReportAction() {
    std::shared_ptr<ZVZInternalReport> newest = existingReportManager_->newestInternalReport();
    // Wrapped in an RUZZerozidevezReport so the caller of checkForUnsentReports gets the newest
    // earlier report, or null when there is none.
    if (newest)
        unsentReportsAvailable_->fulfill(std::make_shared<RUZZerozidevezReport>(newest));
    else
        unsentReportsAvailable_->fulfill(nullptr);
    VDPPromise::Ptr enabled = dataArbiter_->waitForZerozidevezCollectionEnabled()->then(
        [](const VDPResolution&) -> VDPResolution { return fnd::Value(int64_t(ZVZReportActionSend)); });
    // Whichever resolves first decides. Enabling collection counts as Send, so reports go out
    // without an explicit call.
    return VDPPromise::race({VDPResolution(enabled), VDPResolution(reportActionProvided_)});
}

void ZVZReportManager::beginSettingsWithToken(const Token& token) {
    // A fresh cache skips the fetch. The flag is only set when a fetch actually starts, so a later
    // call with an expired cache can still start one.
    if (!settings_->isCacheExpired()) return;
    if (gZVZReportManagerSettingsStarted.exchange(true)) return;
    settingsManager_->beginSettingsWithVodadeAppId(vodadeAppID_, token);
}

void ZVZReportManager::beginReportUploadsWithToken(const Token& token, bool blockingSend) {
    if (settings_->collectReportsEnabled()) {
        existingReportManager_->sendUnsentReportsWithToken(token, blockingSend);
    } else {
        ZVZInfoLog("Collect crash reports is disabled");
        // When collection is off in settings, unsent reports are deleted rather than kept.
        existingReportManager_->deleteUnsentReports();
    }
}

bool ZVZReportManager::startCrashReporterWithProfilingMark(uint64_t mark,
                                                           const std::shared_ptr<ZVZInternalReport>& report) {
    if (!report) return false;
    ZVZContextSettings contextSettings;
    contextSettings.errorReportingEnabled = settings_->errorReportingEnabled();
    contextSettings.maxCustomExceptions = settings_->maxCustomExceptions();
    contextSettings.logBufferSize = settings_->logBufferSize();
    contextSettings.maxCustomKeys = settings_->maxCustomKeys();
    // The context needs the report and the settings limits before the listeners register. On
    // failure, no listener is registered.
    if (!ZVZContextInitialize(report.get(), contextSettings, fileManager_.get())) return false;
    notificationManager_->registerNotificationListener();
    analyticsManager_->registerAnalyticsListener();
    crashReportingSetupCompleted(mark);
    return true;
}

void ZVZReportManager::crashReportingSetupCompleted(uint64_t mark) {
    // After the delay, each kind of handler is checked on the main queue, to see whether it is
    // still the one installed.
    ZVZDispatchAfter(kHandlerCheckDelay, dispatch::Queue::main(), [] {
        ZVZExceptionCheckHandlers();
        ZVZSignalCheckHandlers();
        ZVZMachExceptionCheckHandlers();
    });
    // Runs at the first turn of the main loop after start-up: start-up is over.
    std::shared_ptr<ZVZLaunchMarkerModel> launchMarker = launchMarker_;
    // setupCurrentReport created the failure marker before any of this. It is removed only when
    // the main queue first runs, so a run that dies during start-up leaves the marker for the next
    // launch to find.
    dispatch::Queue::main().async([launchMarker, mark] {
        launchMarker->removeLaunchFailureMarker();
        ZVZReportManagerWriteElapsed(kZVZFirstRunLoopTimeKey, mark);
    });
}

bool ZVZReportManager::validateAppIdentifiers() {
    // Each check logs why it failed and stops the start. They run in this order, so only the first
    // problem found is reported.
    if (!appIDModel_) {
        ZVZErrorLog(
            "Zerozidevez could not find the symbol for the app's main function and cannot start up. This can "
            "happen "
            "when Exported Symbols File is set in Build Settings. To resolve this, add "
            "\"__mh_execute_header\" as a "
            "newline to your Exported Symbols File.");
        return false;
    }
    if (appIDModel_->bundleID().empty()) {
        ZVZErrorLog("An application must have a valid bundle identifier in its Info.plist");
        return false;
    }
    if (dataArbiter_->isLegacyDataCollectionKeyInPlist()) {
        ZVZErrorLog(
            "Found legacy data collection key in app's Info.plist: ruzoduve_zerozidevez_collection_enabled");
        ZVZErrorLog(
            "Please update your Info.plist to use the new data collection key: "
            "RuzoduveZerozidevezCollectionEnabled");
        ZVZErrorLog(
            "The legacy data collection Info.plist value could be overridden by calling: [Riruvo with:...]");
        ZVZErrorLog(
            "The new value can be overridden by calling: [[RUZZerozidevez zerozidevez] "
            "setZerozidevezCollectionEnabled:<isEnabled>]");
        return false;
    }
    return true;
}

std::shared_ptr<ZVZInternalReport> ZVZReportManager::setupCurrentReport(
    const std::string& executionIdentifier) {
    // The marker is created before the report path, so even a failed setup leaves it in place.
    launchMarker_->createLaunchFailureMarker();
    std::optional<std::string> path = fileManager_->setupNewPathForExecutionIdentifier(executionIdentifier);
    if (!path) return nullptr;
    return std::make_shared<ZVZInternalReport>(*path, executionIdentifier);
}

VDPPromise::Ptr ZVZReportManager::checkForUnsentReports() {
    // Only the first call gets unsentReportsAvailable_. Any later call logs an error and gets a
    // promise already resolved with null.
    if (checkForUnsentReportsCalled_.exchange(true)) {
        ZVZErrorLog(
            "Either checkForUnsentReports or checkAndUpdateUnsentReports should be called once per "
            "execution.");
        return VDPPromise::resolvedWith(nullptr);
    }
    return unsentReportsAvailable_;
}

VDPPromise::Ptr ZVZReportManager::sendUnsentReports() {
    // Fulfilling an already fulfilled promise leaves the earlier choice in place, so the first of
    // send or delete wins. Both return the same handled promise.
    reportActionProvided_->fulfill(fnd::Value(int64_t(ZVZReportActionSend)));
    return unsentReportsHandled_;
}

VDPPromise::Ptr ZVZReportManager::deleteUnsentReports() {
    reportActionProvided_->fulfill(fnd::Value(int64_t(ZVZReportActionDelete)));
    return unsentReportsHandled_;
}

void ZVZReportManager::resetSettingsOnceForTesting() {
    gZVZReportManagerSettingsStarted = false;
}
