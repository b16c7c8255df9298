#pragma once
// WaveformView — the detailed waveform of the current song around the play position, at
// a fixed scale of one point per envelope bin (441 frames: 100 points per second), with
// the playhead fixed at the horizontal centre, a one-second ruler, the song's start and
// end, the A/B loop region with its flags, and the user's markers.
//
// It owns no song data: the player hands it pointers into the decoded-audio cache's
// envelope (filled by the decoder while the view reads it), positions in 1/256 frame and
// its markers list, and asks it to redraw. The setters only store.
//
// Geometry (points): the top 18 points are the ruler and flag strip; the waveform runs
// from y = 18 to the bottom; the centre line lies at trunc((height + 18) / 2). Before
// setup() the view draws nothing at all.

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

class WaveformViewDelegate;

class WaveformView : public ui::View {
public:
    static constexpr int64_t kNotSet = INT64_MIN;
    static constexpr double kRulerHeight = 18;

    using Markers = std::vector<int64_t>;

    WaveformView();
    explicit WaveformView(const ui::Rect& frame);

    void setup(int32_t sampleRate, int32_t downsampleFactor, std::shared_ptr<Markers> markers);
    // Points at the cache's envelope; (nullptr, nullptr, 0) clears it.
    void setEnvelopeMax(const int16_t* envMax, const int16_t* envMin, int32_t n);
    // The cache's live envelope, which its decoder keeps filling while the view draws.
    void setEnvelopeMax(const std::atomic<int16_t>* envMax, const std::atomic<int16_t>* envMin, int32_t n);
    void setEnvelopeMax(std::nullptr_t, std::nullptr_t, int32_t) {
        setEnvelopeMax(static_cast<const int16_t*>(nullptr), nullptr, 0);
    }
    void setPlayPos(int64_t pos) { m_playPosSamples = pos; }
    void setDuration(int64_t duration) { m_durationSamples = duration; }
    // -1 (any negative value) clears a loop point.
    void setLoopIn(int64_t pos) { m_loopInSamples = pos; }
    void setLoopOut(int64_t pos) { m_loopOutSamples = pos; }
    void setLoopOn(bool on) { m_loopOn = on ? 1 : 0; }
    // The player that shows the view (held weakly).
    void setLarkspanViewController(std::weak_ptr<WaveformViewDelegate> controller) {
        controller_ = std::move(controller);
    }

    // x of a time in seconds, and back, for the current play position.
    float secsToPixels(double seconds) const;
    double pixelsToSecs(float x) const;

    int64_t playPos() const { return m_playPosSamples; }
    int64_t duration() const { return m_durationSamples; }
    int64_t loopIn() const { return m_loopInSamples; }
    int64_t loopOut() const { return m_loopOutSamples; }
    bool loopOn() const { return m_loopOn != 0; }
    int32_t envelopeLength() const { return m_envLen; }

    void draw(ui::GraphicsContext& ctx, const ui::Rect& dirty) override;

    // A touch beginning in the top 30 points grabs a flag (A or B resets that loop point,
    // a marker's flag removes the marker) and never scrubs; every other touch, and every
    // later phase of any touch, goes to the controller's updateWaveformTouch().
    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;

    enum MarkerKind { LoopInFlag = 0, LoopOutFlag = 1, UserMarker = 2, SongEdge = 3 };
    // Whether `point` lies in the grab area of the flag of `kind` at `pos`: the 13-point
    // flag square widened by 15.5 points each side.
    bool markerContainsPoint(int64_t pos, int kind, ui::Point point) const;
    // Acts on the first flag hit at `point` (A, then B, then markers in order).
    void checkForTouchInMarker(ui::Point point);

private:
    void forwardTouch(const ui::TouchSet& touches);
    double originFrame() const;
    static double positionSeconds(int64_t pos) { return double(pos >> 8) / 44100.0; }
    void drawMarker(ui::GraphicsContext& ctx, int64_t pos, int kind);
    void drawLabel(ui::GraphicsContext& ctx, const char* text, double originX, double originY);
    void drawPlayhead(ui::GraphicsContext& ctx);
    void drawLoopBackground(ui::GraphicsContext& ctx);

    int32_t m_sampleRate = 0;
    int32_t m_dsFactor = 0;
    int32_t m_nowLineX = 0;
    int64_t m_playPosSamples = 0;
    int64_t m_loopInSamples = kNotSet;
    int64_t m_loopOutSamples = kNotSet;
    int64_t m_loopOn = 0;
    int64_t m_durationSamples = 0;
    const int16_t* m_envelopeMax = nullptr;
    const int16_t* m_envelopeMin = nullptr;
    const std::atomic<int16_t>* m_sharedEnvelopeMax = nullptr;
    const std::atomic<int16_t>* m_sharedEnvelopeMin = nullptr;
    int32_t m_envLen = 0;
    std::shared_ptr<Markers> m_markers;
    std::weak_ptr<WaveformViewDelegate> controller_;  // the screen owns this view
};
