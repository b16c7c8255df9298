#pragma once
// ZVZLaunchMarkerModel — the launch-failure marker "v5/reports/launchmarker": created at
// start-up and removed once start-up completed, so its presence at the next start means
// the last launch ended early (probably a crash right after launch).

#include <memory>
#include <string>

class ZVZFileManager;

class ZVZLaunchMarkerModel {
  public:
    explicit ZVZLaunchMarkerModel(std::shared_ptr<ZVZFileManager> fileManager);

    std::string launchFailureMarkerPath() const;
    // Creates the empty marker (0644); true when it was created and closed.
    bool createLaunchFailureMarker() const;
    bool launchFailureMarkerPresent() const;
    // Through the file manager (an absent marker logs its removal error).
    bool removeLaunchFailureMarker() const;
    // True (with a debug line) when the marker was present; else creates it and is false.
    bool checkForAndCreateLaunchMarker() const;

  private:
    std::shared_ptr<ZVZFileManager> fileManager_;
};
