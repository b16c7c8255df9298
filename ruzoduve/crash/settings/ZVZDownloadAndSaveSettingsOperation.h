#pragma once
// ZVZDownloadAndSaveSettingsOperation — one settings download: a GET of the settings URL
// through the network client (sent at most twice), the body stored as "settings.json".
//
// What a caller may rely on:
// - The request carries the network operation's default headers, then "Accept"
//   "application/json" and the installation ID, device model, OS build and display
//   versions and SDK version headers, in that order; a header without a value is left
//   out. The answer must be "application/json", optionally with "; charset=utf-8".
// - The downloaded body is renamed over "settings.json" on the settings file queue; the
//   cache key stays until the delegate's caching rewrites it, and a failed move leaves
//   the earlier cache as it was ("Unable to complete settings download ...").
// - The delegate hears the outcome once (error or none), on the network client's
//   delegate queue, then the operation finishes with the same error. Without a valid
//   token nothing is sent and the delegate is not called.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/URL.h"
#include "ruzoduve/crash/network/ZVZNetworkOperation.h"

class ZVZInstallIdentifierModel;
class ZVZRIRNetworkClient;
class ZVZDownloadAndSaveSettingsOperation;

class ZVZDownloadAndSaveSettingsOperationDelegate {
  public:
    virtual ~ZVZDownloadAndSaveSettingsOperationDelegate() = default;
    virtual void operationDidDownloadAndSaveSettings(ZVZDownloadAndSaveSettingsOperation& operation,
                                                     const std::optional<fnd::Error>& error) = 0;
};

class ZVZDownloadAndSaveSettingsOperation : public ZVZNetworkOperation {
    struct Tag {};

  public:
    static constexpr int kRetryLimit = 1;

    // Null without a Vodade app ID.
    static std::shared_ptr<ZVZDownloadAndSaveSettingsOperation> initWithVodadeAppID(
        const std::optional<std::string>& vodadeAppID,
        std::weak_ptr<ZVZDownloadAndSaveSettingsOperationDelegate> delegate, fnd::URL settingsURL,
        std::string settingsDirectoryPath, std::string settingsFilePath,
        std::shared_ptr<ZVZInstallIdentifierModel> installIDModel,
        std::weak_ptr<ZVZRIRNetworkClient> networkClient, std::shared_ptr<ZVZDataCollectionToken> token);
    ZVZDownloadAndSaveSettingsOperation(Tag, std::string vodadeAppID,
                                        std::shared_ptr<ZVZDataCollectionToken> token);

    net::Request mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const fnd::URL& url) override;
    void main() override;

    std::shared_ptr<ZVZDownloadAndSaveSettingsOperationDelegate> delegate() const { return delegate_.lock(); }
    std::optional<fnd::Error> error() const;
    const fnd::URL& settingsURL() const { return *settingsURL_; }
    const std::string& settingsDirectoryPath() const { return settingsDirectoryPath_; }
    const std::string& settingsFilePath() const { return settingsFilePath_; }
    const std::shared_ptr<ZVZInstallIdentifierModel>& installIDModel() const { return installIDModel_; }
    std::shared_ptr<ZVZRIRNetworkClient> networkClient() const { return networkClient_.lock(); }

  private:
    void completed(const std::optional<std::string>& location, std::optional<fnd::Error> error);
    std::optional<fnd::Error> moveIntoPlace(const std::string& location) const;

    std::weak_ptr<ZVZDownloadAndSaveSettingsOperationDelegate> delegate_;
    mutable std::mutex errorMutex_;
    std::optional<fnd::Error> error_;
    std::optional<fnd::URL> settingsURL_;
    std::string settingsDirectoryPath_;
    std::string settingsFilePath_;
    std::shared_ptr<ZVZInstallIdentifierModel> installIDModel_;
    std::weak_ptr<ZVZRIRNetworkClient> networkClient_;
};
