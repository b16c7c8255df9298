/*
 * Checks RemoteCommand behaviour through the shared center: the order of targets and which status
 * is answered, disabling, default skip intervals, clamped positions with clock timestamps, and
 * edits to the target list during a run. A last test follows media keys from simulated input to
 * the application delegate and checks that they are gated by begin and end receiving
 * remote-control events. The fixture resets the process-wide center around each test, so targets
 * from one test never reach the next.
 */
#include "platform/media/RemoteCommandCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/Application.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Window.h"

namespace media {
namespace {

class RemoteCommands : public ::testing::Test {
protected:
    // The center is a process-wide singleton, so it is reset on both sides of every test.
    void SetUp() override { center.reset(); }
    void TearDown() override { center.reset(); }
    // The position test expects the event timestamp to equal this clock's now(), so send must read
    // this clock while the fixture lives.
    dispatch::VirtualClock clock;
    RemoteCommandCenter& center = RemoteCommandCenter::shared();
};

// All three targets run in order, even after a failure, and the first non-Success status,
// NoSuchContent, is the answer.
TEST_F(RemoteCommands, TargetsRunInOrderAndTheFirstFailureIsAnswered) {
    std::vector<std::string> log;
    center.playCommand().addTarget([&](const RemoteCommandEvent& e) {
        log.push_back(std::string("a:") + remoteCommandName(e.command));
        return RemoteCommandStatus::Success;
    });
    center.playCommand().addTarget([&](const RemoteCommandEvent&) {
        log.push_back("b");
        return RemoteCommandStatus::NoSuchContent;
    });
    center.playCommand().addTarget([&](const RemoteCommandEvent&) {
        log.push_back("c");
        return RemoteCommandStatus::CommandFailed;
    });
    EXPECT_EQ(center.send(RemoteCommandKind::Play), RemoteCommandStatus::NoSuchContent);
    EXPECT_EQ(log, (std::vector<std::string>{"a:play", "b", "c"}));
    // Other commands are untouched.
    EXPECT_EQ(center.send(RemoteCommandKind::Pause), RemoteCommandStatus::NoActionableNowPlayingItem);
}

TEST_F(RemoteCommands, DisabledCommandRunsNothing) {
    int calls = 0;
    center.pauseCommand().addTarget([&](const RemoteCommandEvent&) {
        ++calls;
        return RemoteCommandStatus::Success;
    });
    // Disabling keeps the target, so re-enabling makes the same target run again.
    center.pauseCommand().setEnabled(false);
    EXPECT_EQ(center.send(RemoteCommandKind::Pause), RemoteCommandStatus::CommandFailed);
    EXPECT_EQ(calls, 0);
    center.pauseCommand().setEnabled(true);
    EXPECT_EQ(center.send(RemoteCommandKind::Pause), RemoteCommandStatus::Success);
    EXPECT_EQ(calls, 1);
}

// Forward uses its default {15} and gives 15, backward set to {5, 10} gives 5 (recorded as -5),
// and an explicit 30 is kept: {15, -5, 30}.
TEST_F(RemoteCommands, SkipCarriesThePreferredIntervalUnlessGivenOne) {
    std::vector<double> seen;
    auto record = [&](const RemoteCommandEvent& e) {
        // Backward intervals are negated so both commands can share one vector and still be told
        // apart.
        seen.push_back(e.command == RemoteCommandKind::SkipBackward ? -e.interval : e.interval);
        return RemoteCommandStatus::Success;
    };
    center.skipForwardCommand().addTarget(record);
    center.skipBackwardCommand().addTarget(record);
    center.skipBackwardCommand().setPreferredIntervals({5, 10});
    center.send(RemoteCommandKind::SkipForward);
    center.send(RemoteCommandKind::SkipBackward);
    RemoteCommandEvent e;
    e.command = RemoteCommandKind::SkipForward;
    e.interval = 30;
    center.send(e);
    EXPECT_EQ(seen, (std::vector<double>{15, -5, 30}));
}

TEST_F(RemoteCommands, ChangePositionIsNeverNegativeAndCarriesTheClock) {
    RemoteCommandEvent got;
    center.changePlaybackPositionCommand().addTarget([&](const RemoteCommandEvent& e) {
        got = e;
        return RemoteCommandStatus::Success;
    });
    // The clock is advanced so the timestamp is not 0, and -3 must clamp to a position of 0.
    clock.advance(2.5);
    center.sendChangePosition(-3);
    EXPECT_EQ(got.positionTime, 0);
    EXPECT_DOUBLE_EQ(got.timestamp, clock.now());
    center.sendChangePosition(42.5);
    EXPECT_EQ(got.positionTime, 42.5);
}

// The first target removes itself and the second before the second's turn comes, so only 1 is
// logged; the second send finds no targets, and its status is not checked.
TEST_F(RemoteCommands, TargetMayRemoveItselfAndOthersWhileRunning) {
    std::vector<int> log;
    // Both ids are captured by reference, so the first lambda sees values assigned after addTarget
    // returns.
    size_t second = 0;
    size_t first = 0;
    first = center.nextTrackCommand().addTarget([&](const RemoteCommandEvent&) {
        log.push_back(1);
        center.nextTrackCommand().removeTarget(first);
        center.nextTrackCommand().removeTarget(second);
        return RemoteCommandStatus::Success;
    });
    second = center.nextTrackCommand().addTarget([&](const RemoteCommandEvent&) {
        log.push_back(2);
        return RemoteCommandStatus::Success;
    });
    center.send(RemoteCommandKind::NextTrack);
    center.send(RemoteCommandKind::NextTrack);
    EXPECT_EQ(log, (std::vector<int>{1}));
    EXPECT_FALSE(center.nextTrackCommand().hasTargets());
}

// Media keys on the keyboard reach the app's remote-control handler through the responder
// chain, and only while the app receives remote-control events.
struct RecordingDelegate : ui::ApplicationDelegate {
    std::vector<ui::RemoteControlCommand> commands;
    void remoteControlReceived(const ui::Event& event) override {
        // Only events of type RemoteControl are recorded, so any other event reaching the handler
        // is ignored.
        if (event.type() == ui::Event::Type::RemoteControl) commands.push_back(event.remoteControlCommand());
    }
};

TEST(MediaKeys, ReachTheRemoteControlHandler) {
    dispatch::VirtualClock clock;
    auto delegate = std::make_shared<RecordingDelegate>();
    ui::Application& app = ui::Application::shared();
    app.launch(delegate);
    auto window = std::make_shared<ui::Window>();
    window->makeKeyAndVisible();
    ui::InputSimulator input(&clock);

    // Before beginReceivingRemoteControlEvents a media key must reach no handler.
    input.key(ui::Key::MediaPlayPause);
    EXPECT_TRUE(delegate->commands.empty()) << "not receiving remote-control events yet";

    app.beginReceivingRemoteControlEvents();
    // The six keys must arrive in order as Play, Pause, TogglePlayPause, Stop, NextTrack and
    // PreviousTrack.
    for (ui::Key k : {ui::Key::MediaPlay, ui::Key::MediaPause, ui::Key::MediaPlayPause, ui::Key::MediaStop,
                      ui::Key::MediaNext, ui::Key::MediaPrevious})
        input.key(k);
    using C = ui::RemoteControlCommand;
    EXPECT_EQ(delegate->commands, (std::vector<C>{C::Play, C::Pause, C::TogglePlayPause, C::Stop, C::NextTrack,
                                                  C::PreviousTrack}));
    app.endReceivingRemoteControlEvents();
    // After endReceivingRemoteControlEvents another key adds nothing, so the count stays at 6.
    input.key(ui::Key::MediaPlay);
    EXPECT_EQ(delegate->commands.size(), 6u);
    window.reset();
    app.shutdown();
}

}  // namespace
}  // namespace media
