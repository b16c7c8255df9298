#pragma once
// PVConnectionPanelViewController — the root controller of the panel window. It tells the
// panel about size transitions (before, and once the transition has completed) and answers
// the status-bar questions as the app's own front controller does, so the panel window
// never changes the status bar. Main thread only.

#include <memory>

#include "platform/ui/ViewController.h"

class PVConnectionPanel;

class PVConnectionPanelViewController : public ui::ViewController {
  public:
    std::shared_ptr<PVConnectionPanel> connectionPanel() const { return panel_.lock(); }
    void setConnectionPanel(std::weak_ptr<PVConnectionPanel> p) { panel_ = std::move(p); }

    void loadView() override;
    void viewWillTransitionToSize(ui::Size size, ui::TransitionCoordinator& coordinator) override;

  private:
    std::weak_ptr<PVConnectionPanel> panel_;
};
