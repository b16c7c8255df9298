#pragma once
// PlayerPresenter — shows view controllers over the player screen (menus, pickers, the
// recorder, progress alerts) and takes them away again. The screen's controller
// implements it with its own presentation; a feature names this instead of the controller.

#include <functional>
#include <memory>

namespace ui {
class ViewController;
}

class PlayerPresenter {
  public:
    // Presents `controller` over the screen; `completion` runs once it is shown.
    virtual void present(std::shared_ptr<ui::ViewController> controller, bool animated,
                         std::function<void()> completion = {}) = 0;
    // Dismisses what the screen presents; `completion` runs once it is gone.
    virtual void dismissPresented(bool animated, std::function<void()> completion = {}) = 0;
    // What the screen presents now, or null.
    virtual ui::ViewController* presented() const = 0;

  protected:
    ~PlayerPresenter() = default;
};
