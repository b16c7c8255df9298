#pragma once
// ZVZReportUploader — carries one report folder through its last stages: active →
// processing (symbolicated on the device) → prepared → handed to the telemetry transport as
// one crash-report event (tier 4) → removed once the transport has stored the event.
//
// What a caller may rely on:
// - Nothing moves without a valid data-collection token (an error line instead).
// - A failed move leaves the folder where it was; a refused or failed store leaves it in
//   prepared/, offered again at the next launch. The folder is removed only after the
//   transport's completion reports the event written.
// - An urgent upload blocks the calling thread until the transport's completion has run.
// - Preparation runs synchronously on the caller's thread, inside a process activity that
//   keeps the process from being ended meanwhile.
// - Before the first report it prepares, it asks the install identity to check itself once.
// - For a crash report, crashLogged is called with the crash time (seconds since 1970) after
//   the report is handed over: the analytics crash event.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/OperationQueue.h"
#include "ruzoduve/crash/ZVZDataCollectionToken.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInstallIDSource.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"

class ZVZReportUploader {
  public:
    using Token = std::shared_ptr<ZVZDataCollectionToken>;
    using CrashLogger = std::function<void(double crashTimeSeconds)>;

    static constexpr uint64_t kActivityOptions = 0x4000 | 0x8000;  // no sudden or automatic termination
    static constexpr const char* kActivityReason = "Zerozidevez Crash Report Processing";
    static constexpr int kReportQoS = 4;

    ZVZReportUploader(std::shared_ptr<dispatch::OperationQueue> operationQueue,
                      std::shared_ptr<ZVZFileManager> fileManager,
                      std::shared_ptr<ZVRCORTransport> vodadeTransport,
                      std::shared_ptr<ZVZInstallIDSource> installIDModel, std::string vodadeAppID,
                      CrashLogger crashLogged = {});

    void prepareAndSubmitReport(const std::shared_ptr<ZVZInternalReport>& report, const Token& token,
                                bool urgent, bool withProcessing);
    void uploadPackagedReportAtPath(const std::string& path, const Token& token, bool urgent);
    bool cleanUpSubmittedReportAtPath(const std::string& path);

    const std::shared_ptr<dispatch::OperationQueue>& operationQueue() const { return operationQueue_; }
    const std::shared_ptr<ZVZFileManager>& fileManager() const { return fileManager_; }
    const std::string& vodadeAppID() const { return vodadeAppID_; }
    std::shared_ptr<ZVRCORTransport> vodadeTransport() const;
    void setVodadeTransport(std::shared_ptr<ZVRCORTransport> transport);
    std::shared_ptr<ZVZInstallIDSource> installIDModel() const;
    void setInstallIDModel(std::shared_ptr<ZVZInstallIDSource> model);

  private:
    std::shared_ptr<dispatch::OperationQueue> operationQueue_;
    std::shared_ptr<ZVZFileManager> fileManager_;
    mutable std::mutex mutex_;
    std::shared_ptr<ZVRCORTransport> vodadeTransport_;
    std::shared_ptr<ZVZInstallIDSource> installIDModel_;
    std::string vodadeAppID_;
    CrashLogger crashLogged_;
    std::once_flag installIDChecked_;
};
