/*
 * Turns the loop, A, B and mark buttons' gestures into edits of the engine's shared loop bounds
 * and of the player's marker list. installControls must run after a shared_ptr owns this object,
 * because it calls shared_from_this and wires every handler through weakAction. The loop handlers
 * read and write EngineState's atomics directly, take snap points from transport_ and switch the
 * loop through controls_. A single tap on A or B records the loop's length before moving its
 * point, and the double tap that follows rebuilds the loop from that length. Markers are edited in
 * place in state_.markers.
 */
#include "app/player/LoopAndMarkers.h"

#include <algorithm>
#include <cmath>

#include "app/player/GestureStates.h"
#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenControls.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerState.h"
#include "app/player/Transport.h"
#include "app/player/WeakAction.h"
#include "app/settings/SettingsKeys.h"
#include "engine/EngineState.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Button.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/TapGestureRecognizer.h"

namespace {

// Reads songLoaded on every call, so each guard sees the engine's current state rather than the
// state at wiring time.
bool haveSong() { return EngineState::shared().songLoaded.load(); }

}  // namespace

void LoopAndMarkers::installControls() {
    PlayerScreenView& s = screenAccess_.screen();
    // shared_from_this fails unless a shared_ptr already owns this object, so construction alone
    // is not enough before wiring.
    std::shared_ptr<LoopAndMarkers> me = shared_from_this();
    // Both adapters turn a member pointer into a gesture action through weakAction: tap serves
    // handlers without arguments, hold serves those that take the recognizer.
    auto tap = [&](void (LoopAndMarkers::*method)()) { return weakAction(me, method); };
    auto hold = [&](void (LoopAndMarkers::*method)(ui::GestureRecognizer&)) { return weakAction(me, method); };
    // The single and the double tap are separate recognizers on one button: a double
    // tap delivers the single tap first.
    auto wire = [&](ui::Button& button, void (LoopAndMarkers::*single)(), void (LoopAndMarkers::*twice)(),
                    void (LoopAndMarkers::*press)(ui::GestureRecognizer&)) {
        button.addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>(tap(single)));
        auto doubleTap = std::make_shared<ui::TapGestureRecognizer>(tap(twice));
        doubleTap->setNumberOfTapsRequired(2);
        button.addGestureRecognizer(doubleTap);
        button.addGestureRecognizer(std::make_shared<ui::LongPressGestureRecognizer>(hold(press)));
    };
    wire(*s.loopButton, &LoopAndMarkers::onLoopTap, &LoopAndMarkers::onLoopDoubleTap, &LoopAndMarkers::onLoopLongPress);
    wire(*s.loopAButton, &LoopAndMarkers::onLoopATap, &LoopAndMarkers::onLoopADoubleTap,
         &LoopAndMarkers::onLoopALongPress);
    wire(*s.loopBButton, &LoopAndMarkers::onLoopBTap, &LoopAndMarkers::onLoopBDoubleTap,
         &LoopAndMarkers::onLoopBLongPress);

    s.markButton->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>(tap(&LoopAndMarkers::onMark)));
    auto clearAll = std::make_shared<ui::LongPressGestureRecognizer>(hold(&LoopAndMarkers::onMarkLongPress));
    // Clearing every marker needs a full one-second hold. The loop buttons' long presses keep the
    // recognizer's default duration.
    clearAll->setMinimumPressDuration(1.0);
    s.markButton->addGestureRecognizer(clearAll);
}

bool LoopAndMarkers::autoEnableLoop() const {
    return fnd::UserDefaults::standard().boolForKey(settings::kAutoEnableLoop);
}

// ------------------------------------------------------------------ the loop button

void LoopAndMarkers::onLoopTap() {
    if (haveSong()) onLoop();
}

void LoopAndMarkers::onLoop() {
    // The new state inverts the engine's loopEnabled flag as read at tap time.
    if (haveSong()) controls_.setLoopState(!EngineState::shared().loopEnabled.load());
}

void LoopAndMarkers::onLoopDoubleTap() {
    if (!haveSong()) return;
    EngineState& engine = EngineState::shared();
    fnd::log(fnd::LogLevel::Notice, "onLoopDoubleTap");
    // One past the position, so that a snap point exactly at the position counts.
    int64_t prev = transport_.getPrevSnapPoint(engine.playPos.load() + 1);
    // next is found from prev, not from the position, so the loop spans the one snap interval
    // holding the position: with snap points at 1000 and 2000 and the position at 1500, the loop
    // becomes 1000 to 2000.
    int64_t next = transport_.getNextSnapPoint(prev);
    fnd::logf(fnd::LogLevel::Notice, "prevSnap: %f", double(prev));
    fnd::logf(fnd::LogLevel::Notice, "nextSnap: %f", double(next));
    engine.loopOut.store(next);
    engine.loopIn.store(prev);
    controls_.setLoopState(true);
}

void LoopAndMarkers::onLoopLongPress(ui::GestureRecognizer& recognizer) {
    if (haveSong() && gestureBegan(recognizer)) onLoopCancel();
}

void LoopAndMarkers::onLoopCancel() {
    if (!haveSong()) return;
    EngineState& engine = EngineState::shared();
    // Clearing spans the whole song, from 0 to songEnd, and switches the loop off.
    engine.loopOut.store(engine.songEnd());
    engine.loopIn.store(0);
    controls_.setLoopState(false);
}

// ------------------------------------------------------------------ A

void LoopAndMarkers::onLoopATap() { recordLengthAndSet(true); }

void LoopAndMarkers::onLoopADoubleTap() {
    EngineState& engine = EngineState::shared();
    // B becomes A plus the length the preceding single tap recorded, clamped to songEnd. With a
    // loop of 1000 to 3000, a single tap on A at 5000 records 2000; the double tap then puts B at
    // min(songEnd, 7000).
    engine.loopOut.store(std::min(engine.songEnd(), engine.loopIn.load() + loopLenOnFirstTap_));
}

void LoopAndMarkers::onLoopALongPress(ui::GestureRecognizer& recognizer) {
    if (haveSong() && gestureBegan(recognizer)) resetLoopIn();
}

void LoopAndMarkers::resetLoopIn() {
    if (haveSong()) EngineState::shared().loopIn.store(0);
}

void LoopAndMarkers::onLoopIn() { setLoopPoint(true); }

// ------------------------------------------------------------------ B

void LoopAndMarkers::onLoopBTap() { recordLengthAndSet(false); }

void LoopAndMarkers::onLoopBDoubleTap() {
    EngineState& engine = EngineState::shared();
    // A becomes B minus the recorded length, clamped at 0. A loop of 1000 to 3000 with B tapped at
    // 500 records 2000 and gives A = max(0, -1500) = 0.
    engine.loopIn.store(std::max<int64_t>(0, engine.loopOut.load() - loopLenOnFirstTap_));
}

void LoopAndMarkers::onLoopBLongPress(ui::GestureRecognizer& recognizer) {
    if (haveSong() && gestureBegan(recognizer)) resetLoopOut();
}

void LoopAndMarkers::resetLoopOut() {
    if (haveSong()) EngineState::shared().loopOut.store(EngineState::shared().songEnd());
}

void LoopAndMarkers::onLoopOut() { setLoopPoint(false); }

// ------------------------------------------------------------------ A and B alike

void LoopAndMarkers::recordLengthAndSet(bool start) {
    if (!haveSong()) return;
    const EngineState& engine = EngineState::shared();
    // Taken before setLoopPoint moves either end, so it is the length the loop had before this
    // tap.
    loopLenOnFirstTap_ = engine.loopOut.load() - engine.loopIn.load();
    setLoopPoint(start);
}

void LoopAndMarkers::setLoopPoint(bool start) {
    if (!haveSong()) return;
    EngineState& engine = EngineState::shared();
    const int64_t p = engine.playPos.load();
    const bool playing = engine.playState.load() == PlayState::Play;
    // Picking the atomics by side lets one body serve both A and B.
    std::atomic<int64_t>& own = start ? engine.loopIn : engine.loopOut;
    std::atomic<int64_t>& other = start ? engine.loopOut : engine.loopIn;
    const int64_t o = other.load();
    // The other end moves to the next snap point past a point set on or beyond it (while
    // playing, a point exactly on the other end is where the wrap lands and keeps it).
    if ((start ? p > o : p < o) || (p == o && !playing))
        other.store(start ? transport_.getNextSnapPoint(p) : transport_.getPrevSnapPoint(p));
    own.store(p);
    if (autoEnableLoop()) controls_.setLoopState(true);
}

// ------------------------------------------------------------------ markers

void LoopAndMarkers::onMark() {
    if (!haveSong()) return;
    std::vector<int64_t>& markers = *state_.markers;
    const int64_t p = EngineState::shared().playPos.load();
    // The first marker at the smallest distance.
    auto nearest = markers.end();
    // best is meaningless until the first marker, which the nearest == end test always accepts.
    uint64_t best = 0;
    for (auto it = markers.begin(); it != markers.end(); ++it) {
        // Subtracting the smaller from the larger keeps the distance unsigned and non-negative.
        // The strict < below keeps the earliest marker on ties.
        uint64_t d = *it > p ? uint64_t(*it) - uint64_t(p) : uint64_t(p) - uint64_t(*it);
        if (nearest == markers.end() || d < best) {
            nearest = it;
            best = d;
        }
    }
    if (nearest != markers.end() && best == 0) {
        markers.erase(nearest);  // a marker exactly here: tapping removes it
        return;
    }
    // With the position at 2,500,000, a marker at 1,000,000 lies 1,500,000 away, within 2,032,128.
    // It is erased and re-added at the position, which moves it to the list's end.
    if (nearest != markers.end() && best <= uint64_t(kMarkerMoveDistance)) markers.erase(nearest);
    markers.push_back(p);
}

void LoopAndMarkers::onMarkLongPress(ui::GestureRecognizer& recognizer) {
    if (!gestureBegan(recognizer)) return;
    fnd::log(fnd::LogLevel::Notice, "onMarkLongPress");
    // Unlike the other handlers this does not check for a song. It empties the shared list in
    // place.
    state_.markers->clear();
}
