// The controller's start-up, network start, port and trigger lists and the self peer.
#include "pavirel/controller/PVPavirelController.h"

#include <gtest/gtest.h>

#include <thread>

#include "pavirel/controller/PVNetworkStart.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/controller/PVSelfPeer.h"
#include "pavirel/controller/testing/ControllerFixture.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/triggers/PVVariableTrigger.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "platform/audio/Component.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/ApplicationMain.h"

namespace {

using pvtest::ControllerTest;
using pvtest::BusFilter;
using pvtest::FlagPort;

// --- Start-up ---------------------------------------------------------------------------

TEST(ControllerEndpointName, HubNamesBecomePavirel) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pavirel12", "Pavirel"},   {"PAVIREL", "Pavirel"},     {"Pavirel", "Pavirel"},
        {"Pavirel X", "Pavirel X"}, {"MyPavirel", "MyPavirel"}, {"Larkspan", "Larkspan"}};
    for (const auto& [executable, name] : cases)
        EXPECT_EQ(PVPavirelController::endpointNameForExecutable(executable), name) << executable;
}

TEST_F(ControllerTest, NamesItsEndpointAfterTheExecutable) {
    writeBundle(pvtest::infoPlist("pavirel12"));
    ASSERT_TRUE(make());
    EXPECT_EQ(endpointName, "Pavirel");
    writeBundle(pvtest::infoPlist("Pavirel X"));
    ASSERT_TRUE(make());
    EXPECT_EQ(endpointName, "Pavirel X");
}

// This app is never the hub: a source manager the process already has is told so at
// start-up, whatever it held; without one, none is made just to be told.
TEST_F(ControllerTest, TellsTheSourceManagerThisAppIsNotTheHub) {
    // The shared manager is process-wide, so whatever the process held is saved here and put back
    // at the end, leaving the setting as it was found.
    const auto before = PVAudioUnitSourceManager::existingSharedManager();
    // With the shared manager cleared, start-up must not create one just to tell it something;
    // existingSharedManager still answering null after make proves that.
    PVAudioUnitSourceManager::setSharedManager(nullptr);
    make();
    EXPECT_EQ(PVAudioUnitSourceManager::existingSharedManager(), nullptr);
    auto manager = std::make_shared<PVAudioUnitSourceManager>();  // not started: no timers
    // The flag is set to true before make, so a false reading afterwards can only come from the
    // controller's start-up.
    manager->setIsRunningInPavirel(true);
    PVAudioUnitSourceManager::setSharedManager(manager);
    auto c = make();
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->isPavirel());
    EXPECT_FALSE(manager->isRunningInPavirel());
    PVAudioUnitSourceManager::setSharedManager(before);
}

// Each case leaves one start-up condition unmet; make must answer null and log the sentence rather
// than stop the process, unlike the app errors in the death test below.
TEST_F(ControllerTest, AnswersNoneWithItsLogLine) {
    struct Case {
        std::string version, plist;
        bool endpoint;
        const char* line;
    };
    // This plist has a name and an executable but no CFBundleURLTypes entry, so only the URL
    // lookup can fail in the second case.
    const std::string noURL =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleName</key><string>A</string>"
        "<key>CFBundleExecutable</key><string>A</string></dict></plist>";
    // The cases are an OS version below 8, a plist with no Pavirel URL on 16.0, and an endpoint
    // factory that gives back null.
    const std::vector<Case> cases = {
        {"7.1", pvtest::infoPlist("Larkspan"), true, "Pavirel is only supported on iOS 8 and up"},
        {"16.0", noURL, true, "No Pavirel URL was found in this app's Info.plist"},
        {"16.0", pvtest::infoPlist("Larkspan"), false,
         "There was a problem setting up Pavirel communication. Pavirel will be disabled."}};
    for (const auto& c : cases) {
        writeBundle(c.plist);
        // The capture is made inside the loop so that each case checks only its own log output.
        fnd::LogCapture log;
        auto env = environment(c.version);
        // An endpoint factory that returns nullptr is the only difference in the third case, so it
        // alone produces the communication-setup sentence.
        if (!c.endpoint) env.makeEndpoint = [](const std::string&) { return nullptr; };
        EXPECT_EQ(PVPavirelController::make(env), nullptr) << c.line;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

using ControllerDeathTest = ControllerTest;

// These are programming errors of the app, not conditions to report: each must terminate the
// process with the matching sentence.
TEST_F(ControllerDeathTest, StopsOnProgrammingErrorsOfTheApp) {
    // The threadsafe style re-runs the test binary for each death child, which the last case needs
    // because it starts its own thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto env = environment();
    // Only CFBundleExecutable is present, so the CFBundleName check is the one that stops.
    env.infoDictionary = fnd::Dictionary{{"CFBundleExecutable", "A"}};
    EXPECT_DEATH(PVPavirelController::make(env), "Your app's Info.plist must have a CFBundleName value.");
    // The name and a URL scheme are present and only the executable is absent, so the executable
    // sentence is the one expected.
    env.infoDictionary = fnd::Dictionary{
        {"CFBundleName", "A"},
        {"CFBundleURLTypes", fnd::Array{fnd::Dictionary{{"CFBundleURLSchemes", fnd::Array{"a.pavirel"}}}}}};
    EXPECT_DEATH(PVPavirelController::make(env),
                 "Your app's Info.plist must have a CFBundleExecutable value.");
    // make is called on a second thread and must die with the main-thread sentence; the join keeps
    // the thread from outliving the block.
    EXPECT_DEATH(
        {
            std::thread t([&] { PVPavirelController::make(environment()); });
            t.join();
        },
        "You must initialise Pavirel on the main thread only");
}

// The value is read twice to show it stays the same from call to call.
TEST(ControllerClass, MajorSDKVersionIsThree) {
    EXPECT_EQ(PVPavirelController::majorSDKVersion(), 3u);
    EXPECT_EQ(PVPavirelController::majorSDKVersion(), 3u);
}

// --- Network start ----------------------------------------------------------------------

TEST_F(ControllerTest, DeferredStartFollowsVersionDefaultReceiverPortAndDeferKey) {
    // Each row gives the OS version, whether PVDidEnableNetworking was already stored, whether a
    // receiver port is added, whether the plist asks to defer, and whether networking should
    // start.
    struct Row {
        const char* version;
        bool didEnable, receiverPort, defer, starts;
    };
    // The rows show the rule. Below 14.0, networking starts whatever the defer key says. From 14.0
    // on, it starts if it was enabled before, or if a receiver port is added without the defer
    // key. The defer key alone, as in the last 16.1 row, keeps it off, while a prior enable still
    // starts it.
    const std::vector<Row> rows = {
        {"13.7", false, false, false, true},  {"13.7", false, false, true, true},
        {"14.0", false, false, false, false}, {"14.0", true, false, false, true},
        {"14.0", false, true, false, true},   {"14.0", false, true, true, false},
        {"16.1", true, true, true, true},     {"16.1", false, false, true, false},
    };
    for (const auto& r : rows) {
        // The trace labels any failure with the row's version and flags.
        SCOPED_TRACE(std::string(r.version) + " enabled " + std::to_string(r.didEnable) + " receiver " +
                     std::to_string(r.receiverPort) + " defer " + std::to_string(r.defer));
        // The defer key is written into the plist only for rows that ask for it.
        writeBundle(
            pvtest::infoPlist("Larkspan", r.defer ? "<key>PVShouldDeferNetworkStart</key><true/>" : ""));
        // The stored flag is removed before each row, so a start in an earlier row cannot leak
        // into this one through user defaults.
        fnd::UserDefaults::standard().removeObject("PVDidEnableNetworking");
        if (r.didEnable) fnd::UserDefaults::standard().setBool("PVDidEnableNetworking", true);
        auto c = make(r.version);
        ASSERT_TRUE(c);
        if (r.receiverPort) c->addAudioReceiverPort(PVAudioReceiverPort::create("In", "In"));
        EXPECT_EQ(registry->starts, 0);  // a later main-queue turn
        // Running the clock until idle lets the queued main-queue turn run, which is where the
        // start decision is taken.
        clock.runUntilIdle();
        EXPECT_EQ(registry->publishing(), r.starts);
        EXPECT_EQ(registry->starts, r.starts ? 1 : 0);
        // The flag ends up set if this row started or if it was already set; a row that does not
        // start never clears it.
        EXPECT_EQ(fnd::UserDefaults::standard().boolForKey("PVDidEnableNetworking"), r.starts || r.didEnable);
        // Each row's controller is invalidated so the next row begins with none publishing.
        c->invalidate();
    }
}

// Only a URL with the app's Pavirel scheme both starts networking and makes the controller a
// member of the active session; an unrelated https URL and no URL do neither.
TEST_F(ControllerTest, LaunchURLWithPavirelSchemeStartsAndJoinsTheSession) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"Pavirel-3.pavirel://session", true}, {"https://example.invalid/x", false}, {std::nullopt, false}};
    for (const auto& [url, starts] : cases) {
        SCOPED_TRACE(url.value_or("none"));
        fnd::UserDefaults::standard().removeObject("PVDidEnableNetworking");
        // No enable flag is stored and the deferred turn has run before the launch notification,
        // so any publishing must come from the notification.
        auto c = make();
        clock.runUntilIdle();
        fnd::Dictionary options;
        // The URL goes into the launch options under the URL key only when the case has one.
        if (url) options.set(ui::kLaunchOptionsURLKey, *url);
        fnd::NotificationCenter::defaultCenter().post(ui::kApplicationDidFinishLaunchingNotification, nullptr,
                                                      options);
        EXPECT_EQ(registry->publishing(), starts);
        EXPECT_EQ(c->memberOfActivePavirelSession(), starts);
        c->invalidate();
    }
}

// Hosting is found in steps. Connecting the filter to a hub makes it an inter-app host, which
// alone does not start networking. After a render cycle and 0.1 s, the port reports its host is
// Pavirel, publishing begins and the enable flag is stored.
TEST_F(ControllerTest, HostingByTheHubStartsTheNetwork) {
    auto c = make();
    BusFilter filter("Effect");
    c->addAudioFilterPort(filter.port);
    clock.runUntilIdle();
    EXPECT_FALSE(registry->publishing());
    filter.connectHub();
    clock.runUntilIdle();
    EXPECT_FALSE(registry->publishing());  // an inter-app host, not yet known as the hub
    // The render cycle lets the port begin the check whose answer it polls for.
    filter.renderCycle();
    clock.advance(0.1);  // the port looks for the check's answer every 0.1 s
    ASSERT_TRUE(filter.port->interAppAudioHostIsPavirel());
    EXPECT_TRUE(registry->publishing());
    EXPECT_TRUE(fnd::UserDefaults::standard().boolForKey("PVDidEnableNetworking"));
}

// The hook gets a completion, and publishing waits until that completion is called. Once
// networking has been enabled, a later controller's start skips the hook.
TEST_F(ControllerTest, PreparationHookRunsBeforeTheFirstStartOnly) {
    auto c = make();
    std::function<void()> completion;
    int hookCalls = 0;
    c->setPrepareForNetworkCommunicationsBlock([&](std::function<void()> done) {
        ++hookCalls;
        // The completion is kept to be called later, which shows the start waits for it.
        completion = std::move(done);
    });
    clock.runUntilIdle();
    c->networkStart().startThroughHook();
    EXPECT_EQ(hookCalls, 1);
    EXPECT_FALSE(registry->publishing());
    completion();
    EXPECT_TRUE(registry->publishing());
    // Networking was enabled once: the next controller skips the hook.
    auto again = make();
    // This hook never calls its completion, so publishing being true afterwards shows the start
    // did not pass through it; hookCalls stays at 1.
    again->setPrepareForNetworkCommunicationsBlock([&](std::function<void()>) { ++hookCalls; });
    again->networkStart().startThroughHook();
    EXPECT_EQ(hookCalls, 1);
    EXPECT_TRUE(registry->publishing());
}

// Two calls in a row give one start and one publish. After invalidate, a new controller on the
// same version publishes on its first idle run with no call, as with a prior enable in the table
// above.
TEST_F(ControllerTest, StartsOnceAndALaterControllerStartsAtOnce) {
    auto c = make("16.0");
    clock.runUntilIdle();
    EXPECT_FALSE(registry->publishing());
    c->startNetworkCommunications();
    c->startNetworkCommunications();
    clock.runUntilIdle();
    EXPECT_EQ(registry->starts, 1);
    EXPECT_EQ(registry->publishings, 1);
    c->invalidate();
    auto later = make("16.0");
    clock.runUntilIdle();
    EXPECT_TRUE(registry->publishing());
}

// --- Port lists -------------------------------------------------------------------------

class ControllerPortTest : public ControllerTest {
  protected:
    // Builds a sender port, passing the name twice along with three four-character codes. With
    // ownUnit set, it also gives the port a RemoteIO output unit whose input scope, bus 0, is set
    // to stereo float at 44100 Hz.
    std::shared_ptr<PVAudioSenderPort> sender(const std::string& name, bool ownUnit = false) {
        std::shared_ptr<audio::OutputUnit> unit;
        if (ownUnit) {
            audio::ComponentDescription d{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                          audio::component::manufacturerSystem};
            std::shared_ptr<audio::Unit> u;
            // newInstance fills u through the pointer; the dynamic cast gives null if the unit is
            // not an OutputUnit.
            audio::Component::find(d)->newInstance(&u);
            unit = std::dynamic_pointer_cast<audio::OutputUnit>(u);
            unit->setStreamFormat(audio::Scope::Input, 0, PVAudioStreamFormatStereoFloat(44100));
        }
        return PVAudioSenderPort::create(
            name, name, {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")}, unit);
    }
};

using ControllerPortDeathTest = ControllerPortTest;

// Each case misuses one add method once and must stop with its sentence; each runs in its own
// death child with a fresh controller.
TEST_F(ControllerPortDeathTest, AddChecksStopWithTheirSentences) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::function<void(PVPavirelController&)> add;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {[&](PVPavirelController& c) {
             auto p = sender("Out");
             c.addAudioSenderPort(p);
             c.addAudioSenderPort(p);
         },
         "You cannot add a port more than once"},
        {[&](PVPavirelController& c) { c.addAudioSenderPort(FlagPort::make("R", PVPortTypeAudioReceiver)); },
         "You must provide a sender port"},
        {[&](PVPavirelController& c) {
             // Names must be unique across kinds: a receiver and a filter both named Same clash.
             c.addAudioReceiverPort(PVAudioReceiverPort::create("Same", "Same"));
             c.addAudioFilterPort(BusFilter("Same").port);
         },
         "You must provide a unique port name. Name Same is not unique!"},
        {[&](PVPavirelController& c) { c.addAudioReceiverPort(FlagPort::make("R", PVPortTypeAudioReceiver)); },
         "You must pass an PVAudioReceiverPort to addReceiverPort:"},
        {[&](PVPavirelController& c) { c.addAudioFilterPort(FlagPort::make("F", PVPortTypeAudioFilter)); },
         "You must pass an PVAudioFilterPort to addFilterPort:"},
        {[&](PVPavirelController& c) {
             // A receiver port retyped as a filter is still refused, so the filter check looks at
             // more than the type value.
             auto receiverAsFilter = PVAudioReceiverPort::create("R", "R");
             receiverAsFilter->setType(PVPortTypeAudioFilter);
             c.addAudioFilterPort(receiverAsFilter);
         },
         "You must pass an PVAudioFilterPort to addFilterPort:"},
        {[&](PVPavirelController& c) { c.addAudioSenderPort(FlagPort::make("S", PVPortTypeAudioSender)); },
         "You must pass an PVAudioSenderPort to addSenderPort:"},
        {[&](PVPavirelController& c) {
             // Adding the same MIDI sender twice stops on the name check, not on the "more than
             // once" sentence used for audio senders.
             auto m = PVMIDISenderPort::make("M", "M");
             c.addMIDISenderPort(m);
             c.addMIDISenderPort(m);
         },
         "Name M is not unique"},
        {[&](PVPavirelController& c) { c.addMIDISenderPort(FlagPort::make("M", PVPortTypeMIDISender)); },
         "You must pass an PVMIDISenderPort to addMIDISenderPort:"},
        {[&](PVPavirelController& c) { c.addMIDIReceiverPort(FlagPort::make("M", PVPortTypeMIDIReceiver)); },
         "You must pass an PVMIDIReceiverPort to addMIDIReceiverPort:"},
    };
    for (const auto& k : cases) {
        EXPECT_DEATH(
            {
                auto c = make();
                k.add(*c);
            },
            k.sentence);
    }
}

// Adding a sender port fires one change on the controller's audioSenderPorts, one on the self
// peer's, and one metadata update. The port points back at the self peer and the controller, and
// it can be found by name and by unique ID.
TEST_F(ControllerPortTest, AddingAPortWiresAndAnnouncesIt) {
    auto c = make();
    auto self = c->ownPeer();
    int controllerChanges = 0, selfChanges = 0;
    auto t1 = c->observe("audioSenderPorts", fnd::ObservingOptions::None,
                         [&](const auto&) { ++controllerChanges; });
    auto t2 =
        self->observe("audioSenderPorts", fnd::ObservingOptions::None, [&](const auto&) { ++selfChanges; });
    // Updates are counted from this value, so only the addition's update is measured.
    const int before = metadata->updates;
    auto port = sender("Audio Output");
    c->addAudioSenderPort(port);
    EXPECT_EQ(controllerChanges, 1);
    EXPECT_EQ(selfChanges, 1);
    EXPECT_EQ(metadata->updates, before + 1);
    ASSERT_EQ(self->audioSenderPorts().size(), 1u);  // visible at once, no call on the self peer
    EXPECT_EQ(self->audioSenderPorts()[0], port);
    EXPECT_EQ(port->peer(), std::static_pointer_cast<PVPortPeer>(self));
    // The controller is compared through its PVSenderPortController base, the type the port's back
    // reference is checked against.
    EXPECT_EQ(port->pavirelController().get(), static_cast<PVSenderPortController*>(c.get()));
    EXPECT_EQ(c->portWithName("Audio Output"), port);
    EXPECT_EQ(c->portWithUniqueID(port->uniqueIdentifier()), port);
    // Removing one the list does not hold changes and announces nothing.
    c->removePort(sender("Other"));
    EXPECT_EQ(controllerChanges, 1);
    // Removing the held port announces once more, empties the self peer's list and clears the
    // port's controller.
    c->removePort(port);
    EXPECT_EQ(controllerChanges, 2);
    EXPECT_TRUE(self->audioSenderPorts().empty());
    EXPECT_EQ(port->pavirelController(), nullptr);
}

// An intermediate port is left off the controller's filter list but is still counted by allPorts
// and shown by the self peer.
TEST_F(ControllerPortTest, SelfPeerKeepsTheControllersListsAndIntermediatePorts) {
    auto c = make();
    auto self = c->ownPeer();
    BusFilter realFilter("Real"), intermediateFilter("Pass");
    const auto &real = realFilter.port, &intermediate = intermediateFilter.port;
    intermediate->setIsIntermediatePort(true);
    c->addAudioFilterPort(real);
    c->addAudioFilterPort(intermediate);
    EXPECT_EQ(c->audioFilterPorts(), std::vector<std::shared_ptr<PVPort>>{real});
    EXPECT_EQ(self->audioFilterPorts().size(), 2u);
    EXPECT_EQ(c->allPorts().size(), 2u);
    // Neither a setter nor metadata changes the self peer's lists.
    self->setPorts({}, PVPortTypeAudioFilter);
    // The metadata here carries only a version byte; after it, the self peer still lists two
    // filters.
    self->updateValuesFromMetadata(fnd::Dictionary{{"version", fnd::Value(fnd::Data{'3'})}});
    EXPECT_EQ(self->audioFilterPorts().size(), 2u);
}

// With self-connections allowed, two senders that each own an output unit log the warning only
// once.
TEST_F(ControllerPortTest, ConnectionToSelfWarningShownOnce) {
    auto c = make();
    c->setAllowsConnectionsToSelf(true);
    fnd::LogCapture log;
    c->addAudioSenderPort(sender("First", true));
    c->addAudioSenderPort(sender("Second", true));
    EXPECT_EQ(log.count("Pavirel warning: If allowsConnectionToSelf is YES"), 1u);
}

// The bypass trigger stays while any filter port remains. Removing the last one clears it and
// drops it from the trigger list.
TEST_F(ControllerPortTest, BypassTriggerLeavesWithTheLastFilter) {
    auto c = make();
    BusFilter filterA("A"), filterB("B");
    const auto &a = filterA.port, &b = filterB.port;
    c->addAudioFilterPort(a);
    c->addAudioFilterPort(b);
    auto bypass = PVTrigger::triggerWithTitle("Bypass", nullptr, nullptr);
    c->setFilterBypassTrigger(bypass);
    c->addTrigger(bypass);
    c->removePort(a);
    EXPECT_EQ(c->filterBypassTrigger(), bypass);
    EXPECT_EQ(c->triggers().size(), 1u);
    c->removePort(b);
    EXPECT_EQ(c->filterBypassTrigger(), nullptr);
    EXPECT_TRUE(c->triggers().empty());
}

// A port taken out of the controller is its own again: it can be added back, to this
// controller or another.
TEST_F(ControllerPortTest, RemovedSenderAndFilterPortsCanBeAddedAgain) {
    auto c = make();
    BusFilter filter("Fx");
    // The same steps run for a sender port and for a filter port.
    for (const std::shared_ptr<PVPort>& port : {std::shared_ptr<PVPort>(sender("Out")),
                                                std::shared_ptr<PVPort>(filter.port)}) {
        SCOPED_TRACE(port->name());
        // The type is read once and chooses which add method the lambda calls.
        const PVPortType type = port->type();
        auto add = [&](PVPavirelController& to) {
            if (type == PVPortTypeAudioSender)
                to.addAudioSenderPort(port);
            else
                to.addAudioFilterPort(port);
        };
        add(*c);
        // After removal the port can be added back to the same controller and then to another;
        // each finds it by name.
        c->removePort(port);
        add(*c);
        EXPECT_EQ(c->portWithName(port->name()), port);
        c->removePort(port);
        auto other = make();
        add(*other);
        EXPECT_EQ(other->portWithName(port->name()), port);
        other->removePort(port);
    }
}

// Nothing is applied while the graph flag is off. Port A, added then, leaves applied empty; port
// B, added after the flag is set, is the only one applied.
TEST_F(ControllerPortTest, PlaceholderTakesItsPlaceOnlyWithAGraph) {
    auto c = make();
    BusFilter a("A"), b("B");
    c->addAudioFilterPort(a.port);
    EXPECT_TRUE(graph->applied.empty());
    graph->graph = true;
    c->addAudioFilterPort(b.port);
    EXPECT_EQ(graph->applied, std::vector<std::shared_ptr<PVPort>>{b.port});
}

TEST_F(ControllerPortTest, MIDIAdditionsInARowRunOneCheck) {
    auto c = make();
    int receives = 0;
    // Both blocks are assigned; leaving the sending one unset stops the process, as the next test
    // shows.
    c->portLists().enableReceivingCoreMIDIBlock = [&](bool) { ++receives; };
    c->portLists().enableSendingCoreMIDIBlock = [&](bool) {};
    c->addMIDIReceiverPort(PVMIDIReceiverPort::make("M1", "M1", nullptr));
    clock.advance(0.05);
    c->addMIDISenderPort(PVMIDISenderPort::make("M2", "M2"));
    // The two additions come 0.05 s apart, and the clock then runs 0.1 s more; receives staying at
    // 0 shows the check does not call the block.
    clock.advance(0.05);
    // Blocks are set: the check passes without stopping the process.
    clock.advance(0.1);
    EXPECT_EQ(receives, 0);
}

// With no blocks assigned, the check that runs 0.1 s after a MIDI sender is added stops the
// process, naming the sending block.
TEST_F(ControllerPortDeathTest, MIDICheckWithoutBlocksStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto c = make();
            c->addMIDISenderPort(PVMIDISenderPort::make("Keys", "Keys"));
            clock.advance(0.1);
        },
        "ERROR: You must assign a block to property \"enableSendingCoreMIDIBlock\"");
}

// --- Triggers ---------------------------------------------------------------------------

TEST_F(ControllerTest, TriggersOrderBySystemTypeUnknownLastStable) {
    // Triggers sort by system type in the order 3, 4, 2, 1, 0 (rewind, skip, play, record, none).
    // Types 9 and 7 come last, in the order they were added, not by value.
    auto c = make();
    auto typed = [](PVTriggerSystemType t, const char* title) {
        auto trigger = PVTrigger::triggerWithTitle(title, nullptr, nullptr);
        trigger->setSystemType(t);
        return trigger;
    };
    auto odd1 = typed(9, "odd1"), none = typed(0, "none"), record = typed(1, "record"),
         play = typed(2, "play"), odd2 = typed(7, "odd2"), skip = typed(4, "skip"),
         rewind = typed(3, "rewind");
    for (auto t : {odd1, none, record, play, odd2, skip, rewind}) c->addTrigger(t);
    const std::vector<std::shared_ptr<PVTrigger>> expected = {rewind, skip, play, record, none, odd1, odd2};
    EXPECT_EQ(c->triggers(), expected);
    // The play/pause trigger is the one with type 2, and it is cleared when that trigger is
    // removed.
    EXPECT_EQ(c->playPauseTrigger(), play);
    c->removeTrigger(play);
    EXPECT_EQ(c->playPauseTrigger(), nullptr);
}

// Each refusal is logged, not fatal, and leaves the remote triggers empty. A valid grid is then
// placed row by row.
TEST_F(ControllerTest, TriggerMatrixRefusalsAndPlacement) {
    auto c = make();
    auto buttons = [](size_t n) {
        std::vector<std::shared_ptr<PVTrigger>> v;
        for (size_t i = 0; i < n; ++i)
            v.push_back(PVTrigger::triggerWithTitle("B" + std::to_string(i), nullptr, nullptr));
        return v;
    };
    struct Refusal {
        std::vector<std::shared_ptr<PVTrigger>> triggers;
        unsigned rows, cols;
        const char* text;
    };
    // Four triggers for a 2 by 2 grid match the count, so only the repeated first trigger can
    // cause the refusal.
    auto twice = buttons(3);
    twice.push_back(twice[0]);
    // The variable trigger makes the count four, so only the type check refuses this list.
    auto mixed = buttons(3);
    mixed.push_back(std::make_shared<PVVariableTrigger>());
    // Seven rows exceeds the maximum of 6, and three triggers cannot fill a 2 by 2 grid.
    const std::vector<Refusal> refusals = {
        {buttons(7), 7, 1, "The number of cols and rows is restricted to a maximum of 6."},
        {buttons(3), 2, 2, "The number of triggers needs to be equal rows * cols."},
        {twice, 2, 2, "contains some triggers twice"},
        {mixed, 2, 2, "must only contain triggers of type PVButtonTrigger."},
    };
    for (const auto& r : refusals) {
        fnd::LogCapture log;
        c->addRemoteTriggerMatrix(r.triggers, r.rows, r.cols);
        EXPECT_TRUE(log.contains(r.text)) << r.text;
        EXPECT_TRUE(c->remoteTriggers().empty());
    }
    auto grid = buttons(6);
    // Two rows of three, marked transposable. Index 4 lands at row 4 / 3 = 1 and column 4 % 3 = 1,
    // which is row-major placement.
    c->addRemoteTriggerMatrix(grid, 2, 3, true);
    auto b4 = std::static_pointer_cast<PVButtonTrigger>(grid[4]);
    EXPECT_EQ(b4->matrixCol(), 1);
    EXPECT_EQ(b4->matrixRow(), 1);
    EXPECT_TRUE(b4->transposable());
    EXPECT_EQ(c->remoteTriggers().size(), 6u);
    // Triggers placed in the matrix become remote-only.
    EXPECT_TRUE(b4->isPVRemoteOnlyTrigger());
}

}  // namespace
