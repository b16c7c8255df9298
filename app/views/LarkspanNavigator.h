#pragma once
// LarkspanNavigator — the overview strip: the whole song at once (the maxima of the
// cache's overview envelope, drawn symmetrically about the centre line), the loop region
// and points, and the play position. Positions here are whole frames. Like the waveform
// it owns no song data; the player feeds it values and asks it to redraw.
//
// Geometry: the drawable width is the view's width less 3 points on each side; frame f
// maps to x = (width - 6) * f / duration + 3.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ui/View.h"

inline constexpr const char* kNavigatorTouchesBeganNotification = "larkspanNavigatorTouchesBegan";
inline constexpr const char* kNavigatorTouchesMovedNotification = "larkspanNavigatorTouchesMoved";
inline constexpr const char* kNavigatorTouchesEndedNotification = "larkspanNavigatorTouchesEnded";

class LarkspanNavigator : public ui::View {
public:
    LarkspanNavigator();
    explicit LarkspanNavigator(const ui::Rect& frame);

    void setup(int32_t sampleRate, int32_t overviewLen);
    // The maximum values of the overview envelope; (nullptr, 0) clears.
    void setOverviewData(const int16_t* data, int32_t len);
    // The cache's live overview envelope, which its decoder keeps filling.
    void setOverviewData(const std::atomic<int16_t>* data, int32_t len);
    void setOverviewData(std::nullptr_t, int32_t) { setOverviewData(static_cast<const int16_t*>(nullptr), 0); }
    // Stores the length in frames (-1: no song) and puts the loop points at its ends.
    void setDuration(int32_t frames);
    void setPlayPos(int32_t frames) { m_playPosSamples = frames; }
    void setLoopIn(int32_t loopIn, int32_t loopOut, bool show);
    double getPositionFromSamples(int64_t frames) const;
    ui::Point getTouchPos() const { return m_touchPos; }

    int32_t duration() const { return m_durationSamples; }
    int32_t playPos() const { return m_playPosSamples; }
    int32_t loopIn() const { return m_loopInSamples; }
    int32_t loopOut() const { return m_loopOutSamples; }
    bool showsLoop() const { return m_showLoop; }
    int32_t overviewLength() const { return m_overviewLen; }

    void draw(ui::GraphicsContext& ctx, const ui::Rect& dirty) override;

    // A touch beginning in the upper 70% of the strip is tracked: its beginning, moves and
    // end are posted (with a nil object) and its location kept for getTouchPos(). A touch
    // beginning lower only updates the location.
    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;
    std::shared_ptr<ui::Touch> touch() const { return touch_.lock(); }

private:
    void trackedTouchChanged(const ui::TouchSet& touches, const char* notification);

    int32_t m_sampleRate = 0;
    int32_t m_durationSamples = -1;
    int32_t m_playPosSamples = 0;
    int32_t m_loopInSamples = 0;
    int32_t m_loopOutSamples = 0;
    bool m_showLoop = false;
    const int16_t* m_overview = nullptr;
    const std::atomic<int16_t>* m_sharedOverview = nullptr;
    int32_t m_overviewLen = 0;
    ui::Point m_touchPos;
    // The touch that began a drag. Not owned: a touch refers to its view and window, and
    // holding it here would keep the whole screen alive.
    std::weak_ptr<ui::Touch> touch_;
};
