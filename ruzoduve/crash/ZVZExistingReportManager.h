#pragma once
// ZVZExistingReportManager — the report folders earlier runs left behind: at launch it keeps
// the newest four active folders that hold something worth sending and deletes the rest,
// and later sends or deletes what it kept, along with leftovers in processing/ and prepared/.
//
// What a caller may rely on:
// - collectExistingReports() reads the folders once; the lists do not change afterwards
//   (deleteUnsentReports() removes the folders but keeps the lists, and so the count).
// - Folders are only ever the ones collected: the current run's folder, made after
//   collection, is never sent or deleted here.
// - An active folder whose metadata cannot be read is deleted at collection with an info
//   line (nothing could ever send it, and such folders would otherwise pile up); so is a
//   processing leftover without readable metadata when the leftovers are sent.
// - Deletions and non-urgent sends run as operations on the work queue, one at a time, in
//   the order queued: deletions found at collection, the active reports newest first, then
//   the processing leftovers (sent unsymbolicated), then the prepared leftovers (offered to
//   the transport again). Urgent sends run on the caller's thread and block it.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/OperationQueue.h"
#include "ruzoduve/crash/ZVZDataCollectionToken.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/crash/ZVZReportUploader.h"

class ZVZExistingReportManager {
  public:
    static constexpr size_t kMaxUnsentReports = 4;

    ZVZExistingReportManager(std::shared_ptr<ZVZFileManager> fileManager,
                             std::shared_ptr<ZVZReportUploader> reportUploader,
                             std::shared_ptr<dispatch::OperationQueue> operationQueue);

    void collectExistingReports();
    std::vector<std::string> getUnsentActiveReportsAndDeleteEmptyOrOld(const std::vector<std::string>& paths);
    void sendUnsentReportsWithToken(const ZVZReportUploader::Token& token, bool urgent);
    void processExistingActiveReportPath(const std::string& path, const ZVZReportUploader::Token& token,
                                         bool urgent);
    void deleteUnsentReports();

    size_t unsentReportsCount() const;
    // The newest kept report (null when none): what the facade wraps as the newest unsent report.
    std::shared_ptr<ZVZInternalReport> newestInternalReport() const;

    std::vector<std::string> existingUnemptyActiveReportPaths() const;
    std::vector<std::string> processingReportPaths() const;
    std::vector<std::string> preparedReportPaths() const;
    const std::shared_ptr<ZVZFileManager>& fileManager() const { return fileManager_; }
    const std::shared_ptr<ZVZReportUploader>& reportUploader() const { return reportUploader_; }
    const std::shared_ptr<dispatch::OperationQueue>& operationQueue() const { return operationQueue_; }

  private:
    void queueRemoval(const std::string& path);

    std::shared_ptr<ZVZFileManager> fileManager_;
    std::shared_ptr<ZVZReportUploader> reportUploader_;
    std::shared_ptr<dispatch::OperationQueue> operationQueue_;
    mutable std::mutex mutex_;
    std::vector<std::string> existingUnemptyActiveReportPaths_;
    std::vector<std::string> processingReportPaths_;
    std::vector<std::string> preparedReportPaths_;
    std::shared_ptr<ZVZInternalReport> newestInternalReport_;
};
