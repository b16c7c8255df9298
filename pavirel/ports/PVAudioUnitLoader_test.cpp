#include "pavirel/ports/PVAudioUnitLoader.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/StandInExtension.h"
#include "platform/audio/StandInNode.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

// The remote generator type makes the loader host this as an IAA node, while kAULExtension's other
// type makes it host an AUv3 extension; the first test checks both.
constexpr audio::ComponentDescription kAULNode{audio::component::typeRemoteGenerator, audio::fourCC("auln"),
                                               audio::fourCC("test")};
constexpr audio::ComponentDescription kAULExtension{audio::fourCC("augn"), audio::fourCC("aulx"),
                                                    audio::fourCC("test")};

// The exit requests a loader made; held outside the loader, as the bus holds them.
struct AULExits {
    std::vector<std::string> exitMessages;
    // Calling one of these answers the matching exit request: std::nullopt stands for an
    // acknowledgement and an fnd::Error for a request that went unanswered.
    std::vector<PVPeer::ErrorBlock> exitResponses;
};

// A loader whose bus and application state the test plays.
class AULLoader : public PVAudioUnitLoader {
  public:
    AULLoader(const audio::ComponentDescription& d, std::shared_ptr<PVPeer> peer, AULExits* exits)
        : PVAudioUnitLoader(d, std::move(peer)), exits_(exits) {}
    const std::vector<std::string>& exitMessages() const { return exits_->exitMessages; }
    std::vector<ErrorBlock>& exitResponses() { return exits_->exitResponses; }
    // Read by applicationIsActive(); one test sets it to false before starting to play an app in
    // the background.
    bool active = true;

  protected:
    // The response is kept rather than called, so each test decides when and how the exit request
    // is answered.
    void requestPeerExit(const std::string& message, ErrorBlock response) override {
        exits_->exitMessages.push_back(message);
        exits_->exitResponses.push_back(std::move(response));
    }
    bool applicationIsActive() const override { return active; }

  private:
    AULExits* exits_;
};

// The last completion's arguments, with a call count to show the completion fires exactly once and
// the virtual time at which it fired.
struct AULAnswer {
    int calls = 0;
    PVHostedAudioUnit unit;
    std::optional<fnd::Error> error;
    double at = 0;
};

class AudioUnitLoaderTest : public ::testing::Test {
  protected:
    // Each made unit is recorded under madeMutex, which liveInstances() also takes, as a weak
    // reference so recording never keeps a unit alive.
    void SetUp() override {
        peer->setName("Synth");
        peer->setPresent(true);
        script = audio::OtherAppComponents::registerNode(
            kAULNode, "Synth", [this](const audio::ComponentDescription& d) {
                auto unit = std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Generator);
                std::lock_guard<std::mutex> guard(madeMutex);
                made.push_back(unit);
                return unit;
            });
    }
    // Unregistering both descriptions keeps a registration from one test out of the next.
    void TearDown() override {
        audio::OtherAppComponents::unregister(kAULNode);
        audio::OtherAppComponents::unregister(kAULExtension);
    }
    // runUntilIdle() lets the first attempt run before returning, so tests can check
    // instantiations() == 1 straight after begin().
    std::shared_ptr<AULLoader> begin(const audio::ComponentDescription& d = kAULNode, bool recovery = true) {
        auto loader = std::make_shared<AULLoader>(d, peer, &exits);
        loader->setAttemptRecovery(recovery);
        loader->beginInstantiationWithCompletionBlock(
            [this](PVHostedAudioUnit unit, const std::optional<fnd::Error>& error) {
                ++answer.calls;
                answer.unit = std::move(unit);
                answer.error = error;
                answer.at = clock.now();
            });
        clock.runUntilIdle();
        return loader;
    }
    // Instances made and not yet let go of (the answer's own excepted).
    int liveInstances() {
        std::lock_guard<std::mutex> guard(madeMutex);
        int n = 0;
        for (auto& w : made)
            if (auto u = w.lock(); u && u != answer.unit.v2AudioUnit) ++n;
        return n;
    }

    AULExits exits;  // outlives the loaders, whose pending responses it holds
    dispatch::VirtualClock clock;
    std::shared_ptr<PVPeer> peer = std::make_shared<PVPeer>();
    std::shared_ptr<audio::InstantiationScript> script;
    std::mutex madeMutex;
    std::vector<std::weak_ptr<audio::Unit>> made;
    AULAnswer answer;
};

// The node factory's count stays at 1 after the extension loads, so the extension path never goes
// through the node factory.
TEST_F(AudioUnitLoaderTest, RemoteTypesHostNodesAndOtherTypesHostExtensions) {
    auto node = begin();
    EXPECT_EQ(script->instantiations(), 1);
    ASSERT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.unit.type, PVHostedAudioUnitTypeIAA);
    EXPECT_NE(answer.unit.v2AudioUnit, nullptr);
    EXPECT_EQ(node->state(), PVAudioUnitLoaderStateLoaded);

    audio::OtherAppComponents::registerExtension(
        kAULExtension, "Synth AU", [](const audio::ComponentDescription& d) {
            return std::make_shared<audio::StandInExtension>(d, audio::StandInExtension::Kind::Generator);
        });
    answer = {};
    auto extension = begin(kAULExtension);
    ASSERT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.unit.type, PVHostedAudioUnitTypeAUv3);
    EXPECT_NE(answer.unit.v3AudioUnit, nullptr);
    EXPECT_EQ(script->instantiations(), 1);
}

// Advancing 5 s after the failure shows that componentNotFound is final: one failed answer and no
// retries.
TEST_F(AudioUnitLoaderTest, MissingComponentFailsOnceWithoutRetry) {
    audio::OtherAppComponents::unregister(kAULNode);
    auto loader = begin();
    clock.advance(5);
    ASSERT_EQ(answer.calls, 1);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code(), audio::status::componentNotFound);
    EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateFailed);
    EXPECT_EQ(loader->retryCount(), 0);
}

// Three failures with retries one second apart: attempts at 0, 1 and 2 s fail (three by 2.95 s)
// and the fourth at 3.0 s succeeds, so answer.at - start is 3.0 and retryCount() is 3.
TEST_F(AudioUnitLoaderTest, TooManyInstancesIsRetriedOneSecondApart) {
    script->failNext(audio::status::tooManyInstances, 3);
    const double start = clock.now();
    auto loader = begin();
    clock.advance(2.95);
    EXPECT_EQ(script->instantiations(), 3);
    EXPECT_EQ(answer.calls, 0);
    clock.advance(10);
    ASSERT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.error);
    EXPECT_DOUBLE_EQ(answer.at - start, 3.0);
    EXPECT_EQ(loader->retryCount(), 3);
    EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateLoaded);
}

// A hung instantiation of a present peer gets its exit request at exactly 15 s (none at 14.9 s).
// After the acknowledgement the loader waits one second, then instantiates again. Each row of the
// table decides what that new attempt returns.
TEST_F(AudioUnitLoaderTest, HungNodeOfPresentPeerIsTerminatedAndHostedOneSecondAfterTheAcknowledgement) {
    // Table: what the instantiation after the restart answers.
    for (audio::Status after : {audio::status::ok, audio::status::noConnection}) {
        SCOPED_TRACE(after);
        answer = {};
        exits = {};
        script->setHang(true);
        auto loader = begin();
        clock.advance(14.9);
        EXPECT_TRUE(loader->exitMessages().empty());
        clock.advance(0.1);
        ASSERT_EQ(loader->exitMessages().size(), 1u);
        EXPECT_EQ(loader->exitMessages()[0], "Pavirel requesting restart due to IAA error");
        EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateTerminating);
        // The app quits: its stuck instantiation fails, and the next one answers.
        script->setHang(false);
        // Queued before the stuck call is released so that this failure reaches the attempt made
        // after the restart, not the stuck one.
        if (after != audio::status::ok) script->failNext(after, 1);
        // The stuck instantiation ends with noConnection, as it would when the app quits.
        script->release(audio::status::noConnection);
        loader->exitResponses()[0](std::nullopt);
        clock.advance(0.9);
        EXPECT_EQ(script->instantiations(), 1);
        const int before = script->instantiations();
        clock.advance(0.1);
        EXPECT_EQ(script->instantiations(), before + 1);
        ASSERT_EQ(answer.calls, 1);
        if (after == audio::status::ok) {
            EXPECT_FALSE(answer.error);
            EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateLoaded);
        } else {
            // A non-final error after the restart is answered, not left hanging.
            ASSERT_TRUE(answer.error);
            EXPECT_EQ(answer.error->code(), after);
            EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateFailed);
        }
        // Thirty more seconds show that no second completion follows.
        clock.advance(30);
        EXPECT_EQ(answer.calls, 1);
        answer = {};
        EXPECT_EQ(liveInstances(), 0);
        // Each row starts again from a freshly registered node and script.
        script = audio::OtherAppComponents::registerNode(
            kAULNode, "Synth", [this](const audio::ComponentDescription& d) {
                auto unit = std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Generator);
                std::lock_guard<std::mutex> guard(madeMutex);
                made.push_back(unit);
                return unit;
            });
    }
}

TEST_F(AudioUnitLoaderTest, UnansweredTerminationWakesThePeerAndAsksAgain) {
    script->setHang(true);
    auto loader = begin();
    clock.advance(15);
    ASSERT_EQ(loader->exitResponses().size(), 1u);
    // An error response plays an exit request that got no reply; the loader then waits for the
    // peer to show up again.
    loader->exitResponses()[0](fnd::Error("PVRequestResponseManager", 1, "Timed out"));
    clock.runUntilIdle();
    // The peer shows up again: one second later the exit request goes out a second time.
    peer->setPresent(false);
    peer->setPresent(true);
    clock.advance(0.9);
    EXPECT_EQ(loader->exitResponses().size(), 1u);
    clock.advance(0.1);
    ASSERT_EQ(loader->exitResponses().size(), 2u);
    script->setHang(false);
    script->release(audio::status::noConnection);
    loader->exitResponses()[1](std::nullopt);
    clock.advance(30);
    ASSERT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.error);
    EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateLoaded);
    EXPECT_EQ(liveInstances(), 0);
}

// While the peer is absent no exit request goes out, even after 10 s of hanging. Once it appears,
// the request follows 3 s later.
TEST_F(AudioUnitLoaderTest, AbsentPeerIsGivenThreeSecondsAfterItAppears) {
    peer->setPresent(false);
    script->setHang(true);
    auto loader = begin();
    clock.advance(10);
    EXPECT_TRUE(loader->exitMessages().empty());
    peer->setPresent(true);
    clock.advance(2.9);
    EXPECT_TRUE(loader->exitMessages().empty());
    clock.advance(0.1);
    EXPECT_EQ(loader->exitMessages().size(), 1u);
    // Cancelling and then releasing keeps the hung instantiation from outliving the test.
    loader->cancel();
    script->release();
    clock.runUntilIdle();
}

// With the app inactive, no exit request is ever made. At 15 s, recovery moves the state to Failed
// and no recovery leaves it NotFinished, yet neither answers until kInstantiationLimit, when both
// fail with kInstantiationTimedOut.
TEST_F(AudioUnitLoaderTest, BoundedWaitEndsInFailureInTheBackgroundOrWithoutRecovery) {
    for (bool recovery : {true, false}) {
        SCOPED_TRACE(recovery);
        answer = {};
        script->setHang(true);
        // Built without begin() so that active can be set before the instantiation starts.
        auto loader = std::make_shared<AULLoader>(kAULNode, peer, &exits);
        loader->active = false;
        loader->setAttemptRecovery(recovery);
        loader->beginInstantiationWithCompletionBlock(
            [this](PVHostedAudioUnit u, const std::optional<fnd::Error>& e) {
                ++answer.calls;
                answer.unit = std::move(u);
                answer.error = e;
            });
        clock.advance(15);
        EXPECT_EQ(loader->state(),
                  recovery ? PVAudioUnitLoaderStateFailed : PVAudioUnitLoaderStateNotFinished);
        EXPECT_TRUE(loader->exitMessages().empty());
        EXPECT_EQ(answer.calls, 0);
        // Brings the total waited time to exactly kInstantiationLimit.
        clock.advance(PVAudioUnitLoader::kInstantiationLimit - 15);
        ASSERT_EQ(answer.calls, 1);
        ASSERT_TRUE(answer.error);
        EXPECT_EQ(answer.error->code(), PVAudioUnitLoader::kInstantiationTimedOut);
        EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateFailed);
        // The app answers at last: the instance nobody waits for is let go of.
        script->setHang(false);
        script->release();
        clock.runUntilIdle();
        EXPECT_EQ(liveInstances(), 0);
    }
}

// After the first failed attempt, cancel stops all further retries and the completion never fires.
// In the second part, a hung instantiation that is cancelled and then released has its late unit
// disposed, and iaaTimeout() stays false.
TEST_F(AudioUnitLoaderTest, CancelStopsRetriesAndLateResultsAreDisposed) {
    script->failNext(audio::status::tooManyInstances, 5);
    auto loader = begin();
    EXPECT_EQ(script->instantiations(), 1);
    loader->cancel();
    clock.advance(10);
    EXPECT_EQ(script->instantiations(), 1);
    EXPECT_EQ(answer.calls, 0);
    EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateCancelled);

    // A fresh script, so the second loader doesn't meet the four failures still queued on the
    // first one.
    script = audio::OtherAppComponents::registerNode(
        kAULNode, "Synth", [this](const audio::ComponentDescription& d) {
            auto unit = std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Generator);
            std::lock_guard<std::mutex> guard(madeMutex);
            made.push_back(unit);
            return unit;
        });
    script->setHang(true);
    auto second = begin();
    second->cancel();
    script->release();
    clock.advance(5);
    EXPECT_EQ(answer.calls, 0);
    EXPECT_EQ(liveInstances(), 0);
    EXPECT_FALSE(second->iaaTimeout());
}

}  // namespace
