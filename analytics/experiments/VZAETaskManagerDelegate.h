#pragma once
// VZAETaskManagerDelegate — what the experiments task manager reports, always on its
// worker queue. taskManagerShouldFetchExperiments is optional: it is asked only when
// respondsToShouldFetchExperiments() says it is implemented.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/experiments/VZAESnapshot.h"
#include "platform/foundation/Error.h"

class VZAETaskManager;

class VZAETaskManagerDelegate {
  public:
    virtual ~VZAETaskManagerDelegate() = default;

    virtual bool respondsToShouldFetchExperiments() const { return false; }
    virtual bool taskManagerShouldFetchExperiments(VZAETaskManager&) { return true; }

    // After a successful start: the three tables' snapshots, nothing where a read failed.
    virtual void taskManagerDidStart(VZAETaskManager&,
                                     const std::optional<std::vector<VZAESnapshot>>& activated,
                                     const std::optional<std::vector<VZAESnapshot>>& pending,
                                     const std::optional<std::vector<VZAESnapshot>>& launched) = 0;
    // After every fetch answered 200 or 204 (also when both are empty).
    virtual void taskManagerDidFinishFetching(VZAETaskManager&, const std::vector<VZAESnapshot>& snapshots,
                                              const std::map<std::string, fnd::Error>& errors) = 0;
    // After upsertPendingSnapshots() wrote its list.
    virtual void taskManagerDidUpsertPendingSnapshots(VZAETaskManager&,
                                                      const std::vector<VZAESnapshot>& snapshots) = 0;
};
