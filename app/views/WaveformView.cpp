/*
 * Draws the waveform around the play position and turns touches into delegate calls. draw first
 * fixes the playhead x at half the width, which secsToPixels, pixelsToSecs and every marker
 * position depend on. It then paints, in order: centre line, loop shading, envelope columns, ruler
 * ticks, song edges, markers, loop flags and playhead, so later layers cover earlier ones.
 * Positions arrive in 1/256 frame and are shifted down by 8 before becoming seconds. Touches that
 * begin in the top strip are tested against the flags and may reset a loop point or erase a marker
 * from the shared list; all other touches go to the delegate.
 */
#include "app/views/WaveformView.h"

#include <algorithm>
#include <cmath>

#include "app/views/Theme.h"
#include "app/views/WaveformViewDelegate.h"
#include "platform/foundation/Log.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Path.h"
#include "platform/ui/Touch.h"

WaveformView::WaveformView() : WaveformView(ui::Rect()) {}

WaveformView::WaveformView(const ui::Rect& frame) : ui::View(frame) { setClipsToBounds(true); }

// Both rates must be positive before anything draws; draw returns at once otherwise.
void WaveformView::setup(int32_t sampleRate, int32_t downsampleFactor, std::shared_ptr<Markers> markers) {
    m_sampleRate = sampleRate;
    m_dsFactor = downsampleFactor;
    m_markers = std::move(markers);
}

void WaveformView::setEnvelopeMax(const int16_t* envMax, const int16_t* envMin, int32_t n) {
    m_envelopeMax = envMax;
    m_envelopeMin = envMin;
    m_sharedEnvelopeMax = m_sharedEnvelopeMin = nullptr;
    // Each overload clears the other pair, so only one envelope source is ever read. A null
    // pointer in the pair, or a negative n, gives a length of 0, which skips every column.
    m_envLen = (envMax && envMin) ? std::max(n, 0) : 0;
}

void WaveformView::setEnvelopeMax(const std::atomic<int16_t>* envMax, const std::atomic<int16_t>* envMin,
                                  int32_t n) {
    m_envelopeMax = m_envelopeMin = nullptr;
    m_sharedEnvelopeMax = envMax;
    m_sharedEnvelopeMin = envMin;
    m_envLen = (envMax && envMin) ? std::max(n, 0) : 0;
}

double WaveformView::originFrame() const {
    if (m_dsFactor <= 0) return 0;
    // Snaps the play position down to a whole bin. With a factor of 441 and a position of 1000
    // frames (256000), 1000 / 441 = 2.27 truncates to 2, so the origin is frame 882. The view
    // therefore moves by whole columns as the position advances.
    return double(m_dsFactor) * std::trunc((double(m_playPosSamples) / 256.0) / m_dsFactor);
}

float WaveformView::secsToPixels(double seconds) const {
    if (m_dsFactor <= 0) return 0;
    // With 44100 Hz, a factor of 441, the playhead at x = 160 and an origin of 882, one second
    // maps to (44100 - 882) / 441 + 160 = 258.
    return float((seconds * m_sampleRate - originFrame()) / m_dsFactor + m_nowLineX);
}

double WaveformView::pixelsToSecs(float x) const {
    if (m_sampleRate <= 0) return 0;
    // The inverse of secsToPixels, computed in float.
    float v = ((x - float(m_nowLineX)) * float(m_dsFactor) + float(originFrame())) / float(m_sampleRate);
    return v;
}

void WaveformView::draw(ui::GraphicsContext& ctx, const ui::Rect&) {
    if (m_sampleRate == 0 || m_dsFactor <= 0) return;
    const double width = bounds().width(), height = bounds().height();
    // Every conversion later in this pass uses this x, so it must be set before any drawing below.
    m_nowLineX = int32_t(std::trunc(width * 0.5));
    const double centreY = std::trunc((height + kRulerHeight) * 0.5);
    ctx.setLineWidth(1);

    ctx.setFillColor(ThemeLineColor);
    ctx.fillRect({0, centreY, width, 1});

    if (m_loopOn) drawLoopBackground(ctx);

    // The envelope: one column per bin, larger values higher, 5 points of headroom.
    ctx.setFillColor(ThemeWaveformColor);
    const bool shared = m_sharedEnvelopeMax && m_sharedEnvelopeMin;
    if (((m_envelopeMax && m_envelopeMin) || shared) && width > 0) {
        // The bin under column 0 is the play position's bin less the playhead x, so the current
        // bin lands at the playhead. Indices before the song or past the envelope's length are
        // skipped below.
        const int64_t first = int64_t(std::trunc((double(m_playPosSamples) / 256.0) / m_dsFactor - m_nowLineX));
        // The scale is negative so larger samples rise. At a height of 200, a full-scale 32767
        // reaches 86 points above the centre at 109.5, i.e. y = 23.5, just over 5 points below the
        // ruler line at 18.
        const double scale = ((height - kRulerHeight) * 0.5 - 5) / -32767.0;
        const float mid = float(centreY + 0.5);
        for (int c = 0; c < width; ++c) {
            int64_t i = first + c;
            if (i < 0 || i >= m_envLen) continue;
            // Loads are relaxed because the decoder may still be writing these bins, and each
            // value is used on its own.
            int16_t hi = shared ? m_sharedEnvelopeMax[i].load(std::memory_order_relaxed) : m_envelopeMax[i];
            int16_t lo = shared ? m_sharedEnvelopeMin[i].load(std::memory_order_relaxed) : m_envelopeMin[i];
            float top = float(scale * hi + mid);
            float bottom = float(scale * lo + mid);
            ctx.fillRect({double(c), top, 1, double(bottom - top)});
        }
    }

    ctx.setFillColor(ThemeLineColor);
    ctx.fillRect({0, kRulerHeight, width, 1});
    ctx.fillRect({0, height - 1, width, 1});

    // Ruler: a tick per whole second of the song in view, longer every five seconds.
    double s0 = pixelsToSecs(0), s1 = pixelsToSecs(float(width));
    // Ticks never start before zero and stop at the song's last whole second, worked out from the
    // duration in frames at a fixed 44100 Hz.
    double last = std::min(std::ceil(s1), std::trunc(double(m_durationSamples >> 8) / 44100.0));
    double first = std::max(std::floor(s0), 0.0);
    ctx.setFillColor(ui::Color::gray());
    for (double n = first; n <= last; n += 1) {
        float x = secsToPixels(n);
        // Every fifth second gets the long tick; ticks grow upward from the ruler line.
        double len = (int64_t(n) % 5 == 0) ? 15 : 9;
        ctx.fillRect({x, kRulerHeight - len, 1, len});
    }

    drawMarker(ctx, 0, SongEdge);
    drawMarker(ctx, m_durationSamples, SongEdge);
    if (m_markers)
        for (int64_t m : *m_markers) drawMarker(ctx, m, UserMarker);
    if (m_loopInSamples >= 0) drawMarker(ctx, m_loopInSamples, LoopInFlag);
    if (m_loopOutSamples >= 0) drawMarker(ctx, m_loopOutSamples, LoopOutFlag);

    // The playhead is drawn last so it lies over everything else.
    drawPlayhead(ctx);
}

void WaveformView::drawLoopBackground(ui::GraphicsContext& ctx) {
    // The shading spans from the A flag's x to the B flag's x, below the ruler.
    float x0 = secsToPixels(positionSeconds(m_loopInSamples));
    float x1 = secsToPixels(positionSeconds(m_loopOutSamples));
    ctx.setFillColor(ThemeLoopColor);
    ctx.fillRect({x0, kRulerHeight, double(x1 - x0), bounds().height() - kRulerHeight});
}

void WaveformView::drawMarker(ui::GraphicsContext& ctx, int64_t pos, int kind) {
    const double width = bounds().width(), height = bounds().height();
    double x = std::trunc(secsToPixels(positionSeconds(pos)));
    // Markers more than 13 points beyond either edge are not drawn.
    if (x < -13 || x > std::trunc(width) + 13) return;
    switch (kind) {
        case SongEdge:
            ctx.setFillColor(ThemeLineColor);
            ctx.fillRect({x, 0, 1, height});
            break;
        case UserMarker:
            ctx.setFillColor(ThemeAccentColor);
            ctx.fillEllipse({x - 5, 5, 12, 12});
            ctx.fillRect({x, 6, 2, height});
            break;
        case LoopInFlag:
            ctx.setFillColor(ThemeAccentColor);
            ctx.fillRect({x, 5, 2, height - 5});
            // The A label hangs left of its line and the B label right of its line.
            drawLabel(ctx, "A", x - 11, 4);
            break;
        case LoopOutFlag:
            ctx.setFillColor(ThemeAccentColor);
            ctx.fillRect({x, 5, 2, height - 5});
            drawLabel(ctx, "B", x, 4);
            break;
    }
}

void WaveformView::drawLabel(ui::GraphicsContext& ctx, const char* text, double originX, double originY) {
    ctx.setFillColor(ThemeAccentColor);
    // Each label is a 13-point square with corners of 2, with the letter inset 3 points from the
    // left.
    ctx.fill(ui::Path::roundedRect({originX, originY, 13, 13}, 2));
    ctx.drawText(text, {originX + 3, originY}, ui::Font::boldSystem(10), ui::Color::white());
}

void WaveformView::drawPlayhead(ui::GraphicsContext& ctx) {
    const double height = bounds().height();
    ctx.setFillColor(ThemePlayheadColor);
    ctx.fillRect({double(m_nowLineX), kRulerHeight, 2, height});
    // Dots 8 points across mark the top and bottom of the line, starting 3 points left of it.
    ctx.fillEllipse({m_nowLineX - 3.0, kRulerHeight, 8, 8});
    ctx.fillEllipse({m_nowLineX - 3.0, height - 8, 8, 8});
}

bool WaveformView::markerContainsPoint(int64_t pos, int kind, ui::Point point) const {
    if (kind == SongEdge) return false;
    const double x = secsToPixels(positionSeconds(pos));
    if (x < -13 || x > bounds().width() + 13) return false;
    double left = x - 12;
    // A's grab area and most markers' sit 12 points left of the line, like the A label; B and a
    // marker at the loop-in position use the line itself. The area is 44 points wide and runs from
    // y = 6 to 19; for A at x = 100 it covers x from 72.5 to 116.5.
    if (kind == LoopOutFlag || (kind == UserMarker && pos == m_loopInSamples)) left = x;
    return left - 15.5 <= point.x && point.x < left + 28.5 && 6 <= point.y && point.y < 19;
}

void WaveformView::checkForTouchInMarker(ui::Point point) {
    // The flags are where the next draw puts them, also when the view was resized since
    // the last one.
    m_nowLineX = int32_t(std::trunc(bounds().width() * 0.5));
    auto controller = controller_.lock();
    // The order settles overlaps: A wins over B, B wins over markers, and only the first marker
    // hit in list order is removed.
    if (markerContainsPoint(m_loopInSamples, LoopInFlag, point)) {
        if (controller) controller->resetLoopIn();
        return;
    }
    if (markerContainsPoint(m_loopOutSamples, LoopOutFlag, point)) {
        if (controller) controller->resetLoopOut();
        return;
    }
    if (!m_markers) return;
    for (auto it = m_markers->begin(); it != m_markers->end(); ++it) {
        if (markerContainsPoint(*it, UserMarker, point)) {
            fnd::log(fnd::LogLevel::Notice, "Tap in marker");
            // Returning right after the erase keeps the loop from stepping an invalidated
            // iterator. The marker vanishes from the list the view shares with its owner.
            m_markers->erase(it);
            return;
        }
    }
}

void WaveformView::forwardTouch(const ui::TouchSet& touches) {
    // Only one touch of the set is used, whichever anyObject gives.
    ui::Touch* touch = touches.anyObject();
    if (!touch) return;
    if (auto controller = controller_.lock()) controller->updateWaveformTouch(*touch);
}

void WaveformView::touchesBegan(const ui::TouchSet& touches, const ui::Event&) {
    ui::Touch* touch = touches.anyObject();
    if (!touch) return;
    ui::Point p = touch->locationInView(this);
    // The top 30 points take flag taps, and such a touch is not forwarded when it begins.
    if (p.y <= 30) {
        checkForTouchInMarker(p);
        return;
    }
    forwardTouch(touches);
}

void WaveformView::touchesMoved(const ui::TouchSet& touches, const ui::Event&) { forwardTouch(touches); }
void WaveformView::touchesEnded(const ui::TouchSet& touches, const ui::Event&) { forwardTouch(touches); }
void WaveformView::touchesCancelled(const ui::TouchSet& touches, const ui::Event&) { forwardTouch(touches); }
