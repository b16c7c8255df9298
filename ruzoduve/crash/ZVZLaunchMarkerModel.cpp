/*
 * Keeps an empty marker file in the file manager's structure folder across a launch:
 * checkForAndCreateLaunchMarker reports a leftover marker or creates one, and
 * removeLaunchFailureMarker deletes it, so a marker found at the next check means that launch
 * never reached its removal.
 */
#include "ruzoduve/crash/ZVZLaunchMarkerModel.h"

#include <fcntl.h>
#include <unistd.h>

#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZLogging.h"

ZVZLaunchMarkerModel::ZVZLaunchMarkerModel(std::shared_ptr<ZVZFileManager> fileManager)
    : fileManager_(std::move(fileManager)) {}

std::string ZVZLaunchMarkerModel::launchFailureMarkerPath() const {
    return fileManager_->structurePath() + "/launchmarker";
}

bool ZVZLaunchMarkerModel::createLaunchFailureMarker() const {
    // O_TRUNC empties a leftover marker; only the file's existence is ever checked, never its
    // contents.
    int fd = ::open(launchFailureMarkerPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

bool ZVZLaunchMarkerModel::launchFailureMarkerPresent() const {
    return fileManager_->fileExists(launchFailureMarkerPath());
}

bool ZVZLaunchMarkerModel::removeLaunchFailureMarker() const {
    return fileManager_->removeItem(launchFailureMarkerPath());
}

bool ZVZLaunchMarkerModel::checkForAndCreateLaunchMarker() const {
    if (launchFailureMarkerPresent()) {
        ZVZDebugLog(
            "[Zerozidevez:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
        // The marker is left in place here; only removeLaunchFailureMarker clears it.
        return true;
    }
    createLaunchFailureMarker();
    return false;
}
