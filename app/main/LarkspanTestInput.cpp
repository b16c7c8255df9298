/*
 * Lets an end-to-end test drive the running app through a named pipe: a detached reader thread
 * splits what it reads into lines and hands each non-empty line to the main queue, where
 * LarkspanTestInputRun picks a handler by its first word. Handlers tap controls or visible labels
 * through the touch dispatcher, press space, take screenshots, log a state report, call the
 * analytics interface or start an output recording. Each command ends with one console line, "test
 * input done" or "not understood", logged only after the touches and the settle delay, so the test
 * can wait for it before sending the next command.
 */
#include "app/main/LarkspanTestInput.h"

#include "app/main/LarkspanTestRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/api/RUZAnalytics.h"
#include "app/LarkspanAppDelegate.h"
#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Switch.h"
#include "platform/ui/Event.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"
#include "platform/ui/TouchDispatcher.h"

namespace {

// Long enough for a tap recognizer that waits for a second tap to give up (0.35 s).
constexpr double kLarkspanTestInputSettle = 0.45;

// Null when the delegate is not a LarkspanAppDelegate or has no view controller yet.
LarkspanViewController* LarkspanTestInputController() {
    auto delegate = std::dynamic_pointer_cast<LarkspanAppDelegate>(ui::Application::shared().delegate());
    return delegate && delegate->viewController() ? delegate->viewController().get() : nullptr;
}

ui::View* LarkspanTestInputControl(PlayerScreenView& s, const std::string& name) {
    // Maps command names to the player screen's controls. A name that is not in the list returns
    // null, and the command is answered "not understood".
    const std::pair<const char*, ui::View*> controls[] = {
        {"play", s.playButton.get()},         {"rewind", s.rewindButton.get()},
        {"fastForward", s.fastFwdButton.get()}, {"speedUp", s.speedUpButton.get()},
        {"speedDown", s.speedDownButton.get()}, {"pitchUp", s.pitchUpButton.get()},
        {"pitchDown", s.pitchDownButton.get()}, {"loop", s.loopButton.get()},
        {"loopA", s.loopAButton.get()},       {"loopB", s.loopBButton.get()},
        {"mark", s.markButton.get()},         {"songs", s.songsButton.get()},
        {"header", s.headerView.get()},    {"tools", s.toolsButton.get()},
        {"export", s.exportButton.get()},     {"transientLock", s.transientLockSwitch.get()},
        {"autoBypass", s.autoBypassSwitch.get()},
    };
    for (const auto& [n, view] : controls)
        if (name == n) return view;
    return nullptr;
}

// The first visible label showing exactly `text`, depth first (the presented screens lie
// above the player's, so later subviews are looked at first).
ui::View* LarkspanTestInputLabel(ui::View& view, const std::string& text) {
    // A hidden or fully transparent view cuts off its whole subtree, so labels under it are never
    // matched.
    if (view.isHidden() || view.alpha() <= 0) return nullptr;
    const auto& subviews = view.subviews();
    // Subviews are checked before the view itself, in reverse order, so the most recently added
    // (topmost) match wins.
    for (auto it = subviews.rbegin(); it != subviews.rend(); ++it)
        if (ui::View* found = LarkspanTestInputLabel(**it, text)) return found;
    auto* label = dynamic_cast<ui::Label*>(&view);
    return label && label->text() == text ? label : nullptr;
}

ui::View* LarkspanTestInputLabelOnScreen(const std::string& text) {
    std::vector<ui::Window*> windows = ui::Application::shared().windows();
    // Windows are also searched in reverse, so a window later in the application's list is
    // searched before the ones before it.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (ui::View* found = LarkspanTestInputLabel(**it, text)) return found;
    return nullptr;
}

void LarkspanTestInputAnswer(const std::string& line, bool understood) {
    // This is the only line the test waits on: every command ends with exactly one of these.
    fnd::log(fnd::LogLevel::Notice,
             std::string(understood ? "larkspan: test input done: " : "larkspan: test input not understood: ") + line);
}

void LarkspanTestInputReport(LarkspanViewController& vc, const std::string& line) {
    EngineState& e = EngineState::shared();
    std::ostringstream text;
    text << "larkspan: test report: pos=" << e.playPos.load() << " speed=" << vc.speed()
         << " pitch=" << vc.pitchShift() << " loop=" << (e.loopEnabled.load() ? 1 : 0) << " in=" << e.loopIn.load()
         << " out=" << e.loopOut.load() << " markers=";
    const char* comma = "";
    for (int64_t m : *vc.markers()) {
        text << comma << m;
        comma = ",";
    }
    text << " loaded=" << (e.songLoaded.load() ? 1 : 0) << " output=" << (e.output && e.output->isRunning() ? 1 : 0)
         << " idle=" << e.idleBlocks.load()
         << " transientLock=" << (e.useTransientLock.load() ? 1 : 0) << " autoBypass=" << (e.useAutoBypass.load() ? 1 : 0);
    // The bus sender port: connected through the hub's graph, and muting its own output.
    const auto& controller = vc.pavirelController();
    // When there is no controller or no sender port, busconnected and busmuted are reported as -1
    // instead of 0 or 1.
    const auto senders = controller ? controller->audioSenderPorts() : std::vector<std::shared_ptr<PVPort>>{};
    const auto* port = senders.empty() ? nullptr : dynamic_cast<const PVAudioSenderPort*>(senders.front().get());
    text << " busconnected=" << (port ? int(port->pavirelConnected()) : -1)
         << " busmuted=" << (port ? int(port->muted()) : -1)
         << " background=" << int(ui::Application::shared().state() == ui::Application::State::Background)
         << " title=" << vc.screen().titleLabel->text();
    fnd::log(fnd::LogLevel::Notice, text.str());
    LarkspanTestInputAnswer(line, true);
}

// Touch down now, up `hold` seconds later; `then` after the recognizers settled.
void LarkspanTestInputTap(ui::Point p, double hold, std::function<void()> then) {
    // Touch index 0 is used for every simulated touch, so commands must not overlap.
    ui::TouchDispatcher::shared().touchBegan(0, p, dispatch::Clock::now());
    (void)dispatch::Queue::main().after(hold, [p, then = std::move(then)] {
        ui::TouchDispatcher::shared().touchEnded(0, p, dispatch::Clock::now());
        (void)dispatch::Queue::main().after(kLarkspanTestInputSettle, then);
    });
}

// What the app's own code would call on the analytics interface. The calls are queued by the
// library; "analytics properties" is queued behind them, so its answer comes once everything
// asked before it was handled.
void LarkspanTestInputAnalytics(std::istringstream& words, const std::string& line) {
    std::string what, name;
    words >> what;
    if (what == "event" && words >> name) {
        fnd::Dictionary parameters;
        for (std::string pair; words >> pair;) {
            const size_t eq = pair.find('=');
            // A pair with no '=' or with an empty key rejects the whole line, and the event is not
            // logged.
            if (eq == std::string::npos || eq == 0) return LarkspanTestInputAnswer(line, false);
            const std::string value = pair.substr(eq + 1);
            // Values of at most 17 digits are sent as integers. Since 10^17 − 1 is below the int64
            // limit of about 9.2 × 10^18, stoll cannot overflow. Longer digit strings and anything
            // else are sent as strings.
            const bool digits = !value.empty() && value.size() < 18 &&
                                std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
            parameters.set(pair.substr(0, eq), digits ? fnd::Value(std::stoll(value)) : fnd::Value(value));
        }
        RUZAnalytics::logEventWithName(name, parameters);
        return LarkspanTestInputAnswer(line, true);
    }
    if (what == "property" && words >> name) {
        std::string value;
        if (words >> value) {
            // The value comes first and the property name second in this call. A missing value
            // passes nullopt.
            RUZAnalytics::setUserPropertyString(value, name);
        } else {
            RUZAnalytics::setUserPropertyString(std::nullopt, name);
        }
        return LarkspanTestInputAnswer(line, true);
    }
    if (what == "collection" && words >> name && (name == "on" || name == "off")) {
        RUZAnalytics::setAnalyticsCollectionEnabled(name == "on");
        return LarkspanTestInputAnswer(line, true);
    }
    if (what == "properties") {
        // The answer is logged from the library's callback on the main queue, not here, so it
        // reflects the calls queued before it.
        RUZAnalytics::userPropertiesIncludingInternal(true, dispatch::Queue::main(), [line](fnd::Dictionary properties) {
            std::string text = "larkspan: test analytics properties:";
            for (const auto& [key, value] : properties) text += " " + key + "=" + value.description();
            fnd::log(fnd::LogLevel::Notice, text);
            LarkspanTestInputAnswer(line, true);
        });
        return;
    }
    LarkspanTestInputAnswer(line, false);
}

// Looks a few times a second whether the recording is complete, then writes it and says so.
void LarkspanTestInputFinishRecording() {
    LarkspanTestRecorder& recorder = LarkspanTestRecorder::shared();
    // An empty optional means the recording is not yet full, and the check is repeated every 0.1
    // s. Otherwise the value says whether writing the file succeeded.
    const std::optional<bool> written = recorder.finishIfFull();
    if (!written) {
        (void)dispatch::Queue::main().after(0.1, [] { LarkspanTestInputFinishRecording(); });
        return;
    }
    fnd::log(fnd::LogLevel::Notice, std::string(*written ? "larkspan: test recorded: " : "larkspan: test recording failed: ") +
                                        recorder.path());
}

// "record SECONDS PATH": answered once the output unit is tapped.
void LarkspanTestInputRecord(std::istringstream& words, const std::string& line) {
    double seconds = 0;
    std::string path;
    EngineState& e = EngineState::shared();
    // Fails when the numbers or the path are missing, there is no output unit, or the recorder
    // refuses to start. The recording's own result is logged later by the polling.
    if (!(words >> seconds >> path) || !e.output || !e.output->unit() ||
        !LarkspanTestRecorder::shared().start(e.output->unit(), seconds, path))
        return LarkspanTestInputAnswer(line, false);
    LarkspanTestInputAnswer(line, true);
    LarkspanTestInputFinishRecording();
}

void LarkspanTestInputRun(const std::string& line) {
    LarkspanViewController* vc = LarkspanTestInputController();
    std::istringstream words(line);
    std::string verb, name;
    words >> verb;
    // analytics and record are handled before the view-controller check, so they work even when
    // the player screen does not exist.
    if (verb == "analytics") return LarkspanTestInputAnalytics(words, line);
    if (verb == "record") return LarkspanTestInputRecord(words, line);
    words >> name;
    if (!vc) return LarkspanTestInputAnswer(line, false);
    if (verb == "report") return LarkspanTestInputReport(*vc, line);
    if (verb == "key" && name == "space") {
        ui::KeyEvent k;
        k.key = ui::Key::Space;
        k.timestamp = dispatch::Clock::now();
        ui::Application::shared().sendKey(k);
        (void)dispatch::Queue::main().after(kLarkspanTestInputSettle, [line] { LarkspanTestInputAnswer(line, true); });
        return;
    }
    if (verb == "screenshot" && !name.empty()) {
        auto shot = ui::Application::shared().screenshot();
        return LarkspanTestInputAnswer(line, shot && shot->writePNG(name).ok());
    }
    if (verb == "taptext") {
        // The rest of the line is the text.
        std::string text = line.substr(std::min(line.size(), verb.size() + 1));
        ui::View* label = LarkspanTestInputLabelOnScreen(text);
        if (!label) return LarkspanTestInputAnswer(line, false);
        return LarkspanTestInputTap(ui::InputSimulator::centerOf(*label), 0.05,
                                    [line] { LarkspanTestInputAnswer(line, true); });
    }
    ui::View* control = LarkspanTestInputControl(vc->screen(), name);
    // Only tap and doubletap are left at this point. Any other verb, or an unknown control name,
    // is not understood.
    if (!control || (verb != "tap" && verb != "doubletap")) return LarkspanTestInputAnswer(line, false);
    const ui::Point p = ui::InputSimulator::centerOf(*control);
    double hold = 0.05;
    // A failed read leaves hold at 0, so it is reset to 0.05. For example, "tap play 0.5" holds
    // for half a second, and "tap play" holds for 0.05.
    if (verb == "tap" && !(words >> hold)) hold = 0.05;
    if (verb == "tap") return LarkspanTestInputTap(p, hold, [line] { LarkspanTestInputAnswer(line, true); });
    // The double tap is two 0.05 s presses 0.1 s apart. It is answered after the second press plus
    // the 0.45 s settle delay.
    ui::TouchDispatcher::shared().touchBegan(0, p, dispatch::Clock::now());
    (void)dispatch::Queue::main().after(0.05, [p, line] {
        ui::TouchDispatcher::shared().touchEnded(0, p, dispatch::Clock::now());
        (void)dispatch::Queue::main().after(0.1, [p, line] {
            LarkspanTestInputTap(p, 0.05, [line] { LarkspanTestInputAnswer(line, true); });
        });
    });
}

}  // namespace

void installLarkspanTestInput() {
    const char* path = std::getenv("LARKSPAN_TEST_INPUT");
    if (!path || !*path) return;
    // Read and write: the pipe never reports its end when the test closes its side
    // between commands. The reader only hands lines to the main queue (a shared instance
    // that outlives it); it stays blocked in read() when the program ends.
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fnd::log(fnd::LogLevel::Error, std::string("larkspan: LARKSPAN_TEST_INPUT: cannot open ") + path);
        return;
    }
    std::thread([fd] {
        // Bytes after the last newline stay in pending until a later read completes the line.
        std::string pending;
        char buf[512];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            // The loop ends on a read error. It does not see an end of file, because this process
            // holds the write side open itself.
            if (n <= 0) return;
            pending.append(buf, size_t(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                // Each line is copied into the main-queue task, so commands run in the order
                // received, one at a time on the main thread.
                if (!line.empty()) dispatch::Queue::main().async([line] { LarkspanTestInputRun(line); });
            }
        }
    }).detach();
    fnd::log(fnd::LogLevel::Notice, std::string("larkspan: test input from ") + path);
}
