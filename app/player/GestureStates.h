#pragma once
// Phases of a continuous gesture as the player's handlers read them: a press or pan has
// begun, or it is over (ended or cancelled).

#include "platform/ui/GestureRecognizer.h"

inline bool gestureBegan(const ui::GestureRecognizer& r) { return r.state() == ui::GestureRecognizer::State::Began; }

inline bool gestureEndedOrCancelled(const ui::GestureRecognizer& r) {
    return r.state() == ui::GestureRecognizer::State::Ended || r.state() == ui::GestureRecognizer::State::Cancelled;
}
