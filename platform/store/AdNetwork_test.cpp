/*
 * Starting with a reset keeps registrations made earlier in the same process from affecting the
 * expected counts of 0, then 2, then 0.
 */
#include "platform/store/AdNetwork.h"

#include <gtest/gtest.h>

TEST(AdNetworkTest, RegistrationIsRecordedAndOtherwiseHarmless) {
    store::AdNetwork::resetForTesting();
    EXPECT_EQ(store::AdNetwork::registrationCount(), 0u);
    store::AdNetwork::registerAppForAdNetworkAttribution();
    store::AdNetwork::registerAppForAdNetworkAttribution();
    EXPECT_EQ(store::AdNetwork::registrationCount(), 2u);
    store::AdNetwork::resetForTesting();
    EXPECT_EQ(store::AdNetwork::registrationCount(), 0u);
}
