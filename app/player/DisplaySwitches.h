#pragma once
// DisplaySwitches — what the settings switch on the player screen: the keyboard, the
// volume control, the BPM and track-number labels, and the engine's transient lock and
// auto-bypass. Main thread only.

#include <cstdint>

namespace ui {
class Switch;
}
class LarkspanViewController;

class DisplaySwitches {
public:
    explicit DisplaySwitches(LarkspanViewController& vc) : vc_(vc) {}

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
    LarkspanViewController& vc_;
};
