#pragma once
// PVConnectionPanelWindow — the connection panel's own window, a strip along the panel's
// edge at status-bar level.
//
// What a caller may rely on:
// - It never becomes the key window: asked to, it hands key status to the front-most
//   visible window of normal level.
// - It takes only touches on the panel, its buttons and the handle tab. Its bare
//   background lets touches through to the windows below, except, while a handle tab is
//   out (`gestureRecognizer` set), within 50 points around the tab's frame, where a drag of
//   the tab may start.
// Main thread only.

#include <memory>

#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Window.h"

class PVConnectionPanelWindow : public ui::Window {
  public:
    static constexpr double kTabTouchMargin = 50;

    using ui::Window::Window;

    const std::shared_ptr<ui::GestureRecognizer>& gestureRecognizer() const { return recognizer_; }
    // `area` is the view whose frame (grown by the margin) the window claims while the
    // recognizer is set: the handle tab. Without one, the recognizer's own view.
    void setGestureRecognizer(std::shared_ptr<ui::GestureRecognizer> r, std::weak_ptr<ui::View> area = {}) {
        recognizer_ = std::move(r);
        area_ = std::move(area);
    }

    void becomeKeyWindow() override;
    ui::View* hitTest(ui::Point p, const ui::Event* event) override;

  private:
    std::shared_ptr<ui::GestureRecognizer> recognizer_;
    std::weak_ptr<ui::View> area_;
};
