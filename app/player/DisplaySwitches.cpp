/*
 * Drives the player screen's display controls from the settings and ties the engine's two switches
 * to EngineState. installControls copies the engine's current flags onto the switches and routes
 * each switch's changes back to a member function through a weak pointer. The show methods change
 * visibility and heights on the screen view; showKeyboard also tells the vocoder whether its
 * analysis is wanted, following the keyboard's visibility.
 */
#include "app/player/DisplaySwitches.h"

#include <string>

#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenView.h"
#include "app/views/KeyboardView.h"
#include "app/views/LocalizedString.h"
#include "engine/EngineState.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"

void DisplaySwitches::installControls() {
    PlayerScreenView& s = screenAccess_.screen();
    EngineState& engine = EngineState::shared();
    std::weak_ptr<DisplaySwitches> weak = weak_from_this();
    // A table of both switches lets one loop give them the same title, accessibility and
    // change-handler set-up.
    struct EngineSwitch {
        ui::Label& title;
        ui::Switch& control;
        const char* titleKey;
        const char* hintKey;
        // Read once at install: a later change to the engine flag made elsewhere does not move the
        // switch.
        bool on;
        void (DisplaySwitches::*action)(ui::Switch&);
    };
    const EngineSwitch switches[] = {
        {*s.transientLockTitle, *s.transientLockSwitch, "TRANSIENT_LOCK_TITLE", "VO_TRANSIENT_LOCK_HINT",
         engine.useTransientLock.load(), &DisplaySwitches::onTransientLockChange},
        {*s.autoBypassTitle, *s.autoBypassSwitch, "AUTO_BYPASS_TITLE", "VO_AUTO_BYPASS_HINT",
         engine.useAutoBypass.load(), &DisplaySwitches::onAutoBypassChange},
    };
    for (const EngineSwitch& e : switches) {
        e.title.setText(LocalizedString(e.titleKey));
        e.control.setOn(e.on);
        e.control.setAccessibilityLabel(e.title.text());
        e.control.setAccessibilityHint(LocalizedString(e.hintKey));
        // The handler holds a weak pointer, so the control does not keep DisplaySwitches alive;
        // after it is gone a flip does nothing. The member pointer is captured by value from the
        // table.
        e.control.addTarget(ui::ValueChanged, [weak, action = e.action](ui::Control& sender) {
            if (auto self = weak.lock()) ((*self).*action)(static_cast<ui::Switch&>(sender));
        });
    }
    s.setNeedsLayout();  // the titles' widths place the row
}

void DisplaySwitches::showKeyboard(bool show) {
    PlayerScreenView& s = screenAccess_.screen();
    KeyboardView& keyboard = *s.keyboardView;
    // Only a real change of visibility changes the keyboard height, so repeated calls with the
    // same value leave the layout alone.
    if (show && keyboard.isHidden()) {
        keyboard.setHidden(false);
        bool pad = fnd::Device::current().userInterfaceIdiom() == fnd::UserInterfaceIdiom::Pad;
        // 130 points on a pad, 60 on other devices.
        s.setKeyboardHeight(pad ? 130 : 60);
    } else if (!show && !keyboard.isHidden()) {
        keyboard.setHidden(true);
        s.setKeyboardHeight(0);
    }
    // Redrawn on every call, even when the visibility did not change.
    s.waveformContainer->setNeedsDisplay();
    keyboard.setNeedsDisplay();
    // The vocoder may not exist yet; when it does, analysis follows the keyboard's final
    // visibility, so a hidden keyboard turns it off.
    if (auto& vocoder = EngineState::shared().vocoder) vocoder->setAnalysisWanted(!keyboard.isHidden());
}

void DisplaySwitches::showVolumeControl(bool show) {
    PlayerScreenView& s = screenAccess_.screen();
    s.setVolumeControlHeight(show ? 32 : 0);
    // Lays out at the new height before the container's visibility is changed.
    s.layoutIfNeeded();
    s.volumeControlContainer->setHidden(!show);
}

void DisplaySwitches::showBPM(bool show) {
    ui::Label& label = *screenAccess_.screen().bpmLabel;
    // Nothing happens when the label already shows the requested state.
    if (label.isHidden() == !show) return;
    label.setHidden(!show);
}

void DisplaySwitches::showTrackNumber(bool show) {
    ui::Label& label = *screenAccess_.screen().trackNumberLabel;
    if (label.isHidden() == !show) return;
    label.setHidden(!show);
}

void DisplaySwitches::updateTrackNumber(int64_t track, int64_t trackCount, int64_t disc, int64_t discCount) {
    // A zero counts as unknown and prints "-": track 7 of count 0 gives "7/-".
    std::string t = track != 0 ? fnd::format("%ld", long(track)) : "-";
    std::string c = trackCount != 0 ? fnd::format("%ld", long(trackCount)) : "-";
    std::string text = t + "/" + c;
    // The disc part appears only for a positive disc in a set of more than one: disc 1 of 2 gives
    // "7/12 (1/2)", disc 1 of 1 gives just "7/12".
    if (disc > 0 && discCount > 1) text += fnd::format(" (%ld/%ld)", long(disc), long(discCount));
    screenAccess_.screen().trackNumberLabel->setText(text);
}

void DisplaySwitches::onTransientLockChange(ui::Switch& sender) {
    // The engine flag is the only store; the switch position is not saved, so the next launch
    // starts from the engine's default.
    EngineState::shared().useTransientLock.store(sender.isOn());
    fnd::logf(fnd::LogLevel::Notice, "onTransientLockChange %s", sender.isOn() ? "ON" : "OFF");
}

void DisplaySwitches::onAutoBypassChange(ui::Switch& sender) {
    EngineState::shared().useAutoBypass.store(sender.isOn());
    fnd::logf(fnd::LogLevel::Notice, "onAutoBypassChange %s", sender.isOn() ? "ON" : "OFF");
}
