#pragma once
// A block observation of one key path of one object, kept alive by a process-wide set
// until it is removed. The observer holds its object strongly until then.
//
//   auto observer = PVUTKeyValueObserver::addObserverOfObject(unit, "running",
//                                                             fnd::ObservingOptions::New, block);
//   ...
//   PVUTKeyValueObserver::removeObserver(observer);
//
// What a caller may rely on: add and remove may be called from any thread (the set has
// its own lock); the block runs on the thread that announces the change and never after
// removeObserver() has returned; removing an observer twice, or one never added, does
// nothing.

#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/KeyValueObservation.h"

namespace fnd {
class Object;
}

class PVUTKeyValueObserver {
  public:
    using Block = std::function<void(const fnd::KeyValueChange&)>;

    static std::shared_ptr<PVUTKeyValueObserver> addObserverOfObject(std::shared_ptr<fnd::Object> object,
                                                                     std::string keyPath,
                                                                     fnd::ObservingOptions options,
                                                                     Block block);
    static void removeObserver(const std::shared_ptr<PVUTKeyValueObserver>& observer);
    // Observers added and not yet removed.
    static size_t liveObserverCount();

    const std::shared_ptr<fnd::Object>& object() const { return object_; }
    const std::string& keyPath() const { return keyPath_; }

    PVUTKeyValueObserver(std::shared_ptr<fnd::Object> object, std::string keyPath, Block block);

  private:
    std::shared_ptr<fnd::Object> object_;
    std::string keyPath_;
    Block block_;
    fnd::ObservationToken token_;
};
