/*
 * Keeps block observations of one key path alive in a process-wide set guarded by its own mutex.
 * `addObserverOfObject` registers the block with the object, stores the returned token in the
 * observer and inserts the observer into the set. `removeObserver` invalidates that token and
 * erases the observer, which drops the set's strong reference to it and, through it, to the
 * object.
 */
#include "pavirel/util/PVUTKeyValueObserver.h"

#include <mutex>
#include <unordered_set>

#include "platform/foundation/Object.h"

namespace {

// The set's shared pointers are what keep each observer, and the object it holds, alive until
// removal.
struct ObserverSet {
    std::mutex mutex;
    std::unordered_set<std::shared_ptr<PVUTKeyValueObserver>> observers;
};

ObserverSet& observerSet() {
    // The set is deliberately never destroyed, so removals run at process exit still find a live
    // set.
    static ObserverSet* set = new ObserverSet;  // made once; observers may be removed at exit
    return *set;
}

}  // namespace

PVUTKeyValueObserver::PVUTKeyValueObserver(std::shared_ptr<fnd::Object> object, std::string keyPath,
                                           Block block)
    : object_(std::move(object)), keyPath_(std::move(keyPath)), block_(std::move(block)) {}

std::shared_ptr<PVUTKeyValueObserver> PVUTKeyValueObserver::addObserverOfObject(
    std::shared_ptr<fnd::Object> object, std::string keyPath, fnd::ObservingOptions options, Block block) {
    auto observer = std::make_shared<PVUTKeyValueObserver>(object, keyPath, block);
    // With a null object no observation is made, but the observer still joins the set and must
    // still be removed.
    if (object) {
        // The callback holds a copy of the block, not the observer: the object must not
        // keep its observer (and through it, itself) alive.
        observer->token_ =
            object->observe(observer->keyPath_, options, [block](const fnd::KeyValueChange& change) {
                if (block) block(change);
            });
    }
    ObserverSet& set = observerSet();
    std::lock_guard lock(set.mutex);
    set.observers.insert(observer);
    return observer;
}

void PVUTKeyValueObserver::removeObserver(const std::shared_ptr<PVUTKeyValueObserver>& observer) {
    if (!observer) return;
    // The token is invalidated before the erase, while the set still holds the observer.
    if (observer->token_) observer->token_->invalidate();
    ObserverSet& set = observerSet();
    std::lock_guard lock(set.mutex);
    // Erasing an observer that is absent does nothing, so a second removal or a removal of a
    // never-added observer leaves the set unchanged.
    set.observers.erase(observer);
}

size_t PVUTKeyValueObserver::liveObserverCount() {
    ObserverSet& set = observerSet();
    std::lock_guard lock(set.mutex);
    return set.observers.size();
}
