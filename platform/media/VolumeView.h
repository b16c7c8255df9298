#pragma once
// media::VolumeView — the volume slider of the app's own output: dragging it sets
// OutputGain (0–1), and it follows the gain when something else changes it. The slider
// takes the view's tint for its filled part. There are no output routes to pick on the
// desktop, so the route button never shows; showsRouteButton is kept for callers that set
// it. Main thread only.

#include <memory>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/View.h"

namespace ui {
class Slider;
}

namespace media {

class VolumeView : public ui::View {
public:
    static constexpr double kHeight = 32;

    VolumeView();
    explicit VolumeView(const ui::Rect& frame);
    ~VolumeView() override;

    bool showsRouteButton() const { return showsRoute_; }
    void setShowsRouteButton(bool on) { showsRoute_ = on; }
    bool showsVolumeSlider() const { return showsSlider_; }
    void setShowsVolumeSlider(bool on);

    ui::Slider& slider() { return *slider_; }

    void layoutSubviews() override;
    void tintColorDidChange() override;
    void draw(ui::GraphicsContext& ctx, const ui::Rect& dirty) override;
    ui::Size sizeThatFits(ui::Size size) const override { return {size.width, kHeight}; }

private:
    std::shared_ptr<ui::Slider> slider_;
    fnd::NotificationCenter::Token token_;
    bool showsRoute_ = true;
    bool showsSlider_ = true;
};

}  // namespace media
