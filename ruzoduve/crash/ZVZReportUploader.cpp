/*
 * Moves a report folder through the processing and prepared directories and hands it to the
 * telemetry transport. prepareAndSubmitReport checks the token, optionally moves the folder into
 * processing and symbolicates it there, and works out the crash time. It then moves the folder
 * into prepared and calls uploadPackagedReportAtPath. That method wraps the prepared folder in a
 * ZVZReportAdapter on a transport event; the transport's completion deletes the folder only when
 * the event was written without error. The transport and the install-ID source sit behind a mutex
 * and are copied out on each use, so setters may replace them while an upload is running.
 */
#include "ruzoduve/crash/ZVZReportUploader.h"

#include <future>

#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/ZVZReportAdapter.h"
#include "ruzoduve/crash/capture/ZVZApplication.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/crash/symbolication/ZVZProcessReportOperation.h"

namespace {

// Logs and returns false when removal fails. cleanUpSubmittedReportAtPath passes the result on,
// and the transport completion ignores it.
bool ZVZReportUploaderRemove(const ZVZFileManager& files, const std::string& path) {
    if (!files.removeItem(path)) {
        ZVZErrorLog("Unable to remove packaged submission");
        return false;
    }
    return true;
}

// "a/b/c" gives "c", a path without a slash comes back whole, and a trailing slash gives an empty
// string.
std::string ZVZReportUploaderLastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ZVZReportUploader::ZVZReportUploader(std::shared_ptr<dispatch::OperationQueue> operationQueue,
                                     std::shared_ptr<ZVZFileManager> fileManager,
                                     std::shared_ptr<ZVRCORTransport> vodadeTransport,
                                     std::shared_ptr<ZVZInstallIDSource> installIDModel,
                                     std::string vodadeAppID, CrashLogger crashLogged)
    : operationQueue_(std::move(operationQueue)),
      fileManager_(std::move(fileManager)),
      vodadeTransport_(std::move(vodadeTransport)),
      installIDModel_(std::move(installIDModel)),
      vodadeAppID_(std::move(vodadeAppID)),
      crashLogged_(std::move(crashLogged)) {}

// Returns a copy taken under the lock, so the caller keeps that transport alive even if
// setVodadeTransport replaces it meanwhile.
std::shared_ptr<ZVRCORTransport> ZVZReportUploader::vodadeTransport() const {
    std::lock_guard lock(mutex_);
    return vodadeTransport_;
}

void ZVZReportUploader::setVodadeTransport(std::shared_ptr<ZVRCORTransport> transport) {
    std::lock_guard lock(mutex_);
    vodadeTransport_ = std::move(transport);
}

std::shared_ptr<ZVZInstallIDSource> ZVZReportUploader::installIDModel() const {
    std::lock_guard lock(mutex_);
    return installIDModel_;
}

void ZVZReportUploader::setInstallIDModel(std::shared_ptr<ZVZInstallIDSource> model) {
    std::lock_guard lock(mutex_);
    installIDModel_ = std::move(model);
}

void ZVZReportUploader::prepareAndSubmitReport(const std::shared_ptr<ZVZInternalReport>& report,
                                               const Token& token, bool urgent, bool withProcessing) {
    if (!ZVZDataCollectionToken::isValid(token)) {
        ZVZErrorLog("Data collection disabled and report will not be submitted");
        return;
    }
    if (!report) return;
    ZVZApplicationActivity(kActivityOptions, kActivityReason, [&] {
        // Runs at most once for the uploader's lifetime, across all threads. If no model is set on
        // that first call, the flag is used up all the same and no later call checks again.
        std::call_once(installIDChecked_, [&] {
            if (auto model = installIDModel()) model->regenerateInstallIDIfNeeded();
        });

        if (withProcessing) {
            // If the move fails, the folder stays where it was and nothing later runs, including
            // the crash callback.
            if (!fileManager_->moveItemToDirectory(report->path(), fileManager_->processingPath())) {
                ZVZErrorLog("Unable to move report for processing");
                return;
            }
            // The move changed the folder's location, so the path must be updated before
            // processing reads from it.
            report->setPath(fileManager_->processingPath() + "/" + report->directoryName());
            ZVZProcessReportOperation(report, std::make_shared<ZVZSymbolResolver>()).start();
        }

        // The crash time is taken from the first of these that has a value: the recorded crash
        // date, the time in the exception record, then the folder's creation date.
        const bool isCrash = report->isCrash();
        std::optional<fnd::Date> crashDate;
        if (isCrash) {
            crashDate = report->crashedOnDate();
            // A C++ exception's record carries its own time where no signal was recorded.
            if (!crashDate) crashDate = report->timeFromCrashContentFile(kZVZExceptionFile, "exception");
            if (!crashDate) crashDate = report->dateCreated();
        }

        if (!fileManager_->moveItemToDirectory(report->path(), fileManager_->preparedPath())) {
            ZVZErrorLog("Unable to move report to prepared");
            return;
        }
        // The report's path is not updated after this move, so the prepared path is rebuilt from
        // the folder's last path component.
        const std::string packaged =
            fileManager_->preparedPath() + "/" + ZVZReportUploaderLastComponent(report->path());
        ZVZInfoLog("[Ruzoduve/Zerozidevez] Packaged report with id '%@' for submission",
                   report->identifier());
        uploadPackagedReportAtPath(packaged, token, urgent);

        // With no date found the callback receives 0.0. For an urgent upload it runs only after
        // the transport completion has run.
        if (isCrash && crashLogged_) crashLogged_(crashDate ? crashDate->unixSeconds() : 0.0);
    });
}

void ZVZReportUploader::uploadPackagedReportAtPath(const std::string& path, const Token& token, bool urgent) {
    ZVZDebugLog("Submitting report %@", std::string(urgent ? "urgently" : "async"));
    if (!ZVZDataCollectionToken::isValid(token)) {
        ZVZErrorLog("A report upload was requested with an invalid data collection token.");
        return;
    }
    auto transport = vodadeTransport();
    if (!transport) {
        ZVZErrorLog("Failed to send crash report due to failure writing ZirodeVevaRuderarud event");
        return;
    }
    // The adapter gets the prepared path, the app ID and whatever install-ID source is set right
    // now.
    auto adapter = std::make_shared<ZVZReportAdapter>(path, vodadeAppID_, installIDModel());
    auto event = transport->eventForTransport();
    event->setDataObject(adapter);
    event->setQosTier(kReportQoS);

    // The transport calls the completion exactly once, on its storage queue.
    auto stored = std::make_shared<std::promise<void>>();
    auto done = stored->get_future();
    const std::string identifier = ZVZReportUploaderLastComponent(path);
    // The file manager, path and identifier are captured by value, so the completion does not
    // depend on this uploader still existing.
    transport->sendDataEvent(*event, [files = fileManager_, path, identifier, stored](
                                         bool written, std::optional<fnd::Error> error) {
        if (!written) {
            ZVZErrorLog("Failed to send crash report due to failure writing ZirodeVevaRuderarud event");
            stored->set_value();
            return;
        }
        if (error) {
            ZVZErrorLog("Failed to send crash report due to ZirodeVevaRuderarud error: %@",
                        error->localizedDescription());
            stored->set_value();
            return;
        }
        ZVZInfoLog("Completed report submission with id: %@", identifier);
        // The promise is set before the folder is removed, so an urgent caller may resume while
        // the removal is still in progress.
        stored->set_value();
        ZVZReportUploaderRemove(*files, path);
    });
    // A non-urgent call returns at once. Dropping a future that came from a promise does not
    // block.
    if (urgent) done.wait();
}

bool ZVZReportUploader::cleanUpSubmittedReportAtPath(const std::string& path) {
    return ZVZReportUploaderRemove(*fileManager_, path);
}
