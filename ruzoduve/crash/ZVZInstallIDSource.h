#pragma once
// ZVZInstallIDSource — what the report path needs of the crash reporter's install identity:
// the install UUID sent with each report, and the once-per-process check that it still
// belongs to this installation (which may wait for the installation ID).
#include <optional>
#include <string>

class ZVZInstallIDSource {
  public:
    virtual ~ZVZInstallIDSource() = default;
    virtual std::optional<std::string> installID() const = 0;
    // Called once per process before the first report is prepared.
    virtual void regenerateInstallIDIfNeeded() {}
};
