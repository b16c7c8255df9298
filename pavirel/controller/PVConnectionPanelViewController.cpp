#include "pavirel/controller/PVConnectionPanelViewController.h"

#include "pavirel/controller/PVConnectionPanel.h"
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
    if (auto panel = connectionPanel()) panel->orientationWillChange();
    std::weak_ptr<PVConnectionPanel> weak = panel_;
    coordinator.animateAlongside([] {},
                                 [weak] {
                                     if (auto panel = weak.lock()) panel->orientationChanged();
                                 });
}
