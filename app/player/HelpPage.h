#pragma once
// HelpPage — the app's built-in help: the bundled page "LarkspanHelp/index.html" shown in
// a web view over the player screen, 50 points in from every edge. The help button shows
// it and a second press takes it away; so do the close button on the page's corner, a
// click anywhere outside the page (which does nothing else), and Escape (PlayerShortcuts). Links inside the help move within it; links to
// the web or mail open on the desktop (xdg-open, through the web view). A missing page
// leaves an empty view, which the button takes away as well.
//
// The page's view is held in one process-wide reference while it is shown. Main thread
// only.

#include <memory>

namespace ui {
class Button;
class WebView;
}
class PlayerScreenAccess;

class HelpPage : public std::enable_shared_from_this<HelpPage> {
  public:
    static constexpr double kInset = 50;
    static constexpr double kCloseButtonSize = 36;

    // `screen` holds the help button and is what the page covers.
    explicit HelpPage(PlayerScreenAccess& screen) : screenAccess_(screen) {}

    // Makes the screen's help button call onHelp.
    void installControl();
    void onHelp();
    // The help page while it is shown, else null.
    static const std::shared_ptr<ui::WebView>& view();
    // While the page is shown: its close button, and the clear layer under it that takes a
    // click outside.
    static const std::shared_ptr<ui::Button>& closeButton();
    static const std::shared_ptr<ui::Button>& outside();

  private:
    PlayerScreenAccess& screenAccess_;
};
