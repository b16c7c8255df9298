/*
 * Exercises the sender port end to end on a manual audio driver and a virtual clock. SetUp writes
 * an Info.plist that declares the component into a per-test temporary directory, points the main
 * bundle at it, and makes a stereo output unit whose source writes `sourceValue` into every
 * sample. Each test makes a port around that unit, connects it through a graph node or an
 * inter-app connection, pulls cycles by hand, and checks samples, render flags, levels and
 * requests. Some tests call the render functions directly to reach paths a pull does not. TearDown
 * releases the port before it stops the unit and clears the driver factory.
 */
#include "pavirel/ports/PVAudioSenderPort.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pavirel/ports/testing/AllocationGuard.h"
#include "pavirel/ports/testing/BackgroundRenderer.h"
#include "pavirel/ports/testing/StereoOutputUnit.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "platform/audio/Component.h"
#include "platform/audio/InterAppHost.h"
#include "platform/audio/ManualDriver.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

// Lets a test take the port's lock directly, to stand in for another thread that holds it while
// render cycles run.
struct PVAudioSenderPortTestAccess {
    static std::shared_mutex& lock(PVAudioSenderPort& port) { return port.lock_; }
};

namespace {

using audio::fourCC;

using pvtest::AllocationGuard;

// Matches the single entry in `kEntry`, so create() finds the component declared in the
// Info.plist.
audio::ComponentDescription appDescription() {
    return {fourCC("aurg"), fourCC("lksp"), fourCC("vdlk")};
}

// A graph node that returns the same `downstream` list for both downstream queries, so a test
// controls what the port sees as connected after it.
class TestNode : public PVGraphNodeView {
public:
    std::vector<std::shared_ptr<PVPort>> destinations, downstream;
    std::vector<std::shared_ptr<PVPort>> destinationPorts() const override { return destinations; }
    std::vector<std::shared_ptr<PVPort>> downstreamPorts() const override { return downstream; }
    std::vector<std::shared_ptr<PVPort>> downstreamPortsWithoutIntermediatePorts() const override {
        return downstream;
    }
};

// Reports that it is not the hub, and records each launch URL the port hands it; tests check the
// last entry after an inter-app connection.
class TestController : public PVSenderPortController {
public:
    bool isPavirel() const override { return false; }
    void setHostIAALaunchURL(const std::optional<std::string>& url) override { urls.push_back(url); }
    std::vector<std::optional<std::string>> urls;
};

// Records each metering message under a mutex, because the metering thread sends while the test
// thread counts.
class RecordingPeer : public PVMeteringPeer {
public:
    int32_t sendMessage(const uint8_t* bytes, size_t length) override {
        std::lock_guard g(m);
        messages.emplace_back(bytes, bytes + length);
        return 0;
    }
    size_t count() {
        std::lock_guard g(m);
        return messages.size();
    }
    // Until `n` messages have come from the metering thread, which runs in real time; the
    // bound only ends a failing run.
    bool waitForCount(size_t n) {
        // Measured on the real clock, because the virtual clock only moves when a test advances it
        // and so could never end this wait.
        const double deadline = dispatch::Clock::realNow() + 30.0;
        while (count() < n && dispatch::Clock::realNow() < deadline) std::this_thread::yield();
        return count() >= n;
    }
    std::mutex m;
    std::vector<std::vector<uint8_t>> messages;
};

// A host's transport-state callback answering fixed cycle beats (or failing).
struct Host {
    double start = 0.0001502, end = 0.0001582;
    audio::Status status = 0;
    std::atomic<int> calls{0};
    // Counts every call, including failing ones, so a test can see whether the port asked again. A
    // nonzero `status` returns before the beats are written.
    static audio::Status transport(void* user, bool*, bool*, bool*, double*, bool*, double* s, double* e) {
        auto* h = static_cast<Host*>(user);
        ++h->calls;
        if (h->status) return h->status;
        *s = h->start;
        *e = h->end;
        return 0;
    }
    audio::HostCallbacks callbacks() {
        audio::HostCallbacks cb;
        cb.hostUserData = this;
        cb.transportStateProc2 = transport;
        return cb;
    }
};

// Overwrites the plist on each call; a test can rewrite it and then make a port to read the new
// entries.
void writeInfoPlist(const std::string& dir, const std::string& entries) {
    std::ofstream(dir + "/Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                          "<plist version=\"1.0\"><dict><key>AudioComponents</key><array>"
                                       << entries << "</array></dict></plist>\n";
}

const char* kEntry =
    "<dict><key>manufacturer</key><string>vdlk</string><key>name</key><string>Larkspan: Audio Output</string>"
    "<key>subtype</key><string>lksp</string><key>type</key><string>aurg</string><key>version</key><integer>1"
    "</integer></dict>";

// Everything on `clock` runs only when a test calls runUntilIdle() or advance(), so delayed work
// on the port happens at points the test picks.
class SenderPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before the unit is made, so the unit's output renders only when pull() asks
        // for a cycle.
        audio::ManualDriver::install();
        // The process id and the test name keep the directory apart from other runs and other
        // tests.
        dir_ = std::filesystem::temp_directory_path() /
               ("sender-port-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        writeInfoPlist(dir_, kEntry);
        fnd::Bundle::setMainResourcePath(dir_);
        unit = makeUnit();
    }
    void TearDown() override {
        // The port goes first so that it removes its tap from a unit that still exists.
        port.reset();
        if (unit) unit->stop();
        audio::setOutputDriverFactory({});
        fnd::Bundle::setMainResourcePath("");
        std::filesystem::remove_all(dir_);
    }

    std::shared_ptr<audio::OutputUnit> makeUnit() { return pvtest::makeStereoOutputUnit(constantSource, &sourceValue); }

    // Writes the same value to every frame of every buffer. A change to `sourceValue` shows up in
    // the next pulled cycle, which the level test relies on.
    static audio::Status constantSource(void* ref, audio::RenderActionFlags*, const audio::TimeStamp*, uint32_t,
                                        uint32_t frames, audio::BufferList* data) {
        const float v = static_cast<std::atomic<float>*>(ref)->load();
        for (uint32_t b = 0; b < data->count; ++b)
            for (uint32_t i = 0; i < frames; ++i) static_cast<float*>(data->buffers[b].data)[i] = v;
        return 0;
    }
    // Keeps only the post-render flags, which are the ones the port's tap left on the cycle.
    static audio::Status recordFlags(void* ref, audio::RenderActionFlags* flags, const audio::TimeStamp*, uint32_t,
                                     uint32_t, audio::BufferList*) {
        if (*flags & audio::render::postRender) static_cast<std::atomic<uint32_t>*>(ref)->store(*flags);
        return 0;
    }

    // The port wraps the fixture's unit, so it is the app-unit mode, not own-unit mode.
    void makePort() { port = PVAudioSenderPort::create("Audio Output", "Output", appDescription(), unit); }

    // Joins the hub's graph with one destination: the tap goes on and the unit starts.
    std::shared_ptr<TestNode> connectPavirel() {
        // One destination is enough for the port to count as connected in the hub's graph.
        auto node = std::make_shared<TestNode>();
        node->destinations.push_back(std::make_shared<PVPort>());
        port->setGraphNode(node);
        // Lets the port's delayed work run, so the tap is set and the unit is running before any
        // pull.
        clock.runUntilIdle();
        unit->addRenderNotify(recordFlags, &lastFlags);  // after the port's tap
        return node;
    }

    // One cycle: interleaved left/right samples.
    std::vector<float> pull(uint32_t frames) { return audio::ManualDriver::of(*unit)->pull(frames); }

    // Declared first, so it is destroyed last, after the unit and the port that schedule work on
    // it.
    dispatch::VirtualClock clock;
    std::filesystem::path dir_;
    std::atomic<float> sourceValue{1.0f};
    std::atomic<uint32_t> lastFlags{0};
    std::shared_ptr<audio::OutputUnit> unit;
    std::shared_ptr<PVAudioSenderPort> port;
};

// Name and version come from the plist entry, and the unit publishes one node under that name.
TEST_F(SenderPortTest, ReadsItsComponentFromTheInfoPlist) {
    makePort();
    EXPECT_EQ(port->audioComponentName(), "Larkspan: Audio Output");
    EXPECT_EQ(port->audioComponentVersion(), 1u);
    ASSERT_EQ(unit->publications().size(), 1u);
    EXPECT_EQ(unit->publications()[0].name, "Larkspan: Audio Output");
    EXPECT_EQ(port->type(), PVPortTypeAudioSender);
}

// The first entry is read despite its warnings (real version, name "N"). The second entry has a
// five-character type and a string version. The bare string is not a dictionary.
TEST_F(SenderPortTest, InfoPlistWarningsStillMatch) {
    writeInfoPlist(dir_.string(),
                   "<dict><key>manufacturer</key><string>vdlk</string><key>subtype</key><string>lksp</string>"
                   "<key>type</key><string>aurg</string><key>version</key><real>1.5</real><key>name</key>"
                   "<string>N</string></dict><dict><key>type</key><string>aurgx</string><key>version</key>"
                   "<string>1</string></dict><string>not a dictionary</string>");
    // Clears the path and then sets the same directory under a different path string, before the
    // port reads the rewritten file.
    fnd::Bundle::setMainResourcePath("");
    fnd::Bundle::setMainResourcePath(dir_.string() + "/.");
    fnd::LogCapture log;
    makePort();
    EXPECT_EQ(port->audioComponentName(), "N");
    EXPECT_TRUE(log.contains("must be an integer (whole number)"));
    EXPECT_TRUE(log.contains("Warning: The type field ('aurgx') in your Info.plist AudioComponents list must be 4 "
                             "characters only."));
    EXPECT_TRUE(log.contains("Warning: The subtype field in your Info.plist AudioComponents list must be a string"));
    EXPECT_TRUE(log.contains("must be of type \"Number\""));
}

TEST_F(SenderPortTest, ProgrammingErrorsEndTheProcess) {
    // With the threadsafe style each death statement runs in a fresh run of the test binary, not a
    // fork of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the clock's threads are running
    EXPECT_DEATH(PVAudioSenderPort::create("A", "A", {fourCC("aurg"), fourCC("none"), fourCC("vdlk")}, unit),
                 "You must declare this audio component within your Info.plist's AudioComponents list");
    EXPECT_DEATH(PVAudioSenderPort::create("A", "A", {fourCC("aufx"), fourCC("lksp"), fourCC("vdlk")}, unit),
                 "The AudioComponentDescription's type must be kAudioUnitType_RemoteGenerator");
    // Made without a unit, so it builds its own, and setAudioUnit() then ends the process.
    auto port = PVAudioSenderPort::create("A", "A", appDescription(), nullptr);
    EXPECT_DEATH(port->setAudioUnit(unit), "You must have initialised this PVAudioSenderPort with an audio unit");
    auto withUnit = PVAudioSenderPort::create("B", "B", appDescription(), unit);
    EXPECT_DEATH(withUnit->setClientFormat(PVAudioStreamFormatStereoFloat(48000)),
                 "You cannot set the client format of a sender port while using an audio unit");
}

// The hub's model of the app (a port peer and a request peer at once) and the app's view of
// the hub, both routed through the one request manager of this process: what the hub sends
// the app reaches the manager as a request from the hub; the answer comes back as a
// response from the app. `drop` loses everything sent to the app.
struct RequestRoute {
    // Each message to the app is recorded. Unless `drop` is set, its request goes to the manager
    // on the main queue, as coming from the hub.
    struct AppPeer : PVPortPeer, PVRequestPeer {
        std::string name() const override { return "Larkspan"; }
        bool sendMessageDictionary(const fnd::Dictionary& d, const std::shared_ptr<PVRequestPeer>&, bool) override {
            sent.push_back(d);
            if (drop) return true;
            // Posted asynchronously, so the request arrives only when the test runs the clock, as
            // it would from a real peer.
            dispatch::Queue::main().async([this, d] {
                if (const fnd::Value* r = d.find("request"))
                    PVRequestResponseManager::defaultManager()->didReceiveRequest(r->dictionary(), hub);
            });
            return true;
        }
        std::vector<fnd::Dictionary> sent;
        bool drop = false;
        std::shared_ptr<PVRequestPeer> hub;
    };
    struct HubPeer : PVRequestPeer {
        std::string name() const override { return "Hub"; }
        bool sendMessageDictionary(const fnd::Dictionary& d, const std::shared_ptr<PVRequestPeer>&, bool) override {
            dispatch::Queue::main().async([this, d] {
                if (const fnd::Value* r = d.find("response"))
                    PVRequestResponseManager::defaultManager()->didReceiveResponse(r->dictionary(), app.lock());
            });
            return true;
        }
        std::weak_ptr<AppPeer> app;
    };
    // Makes the manager once per process; later tests reuse the one already there.
    struct Self : PVRequestResponseController {
        std::shared_ptr<PVRequestPeer> selfPeer() const override { return nullptr; }
    };
    RequestRoute() {
        // The manager is shared by the whole process, so a listener a test leaves behind could
        // reach the next test.
        if (!PVRequestResponseManager::defaultManager()) PVRequestResponseManager::make(std::make_shared<Self>());
        app->hub = hub;
        hub->app = app;
    }
    std::shared_ptr<AppPeer> app = std::make_shared<AppPeer>();
    std::shared_ptr<HubPeer> hub = std::make_shared<HubPeer>();
};

// The port listens for the request only after it is added to a controller that is not the hub.
TEST_F(SenderPortTest, HubsWillDisconnectRequestDisconnectsThePortOverInterAppAudio) {
    RequestRoute route;
    makePort();
    auto controller = std::make_shared<TestController>();
    port->wasAddedToPavirelController(controller);
    unit->setInterAppConnection(true, appDescription(), "hub://x");
    clock.runUntilIdle();
    ASSERT_TRUE(port->interAppAudioConnected());

    // The hub's model of this port asks; the app's port lets go and answers.
    auto remote = PVPort::standinPortWithPeer(route.app, PVPortTypeAudioSender, "Audio Output");
    int calls = 0;
    std::optional<fnd::Error> error;
    // The reply callback runs once per request; `calls` checks that across the four requests
    // below.
    remote->sendIAAWillDisconnectRequest([&](const std::optional<fnd::Error>& e) {
        ++calls;
        error = e;
    });
    ASSERT_EQ(route.app->sent.size(), 1u);
    const fnd::Dictionary& request = route.app->sent[0]["request"].dictionary();
    EXPECT_EQ(request["name"].stringValue(), "portWillDisconnectIAA");
    clock.runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error.has_value());
    EXPECT_FALSE(port->interAppAudioConnected());
    EXPECT_FALSE(port->connected());

    // Asked about another port: the app answers without a listener, and nothing changes.
    auto other = PVPort::standinPortWithPeer(route.app, PVPortTypeAudioSender, "Other Output");
    // The count rises only after the clock runs, because the answer comes back through the main
    // queue.
    other->sendIAAWillDisconnectRequest([&](const std::optional<fnd::Error>&) { ++calls; });
    clock.runUntilIdle();
    EXPECT_EQ(calls, 2);

    // Nobody answers: the manager's time-out error after 0.5 s. No peer: nothing at all.
    route.app->drop = true;
    remote->sendIAAWillDisconnectRequest([&](const std::optional<fnd::Error>& e) {
        ++calls;
        error = e;
    });
    // Just under 0.5 s nothing has come. The extra 0.02 s passes the time-out, and the callback
    // gets an error in the manager's domain.
    clock.advance(0.49);
    EXPECT_EQ(calls, 2);
    clock.advance(0.02);
    EXPECT_EQ(calls, 3);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), kPVRequestResponseErrorDomain);
    // With no peer the request never leaves, so even a full second brings no callback, not even
    // the time-out.
    auto lone = PVPort::standinPortWithPeer(nullptr, PVPortTypeAudioSender, "Audio Output");
    lone->sendIAAWillDisconnectRequest([&](const std::optional<fnd::Error>&) { ++calls; });
    clock.advance(1.0);
    EXPECT_EQ(calls, 3);

    // Removed from the controller: the port stops listening, and another port of its name
    // may listen instead (a second listener for one name would stop the process).
    port->wasRemovedFromPavirelController(controller);
    // After removal the name has no listener, so the second port can register without a clash.
    EXPECT_EQ(PVRequestResponseManager::defaultManager()->listenerForName("portWillDisconnectIAA", "Audio Output"),
              nullptr);
    // Made without a unit, because this test needs only its registration.
    auto second = PVAudioSenderPort::create("Audio Output", "Output", appDescription(), nullptr);
    second->wasAddedToPavirelController(controller);
    EXPECT_NE(PVRequestResponseManager::defaultManager()->listenerForName("portWillDisconnectIAA", "Audio Output"),
              nullptr);
    second.reset();  // its end also ends the registration
    EXPECT_EQ(PVRequestResponseManager::defaultManager()->listenerForName("portWillDisconnectIAA", "Audio Output"),
              nullptr);
}

// An app that lets its port go on another thread and makes it again at once: the old
// port's unregistration reaches main only later, and must neither stop the process nor
// take the new port's registration.
TEST_F(SenderPortTest, APortMadeAgainWhileTheOldOnesUnregistrationWaitsAnswersTheHub) {
    RequestRoute route;
    auto controller = std::make_shared<TestController>();
    makePort();
    port->wasAddedToPavirelController(controller);
    // The old port is released on a joined thread. Its unregistration is posted to main and waits
    // there while the new port registers under the same name.
    std::thread([old = std::move(port)]() mutable { old.reset(); }).join();
    makePort();
    port->wasAddedToPavirelController(controller);
    unit->setInterAppConnection(true, appDescription(), "hub://x");
    clock.runUntilIdle();  // the old port's unregistration runs here
    ASSERT_TRUE(port->interAppAudioConnected());

    auto remote = PVPort::standinPortWithPeer(route.app, PVPortTypeAudioSender, "Audio Output");
    int calls = 0;
    remote->sendIAAWillDisconnectRequest([&](const std::optional<fnd::Error>& e) {
        ++calls;
        EXPECT_FALSE(e.has_value());
    });
    clock.runUntilIdle();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(port->interAppAudioConnected());
    port->wasRemovedFromPavirelController(controller);
    EXPECT_EQ(PVRequestResponseManager::defaultManager()->listenerForName("portWillDisconnectIAA", "Audio Output"),
              nullptr);
}

// A hub controller (`isPavirel` true) leaves the name without a listener.
TEST_F(SenderPortTest, InsideTheHubThePortDoesNotListenForWillDisconnect) {
    RequestRoute route;
    struct HubController : TestController {
        bool isPavirel() const override { return true; }
    };
    makePort();
    port->wasAddedToPavirelController(std::make_shared<HubController>());
    EXPECT_EQ(PVRequestResponseManager::defaultManager()->listenerForName("portWillDisconnectIAA", "Audio Output"),
              nullptr);
}

// One connect and one disconnect give exactly one key-value notice and one posted notification
// each. The request after the disconnect adds none.
TEST_F(SenderPortTest, InterAppConnectionChangesConnected) {
    makePort();
    auto controller = std::make_shared<TestController>();
    port->wasAddedToPavirelController(controller);
    int kvo = 0, posted = 0;
    auto token = port->observe("connected", fnd::ObservingOptions{}, [&](auto&&...) { ++kvo; });
    auto obs = fnd::NotificationCenter::defaultCenter().addObserver(
        PVAudioSenderPort::kConnectionsChangedNotification, port.get(), [&](const fnd::Notification&) { ++posted; });
    std::thread host([&] { unit->setInterAppConnection(true, appDescription(), "hub://x"); });  // platform thread
    host.join();
    clock.runUntilIdle();
    EXPECT_TRUE(port->connected());
    EXPECT_TRUE(port->interAppAudioConnected());
    EXPECT_EQ(kvo, 1);
    EXPECT_EQ(posted, 1);
    EXPECT_TRUE(unit->running());
    ASSERT_FALSE(controller->urls.empty());
    EXPECT_EQ(controller->urls.back(), std::optional<std::string>("hub://x"));

    // A disconnect on the main thread is followed the same way as the connect made on another
    // thread.
    unit->setInterAppConnection(false);
    clock.runUntilIdle();
    EXPECT_FALSE(port->connected());
    EXPECT_EQ(kvo, 2);
    EXPECT_EQ(posted, 2);
    port->didReceiveRequest("portWillDisconnectIAA", "Audio Output");  // already disconnected
    clock.runUntilIdle();
    EXPECT_EQ(posted, 2);
    port->removeObserver(token);
    fnd::NotificationCenter::defaultCenter().removeObserver(obs);

    // A connection of another node of the same unit is not the port's.
    unit->setInterAppConnection(true, {fourCC("aurg"), fourCC("othr"), fourCC("vdlk")});
    // The description differs only in subtype, so the port is not connected even though its unit
    // is.
    clock.runUntilIdle();
    EXPECT_FALSE(port->interAppAudioConnected());
}

// `pendingAfter` is whether the port is still waiting to identify the host after the checks have
// had time to run.
struct BeatCase {
    double start, end;
    audio::Status status;
    bool hub;
    bool pendingAfter;
};

// The first case has the exact beat pair the hub answers with. The second differs in `end` by 1e-7
// and is not taken for the hub. The third fails the callback, so the question stays open.
TEST_F(SenderPortTest, HubIdentificationByCycleBeats) {
    const BeatCase cases[] = {
        {0.0001502, 0.0001582, 0, true, false},
        {0.0001502, 0.0001583, 0, false, false},
        {0.0001502, 0.0001582, -1, false, true},
    };
    // Each case starts clean: the old port and its connection are dropped before a new port sees a
    // fresh connection.
    for (const auto& c : cases) {
        port.reset();
        unit->setInterAppConnection(false);
        makePort();
        Host host;
        host.start = c.start, host.end = c.end, host.status = c.status;
        // The check is pending as soon as the connection is followed, and the render tap is set to
        // carry it out.
        unit->setInterAppConnection(true, appDescription(), "hub://x", host.callbacks());
        clock.runUntilIdle();
        EXPECT_TRUE(port->pendingPavirelHostCheck());
        EXPECT_TRUE(port->renderNotifySet());
        // Two cycles give a failing host a second attempt. A host that answers is asked once.
        pull(64);
        pull(64);
        clock.advance(0.1);
        EXPECT_EQ(port->pendingPavirelHostCheck(), c.pendingAfter);
        EXPECT_EQ(port->interAppAudioHostIsPavirel(), c.hub);
        EXPECT_EQ(host.calls.load(), c.status ? 2 : 1);  // a failing host is asked again next cycle
    }
}

// pull() returns interleaved frames, so frame n is at 2n for the left channel and 2n + 1 for the
// right.
float left(const std::vector<float>& v, size_t frame) { return v[2 * frame]; }
float right(const std::vector<float>& v, size_t frame) { return v[2 * frame + 1]; }

// The fade-in runs at 1/22050 per frame. Frame 0 is 0 and frame 511 is 511/22050. After 46 cycles
// of 512 frames (23,552 frames) the gain is at unity.
TEST_F(SenderPortTest, FadeInThenVolumeAndPan) {
    makePort();
    connectPavirel();
    // Just connected: the output fades in over 22,050 frames.
    auto first = pull(512);
    EXPECT_EQ(left(first, 0), 0.0f);
    EXPECT_NEAR(left(first, 511), 511.0f / 22050, 1e-5);
    for (int i = 0; i < 44; ++i) pull(512);
    auto settled = pull(512);
    EXPECT_EQ(left(settled, 100), 1.0f);

    port->setVolume(-6);
    auto down = pull(4096);
    // -6 dB as a gain is 10^(-6/20) = 10^-0.3, about 0.501.
    const float target = float(std::pow(10.0, -0.3));
    EXPECT_NEAR(left(down, 0), 1.0f, 1e-6);
    EXPECT_GT(left(down, 2042), target);
    // The ramp passes the target at frame 2,043 and stays there, so frame 4,000 of the right
    // channel also matches.
    EXPECT_NEAR(left(down, 2043), target, 1e-5);  // reached after 2,043 frames
    EXPECT_NEAR(right(down, 4000), target, 1e-5);

    port->setVolume(0);
    port->setPan(1);
    pull(4096);
    auto panned = pull(256);
    // Full right pan silences the left and leaves the right at unity.
    EXPECT_NEAR(left(panned, 10), 0.0f, 1e-6);
    EXPECT_NEAR(right(panned, 10), 1.0f, 1e-6);
    float l, r;
    port->setPan(-0.5);
    // Reads the gains the render tap would apply. Pan -0.5 keeps the left at 1 and halves the
    // right to 0.5.
    PVAudioSenderPortVolumePanGains(port.get(), &l, &r);
    EXPECT_FLOAT_EQ(l, 1.0f);
    EXPECT_FLOAT_EQ(r, 0.5f);
    port->setVolume(-128);
    port->setPan(0);
    PVAudioSenderPortVolumePanGains(port.get(), &l, &r);
    // At -128 dB the gains are exactly zero, not merely small.
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
    port->setVolume(0);
    pull(256);  // back to unity at once (the stage is skipped)
    EXPECT_EQ(left(pull(16), 3), 1.0f);
}

// Muting ramps the output down over 256 frames. The audio for the loopback listener is copied
// before the mute, so the copy still carries it.
TEST_F(SenderPortTest, MuteSilencesAfter256FramesWhileCopiesContinue) {
    makePort();
    connectPavirel();
    for (int i = 0; i < 46; ++i) pull(512);  // faded in
    port->setLoopbackConnected(true);
    port->setIsMutedByPavirel(true);
    clock.runUntilIdle();
    EXPECT_TRUE(port->muted());
    // The fade-in stops once the gain passes 255/256: after 43 cycles, at 22,016/22,050.
    const float start = 22016.0f / 22050;
    auto out = pull(512);
    // Halfway down the 256-frame ramp, frame 128 is at half of the starting gain: 22016/22050 -
    // 0.5.
    EXPECT_NEAR(left(out, 128), start - 0.5f, 1e-5);
    EXPECT_EQ(left(out, 256), 0.0f);  // a 256-frame ramp to silence
    // The first muted cycle still has ramp samples in it, so it is not flagged silent. The next
    // cycle is all zeros and carries the flag.
    EXPECT_EQ(lastFlags.load() & audio::render::outputIsSilence, 0u);
    out = pull(512);
    EXPECT_EQ(left(out, 0), 0.0f);
    EXPECT_NE(lastFlags.load() & audio::render::outputIsSilence, 0u);

    // The loopback copy still carries the audio.
    audio::BufferList* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 512);
    // Read straight from the port's ring; a null time stamp is accepted here.
    PVAudioSenderPortReadLoopback(port.get(), list, 512, nullptr);
    EXPECT_EQ(static_cast<float*>(list->buffers[0].data)[100], 1.0f);
    PVAudioBufferListRelease(list);
}

// A loopback at 48 kHz reads converted audio from a 44.1 kHz port. When the ring overflows, the
// port warns at most once in the process, even when a second port connects a loopback.
TEST_F(SenderPortTest, LoopbackAtAnotherRateWarnsOncePerProcess) {
    makePort();
    connectPavirel();
    port->setLoopbackConnected(true);
    // Two cycles are pulled before the read, so the ring holds enough 44.1 kHz audio for 512
    // converted frames.
    port->setLoopbackSampleRate(48000);
    pull(512);
    pull(512);
    audio::BufferList* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(48000), 512);
    audio::TimeStamp ts;
    PVAudioSenderPortReadLoopback(port.get(), list, 512, &ts);
    EXPECT_GT(std::fabs(static_cast<float*>(list->buffers[0].data)[300]), 0.0f);
    PVAudioBufferListRelease(list);
    fnd::LogCapture log;
    // 300 cycles of 512 frames far exceed what the send ring holds while nobody reads.
    for (int i = 0; i < 300; ++i) pull(512);  // nobody reads: the send ring fills
    EXPECT_LE(log.count("Warning: Out of buffer space when buffering for loopback."), 1u);
    // A second port with its own unit; the warning count must still not pass one.
    auto other = PVAudioSenderPort::create("Other", "Other", appDescription(), makeUnit());
    other->setLoopbackConnected(true);
    EXPECT_LE(log.count("Warning: Out of buffer space when buffering for loopback."), 1u);
}

// The hub's graph takes the output and an inter-app connection follows, which turns the local
// monitor on.
TEST_F(SenderPortTest, MonitorDropsTheOldestAndPadsWithSilence) {
    makePort();
    connectPavirel();
    unit->setInterAppConnection(true, appDescription());
    clock.runUntilIdle();
    ASSERT_TRUE(port->monitoring());
    audio::BufferList* out = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 256);
    audio::RenderActionFlags flags = 0;
    // The ring is empty at first, so this call yields only silence.
    PVAudioSenderPortMonitorRenderCallback(port.get(), &flags, nullptr, 0, 256, out);  // empty ring
    pull(100);
    flags = 0;
    PVAudioSenderPortMonitorRenderCallback(port.get(), &flags, nullptr, 0, 256, out);
    auto* l = static_cast<float*>(out->buffers[0].data);
    EXPECT_EQ(l[155], 0.0f);  // 156 frames of silence, then the 100 frames
    EXPECT_GT(l[200], 0.0f);
    PVAudioBufferListRelease(out);
}

// When the render tap cannot take the lock it leaves the cycle as rendered: the mute set before is
// not applied. The monitor and the own unit's callback output zeros and flag silence.
TEST_F(SenderPortTest, BusyLockLeavesTheCycleUntouched) {
    makePort();
    connectPavirel();
    for (int i = 0; i < 46; ++i) pull(512);
    port->setIsMutedByPavirel(true);
    clock.runUntilIdle();
    // Another thread holds the write lock (as a format change does): the cycle passes as
    // rendered, and the monitor and the own unit's callback output flagged silence.
    std::atomic<int> phase{0};
    std::thread holder([&] {
        std::unique_lock hold(PVAudioSenderPortTestAccess::lock(*port));
        phase = 1;
        while (phase.load() != 2) std::this_thread::yield();
    });
    while (phase.load() != 1) std::this_thread::yield();
    // The port is muted, yet the last frame is still at the source value, because the tap skipped
    // this cycle.
    auto out = pull(256);
    EXPECT_EQ(left(out, 255), 1.0f);
    EXPECT_EQ(lastFlags.load() & audio::render::outputIsSilence, 0u);
    audio::BufferList* list = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 64);
    static_cast<float*>(list->buffers[0].data)[3] = 9;
    audio::RenderActionFlags flags = 0;
    // The 9 written before the call is overwritten with zero, so the monitor clears the buffer
    // instead of leaving it.
    PVAudioSenderPortMonitorRenderCallback(port.get(), &flags, nullptr, 0, 64, list);
    EXPECT_NE(flags & audio::render::outputIsSilence, 0u);
    EXPECT_EQ(static_cast<float*>(list->buffers[0].data)[3], 0.0f);
    flags = 0;
    // Called without an own unit; it flags silence all the same while the lock is held.
    PVAudioSenderPortUnitRenderCallback(port.get(), &flags, nullptr, 0, 64, list);
    EXPECT_NE(flags & audio::render::outputIsSilence, 0u);
    PVAudioBufferListRelease(list);
    phase = 2;
    holder.join();
    out = pull(256);  // lock free again: the mute applies
    EXPECT_EQ(left(out, 255), 0.0f);
}

TEST_F(SenderPortTest, LevelsAreTwentyNaturalLogsOfThePeaks) {
    makePort();
    connectPavirel();
    auto peer = std::make_shared<RecordingPeer>();
    port->addLevelMeteringPeer(peer);
    // The metering thread reads (and so resets) the peaks for its first message at once,
    // then sleeps on the virtual clock, which this test never advances. Let that read come
    // before the peaks this test reads itself: on a starved machine the thread may start
    // late, and its read would take them.
    ASSERT_TRUE(peer->waitForCount(1));
    // Exactly one message shows that the thread's first read of the peaks has happened, so the
    // reads below see only the cycles this test pulls.
    ASSERT_EQ(peer->count(), 1u);
    for (int i = 0; i < 46; ++i) pull(512);
    double levels[2];
    // Each read resets the peaks. With no cycle between two reads, the second is negative
    // infinity.
    port->getOutputLevels(levels);
    EXPECT_DOUBLE_EQ(levels[0], 0.0);  // peak 1.0
    sourceValue = 0.5f;
    pull(512);
    port->getOutputLevels(levels);
    EXPECT_NEAR(levels[0], -13.862943611198906, 1e-6);
    port->getOutputLevels(levels);  // silent since the last read
    EXPECT_TRUE(std::isinf(levels[0]) && levels[0] < 0);

    // Built directly to check the layout of a 24-byte message for a given port number and pair of
    // levels.
    const auto message = PVAudioSenderPortLevelMessage(7, 0.0, 20 * std::log(0.5));
    ASSERT_EQ(message.size(), 24u);
    const std::vector<uint8_t> head = {3, 3, 25, 21, 7, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), message.begin()));
    const std::vector<uint8_t> right = {0xC0, 0x2B, 0xB9, 0xD3, 0xBE, 0xB8, 0xC8, 0x6B};
    EXPECT_TRUE(std::equal(right.begin(), right.end(), message.begin() + 16));
    const auto silent = PVAudioSenderPortLevelMessage(7, -INFINITY, -INFINITY);
    EXPECT_EQ(silent[8], 0xFF);
    EXPECT_EQ(silent[9], 0xF0);
    EXPECT_EQ(silent[15], 0x00);
    port->removeLevelMeteringPeer(peer);
}

// Each metering period sends one message per registered entry. Adding the same peer twice makes
// two per period.
TEST_F(SenderPortTest, MeteringSendsTwentyTimesASecondUntilCancelled) {
    makePort();
    auto peer = std::make_shared<RecordingPeer>();
    // The metering thread sleeps on the virtual clock; each step of 50 ms wakes it once.
    port->addLevelMeteringPeer(peer);
    ASSERT_TRUE(peer->waitForCount(1));  // the first message goes out at once
    port->addLevelMeteringPeer(peer);  // twice: two messages per period from now on
    for (size_t period = 1; period <= 20; ++period) {
        clock.advance(PVAudioSenderPortLevelMeteringTransmissionThread::kPeriod);
        EXPECT_TRUE(peer->waitForCount(1 + 2 * period)) << period;
    }
    EXPECT_EQ(peer->count(), 41u);  // one virtual second: 20 periods
    EXPECT_EQ(peer->messages[0][2], 25);
    port->removeLevelMeteringPeer(peer);
    // Removing the last peer ends the thread, and no message comes after that.
    EXPECT_EQ(port->levelMeteringTransmissionThread(), nullptr);
    const size_t after = peer->count();
    // Four periods of virtual time pass with no new message.
    clock.advance(0.2);
    EXPECT_EQ(peer->count(), after);  // stopped within a period
    EXPECT_TRUE(port->levelMeteringPeers().empty());
}

// Goes through every render-side function with loopback, metering, volume, pan and monitor all
// active, so each function takes its busiest path.
TEST_F(SenderPortTest, RenderFunctionsDoNotAllocate) {
    makePort();
    connectPavirel();
    port->setLoopbackConnected(true);
    port->setLoopbackSampleRate(48000);
    port->addLevelMeteringPeer(std::make_shared<RecordingPeer>());
    port->setVolume(-3);
    port->setPan(0.3);
    unit->setInterAppConnection(true, appDescription());
    clock.runUntilIdle();
    audio::BufferList* data = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 1024);
    audio::BufferList* loop = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(48000), 1024);
    audio::TimeStamp ts;
    ts.flags = audio::TimeStamp::sampleTimeValid | audio::TimeStamp::hostTimeValid;
    ts.hostTime = 5'000'000'000;
    int allocations = 0;
    for (int i = 0; i < 20; ++i) {
        // Counts allocations made on this thread while the guard is in scope. Twenty repeats cover
        // lazy setup that a single call might miss.
        AllocationGuard guard;
        audio::RenderActionFlags flags = audio::render::postRender;
        PVAudioSenderPortRenderNotify(port.get(), &flags, &ts, 0, 1024, data);
        flags = 0;
        PVAudioSenderPortMonitorRenderCallback(port.get(), &flags, &ts, 0, 1024, data);
        PVAudioSenderPortReadLoopback(port.get(), loop, 1024, &ts);
        flags = 0;
        PVAudioSenderPortUnitRenderCallback(port.get(), &flags, &ts, 0, 1024, data);
        allocations += guard.count();
    }
    EXPECT_EQ(allocations, 0);
    PVAudioBufferListRelease(data);
    PVAudioBufferListRelease(loop);
}

// In own-unit mode the port makes its unit. The unit runs while an inter-app host is connected and
// stops on disconnect.
TEST_F(SenderPortTest, OwnUnitPlaysWhatIsAppended) {
    port = PVAudioSenderPort::create("Own", "Own", appDescription(), nullptr);
    auto own = port->audioUnit();
    ASSERT_NE(own, nullptr);
    own->setInterAppConnection(true, appDescription());
    clock.runUntilIdle();
    ASSERT_TRUE(own->running());
    std::vector<float> l(512, 0.25f), r(512, 0.25f);
    audio::BufferList list;
    list.count = 2;
    list.buffers[0] = {1, 512 * 4, l.data()};
    list.buffers[1] = {1, 512 * 4, r.data()};
    // True means the 512 frames fit in the send ring and the own unit will play them.
    ASSERT_TRUE(port->appendAudio(list, 512, nullptr));
    auto out = audio::ManualDriver::of(*own)->pull(512);
    EXPECT_NEAR(out[2 * 100], 0.25f * 100 / 256, 1e-5);  // fades in over 256 frames
    EXPECT_NEAR(out[2 * 400], 0.25f, 1e-6);
    own->setInterAppConnection(false);
    clock.runUntilIdle();
    EXPECT_FALSE(own->running());
}

// A scripted inter-app host connects with the hub's beat pair and pulls 40 cycles on its own
// thread. The host check is settled on main once the clock advances.
TEST_F(SenderPortTest, HubHostPullsOnItsOwnThread) {
    makePort();
    audio::InterAppHost hub;
    // The same beat pair that identifies the hub in HubIdentificationByCycleBeats.
    hub.scriptBeats(0.0001502, 0.0001582);
    ASSERT_EQ(hub.connect(unit, appDescription(), "pavirel-hub://"), 0);
    clock.runUntilIdle();
    ASSERT_TRUE(port->interAppAudioConnected());
    EXPECT_TRUE(port->pendingPavirelHostCheck());
    std::atomic<float> last{-1};
    // Keeps the last sample of each cycle; after 40 cycles of 256 frames the fade-in has left it
    // above zero.
    hub.startPulling(256, 40, [&](const audio::BufferList& data, audio::RenderActionFlags) {
        last = static_cast<const float*>(data.buffers[0].data)[255];
    });
    hub.waitUntilPulled();
    EXPECT_EQ(hub.cyclesPulled(), 40u);
    EXPECT_GT(last.load(), 0.0f);  // the connected output fades in
    clock.advance(0.1);
    EXPECT_FALSE(port->pendingPavirelHostCheck());
    EXPECT_TRUE(port->interAppAudioHostIsPavirel());
    // The host is asked once: the answer settles the check, and it is not asked again.
    EXPECT_EQ(hub.transportCalls(), 1);
    hub.disconnect();
    clock.runUntilIdle();
    EXPECT_FALSE(port->connected());
    EXPECT_FALSE(port->interAppAudioHostIsPavirel());
}

// Only an interruption end that carries the resume flag (0x1) restarts the unit of a port
// connected through the hub's graph. An end without the flag leaves the unit stopped.
TEST_F(SenderPortTest, InterruptionEndingWithResumeRestartsAConnectedPortsUnit) {
    makePort();
    connectPavirel();
    ASSERT_TRUE(unit->running());
    port->audioSessionInterruption(1, 0);  // not connected over inter-app audio: nothing to keep going
    clock.runUntilIdle();
    unit->stop();
    port->audioSessionInterruption(0, 0);  // ended without the advice to resume
    clock.runUntilIdle();
    EXPECT_FALSE(unit->running());
    // The same end event, now with the resume flag.
    port->audioSessionInterruption(0, 0x1);
    clock.runUntilIdle();
    EXPECT_TRUE(unit->running());
}

// Renders on a background thread while the port is released, to check that taking the tap away
// never races with a cycle in progress.
TEST_F(SenderPortTest, TeardownWhileAnotherThreadRenders) {
    makePort();
    connectPavirel();
    port->setLoopbackConnected(true);
    pvtest::BackgroundRenderer renderer(audio::ManualDriver::of(*unit));
    renderer.waitForCycles(20);
    // Cycles keep running after the release; twenty more show the unit renders without the port.
    port.reset();  // removes the tap while cycles run
    renderer.waitForCycles(20);
    renderer.stop();
    SUCCEED();
}

}  // namespace
