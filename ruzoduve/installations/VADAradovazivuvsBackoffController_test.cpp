/*
 * Checks the back-off rules and the error factories against fixed expectations. The back-off tests
 * run the controller on a hand-moved date starting at a fixed Unix time. They assert the wait
 * ranges for recoverable and unrecoverable failures, how type changes and successes reset the
 * count, and the 30-minute cap. They also check that the jitter comes in whole milliseconds below
 * one second. The error tests check the domain, code and failure reason of each factory, and that
 * foreign errors are wrapped while own errors pass through.
 */
#include "ruzoduve/installations/VADAradovazivuvsBackoffController.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"

namespace {

// The controller on a date the test moves by hand.
struct BackoffControllerClockFixture {
    // All events are registered at this moment unless at() moves the clock first.
    fnd::Date now = fnd::Date::fromUnix(1'700'000'000);
    // The provider captures this, so a fixture must stay where it was built; a copy's controller
    // would keep reading the original's now.
    VADAradovazivuvsBackoffController controller{[this] { return now; }};
    // Sets the clock to the base time plus the given seconds, not plus the current offset.
    void at(double seconds) { now = fnd::Date::fromUnix(1'700'000'000 + seconds); }
};

TEST(VADAradovazivuvsBackoffController, RecoverableFailuresWaitTwoToTheCountThenThirtyMinutes) {
    BackoffControllerClockFixture f;
    EXPECT_TRUE(f.controller.isNextRequestAllowed()) << "a fresh controller allows a request";

    // This is the first recoverable failure, so count is 1 and the base wait is 2^1 = 2 s.
    f.controller.registerEvent(VADAradovazivuvsBackoffEventRecoverableFailure);
    // Two seconds plus a jitter of whole milliseconds under one second (none at all, one
    // time in a thousand).
    auto first = f.controller.lastEventData();
    ASSERT_TRUE(first);
    const double wait = first->backoffTimeInterval();
    EXPECT_GE(wait, 2.0);
    EXPECT_LE(wait, 2.999);
    // Half a millisecond on either side of the wait pins the >= boundary without depending on the
    // drawn jitter.
    f.at(wait - 0.0005);
    EXPECT_FALSE(f.controller.isNextRequestAllowed()) << "just before the wait ends";
    f.at(wait + 0.0005);
    EXPECT_TRUE(f.controller.isNextRequestAllowed()) << "just after the wait ends";
    f.at(3);
    EXPECT_TRUE(f.controller.isNextRequestAllowed()) << "T+3 is past any jitter";

    // Waits of the 1st to the 12th failure in a row.
    for (int count = 2; count <= 12; ++count) {
        f.controller.registerEvent(VADAradovazivuvsBackoffEventRecoverableFailure);
        auto data = f.controller.lastEventData();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->eventCount(), count);
        if (count <= 10) {
            EXPECT_GE(data->backoffTimeInterval(), double(1 << count)) << count;
            EXPECT_LE(data->backoffTimeInterval(), double(1 << count) + 0.999) << count;
        } else {
            EXPECT_EQ(data->backoffTimeInterval(), 1800.0) << count;
        }
    }
}

// Raw event numbers 0, 1 and 2 are success, recoverable and unrecoverable. Each case starts a
// fresh fixture, so counts never leak between cases.
TEST(VADAradovazivuvsBackoffController, OutcomeTable) {
    struct Case {
        const char* name;
        std::vector<int64_t> events;
        double minWait, maxWait;
        int64_t count;
    } cases[] = {
        {"unrecoverable waits a day", {2}, 86400, 86400, 1},
        {"unrecoverable whatever the count", {2, 2, 2}, 86400, 86400, 3},
        {"a type change restarts the count", {2, 1}, 2, 2.999, 1},
        {"recoverable then unrecoverable", {1, 1, 1, 2}, 86400, 86400, 1},
        {"success resets", {1, 1, 1, 0}, 0, 0, 1},
        {"success after a day's refusal", {2, 0}, 0, 0, 1},
        {"ten in a row", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1024, 1024.999, 10},
        {"eleven in a row", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1800, 1800, 11},
    };
    for (const auto& c : cases) {
        BackoffControllerClockFixture f;
        for (int64_t e : c.events) f.controller.registerEvent(e);
        auto data = f.controller.lastEventData();
        ASSERT_TRUE(data) << c.name;
        EXPECT_GE(data->backoffTimeInterval(), c.minWait) << c.name;
        EXPECT_LE(data->backoffTimeInterval(), c.maxWait) << c.name;
        EXPECT_EQ(data->eventCount(), c.count) << c.name;
        // Only success has a zero wait, so only those cases allow a request at the very moment of
        // registering.
        EXPECT_EQ(f.controller.isNextRequestAllowed(), c.maxWait == 0) << c.name;
        // Moving to maxWait is always enough, because the drawn wait is at most maxWait and the
        // check is >=. Example: ten in a row waits between 1024 and 1024.999 s, and T+1024.999
        // passes.
        f.at(c.maxWait);
        EXPECT_TRUE(f.controller.isNextRequestAllowed()) << c.name << ": allowed once the wait is over";
    }
}

// A thousand draws check the range and that every value is a whole number of milliseconds within
// 1e-6.
TEST(VADAradovazivuvsBackoffController, RandomFractionIsWholeMillisecondsBelowOneSecond) {
    for (int i = 0; i < 1000; ++i) {
        const double ms = VADAradovazivuvsBackoffEventData::randomMilliseconds();
        ASSERT_GE(ms, 0.0);
        ASSERT_LE(ms, 0.999);
        EXPECT_NEAR(ms * 1000, std::round(ms * 1000), 1e-6);
    }
}

// Codes: keychain 1, back-off 2, all the others 0. None of these factories attaches an underlying
// error.
TEST(VADAradovazivuvsErrorUtil, ErrorsOfTheirTable) {
    struct Case {
        fnd::Error error;
        int64_t code;
        const char* reason;
    } cases[] = {
        {VADAradovazivuvsErrorUtil::keychainErrorWithFunction("SecItemAdd", -25299), 1,
         "SecItemAdd (-25299)"},
        {VADAradovazivuvsErrorUtil::installationItemNotFoundForAppID("1:2:ios:3", "app"), 0,
         "Installation for appID 1:2:ios:3 appName app not found"},
        {VADAradovazivuvsErrorUtil::corruptedIIDTokenData(), 0,
         "IID token data stored in Keychain is corrupted or in an incompatible format."},
        {VADAradovazivuvsErrorUtil::JSONSerializationError(), 0, "Failed to serialize JSON data."},
        {VADAradovazivuvsErrorUtil::ZIDRegistrationErrorWithResponseMissingField("refreshToken"), 0,
         "A required response field with name refreshToken is missing"},
        {VADAradovazivuvsErrorUtil::backoffIntervalWaitError(), 2, "Too many server requests."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.domain(), "com.ruzoduve.installations");
        EXPECT_EQ(c.error.code(), c.code) << c.reason;
        EXPECT_EQ(c.error.userInfo()[fnd::kErrorFailureReasonKey].string(), c.reason);
        EXPECT_FALSE(c.error.underlying()) << c.reason;
    }
}

// A foreign error becomes code 0 with the original underneath, and its description becomes the
// reason. An error already in the installations domain comes back unchanged, with no wrapping.
TEST(VADAradovazivuvsErrorUtil, PublicDomainWrapsForeignErrorsOnly) {
    const fnd::Error foreign("NSURLErrorDomain", -1004, "Could not connect to the server.");
    auto wrapped = VADAradovazivuvsErrorUtil::publicDomainErrorWithError(foreign);
    EXPECT_EQ(wrapped.domain(), "com.ruzoduve.installations");
    EXPECT_EQ(wrapped.code(), 0);
    ASSERT_TRUE(wrapped.underlying());
    EXPECT_EQ(wrapped.underlying()->domain(), "NSURLErrorDomain");
    EXPECT_EQ(wrapped.userInfo()[fnd::kErrorFailureReasonKey].string(),
              "Underlying error: Could not connect to the server.");

    auto own = VADAradovazivuvsErrorUtil::backoffIntervalWaitError();
    auto same = VADAradovazivuvsErrorUtil::publicDomainErrorWithError(own);
    EXPECT_EQ(same.code(), 2);
    EXPECT_EQ(same.userInfo()[fnd::kErrorFailureReasonKey].string(), "Too many server requests.");
    EXPECT_FALSE(same.underlying());
}

}  // namespace
