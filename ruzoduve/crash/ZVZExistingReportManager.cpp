/*
 * Finds the reports left by earlier runs and either sends or deletes them. collectExistingReports
 * must run first. It reads the active, processing and prepared folders, prunes unreadable, empty
 * and surplus active reports, and stores the three path lists under the mutex.
 * sendUnsentReportsWithToken and deleteUnsentReports then work from copies of those lists.
 * Removals and uploads run as operations on the shared queue, except urgent sends with a valid
 * token, which run on the calling thread.
 */
#include "ruzoduve/crash/ZVZExistingReportManager.h"

#include <algorithm>

#include "ruzoduve/crash/ZVZLogging.h"

ZVZExistingReportManager::ZVZExistingReportManager(std::shared_ptr<ZVZFileManager> fileManager,
                                                   std::shared_ptr<ZVZReportUploader> reportUploader,
                                                   std::shared_ptr<dispatch::OperationQueue> operationQueue)
    : fileManager_(std::move(fileManager)),
      reportUploader_(std::move(reportUploader)),
      operationQueue_(std::move(operationQueue)) {}

void ZVZExistingReportManager::queueRemoval(const std::string& path) {
    // The file manager and path are captured by value, so the operation does not depend on this
    // object or the caller's string.
    operationQueue_->addOperation([files = fileManager_, path] { files->removeItem(path); });
}

void ZVZExistingReportManager::collectExistingReports() {
    // Pruning runs outside the lock; its removals are only queued here.
    auto active = getUnsentActiveReportsAndDeleteEmptyOrOld(fileManager_->activePathContents());
    auto processing = fileManager_->processingPathContents();
    auto prepared = fileManager_->preparedPathContents();
    std::lock_guard lock(mutex_);
    existingUnemptyActiveReportPaths_ = std::move(active);
    processingReportPaths_ = std::move(processing);
    preparedReportPaths_ = std::move(prepared);
}

std::vector<std::string> ZVZExistingReportManager::getUnsentActiveReportsAndDeleteEmptyOrOld(
    const std::vector<std::string>& paths) {
    std::vector<std::shared_ptr<ZVZInternalReport>> kept;
    for (const auto& path : paths) {
        auto report = ZVZInternalReport::reportWithPath(path);
        if (!report) {
            ZVZInfoLog("Deleting report folder without readable metadata: %@", path);
            queueRemoval(path);
            continue;
        }
        if (report->hasAnyEvents())
            kept.push_back(std::move(report));
        else
            queueRemoval(path);
    }
    if (kept.empty()) return {};

    // Newest first; a report without a start time counts as the oldest.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
        const auto da = a->dateCreated(), db = b->dateCreated();
        // The sentinel is lower than any real time, so a missing date always sorts last.
        const double ta = da ? da->unixSeconds() : -1e300, tb = db ? db->unixSeconds() : -1e300;
        return ta > tb;
    });
    {
        std::lock_guard lock(mutex_);
        newestInternalReport_ = kept.front();
    }
    // With N kept reports and a limit of L, the L newest stay and the N−L oldest are queued for
    // removal.
    if (kept.size() > kMaxUnsentReports) {
        ZVZInfoLog(
            "Deleting %lu unsent reports over the limit of %lu to prevent disk space from filling up. To "
            "prevent "
            "this make sure to call send/deleteUnsentReports.",
            static_cast<unsigned long>(kept.size() - kMaxUnsentReports),
            static_cast<unsigned long>(kMaxUnsentReports));
    }
    std::vector<std::string> result;
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i < kMaxUnsentReports)
            result.push_back(kept[i]->path());
        else
            queueRemoval(kept[i]->path());
    }
    return result;
}

void ZVZExistingReportManager::sendUnsentReportsWithToken(const ZVZReportUploader::Token& token,
                                                          bool urgent) {
    for (const auto& path : existingUnemptyActiveReportPaths())
        processExistingActiveReportPath(path, token, urgent);

    // The processing and prepared lists are copied when the operation is queued, not when it runs.
    operationQueue_->addOperation(
        [uploader = reportUploader_, files = fileManager_, paths = processingReportPaths(), token] {
            // Interrupted during an earlier processing: packaged as it is.
            for (const auto& path : paths) {
                auto report = ZVZInternalReport::reportWithPath(path);
                if (!report) {
                    // Nothing could ever send it; left alone it would stay for good.
                    if (ZVZDataCollectionToken::isValid(token)) {
                        ZVZInfoLog("Deleting report folder without readable metadata: %@", path);
                        files->removeItem(path);
                    }
                    continue;
                }
                uploader->prepareAndSubmitReport(report, token, false, false);
            }
        });
    operationQueue_->addOperation(
        [uploader = reportUploader_, files = fileManager_, paths = preparedReportPaths(), token] {
            // Packaged earlier, but the store failed: offered to the transport again.
            for (const auto& path : paths)
                if (files->fileExists(path)) uploader->uploadPackagedReportAtPath(path, token, false);
        });
}

void ZVZExistingReportManager::processExistingActiveReportPath(const std::string& path,
                                                               const ZVZReportUploader::Token& token,
                                                               bool urgent) {
    auto report = ZVZInternalReport::reportWithPath(path);
    // A report that became unreadable or empty since collection is removed instead of sent.
    if (!report || !report->hasAnyEvents()) {
        queueRemoval(path);
        return;
    }
    // An urgent send without a valid token falls back to the queue, the same as a normal send.
    if (urgent && ZVZDataCollectionToken::isValid(token)) {
        reportUploader_->prepareAndSubmitReport(report, token, true, true);
        return;
    }
    operationQueue_->addOperation([uploader = reportUploader_, report, token] {
        uploader->prepareAndSubmitReport(report, token, false, true);
    });
}

void ZVZExistingReportManager::deleteUnsentReports() {
    // Only copies are taken; the stored lists are not cleared, so unsentReportsCount keeps its old
    // value.
    std::vector<std::string> all = existingUnemptyActiveReportPaths();
    for (const auto& p : processingReportPaths()) all.push_back(p);
    for (const auto& p : preparedReportPaths()) all.push_back(p);
    operationQueue_->addOperation([files = fileManager_, all] {
        for (const auto& path : all) files->removeItem(path);
    });
}

size_t ZVZExistingReportManager::unsentReportsCount() const {
    std::lock_guard lock(mutex_);
    return existingUnemptyActiveReportPaths_.size();
}

std::shared_ptr<ZVZInternalReport> ZVZExistingReportManager::newestInternalReport() const {
    std::lock_guard lock(mutex_);
    // newestInternalReport_ is not reset when no report is kept, so the empty-list check decides
    // whether it is returned.
    return existingUnemptyActiveReportPaths_.empty() ? nullptr : newestInternalReport_;
}

std::vector<std::string> ZVZExistingReportManager::existingUnemptyActiveReportPaths() const {
    std::lock_guard lock(mutex_);
    return existingUnemptyActiveReportPaths_;
}

std::vector<std::string> ZVZExistingReportManager::processingReportPaths() const {
    std::lock_guard lock(mutex_);
    return processingReportPaths_;
}

std::vector<std::string> ZVZExistingReportManager::preparedReportPaths() const {
    std::lock_guard lock(mutex_);
    return preparedReportPaths_;
}
