/*
 * Runs one settings download. main builds a GET request and hands it to the network client with a
 * retry limit, and the client's callback enters completed. completed validates the downloaded file
 * and moves it over the settings file on the settings file queue. It then records the outcome
 * under errorMutex_, tells the delegate and finishes the operation with that same error. The
 * constructor needs the private Tag, so the factory is the only way to build one.
 */
#include "ruzoduve/crash/settings/ZVZDownloadAndSaveSettingsOperation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ruzoduve/crash/ZVZInstallIdentifierModel.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"
#include "ruzoduve/crash/capture/ZVZHost.h"
#include "ruzoduve/crash/network/ZVZNetworkResponseHandler.h"
#include "ruzoduve/crash/network/ZVZRIRNetworkClient.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"

// Returns null when vodadeAppID holds no value, before anything is built. Otherwise every field is
// filled right after construction, so main can dereference settingsURL_ without a check.
std::shared_ptr<ZVZDownloadAndSaveSettingsOperation> ZVZDownloadAndSaveSettingsOperation::initWithVodadeAppID(
    const std::optional<std::string>& vodadeAppID,
    std::weak_ptr<ZVZDownloadAndSaveSettingsOperationDelegate> delegate, fnd::URL settingsURL,
    std::string settingsDirectoryPath, std::string settingsFilePath,
    std::shared_ptr<ZVZInstallIdentifierModel> installIDModel,
    std::weak_ptr<ZVZRIRNetworkClient> networkClient, std::shared_ptr<ZVZDataCollectionToken> token) {
    if (!vodadeAppID) return nullptr;
    auto operation =
        std::make_shared<ZVZDownloadAndSaveSettingsOperation>(Tag{}, *vodadeAppID, std::move(token));
    operation->delegate_ = std::move(delegate);
    operation->settingsURL_ = std::move(settingsURL);
    operation->settingsDirectoryPath_ = std::move(settingsDirectoryPath);
    operation->settingsFilePath_ = std::move(settingsFilePath);
    operation->installIDModel_ = std::move(installIDModel);
    operation->networkClient_ = std::move(networkClient);
    return operation;
}

ZVZDownloadAndSaveSettingsOperation::ZVZDownloadAndSaveSettingsOperation(
    Tag, std::string vodadeAppID, std::shared_ptr<ZVZDataCollectionToken> token)
    : ZVZNetworkOperation("ZVZDownloadAndSaveSettingsOperation", std::move(vodadeAppID), std::move(token)) {}

// The lock is needed because completed writes error_ on the client's callback thread while a
// caller may read it from another.
std::optional<fnd::Error> ZVZDownloadAndSaveSettingsOperation::error() const {
    std::lock_guard guard(errorMutex_);
    return error_;
}

net::Request ZVZDownloadAndSaveSettingsOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const fnd::URL& url) {
    net::Request request =
        ZVZNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(url);
    request.method = "GET";
    // A header whose value is nullopt is skipped. A missing install ID model or host value drops
    // that header instead of sending it empty.
    auto set = [&](const char* name, const std::optional<std::string>& value) {
        if (value) request.headers.set(name, *value);
    };
    set("Accept", "application/json");
    set("X-Zerozidevez-Installation-ID",
        installIDModel_ ? std::optional<std::string>(installIDModel_->installID()) : std::nullopt);
    set("X-Zerozidevez-Device-Model", ZVZHostModelInfo());
    set("X-Zerozidevez-OS-Build-Version", ZVZHostOSBuildVersion());
    set("X-Zerozidevez-OS-Display-Version", ZVZHostOSDisplayVersion());
    set("X-Zerozidevez-API-Client-Version", ZVZSDKVersion());
    return request;
}

void ZVZDownloadAndSaveSettingsOperation::main() {
    net::Request request = mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*settingsURL_);
    auto client = networkClient_.lock();
    // The error goes through completed, the same path as a finished transfer, so the delegate and
    // finishWithError still run once.
    if (!client) {
        // Without its client the request can never be sent; say so rather than never finish.
        completed(std::nullopt, ZVZNetworkResponseHandler::errorForCode(ZVZNetworkErrorNoTask));
        return;
    }
    // The callback holds a strong reference to the operation, which keeps it alive until the
    // client calls back.
    auto self = std::static_pointer_cast<ZVZDownloadAndSaveSettingsOperation>(shared_from_this());
    client->startDownloadTaskWithRequest(
        request, kRetryLimit,
        [self](std::optional<std::string> location, std::optional<net::Response>,
               std::optional<fnd::Error> error) { self->completed(location, std::move(error)); });
}

std::optional<fnd::Error> ZVZDownloadAndSaveSettingsOperation::moveIntoPlace(
    const std::string& location) const {
    // The transfer is bounded (a few hundred kB); what it brought is checked before it
    // replaces the cache, so a rejected answer leaves the earlier settings as they were.
    {
        std::ifstream in(location, std::ios::binary);
        // A failed stream open need not set errno, so EIO is reported when errno is zero.
        if (!in) return fnd::Error::posix(errno ? errno : EIO, "open " + location);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return fnd::Error::posix(EIO, "read " + location);
        if (!ZVZSettings::isAcceptableDocument(bytes))
            return fnd::Error::posix(EINVAL, "the downloaded settings are not a settings document");
    }
    std::error_code ec;
    // The error is ignored on purpose: if the directory still does not exist, the rename below
    // fails and reports it.
    std::filesystem::create_directories(settingsDirectoryPath_, ec);
    if (::rename(location.c_str(), settingsFilePath_.c_str()) == 0) return std::nullopt;
    // On one file system, rename replaces the target in a single step. EXDEV is the only failure
    // that gets a fallback; any other errno is returned as is.
    if (errno != EXDEV) return fnd::Error::posix(errno, "rename " + location);
    // Another file system: copy next to the target, then rename over it.
    std::ifstream in(location, std::ios::binary);
    if (!in) return fnd::Error::posix(errno ? errno : EIO, "open " + location);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fnd::Error::posix(EIO, "read " + location);
    if (!ZVZSettingsWriteFileAtomically(settingsFilePath_, bytes))
        return fnd::Error::posix(errno ? errno : EIO, "write " + settingsFilePath_);
    return std::nullopt;
}

void ZVZDownloadAndSaveSettingsOperation::completed(const std::optional<std::string>& location,
                                                    std::optional<fnd::Error> error) {
    if (!error) {
        // The move runs synchronously on the settings file queue, in order with cache reads,
        // writes and deletes. It has returned before the delegate is called, so the delegate may
        // use that queue itself. A success without a location becomes ENOENT.
        std::optional<fnd::Error> moveError =
            location ? ZVZSettings::fileQueue().sync([&] { return moveIntoPlace(*location); })
                     : fnd::Error::posix(ENOENT, "no downloaded file");
        if (moveError) {
            ZVZErrorLog("Unable to complete settings download %@", moveError->description());
            error = moveError;
        }
    }
    {
        // error_ is stored before the delegate runs, so error() called from inside the delegate
        // already returns this outcome.
        std::lock_guard guard(errorMutex_);
        error_ = error;
    }
    // A delegate that has already been released is skipped, but finishWithError still runs with
    // the same error.
    if (auto delegate = delegate_.lock()) delegate->operationDidDownloadAndSaveSettings(*this, error);
    finishWithError(error);
}
