/*
 * Keeps a start and end time inside the take and draws them as a bordered band between two handles
 * on a grey track. Drags pass through setRange, which clamps so the span never falls below
 * minimumSpan. layoutSubviews places everything through xForTime. beginTracking picks a handle,
 * continueTracking moves it, and endTracking applies the last touch before releasing it.
 */
#include "platform/media/TrimBar.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Touch.h"

namespace media {

namespace {
const ui::Color kTrimBarYellow = ui::Color::rgb255(255, 204, 0);
}  // namespace

TrimBar::TrimBar() {
    // Added back to front: track, band, then handles on top. None takes touches, so the control
    // itself receives them.
    track_ = std::make_shared<ui::View>(ui::Rect{});
    track_->setBackgroundColor(ui::Color::white(0.3, 1.0));
    track_->setUserInteractionEnabled(false);
    addSubview(track_);
    band_ = std::make_shared<ui::View>(ui::Rect{});
    band_->setBackgroundColor(ui::Color::clear());
    band_->layer().setBorderColor(kTrimBarYellow);
    band_->layer().setBorderWidth(3);
    band_->setUserInteractionEnabled(false);
    addSubview(band_);
    for (auto* handle : {&startHandle_, &endHandle_}) {
        *handle = std::make_shared<ui::View>(ui::Rect{});
        (*handle)->setBackgroundColor(kTrimBarYellow);
        (*handle)->layer().setCornerRadius(4);
        (*handle)->setUserInteractionEnabled(false);
        addSubview(*handle);
    }
    setAccessibilityLabel("Trim");
}

void TrimBar::setDuration(double seconds) {
    // A negative duration becomes 0, which leaves start and end at 0 and makes beginTracking
    // refuse touches.
    duration_ = std::max(seconds, 0.0);
    start_ = 0;
    end_ = duration_;
    setNeedsLayout();
}

double TrimBar::minimumSpan() const {
    // A take shorter than kMinimumSpan, say 0.3 s, gets a minimum of 0.3 s, so the whole take is
    // the only allowed range.
    return std::min(kMinimumSpan, duration_);
}

void TrimBar::setRange(double start, double end) {
    // Start is capped first so a minimum span still fits before the end. With duration 10,
    // setRange(9.8, 9.9) gives 9.5 ... 10.
    start_ = std::clamp(start, 0.0, std::max(0.0, duration_ - minimumSpan()));
    end_ = std::clamp(end, start_ + minimumSpan(), duration_);
    setNeedsLayout();
}

double TrimBar::xForTime(double seconds) const {
    // At least 1, so narrow bounds never divide by zero.
    const double width = std::max(1.0, bounds().width() - 2 * kHandleWidth);
    // With bounds 232 wide the track is 200, so time 2.5 of 10 lies at 16 + 50 = 66.
    return kHandleWidth + (duration_ > 0 ? seconds / duration_ : 0) * width;
}

double TrimBar::timeForX(double x) const {
    const double width = std::max(1.0, bounds().width() - 2 * kHandleWidth);
    return std::clamp((x - kHandleWidth) / width, 0.0, 1.0) * duration_;
}

void TrimBar::layoutSubviews() {
    ui::Control::layoutSubviews();
    const ui::Rect b = bounds();
    // The start handle sits left of its time and the end handle right of its time, so both stay
    // outside the band.
    track_->setFrame({kHandleWidth, 6, std::max(0.0, b.width() - 2 * kHandleWidth), b.height() - 12});
    const double a = xForTime(start_), z = xForTime(end_);
    band_->setFrame({a, 2, std::max(0.0, z - a), b.height() - 4});
    startHandle_->setFrame({a - kHandleWidth, 0, kHandleWidth, b.height()});
    endHandle_->setFrame({z, 0, kHandleWidth, b.height()});
}

bool TrimBar::beginTracking(const ui::Touch& touch, const ui::Event&) {
    if (duration_ <= 0) return false;
    const double x = touch.locationInView(this).x;
    // Measured to the handles' centres. A tie goes to the start handle.
    const double toStart = std::abs(x - (xForTime(start_) - kHandleWidth / 2));
    const double toEnd = std::abs(x - (xForTime(end_) + kHandleWidth / 2));
    tracking_ = toStart <= toEnd ? Handle::Start : Handle::End;
    return true;
}

bool TrimBar::continueTracking(const ui::Touch& touch, const ui::Event&) {
    const double x = touch.locationInView(this).x;
    // The finger sits on the handle, half a handle outside the kept part.
    if (tracking_ == Handle::Start)
        setRange(std::min(timeForX(x + kHandleWidth / 2), end_ - minimumSpan()), end_);
    else if (tracking_ == Handle::End)
        setRange(start_, std::max(timeForX(x - kHandleWidth / 2), start_ + minimumSpan()));
    // Lays out at once, so the handles follow the finger before the ValueChanged actions run.
    layoutIfNeeded();
    sendActions(ui::ValueChanged);
    return true;
}

void TrimBar::endTracking(const ui::Touch& touch, const ui::Event& event) {
    continueTracking(touch, event);
    tracking_ = Handle::None;
}

}  // namespace media
