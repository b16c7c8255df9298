#pragma once
// PVConnectionPanelInsetView — the light grey box beside an open app's button that holds
// its switch-to-app and trigger buttons, with a notch pointing at the app's button (at the
// top centre in a column, at the left middle in a row). Main thread only.

#include "pavirel/controller/PVConnectionPanelPosition.h"
#include "platform/ui/Path.h"
#include "platform/ui/View.h"

class PVConnectionPanelInsetView : public ui::View {
  public:
    PVConnectionPanelInsetView();
    explicit PVConnectionPanelInsetView(const ui::Rect& frame);

    PVConnectionPanelPosition position() const { return position_; }
    void setPosition(PVConnectionPanelPosition p) { position_ = p; }

    // The outline for a box of `rect`'s size.
    ui::Path renderPath(const ui::Rect& rect) const;
    void draw(ui::GraphicsContext& ctx, const ui::Rect& dirty) override;

  private:
    PVConnectionPanelPosition position_ = PVConnectionPanelPositionRight;
};
