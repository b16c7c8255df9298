#include "pavirel/controller/PVConnectionPanelWindow.h"

#include "platform/ui/Application.h"

void PVConnectionPanelWindow::becomeKeyWindow() {
    auto windows = ui::Application::shared().windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        ui::Window* w = *it;
        if (w == this || w->isHidden() || w->level() != ui::kWindowLevelNormal) continue;
        ui::Application::shared().setKeyWindow(w);
        return;
    }
}

ui::View* PVConnectionPanelWindow::hitTest(ui::Point p, const ui::Event* event) {
    ui::View* hit = ui::Window::hitTest(p, event);
    if (!hit) return nullptr;
    if (!(hit->bounds().size == bounds().size)) return hit;
    // The window or its root view: only around the handle tab while one is out. The tab's
    // frame is taken in window coordinates, so the margin is where the finger is.
    if (!recognizer_) return nullptr;
    auto area = area_.lock();
    const ui::View* tab = area ? area.get() : recognizer_->view();
    if (!tab) return nullptr;
    const ui::Rect frame = tab == this ? bounds() : tab->convertRectTo(tab->bounds(), nullptr);
    if (frame.insetBy(-kTabTouchMargin, -kTabTouchMargin).contains(p)) return hit;
    return nullptr;
}
