/*
 * Tests the key-value observer against a small observable object. One test checks that changes
 * reach the block only until removal. Another checks that an observer keeps its object alive until
 * both the set's reference and the caller's are gone. A third runs concurrent add/remove pairs
 * that must leave the live count where it started.
 */
#include "pavirel/util/PVUTKeyValueObserver.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/foundation/Object.h"

namespace {

// Exposes one observable boolean: `setRunning` announces each change, and `valueForKey` answers
// for the `running` key.
class Unit : public fnd::Object {
  public:
    void setRunning(bool running) { setObservable("running", running_, running); }
    fnd::Value valueForKey(const std::string& key) const override {
        if (key == "running") return fnd::Value(running_);
        return fnd::Object::valueForKey(key);
    }

  private:
    bool running_ = false;
};

TEST(PVUTKeyValueObserver, BlockSeesEveryChangeUntilRemoved) {
    auto unit = std::make_shared<Unit>();
    std::vector<bool> seen;
    auto observer = PVUTKeyValueObserver::addObserverOfObject(
        unit, "running", fnd::ObservingOptions::New,
        [&](const fnd::KeyValueChange& change) { seen.push_back(change.newValue.boolValue()); });
    unit->setRunning(true);
    unit->setRunning(false);
    PVUTKeyValueObserver::removeObserver(observer);
    unit->setRunning(true);
    // The change made after removal is not seen, so exactly two values arrive.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    PVUTKeyValueObserver::removeObserver(observer);  // twice: nothing happens
}

TEST(PVUTKeyValueObserver, KeepsItsObjectAliveUntilRemoved) {
    // Counts are compared with the starting value, because other tests in the process may share
    // the global set.
    size_t before = PVUTKeyValueObserver::liveObserverCount();
    auto unit = std::make_shared<Unit>();
    std::weak_ptr<Unit> weak = unit;
    auto observer = PVUTKeyValueObserver::addObserverOfObject(unit, "running", fnd::ObservingOptions::New,
                                                              [](const fnd::KeyValueChange&) {});
    unit.reset();
    // The unit survives the caller's reset because the observer holds it strongly.
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(PVUTKeyValueObserver::liveObserverCount(), before + 1);
    PVUTKeyValueObserver::removeObserver(observer);
    observer.reset();
    // The unit is freed only after removal has released the set's reference and the caller has
    // dropped its own.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(PVUTKeyValueObserver::liveObserverCount(), before);
}

TEST(PVUTKeyValueObserver, AddAndRemoveFromManyThreads) {
    size_t before = PVUTKeyValueObserver::liveObserverCount();
    auto unit = std::make_shared<Unit>();
    std::vector<std::thread> threads;
    // Eight threads each make 200 add/remove pairs on one shared unit, exercising the set's lock.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([unit] {
            for (int i = 0; i < 200; ++i) {
                auto o = PVUTKeyValueObserver::addObserverOfObject(
                    unit, "running", fnd::ObservingOptions::New, [](const fnd::KeyValueChange&) {});
                PVUTKeyValueObserver::removeObserver(o);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(PVUTKeyValueObserver::liveObserverCount(), before);
}

}  // namespace
