#pragma once
// The key window's stack of view controllers and the choice of the one whose screen the
// user sees. Main thread.
//
// What a caller may rely on:
// - VZAKeyWindowStack answers the key window's stack, creating an empty one on it when it
//   has none; null only when there is no key window.
// - VZACompactStack drops every entry whose controller is gone.
// - VZATopTrackedViewController picks, from the top of the stack down: first a controller
//   whose screen the app set by hand and which is on screen; then the first on-screen
//   controller that has a screen or leads, through a container (navigation: its visible
//   controller, tab: its selected one, page: its first) or a presentation, to an on-screen
//   controller; a controller among siblings that are off screen stands for its parent when
//   the parent has a screen. When nothing qualifies the bottom entry is the answer; an
//   empty stack answers null (and logs 31011).

#include <cstddef>
#include <memory>

#include "analytics/reporters/VZAScreenClassName.h"

std::shared_ptr<VZAScreenStack> VZAKeyWindowStack();
void VZACompactStack(VZAScreenStack& stack);
// The first index of the controller, or npos.
inline constexpr size_t kVZAStackNotFound = static_cast<size_t>(-1);
size_t VZAIndexOfViewController(const ui::ViewController& viewController, const VZAScreenStack& stack);
std::shared_ptr<ui::ViewController> VZATopTrackedViewController(VZAScreenStack& stack);
