/*
 * Gives the panel window a clear, self-resizing root view and tells the panel about size
 * transitions, once before and once on completion.
 */
#include "pavirel/controller/PVConnectionPanelViewController.h"

#include "pavirel/controller/PVConnectionPanelSurface.h"
#include "platform/ui/View.h"

void PVConnectionPanelViewController::loadView() {
    auto v = std::make_shared<ui::View>();
    v->setBackgroundColor(ui::Color::clear());
    v->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleHeight);
    setView(std::move(v));
}

void PVConnectionPanelViewController::viewWillTransitionToSize(ui::Size size,
                                                               ui::TransitionCoordinator& coordinator) {
    ui::ViewController::viewWillTransitionToSize(size, coordinator);
    if (auto panel = panel_.lock()) panel->orientationWillChange();
    // Captured weakly so the completion block does not keep the panel alive; if the panel is gone
    // by then, nothing is called.
    std::weak_ptr<PVConnectionPanelSurface> weak = panel_;
    coordinator.animateAlongside([] {},
                                 [weak] {
                                     if (auto panel = weak.lock()) panel->orientationChanged();
                                 });
}
