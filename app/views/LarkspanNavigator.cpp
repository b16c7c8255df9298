/*
 * Draws the overview strip from state the player pushes in: the envelope pointer (plain or atomic,
 * one at a time), the song length, play position and loop points, all in frames. draw() maps every
 * frame value through getPositionFromSamples(), so all marks share one scale with a 3-point margin
 * on each side. Touches do not move anything themselves. The first touch of a began event, if high
 * enough, is remembered weakly, and each stage is posted as a notification. Observers then read
 * getTouchPos() for the location.
 */
#include "app/views/LarkspanNavigator.h"

#include <cmath>

#include "app/views/Theme.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Touch.h"

LarkspanNavigator::LarkspanNavigator() : LarkspanNavigator(ui::Rect()) {}

LarkspanNavigator::LarkspanNavigator(const ui::Rect& frame) : ui::View(frame) {
    fnd::log(fnd::LogLevel::Notice, "LarkspanNavigator initWithFrame");
    // The playhead is drawn 1.5 points left of its position and the loop fill can reach the edges,
    // so clipping keeps all marks inside the strip.
    setClipsToBounds(true);
}

// The length stored here is replaced by any later setOverviewData() call.
void LarkspanNavigator::setup(int32_t sampleRate, int32_t overviewLen) {
    m_sampleRate = sampleRate;
    m_overviewLen = overviewLen;
}

void LarkspanNavigator::setOverviewData(const int16_t* data, int32_t len) {
    // Only one source is ever set, so draw() reads whichever pointer is non-null. A null pointer
    // forces the length to 0, which makes draw() skip the waveform.
    m_overview = data;
    m_sharedOverview = nullptr;
    m_overviewLen = data ? len : 0;
}

void LarkspanNavigator::setOverviewData(const std::atomic<int16_t>* data, int32_t len) {
    m_overview = nullptr;
    m_sharedOverview = data;
    m_overviewLen = data ? len : 0;
}

// With -1 (no song) the out point becomes -1 and is not drawn. The in point stays at 0 and maps to
// x = 3.
void LarkspanNavigator::setDuration(int32_t frames) {
    m_durationSamples = frames;
    m_loopInSamples = 0;
    m_loopOutSamples = frames;
}

void LarkspanNavigator::setLoopIn(int32_t loopIn, int32_t loopOut, bool show) {
    m_loopInSamples = loopIn;
    m_loopOutSamples = loopOut;
    m_showLoop = show;
}

// Example: width 306 and duration 1000 put frame 500 at 300 * 0.5 + 3 = 153. A zero duration
// returns the left margin instead of dividing by zero.
double LarkspanNavigator::getPositionFromSamples(int64_t frames) const {
    double w = bounds().width() - 6;
    if (m_durationSamples == 0) return 3;
    return w * double(frames) / double(m_durationSamples) + 3;
}

void LarkspanNavigator::draw(ui::GraphicsContext& ctx, const ui::Rect&) {
    const double width = bounds().width(), height = bounds().height();
    const double drawable = width - 6;
    // The centre line sits on a whole point so it stays one point thick.
    const double cy = std::trunc(height * 0.5);
    ctx.setLineWidth(1);

    ctx.setFillColor(ThemeLineColor);
    ctx.fillRect({0, cy, width, 1});

    if (m_showLoop) {
        double x0 = getPositionFromSamples(m_loopInSamples), x1 = getPositionFromSamples(m_loopOutSamples);
        ctx.setFillColor(ThemeLoopColor);
        ctx.fillRect({x0, 0, x1 - x0, height});
    }

    if ((m_overview || m_sharedOverview) && m_overviewLen >= 1 && drawable > 0) {
        ctx.setFillColor(ThemeWaveformColor);
        // A full-scale value of 32767 reaches 35% of the height on each side of the centre line.
        // At height 100 that is 35 points up and 35 down.
        const float scale = float(height * 0.7 * 0.5 / 32767.0);
        // Envelope entries per column. With 600 entries over 300 columns, column c reads entry 2c.
        // With fewer entries than columns, entries repeat.
        const float step = float(m_overviewLen / drawable);
        const float mid = float(cy + 0.5);
        for (int c = 0; c < drawable; ++c) {
            int32_t i = int32_t(std::trunc(step * float(c)));
            // Float rounding of step * c can reach the length on the last columns.
            if (i >= m_overviewLen) continue;
            // The decoder may still be writing the shared envelope. Relaxed loads give a whole
            // value per entry, which is all the drawing needs.
            float v = scale * float(m_overview ? m_overview[i] : m_sharedOverview[i].load(std::memory_order_relaxed));
            float top = mid - v, bottom = mid + v;
            ctx.fillRect({double(c + 3), top, 1, double(bottom - top)});
        }
    }

    // The playhead needs a positive length, so no song draws none.
    if (m_durationSamples > 0) {
        ctx.setFillColor(ThemePlayheadFadedColor);
        ctx.fillRect({getPositionFromSamples(m_playPosSamples) - 1.5, 0, 3, height});
    }
    ctx.setFillColor(ThemeAccentColor);
    // The in and out markers are drawn whenever they are non-negative, whether or not the loop
    // fill is shown.
    if (m_loopInSamples >= 0) ctx.fillRect({getPositionFromSamples(m_loopInSamples), 0, 1, height});
    if (m_loopOutSamples >= 0) ctx.fillRect({getPositionFromSamples(m_loopOutSamples), 0, 1, height});
}

void LarkspanNavigator::touchesBegan(const ui::TouchSet& touches, const ui::Event&) {
    if (touches.empty()) return;
    const ui::TouchPtr& touch = touches.touches().front();
    // The location is kept even for a touch in the lower 30%, which is neither tracked nor posted.
    m_touchPos = touch->locationInView(this);
    if (m_touchPos.y < bounds().height() * double(0.7f)) {
        touch_ = touch;
        fnd::NotificationCenter::defaultCenter().post(kNavigatorTouchesBeganNotification);
    }
}

void LarkspanNavigator::trackedTouchChanged(const ui::TouchSet& touches, const char* notification) {
    std::shared_ptr<ui::Touch> tracked = touch_.lock();
    // Events for other fingers, or after the tracked touch is gone, post nothing.
    if (!tracked || !touches.contains(tracked.get())) return;
    // The location is updated before posting so observers calling getTouchPos() see the new
    // position.
    m_touchPos = tracked->locationInView(this);
    fnd::NotificationCenter::defaultCenter().post(notification);
}

void LarkspanNavigator::touchesMoved(const ui::TouchSet& touches, const ui::Event&) {
    trackedTouchChanged(touches, kNavigatorTouchesMovedNotification);
}
void LarkspanNavigator::touchesEnded(const ui::TouchSet& touches, const ui::Event&) {
    trackedTouchChanged(touches, kNavigatorTouchesEndedNotification);
}
void LarkspanNavigator::touchesCancelled(const ui::TouchSet& touches, const ui::Event&) {
    // A cancel posts the ended notification, so observers handle it like a lift.
    trackedTouchChanged(touches, kNavigatorTouchesEndedNotification);
}
