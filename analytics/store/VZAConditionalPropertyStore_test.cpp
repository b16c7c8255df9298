/*
 * Tests the conditional user property store against a scratch database from the
 * VZAScratchDatabaseTest fixture. The first test moves a dispatch::VirtualClock through the
 * trigger timeout and the time to live of one stored property, then damages a stored event blob to
 * check that listing fails. The second test stores five properties and checks that prefix and
 * origin filters treat '_' and '%' as plain characters while ignoring case. It also checks that an
 * empty condition is rejected and that a property can be deleted by name.
 */
#include "analytics/store/VZAConditionalPropertyStore.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "analytics/store/VZADatabase.h"
#include "analytics/store/VZAScratchDatabaseTest.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"

namespace {

class VZAConditionalPropertyStoreTest : public VZAScratchDatabaseTest {
  protected:
    // Builds a property that differs only in name, origin and creation time: value 5, trigger
    // timeout 50, time to live 100, trigger event "purchase".
    static VZAConditionalUserProperty property(const std::string& name, const std::string& origin,
                                               double created) {
        VZAConditionalUserProperty p;
        p.setName(name);
        p.setOrigin(origin);
        p.setValue(VZAValue(int64_t(5)));
        p.setCreationTimestamp(created);
        p.setTriggerTimeout(50);
        p.setTimeToLive(100);
        p.setTriggerEventName("purchase");
        return p;
    }
};

TEST_F(VZAConditionalPropertyStoreTest, TriggerTimeoutExpiryAndStoredEvents) {
    dispatch::VirtualClock clock(1000.0, fnd::Date::fromUnix(100));
    auto& store = db_->conditionalProperties();
    auto p = property("level", "app", 100);
    // Only the timed-out event is set, so the read-back below can show that it round-trips and
    // that an unset triggered event stays empty.
    p.setTimedOutEvent(VZAEvent::make("app", true, "timed_out", 3, 0, {}));
    ASSERT_TRUE(store.updateConditionalUserProperty(p, nullptr));
    auto read = store.conditionalUserPropertyWithName("level", nullptr);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value()->int64Value(), 5);
    ASSERT_TRUE(read->timedOutEvent());
    EXPECT_EQ(read->timedOutEvent()->name(), "timed_out");
    EXPECT_FALSE(read->triggeredEvent());
    struct Case {
        double at;
        size_t triggerable;
        size_t timedOut;
    };
    // Created at 100 with timeout 50: at 150 (100 + 50) the property still counts as triggerable,
    // and one second later it counts as timed out.
    for (const Case& c : {Case{150, 1, 0}, Case{151, 0, 1}}) {
        // Advances by the gap to the case's absolute time, so each case sets an absolute moment
        // rather than a step.
        clock.advance(c.at - dispatch::Clock::date().unixSeconds());
        EXPECT_EQ(store.triggeredConditionalUserProperties("purchase", nullptr)->size(), c.triggerable)
            << c.at;
        EXPECT_EQ(store.timedOutConditionalUserProperties(nullptr)->size(), c.timedOut) << c.at;
    }
    // Active with trigger time 151 and time to live 100, it expires after 251; the clock is at 151
    // here, so nothing has expired yet.
    p.setActive(true);
    p.setTriggeredTimestamp(151);
    ASSERT_TRUE(store.updateConditionalUserProperty(p, nullptr));
    EXPECT_TRUE(store.expiredConditionalUserProperties(nullptr)->empty());
    // 151 + 101 = 252, which is past 251, so the one row is now expired.
    clock.advance(101);
    EXPECT_EQ(store.expiredConditionalUserProperties(nullptr)->size(), 1u);
    // A stored event that does not decode fails the row and the list.
    ASSERT_TRUE(
        db_->store()->updateAllRecords("conditional_properties", "expired_event", fnd::Data{0xFF}, nullptr));
    // A single byte that is not a valid event blob makes the whole list fail rather than drop the
    // row.
    fnd::Error broken;
    EXPECT_FALSE(store.expiredConditionalUserProperties(&broken));
    EXPECT_EQ(broken.localizedDescription(), "Failed to parse event from data");
}

TEST_F(VZAConditionalPropertyStoreTest, PrefixAndOriginMatchLiterally) {
    auto& store = db_->conditionalProperties();
    // "a_b1" and "a_b3" share the literal prefix "a_b"; "axb2" would match only if '_' were a
    // wildcard. The origin "a_p" would match "axp" only if '_' were a wildcard.
    for (const auto& [name, origin] : std::vector<std::pair<std::string, std::string>>{
             {"a_b1", "app"}, {"axb2", "app"}, {"a_b3", "APP"}, {"a%b4", "a_p"}, {"zz", "axp"}}) {
        ASSERT_TRUE(store.updateConditionalUserProperty(property(name, origin, 1), nullptr));
    }
    struct Case {
        const char* prefix;
        const char* origin;
        size_t count;
    };
    // "A_B" finding 2 shows the prefix ignores case, and "a_b" with "app" finding 2 shows that the
    // origin "APP" also matches. An empty prefix or origin means no filter on it.
    const Case cases[] = {
        {"", "", 5}, {"a_b", "", 2}, {"A_B", "", 2}, {"a_b", "app", 2}, {"a%", "", 1}, {"", "a_p", 1},
    };
    for (const auto& c : cases) {
        auto found =
            store.conditionalUserPropertiesWithPrefix(std::string(c.prefix), std::string(c.origin), nullptr);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->size(), c.count) << c.prefix << " / " << c.origin;
    }
    fnd::Error empty;
    EXPECT_FALSE(store.conditionalUserPropertiesWithCondition(std::string(""), VZASqlValues{}, &empty));
    EXPECT_EQ(empty.localizedDescription(),
              "Received empty condition for querying a conditional user property");
    EXPECT_TRUE(store.deleteConditionalUserPropertyWithName("zz", nullptr));
    EXPECT_FALSE(store.conditionalUserPropertyWithName("zz", nullptr));
}

}  // namespace
