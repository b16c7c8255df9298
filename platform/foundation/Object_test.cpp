/*
 * Exercises Object's key-value observing, key-value coding, associated objects and class names
 * through two test subclasses. Player has a settable rate, a derived playing key and a to-many
 * markers list. Screen holds a Player and derives busy from the path player.playing. A Recorder
 * collects every change delivered to its callback, so tests can check counts, kinds, indexes and
 * old and new values. The tests cover option flags, nested will/did pairs, replacing an
 * intermediate object of a key path, removing observers during delivery, destroying the observed
 * object and delivery on the changing thread.
 */
#include "platform/foundation/Object.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/Error.h"

using fnd::KeyValueChange;
using fnd::KeyValueChangeKind;
using fnd::ObservingOptions;
using fnd::Value;

namespace {

// A player with a rate, a derived "playing" that depends on the rate, and a to-many
// list of markers.
class Player : public fnd::Object {
public:
    double rate() const { return rate_; }
    // setObservable compares before storing, so setting the current rate announces nothing.
    void setRate(double r) { setObservable("rate", rate_, r); }
    bool playing() const { return rate_ != 0; }

    // at must lie within the list: up to its size for insertion, below it for removal and
    // replacement. Each mutation brackets the change with the same kind and index list.
    void insertMarker(double m, size_t at) {
        willChange(KeyValueChangeKind::Insertion, {at}, "markers");
        markers_.insert(markers_.begin() + static_cast<ptrdiff_t>(at), m);
        didChange(KeyValueChangeKind::Insertion, {at}, "markers");
    }
    void removeMarker(size_t at) {
        willChange(KeyValueChangeKind::Removal, {at}, "markers");
        markers_.erase(markers_.begin() + static_cast<ptrdiff_t>(at));
        didChange(KeyValueChangeKind::Removal, {at}, "markers");
    }
    void replaceMarker(size_t at, double m) {
        willChange(KeyValueChangeKind::Replacement, {at}, "markers");
        markers_[at] = m;
        didChange(KeyValueChangeKind::Replacement, {at}, "markers");
    }

    // These are the only readable keys; any other key answers a null Value. markers is copied into
    // a fresh Array on each read.
    Value valueForKey(const std::string& key) const override {
        if (key == "rate") return rate_;
        if (key == "playing") return playing();
        if (key == "markers") {
            fnd::Array a;
            for (double m : markers_) a.push_back(m);
            return a;
        }
        return {};
    }
    // playing depends on rate, so observers of playing are told of every rate change.
    std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const override {
        if (key == "playing") return {"rate"};
        return {};
    }
    // Only rate can be set by name. Other keys fall through to the base, which throws.
    void setValueForKey(const std::string& key, const Value& v) override {
        if (key == "rate") setRate(v.doubleValue());
        else Object::setValueForKey(key, v);
    }

private:
    double rate_ = 0;
    std::vector<double> markers_;
};

// Holds a player; "busy" depends on the key path "player.playing".
class Screen : public fnd::Object {
public:
    // The will/did pair around the swap is what lets observers of paths through player move to the
    // new Player.
    void setPlayer(std::shared_ptr<Player> p) {
        willChange("player");
        player_ = std::move(p);
        didChange("player");
    }
    // player is the only object-valued key, the one that key paths like player.rate step through.
    std::shared_ptr<fnd::Object> objectForKey(const std::string& key) const override {
        if (key == "player") return player_;
        return nullptr;
    }
    Value valueForKey(const std::string& key) const override {
        // busy is false when no player is set.
        if (key == "busy") return player_ && player_->playing();
        return {};
    }
    std::vector<std::string> keyPathsForValuesAffecting(const std::string& key) const override {
        if (key == "busy") return {"player.playing"};
        return {};
    }

private:
    std::shared_ptr<Player> player_;
};

struct Recorder {
    std::vector<KeyValueChange> changes;
    // The lambda captures this, so the Recorder must outlive every observation that uses its
    // callback.
    fnd::KeyValueCallback callback() {
        return [this](const KeyValueChange& c) { changes.push_back(c); };
    }
};

TEST(KeyValueObserving, DeliversOldAndNewValuesOnlyWhenAsked) {
    Player p;
    Recorder both, none;
    // Two observers of the same key with different options. Both are called on each change, but
    // only the one asking for Old and New receives values.
    auto t1 = p.observe("rate", ObservingOptions::Old | ObservingOptions::New, both.callback());
    auto t2 = p.observe("rate", ObservingOptions::None, none.callback());
    p.setRate(1.5);
    p.setRate(1.5);  // same value: setObservable announces nothing
    p.setRate(0.5);

    // Three setRate calls give two announcements, because the middle call sets an equal value.
    ASSERT_EQ(both.changes.size(), 2u);
    EXPECT_EQ(both.changes[0].oldValue, Value(0.0));
    EXPECT_EQ(both.changes[0].newValue, Value(1.5));
    EXPECT_EQ(both.changes[1].oldValue, Value(1.5));
    EXPECT_EQ(both.changes[1].newValue, Value(0.5));
    EXPECT_EQ(both.changes[0].kind, KeyValueChangeKind::Setting);
    EXPECT_EQ(both.changes[0].keyPath, "rate");
    EXPECT_EQ(both.changes[0].object, &p);
    ASSERT_EQ(none.changes.size(), 2u);
    EXPECT_TRUE(none.changes[0].oldValue.isNull());
    EXPECT_TRUE(none.changes[0].newValue.isNull());
}

TEST(KeyValueObserving, PriorAndInitialAnnouncements) {
    Player p;
    p.setRate(2);
    Recorder r;
    auto t = p.observe("rate", ObservingOptions::Initial | ObservingOptions::Prior | ObservingOptions::Old |
                                   ObservingOptions::New,
                       r.callback());
    // Initial delivers the current value straight from observe(), as a non-prior change with no
    // old value.
    ASSERT_EQ(r.changes.size(), 1u);  // initial, from observe()
    EXPECT_FALSE(r.changes[0].isPrior);
    EXPECT_EQ(r.changes[0].newValue, Value(2.0));
    EXPECT_TRUE(r.changes[0].oldValue.isNull());

    p.setRate(3);
    // With Prior each change arrives twice: first from willChange carrying only the old value,
    // then from didChange carrying both.
    ASSERT_EQ(r.changes.size(), 3u);
    EXPECT_TRUE(r.changes[1].isPrior);
    EXPECT_EQ(r.changes[1].oldValue, Value(2.0));
    EXPECT_TRUE(r.changes[1].newValue.isNull());
    EXPECT_FALSE(r.changes[2].isPrior);
    EXPECT_EQ(r.changes[2].oldValue, Value(2.0));
    EXPECT_EQ(r.changes[2].newValue, Value(3.0));
}

TEST(KeyValueObserving, DependentKeysReportChangesOfWhatTheyDependOn) {
    Player p;
    Recorder r;
    auto t = p.observe("playing", ObservingOptions::Old | ObservingOptions::New, r.callback());
    p.setRate(1);
    // The change is reported under the key playing. Its values are read through valueForKey before
    // and after the change: false, then true.
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].keyPath, "playing");
    EXPECT_EQ(r.changes[0].oldValue, Value(false));
    EXPECT_EQ(r.changes[0].newValue, Value(true));
}

TEST(KeyValueObserving, NestedAnnouncementsDeliverOnceAtTheOutermostDid) {
    Player p;
    Recorder r;
    auto t = p.observe("rate", ObservingOptions::Old | ObservingOptions::New, r.callback());
    // An explicit outer will/did pair wraps a setter. The inner pair from setObservable delivers
    // nothing. The single delivery at the outer didChange carries the value from before the outer
    // willChange.
    p.willChange("rate");
    p.setRate(4);  // inner pair
    EXPECT_TRUE(r.changes.empty());
    p.didChange("rate");
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].oldValue, Value(0.0));
    EXPECT_EQ(r.changes[0].newValue, Value(4.0));
}

TEST(KeyValueObserving, KeyPathsFollowTheIntermediateObjectWhenItIsReplaced) {
    Screen s;
    auto p1 = std::make_shared<Player>();
    auto p2 = std::make_shared<Player>();
    p1->setRate(1);
    p2->setRate(2);
    s.setPlayer(p1);

    Recorder r;
    // Observing player.rate watches the Screen's player key and the current Player's rate key.
    auto t = s.observe("player.rate", ObservingOptions::Old | ObservingOptions::New, r.callback());
    p1->setRate(1.25);
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].oldValue, Value(1.0));
    EXPECT_EQ(r.changes[0].newValue, Value(1.25));

    s.setPlayer(p2);  // the intermediate object changes: a change of the whole path
    ASSERT_EQ(r.changes.size(), 2u);
    // Replacing the Player counts as a change of the whole path: the old value is p1's rate 1.25
    // and the new one is p2's 2.
    EXPECT_EQ(r.changes[1].oldValue, Value(1.25));
    EXPECT_EQ(r.changes[1].newValue, Value(2.0));

    p1->setRate(9);  // the old player is no longer watched
    EXPECT_EQ(r.changes.size(), 2u);
    // watcherCount confirms that the registration has moved off p1.
    EXPECT_EQ(p1->watcherCount("rate"), 0u);
    p2->setRate(3);  // the new one is
    ASSERT_EQ(r.changes.size(), 3u);
    EXPECT_EQ(r.changes[2].newValue, Value(3.0));

    // With no player the path resolves to nothing. The new value is null and p2 is no longer
    // watched.
    s.setPlayer(nullptr);
    ASSERT_EQ(r.changes.size(), 4u);
    EXPECT_TRUE(r.changes[3].newValue.isNull());
    EXPECT_EQ(p2->watcherCount("rate"), 0u);
}

TEST(KeyValueObserving, ObservingAnObjectValuedKeyReportsTheObjects) {
    Screen s;
    auto p1 = std::make_shared<Player>();
    auto p2 = std::make_shared<Player>();
    s.setPlayer(p1);
    Recorder r;
    auto t = s.observe("player", ObservingOptions::Old | ObservingOptions::New, r.callback());
    s.setPlayer(p2);
    ASSERT_EQ(r.changes.size(), 1u);
    // For an object-valued key the change carries the objects themselves in oldObject and
    // newObject.
    EXPECT_EQ(r.changes[0].oldObject, p1);
    EXPECT_EQ(r.changes[0].newObject, p2);
}

TEST(KeyValueObserving, DependenciesThroughKeyPathsOfOtherObjects) {
    Screen s;
    auto p1 = std::make_shared<Player>();
    auto p2 = std::make_shared<Player>();
    s.setPlayer(p1);
    Recorder r;
    auto t = s.observe("busy", ObservingOptions::New, r.callback());
    p1->setRate(1);  // busy <- player.playing <- player.rate
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].newValue, Value(true));
    // Switching players moves the dependency: afterwards p1's rate changes are ignored and p2's
    // are delivered.
    s.setPlayer(p2);
    ASSERT_EQ(r.changes.size(), 2u);
    EXPECT_EQ(r.changes[1].newValue, Value(false));
    p1->setRate(0);
    EXPECT_EQ(r.changes.size(), 2u);
    p2->setRate(1);
    EXPECT_EQ(r.changes.size(), 3u);
}

TEST(KeyValueObserving, ToManyChangesCarryKindIndexesAndTouchedElements) {
    Player p;
    Recorder r;
    auto t = p.observe("markers", ObservingOptions::Old | ObservingOptions::New, r.callback());
    p.insertMarker(10, 0);
    p.insertMarker(20, 1);
    p.replaceMarker(0, 15);
    p.removeMarker(1);
    // Four mutations give four changes, and each value holds only the touched elements. Replacing
    // index 0 of [10, 20] with 15 reports old [10] and new [15]. Removing index 1 then reports old
    // [20] and no new value. An insertion has no old value.
    ASSERT_EQ(r.changes.size(), 4u);
    EXPECT_EQ(r.changes[0].kind, KeyValueChangeKind::Insertion);
    EXPECT_EQ(r.changes[0].indexes, std::vector<size_t>{0});
    EXPECT_EQ(r.changes[0].newValue, Value::array({10.0}));
    EXPECT_TRUE(r.changes[0].oldValue.isNull());
    EXPECT_EQ(r.changes[1].indexes, std::vector<size_t>{1});
    EXPECT_EQ(r.changes[2].kind, KeyValueChangeKind::Replacement);
    EXPECT_EQ(r.changes[2].oldValue, Value::array({10.0}));
    EXPECT_EQ(r.changes[2].newValue, Value::array({15.0}));
    EXPECT_EQ(r.changes[3].kind, KeyValueChangeKind::Removal);
    EXPECT_EQ(r.changes[3].oldValue, Value::array({20.0}));
    EXPECT_TRUE(r.changes[3].newValue.isNull());
}

TEST(KeyValueObserving, ToManyChangesSeenThroughAKeyPathKeepTheirKind) {
    Screen s;
    auto p = std::make_shared<Player>();
    s.setPlayer(p);
    Recorder r;
    auto t = s.observe("player.markers", ObservingOptions::New, r.callback());
    p->insertMarker(5, 0);
    ASSERT_EQ(r.changes.size(), 1u);
    // Seen through player.markers, the change keeps its Insertion kind and index instead of
    // becoming a Setting.
    EXPECT_EQ(r.changes[0].kind, KeyValueChangeKind::Insertion);
    EXPECT_EQ(r.changes[0].indexes, std::vector<size_t>{0});
}

TEST(KeyValueObserving, InvalidatingDuringDeliveryStopsThatAndOtherObservations) {
    Player p;
    int firstCalls = 0, secondCalls = 0;
    // second is declared before first, so the first callback's by-reference capture sees the token
    // assigned below.
    fnd::ObservationToken second;
    // The first observer invalidates itself and removes the second during delivery. The second
    // must not be called even for this change, and neither observer is called on the next one.
    fnd::ObservationToken first = p.observe("rate", ObservingOptions::None, [&](const KeyValueChange&) {
        ++firstCalls;
        first->invalidate();
        p.removeObserver(second);
    });
    second = p.observe("rate", ObservingOptions::None, [&](const KeyValueChange&) { ++secondCalls; });
    p.setRate(1);
    p.setRate(2);
    EXPECT_EQ(firstCalls, 1);
    EXPECT_EQ(secondCalls, 0);
    EXPECT_EQ(p.watcherCount("rate"), 0u);
}

TEST(KeyValueObserving, DroppingTheTokenEndsTheObservationEvenFromItsOwnCallback) {
    Player p;
    int calls = 0;
    auto token = std::make_shared<fnd::ObservationToken>();
    *token = p.observe("rate", ObservingOptions::New, [&, token](const KeyValueChange&) {
        ++calls;
        token->reset();  // the last reference to the observation goes away mid-delivery
    });
    // weak lets the test see that the observation was destroyed by the reset inside the callback,
    // and that nothing stays registered.
    auto weak = std::weak_ptr<fnd::KeyValueObservation>(*token);
    p.setRate(1);
    p.setRate(2);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(p.watcherCount("rate"), 0u);
}

TEST(KeyValueObserving, DestroyingTheObservedObjectEndsObservationsSafely) {
    auto s = std::make_unique<Screen>();
    auto p = std::make_shared<Player>();
    s->setPlayer(p);
    int calls = 0;
    auto t = s->observe("player.rate", ObservingOptions::New, [&](const KeyValueChange&) { ++calls; });
    // Destroying the Screen invalidates the token and unregisters from the Player, so later rate
    // changes call nothing.
    s.reset();
    EXPECT_FALSE(t->valid());
    EXPECT_EQ(p->watcherCount("rate"), 0u);
    p->setRate(1);
    EXPECT_EQ(calls, 0);
    t->invalidate();  // harmless after the object is gone
}

TEST(KeyValueObserving, ChangesFromSeveralThreadsAreDeliveredOnTheirOwnThread) {
    // Four players, one per thread, so no object sees changes from two threads.
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < 4; ++i) players.push_back(std::make_unique<Player>());
    std::atomic<int> calls{0}, wrongThread{0};
    std::vector<fnd::ObservationToken> tokens;
    // Each thread fills its entry before its first change. The callback compares against that
    // entry to check that delivery happens on the changing thread.
    std::vector<std::thread::id> owners(4);
    for (int i = 0; i < 4; ++i)
        tokens.push_back(players[i]->observe("playing", ObservingOptions::New, [&, i](const KeyValueChange&) {
            ++calls;
            if (std::this_thread::get_id() != owners[i]) ++wrongThread;
        }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            owners[i] = std::this_thread::get_id();
            // k % 2 alternates 1 and 0 starting from a rate of 0, so every call changes playing: 4
            // threads × 500 = 2000 deliveries.
            for (int k = 1; k <= 500; ++k) players[i]->setRate(k % 2);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 2000);
    EXPECT_EQ(wrongThread.load(), 0);
}

TEST(KeyValueCoding, SettingByKeyAndKeyPathNotifiesAndUnknownKeysThrow) {
    Screen s;
    auto p = std::make_shared<Player>();
    s.setPlayer(p);
    Recorder r;
    auto t = s.observe("player.rate", ObservingOptions::New, r.callback());
    // Setting through the key path reaches Player::setValueForKey and so setRate, which the path
    // observer sees.
    s.setValueForKeyPath("player.rate", Value(1.5));
    EXPECT_EQ(p->rate(), 1.5);
    ASSERT_EQ(r.changes.size(), 1u);
    EXPECT_EQ(r.changes[0].newValue, Value(1.5));
    EXPECT_EQ(s.valueForKeyPath("player.rate"), Value(1.5));
    // A missing middle step reads as null instead of throwing.
    EXPECT_TRUE(s.valueForKeyPath("player.nothing.rate").isNull());
    try {
        // Player does not handle volume, so the base throws. The reason names both the key and the
        // class.
        p->setValueForKey("volume", Value(1));
        FAIL() << "an unknown key must throw";
    } catch (const fnd::Exception& e) {
        EXPECT_EQ(e.name(), fnd::kUndefinedKeyException);
        EXPECT_NE(e.reason().find("volume"), std::string::npos);
        EXPECT_NE(e.reason().find("Player"), std::string::npos);
    }
    s.setPlayer(nullptr);
    s.setValueForKeyPath("player.rate", Value(2));  // nothing to set: ignored
}

TEST(Object, AssociatedObjectsStrongWeakAndTyped) {
    // The two statics serve only as distinct addresses; their values do not matter.
    static const char kStrong = 0, kWeak = 0;
    fnd::Object o;
    auto value = std::make_shared<std::string>("attached");
    o.setAssociatedObject(&kStrong, std::make_shared<int>(7));
    o.setAssociatedObject(&kWeak, value, fnd::Object::Association::Weak);
    ASSERT_TRUE(o.associatedObject<int>(&kStrong));
    EXPECT_EQ(*o.associatedObject<int>(&kStrong), 7);
    // The same key asked for with a different type answers null.
    EXPECT_EQ(o.associatedObject<double>(&kStrong), nullptr);  // another type
    EXPECT_EQ(*o.associatedObject<std::string>(&kWeak), "attached");
    value.reset();
    EXPECT_EQ(o.associatedObject<std::string>(&kWeak), nullptr);  // weak: gone with its owner
    o.removeAssociatedObject(&kStrong);
    EXPECT_EQ(o.associatedObject<int>(&kStrong), nullptr);
}

TEST(Object, ClassNameIsTheUnqualifiedClassName) {
    Player p;
    EXPECT_EQ(p.className(), "Player");
    fnd::Object o;
    // The base class reports its own name, Object, without the namespace.
    EXPECT_EQ(o.className(), "Object");
}

}  // namespace
