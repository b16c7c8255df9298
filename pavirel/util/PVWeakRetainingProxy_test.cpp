/*
 * Tests that the proxy forwards while its target lives and answers false or an empty optional once
 * the target is gone. It also checks that a repeating timer runs without keeping the target alive,
 * and that the target is looked up at each call.
 */
#include "pavirel/util/PVWeakRetainingProxy.h"

#include <gtest/gtest.h>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Timer.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

// steps counts the step calls, and twice gives a non-void result so the optional path is
// exercised.
struct Fader {
    int steps = 0;
    void step() { ++steps; }
    int twice(int x) const { return 2 * x; }
};

TEST(PVWeakRetainingProxy, ForwardsWhileTheTargetLivesAndDoesNothingAfter) {
    auto fader = std::make_shared<Fader>();
    auto proxy = std::make_shared<PVWeakRetainingProxy<Fader>>(fader);
    EXPECT_TRUE(proxy->forward(&Fader::step));
    EXPECT_EQ(proxy->forward(&Fader::twice, 21), std::optional<int>(42));
    EXPECT_EQ(fader->steps, 1);
    fader.reset();
    EXPECT_FALSE(proxy->forward(&Fader::step));
    EXPECT_EQ(proxy->forward(&Fader::twice, 21), std::nullopt);
    EXPECT_EQ(proxy->target(), nullptr);
}

TEST(PVWeakRetainingProxy, RepeatingTimerDoesNotKeepItsOwnerAlive) {
    dispatch::VirtualClock clock;
    auto fader = std::make_shared<Fader>();
    std::weak_ptr<Fader> weak = fader;
    auto proxy = std::make_shared<PVWeakRetainingProxy<Fader>>(fader);
    auto timer =
        dispatch::Timer::schedule(0.1, true, proxy->timerHandler(&Fader::step), dispatch::RunLoop::main());
    proxy.reset();  // the timer keeps the proxy, the proxy does not keep the fader
    // The timer fires at 0.1, 0.2 and 0.3, so there are three steps.
    clock.advance(0.35);
    EXPECT_EQ(fader->steps, 3);
    fader.reset();
    // Expired right after the reset, which shows that neither the timer nor the proxy held the
    // target.
    EXPECT_TRUE(weak.expired());
    clock.advance(0.3);  // fires into the proxy, which does nothing
    timer->invalidate();
}

TEST(PVWeakRetainingProxy, FollowsANewTarget) {
    auto a = std::make_shared<Fader>(), b = std::make_shared<Fader>();
    auto proxy = std::make_shared<PVWeakRetainingProxy<Fader>>(a);
    auto handler = proxy->timerHandler(&Fader::step);
    proxy->setTarget(b);
    // Exists only to supply a Timer& to the handler, and its own handler does nothing.
    auto timer = dispatch::Timer::make(1, false, [](dispatch::Timer&) {});
    // handler was made before setTarget, yet it reaches b, because the target is looked up at each
    // call.
    handler(*timer);
    EXPECT_EQ(a->steps, 0);
    EXPECT_EQ(b->steps, 1);
}

}  // namespace
