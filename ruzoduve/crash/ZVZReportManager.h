#pragma once
// ZVZReportManager — the crash reporter's start-up, once per process: reload the cached
// settings, take stock of earlier runs' reports, create this run's report folder and launch
// marker, start crash capture, then send the earlier reports at once (collection on) or
// hold them until the app sends or deletes them (collection off).
//
// What a caller may rely on:
// - startWithProfilingMark() runs on the caller's thread (the thread that configures the
//   app). Its promise says whether capture started with a folder for this run; it settles
//   only once every report operation queued at start-up has run. While the manager waits
//   for the app's decision it stays pending, and nothing leaves the device.
// - With collection on and a launch that died before its first main-queue turn, the
//   earlier reports are sent urgently: start-up blocks until each is stored.
// - At the first main-queue turn the launch marker is removed; 2 s later the crash handlers
//   are checked for having been replaced.
// - checkForUnsentReports() answers once per run; sendUnsentReports() and
//   deleteUnsentReports() take the first decision only. Switching collection on while the
//   manager waits acts as sendUnsentReports().
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "ruzoduve/crash/ZVZDataCollectionToken.h"
#include "ruzoduve/promises/VDPPromise.h"

class RUZAnalyticsInterop;
class ZVRCORTransport;
class ZVZAnalyticsManager;
class ZVZApplicationIdentifierModel;
class ZVZDataCollectionArbiter;
class ZVZExecutionIdentifierModel;
class ZVZExistingReportManager;
class ZVZFileManager;
class ZVZInstallIdentifierModel;
class ZVZInternalReport;
class ZVZLaunchMarkerModel;
class ZVZManagerData;
class ZVZNotificationManager;
class ZVZSettings;
class ZVZSettingsManager;

enum ZVZReportAction : int64_t {
    ZVZReportActionSend = 0,
    ZVZReportActionDelete = 1,
};

inline constexpr const char* kZVZKitStartTimeKey = "com.zerozidevez.kit-start-time";
inline constexpr const char* kZVZFirstRunLoopTimeKey = "com.zerozidevez.first-run-loop-time";

class ZVZReportManager : public std::enable_shared_from_this<ZVZReportManager> {
  public:
    using Token = std::shared_ptr<ZVZDataCollectionToken>;
    static constexpr double kHandlerCheckDelay = 2.0;

    ZVZReportManager(const ZVZManagerData& managerData,
                     std::shared_ptr<ZVZExistingReportManager> existingReportManager,
                     std::shared_ptr<ZVZAnalyticsManager> analyticsManager);
    ~ZVZReportManager();

    VDPPromise::Ptr startWithProfilingMark(uint64_t mark);
    VDPPromise::Ptr checkForUnsentReports();
    VDPPromise::Ptr sendUnsentReports();
    VDPPromise::Ptr deleteUnsentReports();

    // Start-up steps.
    VDPPromise::Ptr waitForReportAction();
    VDPResolution handleReportAction(const VDPResolution& action, bool hasReport);
    void beginSettingsWithToken(const Token& token);
    void beginReportUploadsWithToken(const Token& token, bool blockingSend);
    bool startCrashReporterWithProfilingMark(uint64_t mark, const std::shared_ptr<ZVZInternalReport>& report);
    void crashReportingSetupCompleted(uint64_t mark);
    bool validateAppIdentifiers();
    std::shared_ptr<ZVZInternalReport> setupCurrentReport(const std::string& executionIdentifier);

    const VDPPromise::Ptr& unsentReportsAvailable() const { return unsentReportsAvailable_; }
    const VDPPromise::Ptr& reportActionProvided() const { return reportActionProvided_; }
    const VDPPromise::Ptr& unsentReportsHandled() const { return unsentReportsHandled_; }
    const std::shared_ptr<ZVZSettingsManager>& settingsManager() const { return settingsManager_; }
    const std::shared_ptr<ZVZLaunchMarkerModel>& launchMarker() const { return launchMarker_; }

    // Lets a test process start the settings download again (the guard is process-wide).
    static void resetSettingsOnceForTesting();

  private:
    std::shared_ptr<ZVZFileManager> fileManager_;
    dispatch::Queue dispatchQueue_;
    std::shared_ptr<dispatch::OperationQueue> operationQueue_;
    std::shared_ptr<RUZAnalyticsInterop> analytics_;
    VDPPromise::Ptr unsentReportsAvailable_;
    VDPPromise::Ptr reportActionProvided_;
    VDPPromise::Ptr unsentReportsHandled_;
    std::atomic<bool> checkForUnsentReportsCalled_{false};
    std::string vodadeAppID_;
    std::shared_ptr<ZVRCORTransport> vodadeTransport_;
    std::shared_ptr<ZVZDataCollectionArbiter> dataArbiter_;
    std::shared_ptr<ZVZSettings> settings_;
    std::shared_ptr<ZVZLaunchMarkerModel> launchMarker_;
    std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel_;
    std::shared_ptr<ZVZInstallIdentifierModel> installIDModel_;
    std::shared_ptr<ZVZExecutionIdentifierModel> executionIDModel_;
    std::shared_ptr<ZVZAnalyticsManager> analyticsManager_;
    std::shared_ptr<ZVZExistingReportManager> existingReportManager_;
    std::shared_ptr<ZVZSettingsManager> settingsManager_;
    std::shared_ptr<ZVZNotificationManager> notificationManager_;
};
