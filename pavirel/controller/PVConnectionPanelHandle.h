#pragma once
// PVConnectionPanelHandle — the grip: a chevron pointing at the panel's edge on the panel
// itself, a rounded bar on the handle tab. Mid grey on a clear background. Main thread only.

#include "pavirel/controller/PVConnectionPanelPosition.h"
#include "platform/ui/View.h"

class PVConnectionPanelHandle : public ui::View {
  public:
    PVConnectionPanelHandle();
    explicit PVConnectionPanelHandle(const ui::Rect& frame);

    PVConnectionPanelPosition position() const { return position_; }
    void setPosition(PVConnectionPanelPosition p);
    bool horizontal() const { return horizontal_; }
    void setHorizontal(bool h);
    bool chevronMode() const { return chevronMode_; }
    void setChevronMode(bool on);

    void draw(ui::GraphicsContext& ctx, const ui::Rect& dirty) override;

  private:
    PVConnectionPanelPosition position_ = PVConnectionPanelPositionRight;
    bool horizontal_ = false, chevronMode_ = false;
};
