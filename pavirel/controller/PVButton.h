#pragma once
// PVButton — a panel button that calls its target's action with itself and carries a
// context object (the app or the trigger it stands for). It can scale its image.
//
// What a caller may rely on:
// - The action runs for the control events it was registered for (touch-up-inside by
//   default) and never after the button is gone: destroying it clears target and context.
// - The image is centred in the content rectangle at `iconScale` times its size (0 means
//   1), its origin rounded half away from zero.
// Main thread only.

#include <functional>
#include <memory>

#include "platform/foundation/Object.h"
#include "platform/ui/Button.h"

class PVButton : public ui::Button {
  public:
    using Action = std::function<void(PVButton& sender)>;

    PVButton() : ui::Button(ui::Button::Type::Custom) {}
    explicit PVButton(const ui::Rect& frame) : ui::Button(frame, ui::Button::Type::Custom) {}
    ~PVButton() override;

    // Stores the action and context and lets triggerAction() run on `events`. The action
    // should hold its target weakly: the button does not own what it calls.
    void setTarget(Action action, std::shared_ptr<fnd::Object> context, unsigned events);
    void setTarget(Action action, std::shared_ptr<fnd::Object> context) {
        setTarget(std::move(action), std::move(context), ui::TouchUpInside);
    }
    void triggerAction();

    const std::shared_ptr<fnd::Object>& context() const { return context_; }
    void setContext(std::shared_ptr<fnd::Object> c) { context_ = std::move(c); }
    double iconScale() const { return iconScale_; }
    void setIconScale(double s) {
        iconScale_ = s;
        setNeedsLayout();
    }

    ui::Rect imageRectForContentRect(const ui::Rect& contentRect) const override;

  private:
    Action action_;
    std::shared_ptr<fnd::Object> context_;
    double iconScale_ = 0;
    size_t registration_ = 0;
    unsigned events_ = 0;
};
