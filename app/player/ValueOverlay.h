#pragma once
// ValueOverlay — the large speed or pitch read-out shown in the middle of the screen
// while the value changes (type 0 speed, any other type pitch). With auto-hide it goes
// one second after the last change.
//
// Main thread only.

#include <memory>
#include <string>

namespace dispatch {
class Timer;
}
class PlayerScreenAccess;
struct PlayerState;
class ValueOverviewView;

class ValueOverlay : public std::enable_shared_from_this<ValueOverlay> {
public:
    ValueOverlay(PlayerScreenAccess& screen, const PlayerState& state) : screenAccess_(screen), state_(state) {}
    ~ValueOverlay();

    void showValueOverviewWithType(unsigned type, bool autohide);
    void hideValueOverview();
    std::string valueOverviewTitleWithType(unsigned type) const;
    std::string valueOverviewValueWithType(unsigned type) const;
    void scheduleHideOverviewValueTimer();
    void invalidateHideOverviewValueTimer();

    // The overlay on screen, if any; a changing value updates its texts.
    const std::shared_ptr<ValueOverviewView>& view() const { return view_; }
    void update(unsigned type, const std::string& value);
    // Removes the overlay at once (the pitch drag's end).
    void discard();

private:
    PlayerScreenAccess& screenAccess_;
    const PlayerState& state_;
    std::shared_ptr<ValueOverviewView> view_;
    std::shared_ptr<dispatch::Timer> hideTimer_;
};
