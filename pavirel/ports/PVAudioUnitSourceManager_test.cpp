#include "pavirel/ports/PVAudioUnitSourceManager.h"

#include <gtest/gtest.h>

#include "pavirel/ports/PVMixer.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/Session.h"
#include "platform/audio/StandInNode.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace {

constexpr audio::ComponentDescription kSMGenerator{audio::component::typeRemoteGenerator,
                                                   audio::fourCC("smgn"), audio::fourCC("test")};
constexpr audio::ComponentDescription kSMEffect{audio::component::typeRemoteEffect, audio::fourCC("smfx"),
                                                audio::fourCC("test")};

// Owner whose readiness check always answers true; cases use two of these, a and b, as competing
// owners that the manager tells apart by identity.
struct SMOwner : PVAudioUnitSourceOwner {
    bool isReadyToRunOwnedSources() const override { return true; }
};

// A manager whose bus the test plays.
class SMManager : public PVAudioUnitSourceManager {
  public:
    // Starts the manager before handing it out; the fixture's member initializer calls this, so
    // each case begins with a started manager.
    static std::shared_ptr<SMManager> make() {
        auto m = std::make_shared<SMManager>();
        m->start();
        return m;
    }
    // Filled by requestPeerExit in call order, message and answer block at the same index.
    std::vector<std::string> exitMessages;
    // A case answers a pending exit request by calling the stored block: no error lets the restart
    // go on, an error makes it fail.
    std::vector<PVPeer::ErrorBlock> exitResponses;

  protected:
    // Records instead of contacting the peer, so a MIDI case decides when and how the exit request
    // is answered.
    void requestPeerExit(const std::shared_ptr<PVPeer>&, const std::string& message,
                         PVPeer::ErrorBlock r) override {
        exitMessages.push_back(message);
        exitResponses.push_back(std::move(r));
    }
};

// What one request got.
struct SMAnswer {
    // 0 while the request waits among the manager's reservations, 1 once it has been answered.
    int calls = 0;
    std::shared_ptr<PVAudioUnitSource> source;
};

// The request side of an app on the bus, which the manager asks a hosted app through
// before it tears its unit down.
struct SourceManagerTestRequestSide : PVRequestResponseController {
    // Returns no peer; this side exists only so that a default request manager is present.
    std::shared_ptr<PVRequestPeer> selfPeer() const override { return nullptr; }
};

class SourceManagerTest : public ::testing::Test {
  public:
    void SetUp() override {
        // The first request manager made stays the process's default: without one (no bus
        // yet in this process) a teardown would have nobody to ask and end at once, so
        // these cases would depend on what ran before them.
        if (!PVRequestResponseManager::defaultManager())
            PVRequestResponseManager::make(std::make_shared<SourceManagerTestRequestSide>());
        peer = PVPeer::localStandInPeerWithName("Synth", std::nullopt, std::nullopt, "3.1.0");
        // Present, so launches go ahead; the launch-failure case clears this to see the port's
        // state change.
        peer->setPresent(true);
        registerNodes();
    }
    void TearDown() override {
        // Loops over a copy, since finished teardowns remove sources from manager->sources(), as
        // the peerless case checks.
        for (auto& s : std::vector<std::shared_ptr<PVAudioUnitSource>>(manager->sources()))
            s->tearDown(nullptr);
        // Clears the shared manager that the mixer case installs, so it does not carry into later
        // cases.
        PVAudioUnitSourceManager::setSharedManager(nullptr);
        audio::OtherAppComponents::unregister(kSMGenerator);
        audio::OtherAppComponents::unregister(kSMEffect);
        // Runs pending clock work after the teardowns and unregistrations, so nothing scheduled by
        // this case runs in the next.
        clock.runUntilIdle();
    }
    void registerNodes() {
        generator = audio::OtherAppComponents::registerNode(
            kSMGenerator, "Synth", [](const audio::ComponentDescription& d) {
                return std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Generator);
            });
        effect = audio::OtherAppComponents::registerNode(
            kSMEffect, "Delay", [](const audio::ComponentDescription& d) {
                return std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Effect);
            });
    }
    // Filter ports get the effect description and the name Delay, every other type the generator
    // and Out; withPeer false leaves the port without a peer.
    std::shared_ptr<PVPort> port(PVPortType type = PVPortTypeAudioSender, bool withPeer = true) {
        auto p = std::make_shared<PVPort>();
        p->setType(type);
        p->setName(type == PVPortTypeAudioFilter ? "Delay" : "Out");
        p->setAudioComponentDescription(type == PVPortTypeAudioFilter ? kSMEffect : kSMGenerator);
        if (withPeer) p->setPeer(peer);
        return p;
    }
    // The answer is shared with the completion so it outlives this call while the manager may call
    // back much later on the virtual clock; the error argument is ignored.
    std::shared_ptr<SMAnswer> acquire(const std::shared_ptr<PVPort>& p,
                                      const std::shared_ptr<PVAudioUnitSourceOwner>& o, double rate = 44100) {
        auto answer = std::make_shared<SMAnswer>();
        manager->audioUnitSourceForPort(p, rate, nullptr, o,
                                        [answer](const fnd::Error*, std::shared_ptr<PVAudioUnitSource> s) {
                                            ++answer->calls;
                                            answer->source = std::move(s);
                                        });
        return answer;
    }
    void release(const std::shared_ptr<PVAudioUnitSource>& s,
                 const std::shared_ptr<PVAudioUnitSourceOwner>& o) {
        // Passes the owner's raw pointer, since the manager matches releases to owners by address.
        manager->releaseAudioSource(s, o.get(), nullptr);
    }
    bool held(const std::shared_ptr<PVAudioUnitSource>& s) const { return manager->holds(s.get()); }

    // Members are built in declaration order, so this clock exists before the manager below is
    // made and started.
    dispatch::VirtualClock clock;
    std::shared_ptr<SMManager> manager = SMManager::make();
    std::shared_ptr<PVPeer> peer;
    std::shared_ptr<audio::InstantiationScript> generator, effect;
    // Two distinct owners; a usually takes a source first and b then competes for it.
    std::shared_ptr<SMOwner> a = std::make_shared<SMOwner>(), b = std::make_shared<SMOwner>();
};

// A named case; run takes the fixture by reference, so capture-free lambdas convert to this
// function pointer.
struct SMCase {
    const char* name;
    void (*run)(SourceManagerTest& t);
};

class SourceManagerCases : public SourceManagerTest, public ::testing::WithParamInterface<SMCase> {};

// Runs one table entry against a freshly set-up fixture.
TEST_P(SourceManagerCases, Runs) {
    GetParam().run(*this);
}

// Each entry is one instance of the parameterized suite; its name becomes the test name.
const SMCase kSMCases[] = {
    {"SecondOwnerGetsTheSameSourceWhenTheFirstReleasesIt",
     [](SourceManagerTest& t) {
         auto p = t.port();
         auto first = t.acquire(p, t.a);
         ASSERT_EQ(first->calls, 1);
         // The first request is answered synchronously, before the launch finishes: the port's
         // launch state goes from 2 to 1 only once the clock runs.
         EXPECT_EQ(p->launchState(), 2);
         t.clock.runUntilIdle();
         EXPECT_EQ(p->launchState(), 1);
         ASSERT_TRUE(first->source->isReady());
         auto second = t.acquire(p, t.b);
         // b is not answered while a holds the source; its request becomes the only reservation.
         EXPECT_EQ(second->calls, 0);
         EXPECT_EQ(t.manager->reservationCount(), 1u);
         // Giving the source back hands that same source to b instead of tearing it down, so the
         // generator is instantiated only once.
         t.release(first->source, t.a);
         t.clock.runUntilIdle();
         ASSERT_EQ(second->calls, 1);
         EXPECT_EQ(second->source, first->source);
         EXPECT_EQ(second->source->owner(), t.b);
         EXPECT_FALSE(second->source->willBeTornDown());
         EXPECT_EQ(t.generator->instantiations(), 1);
     }},
    {"OwnerThatNeverReleasesLosesTheSourceAfterTwoSeconds",
     [](SourceManagerTest& t) {
         auto p = t.port();
         auto first = t.acquire(p, t.a);
         t.clock.runUntilIdle();
         auto second = t.acquire(p, t.b);
         // 1.9 s is not enough; at 2.1 s in total the two-second limit has passed and the source
         // moves to b even though a never released it.
         t.clock.advance(1.9);
         EXPECT_EQ(second->calls, 0);
         t.clock.advance(0.2);
         ASSERT_EQ(second->calls, 1);
         EXPECT_EQ(second->source->owner(), t.b);
         // a is now recorded as owing a release for the source it lost.
         EXPECT_TRUE(t.manager->hasMissingReleaseRequest(first->source, t.a.get()));
         // The late release is only noted: the source stays with its new owner.
         t.release(first->source, t.a);
         // After the late release and 2 more seconds the note is gone, the source is not torn down
         // and no release request remains queued.
         t.clock.advance(2);
         EXPECT_FALSE(t.manager->hasMissingReleaseRequest(first->source, t.a.get()));
         EXPECT_FALSE(first->source->willBeTornDown());
         EXPECT_EQ(t.manager->releaseRequestCount(), 0u);
     }},
    {"SameOwnerAskingAgainGetsItsSourceAndDropsItsRelease",
     [](SourceManagerTest& t) {
         auto p = t.port();
         auto first = t.acquire(p, t.a);
         t.clock.runUntilIdle();
         t.release(first->source, t.a);
         // The release is queued rather than applied at once.
         EXPECT_EQ(t.manager->releaseRequestCount(), 1u);
         // Asking again before the queued release is handled cancels it and answers synchronously
         // with the same source.
         auto again = t.acquire(p, t.a);
         ASSERT_EQ(again->calls, 1);
         EXPECT_EQ(again->source, first->source);
         EXPECT_EQ(t.manager->releaseRequestCount(), 0u);
         // 3 s later the source is still alive and the port still at launch state 1.
         t.clock.advance(3);
         EXPECT_FALSE(first->source->willBeTornDown());
         EXPECT_EQ(p->launchState(), 1);
     }},
    {"ReleasedSourceIsTornDownAtTheNextPassAndANewRequestMakesANewOne",
     [](SourceManagerTest& t) {
         auto p = t.port();
         auto first = t.acquire(p, t.a);
         t.clock.runUntilIdle();
         t.release(first->source, t.a);
         // With nobody waiting, the next pass starts the teardown and the port's launch state
         // drops to 0.
         t.clock.runUntilIdle();
         EXPECT_TRUE(first->source->willBeTornDown());
         EXPECT_EQ(p->launchState(), 0);
         // Asked while it is torn down: answered with a new source once the teardown ends.
         auto again = t.acquire(p, t.b);
         EXPECT_EQ(again->calls, 0);
         // The teardown ends within 1.5 s; only then is the waiting request answered, and with a
         // new source.
         t.clock.advance(1.5);
         EXPECT_TRUE(first->source->isTornDown());
         EXPECT_FALSE(t.held(first->source));
         ASSERT_EQ(again->calls, 1);
         EXPECT_NE(again->source, first->source);
         t.clock.runUntilIdle();
         EXPECT_EQ(p->launchState(), 1);
     }},
    {"SenderWaitsForItsFilterSibling",
     [](SourceManagerTest& t) {
         auto filter = t.port(PVPortTypeAudioFilter);
         auto sender = t.port(PVPortTypeAudioSender);
         // The peer lists the sender among its sender ports, and the filter shares that peer,
         // which makes the two siblings.
         t.peer->setPorts({sender}, PVPortTypeAudioSender);
         // The effect hangs while it is instantiated, so the filter stays launching.
         t.effect->setHang(true);
         auto fx = t.acquire(filter, t.a);
         t.clock.runUntilIdle();
         const double start = t.clock.now();
         auto out = t.acquire(sender, t.b);
         ASSERT_EQ(out->calls, 1);
         // Answered at once, but the source is only scheduled to start: the generator is not
         // instantiated while the sibling filter launches.
         EXPECT_TRUE(t.manager->isScheduledForStart(out->source));
         t.release(fx->source, t.a);  // stays while it launches
         t.clock.advance(2.0);
         EXPECT_EQ(t.generator->instantiations(), 0)
             << "postponed by 2.0 s, then 1.0 s while the filter is released";
         // Letting the effect finish lets the filter's queued release take effect at the next
         // cleanup pass.
         t.effect->setHang(false);
         t.effect->release();
         t.clock.runUntilIdle();
         t.manager->cleanupSources();  // the filter's teardown begins now
         EXPECT_TRUE(fx->source->willBeTornDown());
         const double teardown = t.clock.now();
         // 1.95 s after the filter's teardown began the sender is still held back; at 2.0 s it
         // launches, at least 4 s after it was asked for.
         t.clock.advanceTo(teardown + 1.95);
         EXPECT_EQ(t.generator->instantiations(), 0) << "waits 2.0 s after the sibling's teardown began";
         t.clock.advanceTo(teardown + 2.0);
         EXPECT_EQ(t.generator->instantiations(), 1);
         EXPECT_GE(t.clock.now() - start, 4.0);
         t.clock.runUntilIdle();
         EXPECT_EQ(sender->launchState(), 1);
     }},
    {"FiveFailedLaunchesFailThenWaitForTheForeground",
     [](SourceManagerTest& t) {
         // With the generator unregistered every launch fails; after 1 s the peer has counted 5
         // failures and the port stays at launch state 3.
         audio::OtherAppComponents::unregister(kSMGenerator);
         auto p = t.port();
         auto s = t.acquire(p, t.a);
         t.clock.advance(1);
         EXPECT_EQ(t.peer->numberOfFailedLaunches(), 5u);
         EXPECT_EQ(p->launchState(), 3);
         // Once the peer is absent, the port moves to launch state 6.
         t.peer->setPresent(false);
         t.clock.runUntilIdle();
         EXPECT_EQ(p->launchState(), 6);
         // Registering the node again and posting the foreground notification restarts the launch
         // at once; the failure count is cleared once it succeeds.
         t.registerNodes();
         fnd::NotificationCenter::defaultCenter().post(ui::kApplicationWillEnterForegroundNotification);
         EXPECT_EQ(p->launchState(), 2) << "7, then started at once";
         t.clock.runUntilIdle();
         EXPECT_EQ(p->launchState(), 1);
         EXPECT_EQ(t.peer->numberOfFailedLaunches(), 0u);
         EXPECT_TRUE(s->source->isReady());
     }},
    {"MIDIFailureRestartsThePeer",
     [](SourceManagerTest& t) {
         auto p = t.port();
         auto s = t.acquire(p, t.a);
         t.clock.runUntilIdle();
         ASSERT_EQ(p->launchState(), 1);
         // Raising bit 0x2000 of the peer's state makes the manager send one exit request with the
         // message below, set launch state 9 and clear the bit.
         t.peer->setState(t.peer->state() | 0x2000);
         t.clock.runUntilIdle();
         ASSERT_EQ(t.manager->exitMessages.size(), 1u);
         EXPECT_EQ(t.manager->exitMessages[0], "Pavirel requesting restart due to Core MIDI error");
         EXPECT_EQ(p->launchState(), 9);
         EXPECT_EQ(t.peer->state() & 0x2000, 0u);
         // The app quit: its unit is gone, and the restart hosts it again.
         s->source->respondToAudioUnitDisconnect();
         // Answering the exit request with no error lets the manager host the app again: a second
         // instantiation, and the same source object ready again.
         t.manager->exitResponses[0](std::nullopt);
         t.clock.runUntilIdle();
         EXPECT_EQ(t.generator->instantiations(), 2);
         EXPECT_EQ(p->launchState(), 1);
         EXPECT_TRUE(s->source->isReady());
     }},
    {"RefusedMIDIRestartFails",
     [](SourceManagerTest& t) {
         auto p = t.port();
         t.acquire(p, t.a);
         t.clock.runUntilIdle();
         t.peer->setState(t.peer->state() | 0x2000);
         t.clock.runUntilIdle();
         ASSERT_EQ(t.manager->exitResponses.size(), 1u);
         // An error answer to the exit request leaves the port at launch state 11.
         t.manager->exitResponses[0](fnd::Error("PVRequestResponseManager", 1, "Timed out"));
         EXPECT_EQ(p->launchState(), 11);
     }},
    {"RouteChangeGivesHeldSourcesTheSessionRate",
     [](SourceManagerTest& t) {
         auto s = t.acquire(t.port(), t.a, 48000);
         t.clock.runUntilIdle();
         EXPECT_EQ(s->source->sampleRate(), 48000);
         // A route change moves every held source to the session's rate, replacing the 48000 it
         // asked for.
         audio::Session::shared().postRouteChange(audio::Session::RouteChangeReason::NewDeviceAvailable);
         t.clock.runUntilIdle();
         EXPECT_EQ(s->source->sampleRate(), audio::Session::shared().sampleRate());
     }},
    {"DestroyedMixerGivesItsSourcesBack",
     [](SourceManagerTest& t) {
         // Installed as the shared manager for this case; TearDown clears it.
         PVAudioUnitSourceManager::setSharedManager(t.manager);
         auto p = t.port(), q = t.port();
         auto mixer = PVMixer::create(PVAudioStreamFormatStereoFloat(44100), 44100);
         auto held = t.acquire(p, mixer);
         t.clock.runUntilIdle();
         // q is held by a, so the mixer's request for q becomes the only reservation.
         t.acquire(q, t.a);
         t.clock.runUntilIdle();
         auto waiting = t.acquire(q, mixer);
         EXPECT_EQ(t.manager->reservationCount(), 1u);
         // Destroying the mixer drops its reservation at once and makes the manager itself the
         // owner of the source the mixer held; the next pass tears that source down and the
         // waiting request is never answered.
         mixer.reset();
         EXPECT_EQ(t.manager->reservationCount(), 0u);
         EXPECT_EQ(held->source->owner().get(), static_cast<PVAudioUnitSourceOwner*>(t.manager.get()));
         t.clock.runUntilIdle();
         EXPECT_TRUE(held->source->willBeTornDown());
         EXPECT_EQ(p->launchState(), 0);
         EXPECT_EQ(waiting->calls, 0);
     }},
    {"PeerlessPortsAreTornDownAtOnce",
     [](SourceManagerTest& t) {
         // Two ports without a peer, both acquired by a.
         auto p = t.port(PVPortTypeAudioSender, false), q = t.port(PVPortTypeAudioSender, false);
         auto first = t.acquire(p, t.a);
         auto second = t.acquire(q, t.a);
         t.clock.runUntilIdle();
         // Each release of a peerless port ends in a finished teardown within one idle run, and
         // the second does not wait behind the first.
         t.release(first->source, t.a);
         t.clock.runUntilIdle();
         EXPECT_TRUE(first->source->isTornDown());
         t.release(second->source, t.a);
         t.clock.runUntilIdle();
         EXPECT_TRUE(second->source->isTornDown()) << "the first teardown did not block the next";
         EXPECT_TRUE(t.manager->sources().empty());
     }},
};

// Names each instance after its case's name field, so failures read by case.
INSTANTIATE_TEST_SUITE_P(Table, SourceManagerCases, ::testing::ValuesIn(kSMCases),
                         [](const ::testing::TestParamInfo<SMCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
