#pragma once
// PlayerScreenAccess — the player screen's views, for a feature that reads or changes them
// (the video pane, the overlay, the buttons a menu is anchored to). The screen's
// controller implements it; a feature that names this instead of the controller depends
// on the views and nothing else of the screen.

#include <memory>

namespace ui {
class View;
}
class PlayerScreenView;

class PlayerScreenAccess {
  public:
    // The screen's views, loaded when needed.
    virtual PlayerScreenView& screen() = 0;
    // The screen's root view (what a popover over the whole screen is anchored to).
    virtual std::shared_ptr<ui::View> rootView() = 0;
    // Whether the views exist yet (screen() would load them): a feature that only brings
    // the views in line with its state does nothing before they are loaded.
    virtual bool isScreenLoaded() const = 0;

  protected:
    ~PlayerScreenAccess() = default;
};
