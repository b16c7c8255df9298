/*
 * Shows a 0–1 slider between two speaker icons drawn by the view itself, and ties the slider to
 * OutputGain in both directions. The slider's value-changed target writes the gain, and a
 * notification observer moves the slider when the gain changes from elsewhere. draw() checks
 * showsSlider_, so hiding the slider also hides the icons. The observer token lives in token_ and
 * is removed in the destructor.
 */
#include "platform/media/VolumeView.h"

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Thread.h"
#include "platform/media/OutputGain.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Path.h"
#include "platform/ui/Slider.h"

namespace media {

namespace {

constexpr double kIcon = 18;

// A speaker with `waves` sound waves, in the current fill and stroke colour.
void drawSpeaker(ui::GraphicsContext& ctx, ui::Point origin, int waves) {
    ui::Path body;
    body.moveTo({origin.x, origin.y + 6});
    body.lineTo({origin.x + 4, origin.y + 6});
    body.lineTo({origin.x + 9, origin.y + 1});
    body.lineTo({origin.x + 9, origin.y + 17});
    body.lineTo({origin.x + 4, origin.y + 12});
    body.lineTo({origin.x, origin.y + 12});
    body.close();
    ctx.fill(body);
    ctx.setLineWidth(1.5);
    for (int w = 1; w <= waves; ++w) {
        ui::Path arc;
        arc.addArc({origin.x + 9, origin.y + 9}, 3.0 * w + 1, -0.8, 0.8, false);
        ctx.stroke(arc);
    }
}

}  // namespace

VolumeView::VolumeView() : VolumeView(ui::Rect{0, 0, 300, kHeight}) {}

VolumeView::VolumeView(const ui::Rect& frame) : ui::View(frame) {
    slider_ = std::make_shared<ui::Slider>();
    slider_->setMinimumValue(0);
    slider_->setMaximumValue(1);
    slider_->setValue(OutputGain::value());
    slider_->setAccessibilityLabel("Volume");
    slider_->addTarget(ui::ValueChanged, [](ui::Control& c) {
        OutputGain::setValue(static_cast<float>(static_cast<ui::Slider&>(c).value()));
    });
    addSubview(slider_);
    // The gain may change elsewhere (and on another thread): the slider follows on the main thread.
    std::weak_ptr<ui::Slider> weak = slider_;
    token_ = fnd::NotificationCenter::defaultCenter().addObserver(
        kOutputGainDidChangeNotification, nullptr, [weak](const fnd::Notification&) {
            auto update = [weak] {
                auto s = weak.lock();
                // A slider the user is dragging is left alone, so the gain's echo does not fight
                // the drag.
                if (s && !s->isTracking()) s->setValue(OutputGain::value());
            };
            if (dispatch::isMainThread()) update();
            else dispatch::Queue::main().async(update);
        });
}

VolumeView::~VolumeView() { fnd::NotificationCenter::defaultCenter().removeObserver(token_); }

void VolumeView::setShowsVolumeSlider(bool on) {
    showsSlider_ = on;
    slider_->setHidden(!on);
    setNeedsDisplay();
}

void VolumeView::layoutSubviews() {
    ui::Rect b = bounds();
    double inset = kIcon + 10;
    double h = ui::Slider::kThumbSize;
    // The slider is inset 28 points on each side (icon plus 10) to leave room for the icons,
    // centred vertically, and its width is clamped at zero.
    slider_->setFrame({inset, (b.height() - h) / 2, std::max(0.0, b.width() - 2 * inset), h});
    setNeedsDisplay();
}

void VolumeView::tintColorDidChange() {
    slider_->setMinimumTrackTintColor(tintColor());
    setNeedsDisplay();
}

void VolumeView::draw(ui::GraphicsContext& ctx, const ui::Rect&) {
    if (!showsSlider_) return;
    ui::Rect b = bounds();
    ctx.setFillColor(ui::Color::gray());
    ctx.setStrokeColor(ui::Color::gray());
    double y = (b.height() - kIcon) / 2;
    drawSpeaker(ctx, {2, y}, 0);
    // On the left is a silent speaker at x = 2; on the right, a speaker with two waves at width -
    // 22.
    drawSpeaker(ctx, {b.width() - kIcon - 4, y}, 2);
}

}  // namespace media
