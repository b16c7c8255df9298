/*
 * Starts the one settings download of the process and acts as its delegate. beginSettingsDownload
 * builds the settings URL, creates the download operation with the file manager's paths and this
 * manager's network client, and starts it. The delegate callback logs a failure, or on success
 * writes a new cache key through ZVZSettings, which reloads the document. Either way, the network
 * client is then invalidated.
 */
#include "ruzoduve/crash/settings/ZVZSettingsManager.h"

#include <atomic>
#include <cstdlib>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/network/ZVZRIRNetworkClient.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"
#include "ruzoduve/crash/settings/ZVZURLBuilder.h"

namespace {

// exchange(true) returns the old value, so the first call with a valid token goes on and every
// later one stops. Only resetDownloadOnceForTesting clears it.
std::atomic<bool> gZVZSettingsManagerDownloadStarted{false};

}  // namespace

std::shared_ptr<ZVZSettingsManager> ZVZSettingsManager::initWithAppIDModel(
    std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel,
    std::shared_ptr<ZVZInstallIdentifierModel> installIDModel, std::shared_ptr<ZVZSettings> settings,
    std::shared_ptr<ZVZFileManager> fileManager, std::optional<std::string> vodadeAppID) {
    auto manager = std::make_shared<ZVZSettingsManager>(Tag{});
    manager->appIDModel_ = std::move(appIDModel);
    manager->installIDModel_ = std::move(installIDModel);
    manager->settings_ = std::move(settings);
    manager->fileManager_ = std::move(fileManager);
    manager->vodadeAppID_ = std::move(vodadeAppID);
    manager->networkClient_ = ZVZRIRNetworkClient::initWithQueue(std::nullopt);
    return manager;
}

void ZVZSettingsManager::resetDownloadOnceForTesting() {
    gZVZSettingsManagerDownloadStarted.store(false);
}

void ZVZSettingsManager::beginSettingsWithVodadeAppId(const std::string& vodadeAppID,
                                                      const std::shared_ptr<ZVZDataCollectionToken>& token) {
    // The app ID is stored before the download because both the URL and the operation read
    // vodadeAppID_.
    vodadeAppID_ = vodadeAppID;
    beginSettingsDownload(token);
}

void ZVZSettingsManager::beginSettingsDownload(const std::shared_ptr<ZVZDataCollectionToken>& token) {
    // The URL is built first and the operation second, so a missing URL is reported before a
    // missing app ID. The once-flag is checked only after both succeed, and only for a valid
    // token, so the other calls do not use up the process's single download.
    auto url = settingsURL();
    if (!url) {
        ZVZErrorLog("Failed to download settings. %@", "The settings URL could not be built.");
        return;
    }
    auto operation = ZVZDownloadAndSaveSettingsOperation::initWithVodadeAppID(
        vodadeAppID_, weak_from_this(), *url, fileManager_->settingsDirectoryPath(),
        fileManager_->settingsFilePath(), installIDModel_, networkClient_, token);
    if (!operation) {
        ZVZErrorLog("Failed to download settings. %@", "There is no Vodade app ID.");
        return;
    }
    if (ZVZDataCollectionToken::isValid(token) && gZVZSettingsManagerDownloadStarted.exchange(true)) {
        ZVZDebugLog("[Zerozidevez:Settings] Settings were already downloaded in this process");
        return;
    }
    operation->startWithToken(token);
}

std::string ZVZSettingsManager::settingsHost() {
    // A non-empty environment variable wins, then a non-empty string in the main bundle's Info
    // dictionary, then the built-in default.
    if (const char* env = std::getenv(kZVZSettingsHostEnvironmentKey); env && *env) return env;
    const fnd::Value& info = fnd::Bundle::main().objectForInfoDictionaryKey(kZVZSettingsHostInfoKey);
    if (info.isString() && !info.string().empty()) return info.string();
    return kZVZSettingsDefaultHost;
}

// Appends /cfg/v2/platforms/<platform>/zav/<app id>/settings with both identifiers escaped, then
// four named values. The install source is sent as a decimal string.
std::optional<fnd::URL> ZVZSettingsManager::settingsURL() const {
    auto builder = ZVZURLBuilder::URLWithBase("https://" + settingsHost());
    builder->appendComponent("/cfg/v2/platforms/");
    builder->escapeAndAppendComponent(appIDModel_->platform());
    builder->appendComponent("/zav/");
    builder->escapeAndAppendComponent(vodadeAppID_.value_or(""));
    builder->appendComponent("/settings");
    builder->appendValue(fnd::Value(appIDModel_->buildVersion()), "build_version");
    builder->appendValue(fnd::Value(appIDModel_->displayVersion()), "display_version");
    builder->appendValue(fnd::Value(appIDModel_->buildInstanceID()), "instance");
    builder->appendValue(fnd::Value(std::to_string(appIDModel_->installSource())), "source");
    return builder->URL();
}

void ZVZSettingsManager::operationDidDownloadAndSaveSettings(ZVZDownloadAndSaveSettingsOperation&,
                                                             const std::optional<fnd::Error>& error) {
    if (error) {
        std::string message = "Failed to download settings.";
        const fnd::Value* status = error->userInfo().find("status_code");
        // A status_code of 404 in the error's user info adds a hint to the log; any other error
        // gets the plain message.
        if (status && status->isNumber() && status->integerValue() == 404)
            message +=
                " If this is your first time launching the app, make sure you have enabled Zerozidevez in "
                "the "
                "Ruzoduve Console.";
        ZVZErrorLog("%@ %@", message, error->description());
        finishNetworkingSession();
        return;
    }
    ZVZDebugLog("Settings downloaded successfully");
    // The current reference time becomes the key's created_at, and caching reloads the document
    // the operation has just moved in.
    if (vodadeAppID_)
        settings_->cacheSettingsWithVodadeAppID(*vodadeAppID_, dispatch::Clock::date().sinceReference);
    finishNetworkingSession();
}

// This runs after both outcomes, so the client is cancelled once the download is over.
void ZVZSettingsManager::finishNetworkingSession() {
    if (networkClient_) networkClient_->invalidateAndCancel();
}
