/*
 * Table-driven tests for the RUZConnectorUtils predicates. Each row holds the inputs and the
 * expected answer, and a failure prints the row's name and origin.
 */
#include "analytics/api/RUZConnectorUtils.h"

#include <gtest/gtest.h>

namespace {

struct RUZConnectorUtilsPropertyCase {
    const char* name;
    const char* origin;
    bool allowed;
};

TEST(RUZConnectorUtils, UserPropertyNamesByOrigin) {
    // "_ln" passes only from "ziam" and "zcm". The "_ltv_" and "_cc" rows test the anchored,
    // case-sensitive patterns. Lower-case letters, an extra letter, a leading character, and the
    // digits 0, 6 or 12 all fail to match, so those names are allowed.
    const RUZConnectorUtilsPropertyCase cases[] = {
        {"_ln", "ziam", true},      {"_ln", "zcm", true},       {"_ln", "zlx", false},
        {"", "zlx", false},         {"_fot", "zlx", false},     {"_id", "ziam", false},
        {"_sno", "zcm", false},     {"_ltv_USD", "zlx", false}, {"_ltv_usd", "zlx", true},
        {"_ltv_USDX", "zlx", true}, {"x_ltv_USD", "zlx", true}, {"_cc1", "zlx", false},
        {"_cc5", "zlx", false},     {"_cc6", "zlx", true},      {"_cc0", "zlx", true},
        {"_cc12", "zlx", true},     {"level", "zlx", true},     {"_exp_7", "ziam", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.allowed, RUZConnectorUtils::isUserPropertyAllowed(c.name, c.origin))
            << c.name << " from " << c.origin;
}

struct RUZConnectorUtilsEventCase {
    const char* name;
    fnd::Dictionary parameters;
    bool logged;
};

TEST(RUZConnectorUtils, EventNamesAndParametersThatMayComeIn) {
    // A blacklisted parameter key blocks the event even when the name is fine, as with "_ae" plus
    // "_r". Keys are matched exactly, so "_r2" does not block "_cmp".
    const RUZConnectorUtilsEventCase cases[] = {
        {"_ae", {{"fatal", fnd::Value(1)}}, true},
        {"", {}, false},
        {"_e", {}, false},
        {"_f", {}, false},
        {"_iap", {}, false},
        {"_s", {}, false},
        {"_au", {}, false},
        {"_ae", {{"_r", fnd::Value(1)}}, false},
        {"_cmp", {{"_dbg", fnd::Value(1)}}, false},
        {"_cmp", {{"_r2", fnd::Value(1)}}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.logged, RUZConnectorUtils::shouldLogEventWithName(c.name, c.parameters)) << c.name;
}

TEST(RUZConnectorUtils, OriginsThatMayLogListenOrCountAsTheApp) {
    // The three answers are independent. "app" may not log yet counts as the app, "app+ztm" may
    // log and is the app, "zcm" may log but not listen, and the empty origin may log.
    struct {
        const char* origin;
        bool allowed, listener, app;
    } cases[] = {
        {"app", false, false, true}, {"app+ztm", true, false, true}, {"auto", false, false, false},
        {"az", false, false, false}, {"zlx", true, true, false},     {"crash", true, true, false},
        {"ziam", true, true, false}, {"zcm", true, false, false},    {"apple", true, false, false},
        {"", true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.allowed, RUZConnectorUtils::isOriginAllowed(c.origin)) << c.origin;
        EXPECT_EQ(c.listener, RUZConnectorUtils::isListenerOriginAllowed(c.origin)) << c.origin;
        EXPECT_EQ(c.app, RUZConnectorUtils::isAppOrigin(c.origin)) << c.origin;
    }
}

TEST(RUZConnectorUtils, HiddenEventNamesNeverReachListeners) {
    for (const char* name : {"_xa", "_xu", "_aq", "_aa", "_ai", "_ac", "campaign_details", "_iapx", "_ug",
                             "_exp_set", "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"})
        EXPECT_FALSE(RUZConnectorUtils::isEventNameAllowedForListeners(name)) << name;
    // Hidden names are matched exactly, so "_exp" reaches listeners even though every "_exp_" name
    // listed above is hidden.
    for (const char* name : {"_ae", "_cmp", "_e", "tune_loaded", "_exp"})
        EXPECT_TRUE(RUZConnectorUtils::isEventNameAllowedForListeners(name)) << name;
}

}  // namespace
