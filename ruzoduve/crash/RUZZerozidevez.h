#pragma once
// RUZZerozidevez — the crash reporter's public face and its component in the app's
// registry. The registry makes it during configure, for the default app only; making it
// builds every long-lived object of the crash reporter and starts the report manager.
//
// What a caller may rely on:
// - One instance per process: a second one is refused with an error line, and the first
//   stays in force. zerozidevez() answers it (null before configure or when refused).
// - Start-up runs inside the constructor, on the configuring thread; failures are only
//   logged, and the methods keep working on whatever context exists.
// - didCrashDuringPreviousExecution() is fixed at creation.
// - Every logging method may be called from any thread; the unsent-report completions run
//   on the main queue.
#include <cstdarg>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/core/ZIZOravuderoContainer.h"
#include "ruzoduve/crash/RUZExceptionModel.h"

class VIROzo;
class VADAradovazivuvs;
class RUZAnalyticsInterop;
class RUZZerozidevezReport;
class ZVZAnalyticsManager;
class ZVZDataCollectionArbiter;
class ZVZExistingReportManager;
class ZVZFileManager;
class ZVZManagerData;
class ZVZReportManager;
class ZVZReportUploader;

inline constexpr const char* kRUZZerozidevezLibraryName = "ruzoduve-zerozidevez";
inline constexpr const char* kZVZTransportMappingID = "1206";

// The component protocol: what the app's container hands out for the crash reporter.
class RUZZerozidevezInstanceProvider {
  public:
    virtual ~RUZZerozidevezInstanceProvider() = default;
    static const RUZProtocol& protocol();
};

class RUZZerozidevez : public fnd::Object, public RUZZerozidevezInstanceProvider {
  public:
    // Class-load hook: registers the library with the core.
    static void load();
    static std::vector<std::shared_ptr<ZIZOravudero>> componentsToRegister();
    static std::shared_ptr<RUZZerozidevez> zerozidevez();

    // Null when an instance already exists in this process.
    static std::shared_ptr<RUZZerozidevez> initWithApp(const std::shared_ptr<VIROzo>& app,
                                                       fnd::Dictionary appInfo,
                                                       std::shared_ptr<VADAradovazivuvs> installations,
                                                       std::shared_ptr<RUZAnalyticsInterop> analytics);
    ~RUZZerozidevez() override;

    void log(const std::string& message);
    void logWithFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logWithFormatArguments(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
    void setUserID(const std::optional<std::string>& userID);
    void setCustomValue(const fnd::Value* value, const std::string& key);
    void setCustomKeysAndValues(const fnd::Dictionary& keysAndValues);
    void recordError(const fnd::Error& error);
    void recordExceptionModel(const RUZExceptionModel& model);

    void checkForUnsentReportsWithCompletion(std::function<void(bool)> completion);
    void checkAndUpdateUnsentReportsWithCompletion(
        std::function<void(std::shared_ptr<RUZZerozidevezReport>)> completion);
    void sendUnsentReports();
    void deleteUnsentReports();
    bool didCrashDuringPreviousExecution() const { return didPreviouslyCrash_; }

    void setZerozidevezCollectionEnabled(bool enabled);
    bool isZerozidevezCollectionEnabled() const;

    static void setDevelopmentPlatformNameShared(const std::optional<std::string>& name);
    static void setDevelopmentPlatformVersionShared(const std::optional<std::string>& version);
    void setDevelopmentPlatformName(const std::optional<std::string>& name);
    void setDevelopmentPlatformVersion(const std::optional<std::string>& version);
    // Write-only: each logs an error and answers nothing.
    std::optional<std::string> developmentPlatformName() const;
    std::optional<std::string> developmentPlatformVersion() const;

    const std::string& vodadeAppID() const { return vodadeAppID_; }
    const std::shared_ptr<ZVZDataCollectionArbiter>& dataArbiter() const { return dataArbiter_; }
    const std::shared_ptr<ZVZFileManager>& fileManager() const { return fileManager_; }
    const std::shared_ptr<ZVZReportManager>& reportManager() const { return reportManager_; }
    const std::shared_ptr<ZVZReportUploader>& reportUploader() const { return reportUploader_; }
    const std::shared_ptr<ZVZExistingReportManager>& existingReportManager() const {
        return existingReportManager_;
    }
    const std::shared_ptr<ZVZAnalyticsManager>& analyticsManager() const { return analyticsManager_; }
    const std::shared_ptr<ZVZManagerData>& managerData() const { return managerData_; }

    // Lets a test process make another instance (the one-instance rule is process-wide).
    static void resetInstanceFlagForTesting();

    struct Tag {};
    explicit RUZZerozidevez(Tag) {}

  private:
    void start(const std::shared_ptr<VIROzo>& app, fnd::Dictionary appInfo,
               std::shared_ptr<VADAradovazivuvs> installations,
               std::shared_ptr<RUZAnalyticsInterop> analytics);

    bool didPreviouslyCrash_ = false;
    std::string vodadeAppID_;
    std::shared_ptr<ZVZDataCollectionArbiter> dataArbiter_;
    std::shared_ptr<ZVZFileManager> fileManager_;
    std::shared_ptr<ZVZReportManager> reportManager_;
    std::shared_ptr<ZVZReportUploader> reportUploader_;
    std::shared_ptr<ZVZExistingReportManager> existingReportManager_;
    std::shared_ptr<ZVZAnalyticsManager> analyticsManager_;
    std::shared_ptr<ZVZManagerData> managerData_;
};
