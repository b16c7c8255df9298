#pragma once
// PlayerShortcuts — the player's keys on the desktop, where hands stay on the instrument
// and a foot pedal sends keys: every control of the player screen has one, the window and
// the app close the desktop's way, and Escape takes the help away. The help page lists the
// same keys.
//
//   Space              play / pause          Ctrl+O   import a file
//   Left / Right       rewind / fast forward Ctrl+E   export
//   - / = (+)          speed down / up       Ctrl+,   settings
//   [ / ]              pitch down / up       F1       help
//   A / B / L / M      loop start / end / loop on-off / mark
//   Escape             closes the help       Ctrl+W   close the window   Ctrl+Q  quit
//
// What a caller may rely on:
// - keyPressed() answers whether it took the key. Keys for the screen's controls act only
//   while the player is the front-most screen (nothing presented over it), so typing into
//   a sheet or a menu never reaches the song; Space, F1, Escape (for the help) and the
//   window's keys act whatever is shown. An Escape it does not take is left to the toolkit,
//   which cancels the front-most presentation.
// - Ctrl+Q and Ctrl+W end the app as closing its window does (resign active, terminate).
// Main thread only.

#include <memory>

namespace ui {
struct KeyEvent;
}
class LarkspanViewController;

class PlayerShortcuts {
  public:
    explicit PlayerShortcuts(std::weak_ptr<LarkspanViewController> player) : player_(std::move(player)) {}

    bool keyPressed(const ui::KeyEvent& key);

  private:
    std::weak_ptr<LarkspanViewController> player_;
};
