#pragma once
// LoopAndMarkers — the A/B loop and the user's markers.
//
// The loop lives in the engine (loopIn, loopOut, loopEnabled; the engine wraps the
// position inside it while playing). Three buttons drive it: the loop button switches it
// on and off (double tap: loop between the snap points around the position; hold: clear
// it to the whole song, off), A and B set its start and end at the position (double tap:
// keep the loop's earlier length from the point just set; hold: back to the song's start
// or end). With "autoEnableLoop" on, setting A or B also switches the loop on.
//
// Markers are positions in 1/256 frame, in the order they were added, in the list the
// waveform draws (PlayerState::markers). The mark button adds one at the position, or
// moves the nearest one there when it lies within 0.18 s, or removes one exactly there;
// holding it removes them all.
//
// Handlers do nothing without a song, except the double taps of A and B. Main thread only.

#include <atomic>
#include <cstdint>
#include <memory>

namespace ui {
class GestureRecognizer;
}
class PlayerScreenAccess;
class PlayerScreenControls;
class Transport;
struct PlayerState;

class LoopAndMarkers : public std::enable_shared_from_this<LoopAndMarkers> {
public:
    // A marker this close to the position (7,938 frames, 0.18 s) moves there instead of
    // a new one being added.
    static constexpr int64_t kMarkerMoveDistance = 2032128;

    // `screen` holds the buttons; `controls` switches the loop (and its button's
    // state); the transport gives the snap points.
    LoopAndMarkers(PlayerScreenAccess& screen, PlayerScreenControls& controls, PlayerState& state, Transport& transport)
        : screenAccess_(screen), controls_(controls), state_(state), transport_(transport) {}

    // Wires the loop, A, B and mark buttons' gestures.
    void installControls();

    void onLoopTap();
    void onLoop();
    void onLoopDoubleTap();
    void onLoopLongPress(ui::GestureRecognizer& recognizer);
    void onLoopCancel();
    void onLoopATap();
    void onLoopADoubleTap();
    void onLoopALongPress(ui::GestureRecognizer& recognizer);
    void resetLoopIn();
    void onLoopIn();
    void onLoopBTap();
    void onLoopBDoubleTap();
    void onLoopBLongPress(ui::GestureRecognizer& recognizer);
    void resetLoopOut();
    void onLoopOut();

    void onMark();
    void onMarkLongPress(ui::GestureRecognizer& recognizer);

    int64_t loopLenOnFirstTap() const { return loopLenOnFirstTap_; }

private:
    bool autoEnableLoop() const;
    // A single tap on A (start) or B: remember the loop's length, then set the point.
    void recordLengthAndSet(bool start);
    // A (start) or B at the position.
    void setLoopPoint(bool start);

    PlayerScreenAccess& screenAccess_;
    PlayerScreenControls& controls_;
    PlayerState& state_;
    Transport& transport_;
    // The loop's length when A or B was last tapped once: a double tap restores it.
    int64_t loopLenOnFirstTap_ = 0;
};
