// Other processes' inter-app nodes as components: what iaa-publisher publishes is found by
// Component::find, instantiated through OtherAppComponents and the bus's audio unit loader,
// and rendered across the socket; a node another host holds answers tooManyInstances (the
// loader retries until it is free), a suspended process times out on the dispatch clock,
// and a node whose process ended is no longer found. A stuck (stopped) process makes the
// loader time out and ask its app to quit: the loader hosts it once it is continued in
// time, or hosts its replacement once the request was acknowledged or went unanswered;
// continued only after the loader gave up waiting, it is hosted by the loader's wake-up,
// which another host holding the node only delays.
// Every wait for the other process is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pavirel/ports/PVAudioUnitLoader.h"
#include "pavirel/types/PVPeer.h"
#include "platform/audio/Component.h"
#include "platform/audio/InterAppRemoteNode.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/dispatch/VirtualClock.h"
#include "testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using lktest::ChildProcess;

const audio::ComponentDescription kOANNode{audio::component::typeRemoteGenerator, audio::fourCC("oanp"),
                                           audio::fourCC("test")};

// A loader whose bus the test plays: the exit requests it makes are kept (outside the
// loader, as the bus keeps them) for the test to answer; this app is in the foreground.
struct OANExits {
    std::vector<std::string> messages;
    std::vector<PVPeer::ErrorBlock> responses;
};

class OANLoader : public PVAudioUnitLoader {
  public:
    OANLoader(const audio::ComponentDescription& d, std::shared_ptr<PVPeer> peer, OANExits* exits)
        : PVAudioUnitLoader(d, std::move(peer)), exits_(exits) {}

  protected:
    void requestPeerExit(const std::string& message, ErrorBlock response) override {
        exits_->messages.push_back(message);
        exits_->responses.push_back(std::move(response));
    }
    bool applicationIsActive() const override { return true; }

  private:
    OANExits* exits_;
};

// A recovering loader for the node of an app whose process was stopped, taken past its
// time-out on a virtual clock of its own, and what it answered. Destroyed from the last
// member up: the quit requests kept for the test go before the loader, the clock last.
struct OANStuckLoad {
    dispatch::VirtualClock clock;
    int answers = 0;
    PVHostedAudioUnit hosted;
    std::optional<fnd::Error> error;
    std::shared_ptr<OANLoader> loader;
    OANExits exits;
};

struct OANOutcome {
    std::atomic<int> calls{0};
    std::atomic<audio::Status> status{1};
    std::shared_ptr<audio::Unit> unit;
};

class OtherAppNodesE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("lk-oan-e2e-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "nodes");
        ::setenv("LARKSPAN_IAA_DIR", (dir / "nodes").c_str(), 1);
        env = {"LARKSPAN_IAA_DIR=" + (dir / "nodes").string(), "SDL_AUDIODRIVER=dummy", lktest::leakCheckOptions()};
    }
    void TearDown() override {
        if (publisher.pid() > 0) {
            ::kill(publisher.pid(), SIGCONT);
            publisher.stop(SIGKILL, 10);
        }

        fs::remove_all(dir / "nodes");
        fs::create_directories(dir / "nodes");
        audio::OtherAppComponents::refreshPublishedNodes();  // withdraws what was found
        audio::OtherAppComponents::setHostURL("");
        ::unsetenv("LARKSPAN_IAA_DIR");
        fs::remove_all(dir);
    }
    void publish() { publishAs(publisher, "0.5", "0.25"); }
    void publishAs(ChildProcess& process, const std::string& left, const std::string& right) {
        ASSERT_TRUE(process.start({std::string(LK_BINARY_DIR) + "/tests/iaa-publisher", "--left", left, "--right",
                                   right, "aurg", "oanp", "test"},
                                  env, 1));
        ASSERT_NE(process.waitFor("published", 20), "");
    }
    // Stops `app` and starts a recovering loader for its node in `stuck`, past its time-out:
    // it has asked the app to quit (the request is in `stuck.exits`) and is terminating.
    void stall(ChildProcess& app, OANStuckLoad& stuck) {
        EXPECT_TRUE(app.suspend());
        auto peer = std::make_shared<PVPeer>();
        peer->setName("iaa-publisher");
        peer->setPresent(true);
        stuck.loader = std::make_shared<OANLoader>(kOANNode, peer, &stuck.exits);
        stuck.loader->setAttemptRecovery(true);
        stuck.loader->beginInstantiationWithCompletionBlock(
            [&stuck](PVHostedAudioUnit unit, const std::optional<fnd::Error>& e) {
                ++stuck.answers;
                stuck.hosted = std::move(unit);
                stuck.error = e;
            });
        // Its time-out runs from when it was armed, on the dispatch clock.
        EXPECT_TRUE(within(20, [&] { return bool(stuck.loader->iaaTimeout()); }, &stuck.clock));
        stuck.clock.advance(PVAudioUnitLoader::kRecoveryTimeout);
        EXPECT_TRUE(within(20, [&] { return stuck.exits.messages.size() == 1; }, &stuck.clock));
        EXPECT_EQ(stuck.loader->state(), PVAudioUnitLoaderStateTerminating);
        EXPECT_EQ(stuck.answers, 0);
    }
    // The stuck `app` ends and a new instance of it, `replacement`, publishes its node with
    // other levels.
    void replace(ChildProcess& app, ChildProcess& replacement) {
        app.stop(SIGKILL, 10);
        publishAs(replacement, "0.125", "0.0625");
    }
    // The levels one cycle of a hosted unit renders (left, right), or (-1, -1).
    static std::pair<float, float> levels(PVHostedAudioUnit& hosted) {
        if (!hosted.v2AudioUnit ||
            hosted.v2AudioUnit->setStreamFormat(audio::Scope::Output, 0,
                                                audio::StreamFormat::floatNonInterleaved(44100, 2)) != audio::status::ok ||
            hosted.v2AudioUnit->initialize() != audio::status::ok)
            return {-1, -1};
        std::vector<float> left(256), right(256);
        if (render(*hosted.v2AudioUnit, left, right) != audio::status::ok) return {-1, -1};
        return {left[255], right[255]};
    }
    // Polls `done` (settling the virtual clock when one runs) for at most `seconds` of real time.
    static bool within(double seconds, const std::function<bool()>& done, dispatch::VirtualClock* clock = nullptr) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (clock) clock->runUntilIdle();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }
    static void instantiate(const audio::Component* component, OANOutcome& outcome) {
        audio::OtherAppComponents::instantiate(component, 0, [&outcome](std::shared_ptr<audio::Unit> u, audio::Status s) {
            outcome.unit = std::move(u);
            outcome.status.store(s);
            outcome.calls.fetch_add(1);
        });
    }
    // One cycle of `unit` into stereo float buffers; the status it answered.
    static audio::Status render(audio::Unit& unit, std::vector<float>& left, std::vector<float>& right) {
        audio::BufferList list;
        list.count = 2;
        list.buffers[0] = {1, uint32_t(left.size() * 4), left.data()};
        list.buffers[1] = {1, uint32_t(right.size() * 4), right.data()};
        audio::TimeStamp ts;
        ts.flags = audio::TimeStamp::sampleTimeValid;
        return unit.render(nullptr, ts, 0, uint32_t(left.size()), &list);
    }

    fs::path dir;
    std::vector<std::string> env;
    ChildProcess publisher;
};

TEST_F(OtherAppNodesE2E, FoundHostedBusyAndGoneWithTheirProcess) {
    publish();
    audio::OtherAppComponents::setHostURL("oan-host://");
    const audio::Component* component = audio::Component::find(kOANNode);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->name(), "iaa-publisher");

    OANOutcome first;
    instantiate(component, first);
    ASSERT_TRUE(within(20, [&] { return first.calls.load() == 1; }));
    ASSERT_EQ(first.status.load(), audio::status::ok);
    ASSERT_NE(first.unit, nullptr);
    EXPECT_NE(publisher.waitFor("iaa connected oan-host://", 10), "");
    ASSERT_EQ(first.unit->setStreamFormat(audio::Scope::Output, 0, audio::StreamFormat::floatNonInterleaved(44100, 2)),
              audio::status::ok);
    ASSERT_EQ(first.unit->initialize(), audio::status::ok);
    std::vector<float> left(512), right(512);
    for (int cycle = 0; cycle < 4; ++cycle) {
        ASSERT_EQ(render(*first.unit, left, right), audio::status::ok);
        for (size_t k = 0; k < left.size(); ++k) {
            ASSERT_EQ(left[k], 0.5f) << k;
            ASSERT_EQ(right[k], 0.25f) << k;
        }
    }
    bool connected = false;
    first.unit->isInterAppConnected(&connected);
    EXPECT_TRUE(connected);

    // Held by this host: a second one is told so.
    OANOutcome second;
    instantiate(component, second);
    ASSERT_TRUE(within(20, [&] { return second.calls.load() == 1; }));
    EXPECT_EQ(second.status.load(), audio::status::tooManyInstances);
    EXPECT_EQ(second.unit, nullptr);

    // Let go, the node takes the next host.
    first.unit.reset();
    EXPECT_NE(publisher.waitFor("iaa disconnected", 10), "");
    OANOutcome third;
    instantiate(component, third);
    ASSERT_TRUE(within(20, [&] { return third.calls.load() == 1; }));
    ASSERT_EQ(third.status.load(), audio::status::ok);
    third.unit->initialize();

    // The process ends without unpublishing: its socket stays behind but is not found, a
    // request for it answers componentNotFound and the hosted unit reports the connection lost.
    publisher.stop(SIGKILL, 10);
    EXPECT_FALSE(fs::is_empty(dir / "nodes"));
    EXPECT_EQ(audio::Component::find(kOANNode), nullptr);
    OANOutcome gone;
    instantiate(component, gone);
    ASSERT_TRUE(within(20, [&] { return gone.calls.load() == 1; }));
    EXPECT_EQ(gone.status.load(), audio::status::componentNotFound);
    EXPECT_EQ(render(*third.unit, left, right), audio::status::noConnection);
    third.unit->isInterAppConnected(&connected);
    EXPECT_FALSE(connected);
}

TEST_F(OtherAppNodesE2E, TheLoaderRetriesABusyNodeAndGivesUpOnAnEndedOne) {
    publish();
    dispatch::VirtualClock clock;
    auto peer = std::make_shared<PVPeer>();
    peer->setName("iaa-publisher");
    peer->setPresent(true);
    std::shared_ptr<audio::InterAppRemoteNode> holder;
    ASSERT_EQ(audio::InterAppRemoteNode::connect(audio::OtherAppComponents::publishedNodes().at(0).path, kOANNode, "",
                                                 clock.now() + 10, &holder),
              audio::status::ok);

    int answers = 0;
    PVHostedAudioUnit hosted;
    std::optional<fnd::Error> error;
    auto begin = [&] {
        auto loader = std::make_shared<PVAudioUnitLoader>(kOANNode, peer);
        loader->beginInstantiationWithCompletionBlock([&](PVHostedAudioUnit unit, const std::optional<fnd::Error>& e) {
            ++answers;
            hosted = std::move(unit);
            error = e;
        });
        return loader;
    };
    auto loader = begin();
    // Busy: retried a second apart while the other host holds the node.
    ASSERT_TRUE(within(20, [&] { return loader->retryCount() == 1; }, &clock));
    for (int retry = 2; retry <= 4; ++retry) {
        clock.advance(PVAudioUnitLoader::kTooManyInstancesRetryDelay);
        ASSERT_TRUE(within(20, [&] { return loader->retryCount() == retry; }, &clock)) << retry;
    }
    EXPECT_EQ(answers, 0);
    holder.reset();  // free now: the next retry hosts it
    ASSERT_NE(publisher.waitFor("iaa disconnected", 10), "");
    clock.advance(PVAudioUnitLoader::kTooManyInstancesRetryDelay);
    ASSERT_TRUE(within(20, [&] { return answers == 1; }, &clock));
    EXPECT_FALSE(error);
    EXPECT_EQ(hosted.type, PVHostedAudioUnitTypeIAA);
    EXPECT_NE(dynamic_cast<audio::InterAppRemoteNode*>(hosted.v2AudioUnit.get()), nullptr);
    EXPECT_EQ(loader->state(), PVAudioUnitLoaderStateLoaded);
    PVHostedAudioUnitDispose(hosted);

    // The process ended: one final componentNotFound, no retry.
    publisher.stop(SIGKILL, 10);
    answers = 0;
    auto ended = begin();
    ASSERT_TRUE(within(20, [&] { return answers == 1; }, &clock));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), audio::status::componentNotFound);
    EXPECT_EQ(ended->retryCount(), 0);
    EXPECT_EQ(ended->state(), PVAudioUnitLoaderStateFailed);
}

TEST_F(OtherAppNodesE2E, ASuspendedProcessTimesOutOnTheDispatchClockAndAnswersOnceResumed) {
    publish();
    dispatch::VirtualClock clock;
    ASSERT_TRUE(publisher.suspend());
    const audio::Component* component = audio::Component::find(kOANNode);
    ASSERT_NE(component, nullptr);
    OANOutcome stuck;
    instantiate(component, stuck);
    clock.advance(audio::OtherAppComponents::kConnectAnswerLimit + 1);
    ASSERT_TRUE(within(20, [&] { return stuck.calls.load() == 1; }, &clock));
    EXPECT_EQ(stuck.status.load(), audio::status::initializationTimedOut);

    // Resumed, it answers the next host (the abandoned request ends on its side).
    ASSERT_EQ(::kill(publisher.pid(), SIGCONT), 0);
    OANOutcome resumed;
    instantiate(component, resumed);
    ASSERT_TRUE(within(20, [&] { return resumed.calls.load() == 1; }, &clock));
    EXPECT_EQ(resumed.status.load(), audio::status::ok);
}

TEST_F(OtherAppNodesE2E, AStuckProcessContinuedInTimeIsHostedByItsFirstRequest) {
    publish();
    OANStuckLoad stuck;
    stall(publisher, stuck);

    // Continued before the loader gave up waiting: the app answers the first request, and
    // that instance is the answer; the quit request, answered late, changes nothing.
    ASSERT_EQ(::kill(publisher.pid(), SIGCONT), 0);
    ASSERT_TRUE(within(20, [&] { return stuck.answers == 1; }, &stuck.clock));
    EXPECT_FALSE(stuck.error);
    EXPECT_EQ(stuck.loader->state(), PVAudioUnitLoaderStateLoaded);
    EXPECT_EQ(levels(stuck.hosted), std::make_pair(0.5f, 0.25f));
    stuck.exits.responses.at(0)(std::nullopt);
    stuck.clock.advance(PVAudioUnitLoader::kTerminationDelay + PVAudioUnitLoader::kInstantiationLimit);
    stuck.clock.runUntilIdle();
    EXPECT_EQ(stuck.answers, 1);
    EXPECT_EQ(stuck.loader->state(), PVAudioUnitLoaderStateLoaded);
    EXPECT_EQ(stuck.exits.messages.size(), 1u);
    bool connected = false;
    stuck.hosted.v2AudioUnit->isInterAppConnected(&connected);
    EXPECT_TRUE(connected);
    PVHostedAudioUnitDispose(stuck.hosted);
}

TEST_F(OtherAppNodesE2E, AStuckProcessContinuedAfterTheLoaderGaveUpIsHostedByItsWakeUp) {
    publish();
    OANStuckLoad stuck;
    stall(publisher, stuck);

    // The loader stops waiting for its first request (whose connection's own answer limit
    // is further off); the quit request goes unanswered, so it hosts the app again to wake
    // it.
    stuck.clock.advance(PVAudioUnitLoader::kInstantiationLimit - PVAudioUnitLoader::kRecoveryTimeout);
    stuck.exits.responses.at(0)(fnd::Error("PVRequestResponseManager", 1, "Timed out"));
    EXPECT_EQ(stuck.answers, 0);

    // Continued now, the app finds the first request's host gone (whenever the wake-up
    // reaches it) and serves the wake-up, which is the answer.
    ASSERT_EQ(::kill(publisher.pid(), SIGCONT), 0);
    ASSERT_TRUE(within(20, [&] { return stuck.answers == 1; }, &stuck.clock));
    EXPECT_FALSE(stuck.error) << stuck.error->localizedDescription();
    EXPECT_EQ(stuck.loader->state(), PVAudioUnitLoaderStateLoaded);
    EXPECT_EQ(levels(stuck.hosted), std::make_pair(0.5f, 0.25f));
    EXPECT_EQ(stuck.exits.messages.size(), 1u);
    PVHostedAudioUnitDispose(stuck.hosted);
}

TEST_F(OtherAppNodesE2E, AWakeUpRefusedWhileAnotherHostHoldsTheNodeIsRetriedUntilItIsFree) {
    ChildProcess app, replacement;  // killed however the test ends
    publishAs(app, "0.5", "0.25");
    OANStuckLoad stuck;
    stall(app, stuck);

    // The stuck app is replaced, and another host takes the new instance's node before the
    // unanswered quit request makes the loader host the app to wake it.
    replace(app, replacement);
    std::shared_ptr<audio::InterAppRemoteNode> holder;
    ASSERT_EQ(audio::InterAppRemoteNode::connect(audio::OtherAppComponents::publishedNodes().at(0).path, kOANNode, "",
                                                 stuck.clock.now() + 10, &holder),
              audio::status::ok);
    stuck.exits.responses.at(0)(fnd::Error("PVRequestResponseManager", 1, "Timed out"));
    ASSERT_TRUE(within(20, [&] { return stuck.loader->retryCount() == 1; }, &stuck.clock));
    stuck.clock.advance(PVAudioUnitLoader::kTooManyInstancesRetryDelay);
    ASSERT_TRUE(within(20, [&] { return stuck.loader->retryCount() == 2; }, &stuck.clock));
    EXPECT_EQ(stuck.answers, 0);
    EXPECT_EQ(stuck.loader->state(), PVAudioUnitLoaderStateTerminating);

    // Let go, the node takes the loader's next try.
    holder.reset();
    ASSERT_NE(replacement.waitFor("iaa disconnected", 10), "");
    stuck.clock.advance(PVAudioUnitLoader::kTooManyInstancesRetryDelay);
    ASSERT_TRUE(within(20, [&] { return stuck.answers == 1; }, &stuck.clock));
    EXPECT_FALSE(stuck.error) << stuck.error->localizedDescription();
    EXPECT_EQ(stuck.loader->state(), PVAudioUnitLoaderStateLoaded);
    EXPECT_EQ(levels(stuck.hosted), std::make_pair(0.125f, 0.0625f));
    PVHostedAudioUnitDispose(stuck.hosted);
}

TEST_F(OtherAppNodesE2E, AStuckProcessIsAskedToQuitAndItsReplacementIsHosted) {
    // How the bus answers the request to quit: acknowledged (the loader hosts the app a
    // second later), or unanswered (it hosts the app again to wake it).
    for (const bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged ? "acknowledged" : "unanswered");
        ChildProcess app, replacement;  // killed however the case ends
        publishAs(app, "0.5", "0.25");
        OANStuckLoad stuck;
        stall(app, stuck);
        ASSERT_EQ(stuck.exits.messages.size(), 1u);
        EXPECT_EQ(stuck.exits.messages[0], PVAudioUnitLoader::kExitMessage);

        // The stuck app ends and a new instance of it publishes its node.
        replace(app, replacement);
        if (acknowledged) {
            stuck.exits.responses.at(0)(std::nullopt);
            stuck.clock.runUntilIdle();
            stuck.clock.advance(PVAudioUnitLoader::kTerminationDelay);
        } else {
            stuck.exits.responses.at(0)(fnd::Error("PVRequestResponseManager", 1, "Timed out"));
        }
        ASSERT_TRUE(within(20, [&] { return stuck.answers == 1; }, &stuck.clock));
        EXPECT_FALSE(stuck.error) << stuck.error->localizedDescription();
        EXPECT_EQ(stuck.loader->state(), PVAudioUnitLoaderStateLoaded);
        EXPECT_NE(replacement.waitFor("iaa connected", 10), "");
        EXPECT_EQ(levels(stuck.hosted), std::make_pair(0.125f, 0.0625f));
        PVHostedAudioUnitDispose(stuck.hosted);
        EXPECT_NE(replacement.waitFor("iaa disconnected", 10), "");
    }
}

}  // namespace
