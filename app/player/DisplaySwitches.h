#pragma once
// DisplaySwitches — what the settings switch on the player screen: the keyboard, the
// volume control, the BPM and track-number labels, and the engine's transient lock and
// auto-bypass. Main thread only.
//
// The engine's two switches sit on the player screen itself. They are not stored: both are
// on at every launch (the engine starts with them on), and a switch shows what the engine
// does now.

#include <cstdint>
#include <memory>

namespace ui {
class Switch;
}
class PlayerScreenAccess;

class DisplaySwitches : public std::enable_shared_from_this<DisplaySwitches> {
public:
    // `screen` holds the switches and labels shown.
    explicit DisplaySwitches(PlayerScreenAccess& screen) : screenAccess_(screen) {}

    // Titles the engine switches, shows the engine's current state on them and makes a
    // flip of either reach the engine.
    void installControls();

    // The keyboard also decides whether the vocoder publishes its spectrum.
    void showKeyboard(bool show);
    void showVolumeControl(bool show);
    void showBPM(bool show);
    void showTrackNumber(bool show);
    // "7/12", with " (1/2)" for a set of several discs; "-" for what is not known.
    void updateTrackNumber(int64_t track, int64_t trackCount, int64_t disc, int64_t discCount);
    void onTransientLockChange(ui::Switch& sender);
    void onAutoBypassChange(ui::Switch& sender);

private:
    PlayerScreenAccess& screenAccess_;
};
