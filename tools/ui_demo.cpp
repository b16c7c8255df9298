// larkspan-ui-demo — a window with a few of the toolkit's controls. Each control reports
// what the user did with it on standard output, one line per event, so a test driving the
// window with real X events can check that the controls react:
//
//   ready window=<X window id> scale=<points to pixels>   (after the first frame is shown)
//   layout <name> <x> <y>                                  (centre of each control, window points)
//   button tapped <n> | switch on|off | slider <value> | double tap | key <name>
//   screensaver was <enabled|disabled>, now <...>          (K keeps the screen on, or not)
//   terminated                                             (on SIGTERM or closing the window)
//
// Runs offscreen when there is no display (then "ready window=0").

#include <cstdio>
#include <memory>
#include <string>

#include "platform/dispatch/Timer.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/DisplayHost.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/Window.h"

namespace {

// Flushes after every line, so a test reading standard output through a pipe sees each event as
// soon as it happens rather than when the buffer fills.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Takes the centre of the view's own bounds, converts it with a null destination view, and prints
// it rounded to whole units, so a centre at 100.4 prints as 100.
void reportCentre(const char* name, const ui::View& v) {
    ui::Point c = v.convertPointTo({v.bounds().midX(), v.bounds().midY()}, nullptr);
    char buf[128];
    std::snprintf(buf, sizeof buf, "layout %s %.0f %.0f", name, c.x, c.y);
    say(buf);
}

// Keeps shared pointers to the controls it builds, so the control callbacks and the readiness
// timer can reach them after launch.
class Demo : public ui::ApplicationDelegate {
public:
    // Every full-width element is width - 40 wide at x 20, leaving a 20-point margin on each side
    // of the window.
    bool didFinishLaunching(ui::Application& app, const fnd::Dictionary&) override {
        window_ = std::make_shared<ui::Window>();
        window_->setBackgroundColor(ui::Color::white(0.94));
        double width = window_->bounds().width();

        auto title = std::make_shared<ui::Label>(ui::Rect{20, 16, width - 40, 30});
        title->setText("Larkspan toolkit demo");
        title->setFont(ui::Font::boldSystem(20));
        title->setTextColor(ui::Color::rgb255(40, 44, 51));
        window_->addSubview(title);

        button_ = std::make_shared<ui::Button>(ui::Rect{20, 64, 160, 44}, ui::Button::Type::System);
        button_->setTitle("Tap me");
        button_->setBackgroundColor(ui::Color::white());
        button_->layer().setCornerRadius(10);
        button_->layer().setBorderWidth(1);
        button_->layer().setBorderColor(ui::Color::white(0.8));
        // Uses status_ and progress_, which are assigned further down this method; progress is
        // taps / 5, capped at 1, so 3 taps give 0.6 and 7 taps give 1.0.
        button_->addTarget(ui::TouchUpInside, [this](ui::Control&) {
            ++taps_;
            status_->setText("Taps: " + std::to_string(taps_));
            progress_->setProgress(std::min(1.0, taps_ / 5.0), true);
            say("button tapped " + std::to_string(taps_));
        });
        window_->addSubview(button_);

        // The switch gets only an origin point; its size is left to the control.
        switch_ = std::make_shared<ui::Switch>(ui::Point{220, 70});
        switch_->addTarget(ui::ValueChanged, [this](ui::Control&) {
            say(switch_->isOn() ? "switch on" : "switch off");
        });
        window_->addSubview(switch_);

        slider_ = std::make_shared<ui::Slider>(ui::Rect{20, 124, 300, 31});
        slider_->setValue(0.25);
        slider_->setContinuous(false);
        slider_->addTarget(ui::ValueChanged, [this](ui::Control&) {
            char buf[64];
            // Two decimals, so the initial value 0.25 would print as "slider 0.25".
            std::snprintf(buf, sizeof buf, "slider %.2f", slider_->value());
            say(buf);
        });
        window_->addSubview(slider_);

        pad_ = std::make_shared<ui::View>(ui::Rect{340, 112, 120, 56});
        pad_->setBackgroundColor(ui::Color::rgb255(0, 166, 247));
        pad_->layer().setCornerRadius(8);
        // The label uses the pad's bounds, so it covers the whole pad in the pad's own
        // coordinates.
        auto padLabel = std::make_shared<ui::Label>(pad_->bounds());
        padLabel->setText("Double-tap");
        padLabel->setTextColor(ui::Color::white());
        padLabel->setTextAlignment(ui::TextAlignment::Center);
        pad_->addSubview(padLabel);
        auto doubleTap = std::make_shared<ui::TapGestureRecognizer>([this](ui::GestureRecognizer&) {
            status_->setText("Double tap");
            say("double tap");
        });
        // With two taps required, a single tap on the pad prints nothing.
        doubleTap->setNumberOfTapsRequired(2);
        pad_->addGestureRecognizer(doubleTap);
        window_->addSubview(pad_);

        status_ = std::make_shared<ui::Label>(ui::Rect{20, 170, width - 40, 26});
        status_->setText("Taps: 0");
        window_->addSubview(status_);
        progress_ = std::make_shared<ui::ProgressView>(ui::Rect{20, 204, width - 40, 4});
        window_->addSubview(progress_);

        auto scroll = std::make_shared<ui::ScrollView>(ui::Rect{20, 220, width - 40, 120});
        scroll->setBackgroundColor(ui::Color::white());
        // The content height matches the 15 rows of 40 points (15 × 40 = 600), while only 120
        // points, three rows, are visible at once.
        scroll->setContentSize({width - 40, 600});
        for (int i = 0; i < 15; ++i) {
            // Row width width - 64 at x 12 leaves 12 points free on each side inside the width -
            // 40 scroll view.
            auto row = std::make_shared<ui::Label>(ui::Rect{12, 40.0 * i, width - 64, 40});
            row->setText("Row " + std::to_string(i + 1));
            scroll->addSubview(row);
        }
        window_->addSubview(scroll);

        // Shown last, after every subview has been added.
        window_->makeKeyAndVisible();
        (void)app;
        return true;
    }

    // Every key is consumed. "k" flips the application's idle-timer setting and reports the
    // display host's screensaver state before and after; any other key prints its text, or "other"
    // when the key has none.
    bool keyPressed(const ui::KeyEvent& key) override {
        if (key.text == "k") {  // keeps the screen on, or lets it go again
            auto state = [] { return ui::DisplayHost::screenSaverEnabled() ? "enabled" : "disabled"; };
            std::string was = state();
            ui::Application& app = ui::Application::shared();
            app.setIdleTimerDisabled(!app.isIdleTimerDisabled());
            say("screensaver was " + was + ", now " + state());
            return true;
        }
        say("key " + (key.text.empty() ? std::string("other") : key.text));
        return true;
    }

    void willTerminate(ui::Application&) override { say("terminated"); }

    // Reports readiness once a frame has been shown.
    void watchForFirstFrame() {
        // Polls every 0.05 s until the application has shown at least one frame, then invalidates
        // itself, so the ready and layout lines are printed only once. The window id is 0 when
        // there is no display host.
        readyTimer_ = dispatch::Timer::schedule(0.05, true, [this](dispatch::Timer& t) {
            ui::Application& app = ui::Application::shared();
            if (app.frameCount() == 0) return;
            t.invalidate();
            unsigned long long handle = app.displayHost() ? app.displayHost()->nativeWindowHandle() : 0;
            char buf[128];
            std::snprintf(buf, sizeof buf, "ready window=%llu scale=%g", handle, ui::Screen::main().scale());
            say(buf);
            reportCentre("button", *button_);
            reportCentre("switch", *switch_);
            // The slider reports its thumb's centre rather than its own, converted in the same way
            // as reportCentre does.
            ui::Point thumb = slider_->convertPointTo(slider_->thumbRect().center(), nullptr);
            char t2[96];
            std::snprintf(t2, sizeof t2, "layout thumb %.0f %.0f", thumb.x, thumb.y);
            say(t2);
            reportCentre("pad", *pad_);
        });
    }

private:
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::Button> button_;
    std::shared_ptr<ui::Switch> switch_;
    std::shared_ptr<ui::Slider> slider_;
    std::shared_ptr<ui::View> pad_;
    std::shared_ptr<ui::Label> status_;
    std::shared_ptr<ui::ProgressView> progress_;
    // Holds the polling timer started by watchForFirstFrame.
    std::shared_ptr<dispatch::Timer> readyTimer_;
    // Counts button taps for the status label, the progress bar and the printed line.
    int taps_ = 0;
};

}  // namespace

int main() {
    auto demo = std::make_shared<Demo>();
    // The polling timer is scheduled before run() hands control to the application.
    demo->watchForFirstFrame();
    return ui::Application::shared().run(demo);
}
