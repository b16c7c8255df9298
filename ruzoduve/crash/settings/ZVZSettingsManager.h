#pragma once
// ZVZSettingsManager — fetches the crash reporter's settings document from the settings
// service once per process and has ZVZSettings cache it.
//
// The service: https://<host>/cfg/v2/platforms/<platform>/zav/<Vodade app ID>/settings
// ?build_version=…&display_version=…&instance=<build instance ID>&source=<1 or 4>. The
// host (with its port) comes from the environment variable LARKSPAN_CRASH_SETTINGS_HOST,
// else the Info.plist key "LarkspanCrashSettingsHost", else "127.0.0.1:8744".
//
// What a caller may rely on:
// - One download per process: a second beginSettingsDownload() in the same process
//   logs and does nothing.
// - On success the settings are cached with the time of completion (the dispatch clock's
//   date); on failure the old cache stays as it was and the error is logged. Either way
//   the network client is then invalidated.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/URL.h"
#include "ruzoduve/crash/ZVZDataCollectionToken.h"
#include "ruzoduve/crash/settings/ZVZDownloadAndSaveSettingsOperation.h"

class ZVZApplicationIdentifierModel;
class ZVZInstallIdentifierModel;
class ZVZSettings;
class ZVZFileManager;
class ZVZRIRNetworkClient;

inline constexpr const char* kZVZSettingsHostEnvironmentKey = "LARKSPAN_CRASH_SETTINGS_HOST";
inline constexpr const char* kZVZSettingsHostInfoKey = "LarkspanCrashSettingsHost";
inline constexpr const char* kZVZSettingsDefaultHost = "127.0.0.1:8744";

class ZVZSettingsManager : public ZVZDownloadAndSaveSettingsOperationDelegate,
                           public std::enable_shared_from_this<ZVZSettingsManager> {
    struct Tag {};

  public:
    static std::shared_ptr<ZVZSettingsManager> initWithAppIDModel(
        std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel,
        std::shared_ptr<ZVZInstallIdentifierModel> installIDModel, std::shared_ptr<ZVZSettings> settings,
        std::shared_ptr<ZVZFileManager> fileManager, std::optional<std::string> vodadeAppID);
    ZVZSettingsManager(Tag) {}

    void beginSettingsWithVodadeAppId(const std::string& vodadeAppID,
                                      const std::shared_ptr<ZVZDataCollectionToken>& token);
    void beginSettingsDownload(const std::shared_ptr<ZVZDataCollectionToken>& token);
    std::optional<fnd::URL> settingsURL() const;
    static std::string settingsHost();
    void operationDidDownloadAndSaveSettings(ZVZDownloadAndSaveSettingsOperation& operation,
                                             const std::optional<fnd::Error>& error) override;
    void finishNetworkingSession();

    const std::shared_ptr<ZVZRIRNetworkClient>& networkClient() const { return networkClient_; }
    const std::optional<std::string>& vodadeAppID() const { return vodadeAppID_; }
    void setVodadeAppID(std::optional<std::string> id) { vodadeAppID_ = std::move(id); }

    // Lets a test process download again (the once-per-process rule is process-wide).
    static void resetDownloadOnceForTesting();

  private:
    std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel_;
    std::shared_ptr<ZVZInstallIdentifierModel> installIDModel_;
    std::shared_ptr<ZVZSettings> settings_;
    std::shared_ptr<ZVZFileManager> fileManager_;
    std::optional<std::string> vodadeAppID_;
    std::shared_ptr<ZVZRIRNetworkClient> networkClient_;
};
