#pragma once
// PVButtonScrollView — a scroll view whose drag may always take over a touch that began
// on a button (ui::Button or a subclass); for other content views it answers as every
// scroll view does. Main thread only.

#include "platform/ui/ScrollView.h"

class PVButtonScrollView : public ui::ScrollView {
  public:
    using ui::ScrollView::ScrollView;
    bool touchesShouldCancelInContentView(ui::View* view) override;
};
