#pragma once
// PVConnectionPanelViewController — the root controller of the panel window. It tells the
// panel about size transitions (before, and once the transition has completed) and answers
// the status-bar questions as the app's own front controller does, so the panel window
// never changes the status bar. Main thread only.

#include <memory>

#include "platform/ui/ViewController.h"

class PVConnectionPanelSurface;

class PVConnectionPanelViewController : public ui::ViewController {
  public:
    // `panel` is held weakly: the panel owns the window this controller is the root of.
    explicit PVConnectionPanelViewController(std::weak_ptr<PVConnectionPanelSurface> panel)
        : panel_(std::move(panel)) {}

    void loadView() override;
    void viewWillTransitionToSize(ui::Size size, ui::TransitionCoordinator& coordinator) override;

  private:
    std::weak_ptr<PVConnectionPanelSurface> panel_;
};
