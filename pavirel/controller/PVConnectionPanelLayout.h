#pragma once
// PVConnectionPanelLayout — the connection panel's shape: which apps it shows and in which
// order (the hub first, then apps one can interact with), where every button and inset
// goes, how large the panel is and when its content scrolls, and where the panel, the
// handle tab and the panel window rest at each edge.
//
// What a caller may rely on:
// - Buttons, insets and trigger buttons are kept by key and only re-framed; an inset is
//   redrawn only when its frame changes; app icons are rendered once into the panel's
//   icon cache.
// - A layout whose sizes came out unchanged moves nothing.
// - With more apps than fit, the panel stops 50 points short of the window's length,
//   grows by 8 across for the scroll indicator, and flashes the indicators at every layout.
// - Only the safe-area inset of the panel's own edge counts (less 6 when above 6).
// Owned by PVConnectionPanel, which it reaches through PVConnectionPanelSurface; it holds
// the panel view tree, the buttons and insets, and the rendered icons. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/triggers/PVTriggerButtonRenderer.h"
#include "platform/ui/Geometry.h"

class PVButton;
class PVButtonScrollView;
class PVConnectionPanelInsetView;
class PVConnectionPanelSurface;
class PVPeer;
class PVPort;
namespace ui {
class View;
}

// The buttons of one open app.
struct PVConnectionPanelInset {
    std::shared_ptr<PVConnectionPanelInsetView> container;
    std::shared_ptr<PVButton> launch;
    std::map<uint32_t, std::shared_ptr<PVButton>> triggers;  // by numeric identifier
};

class PVConnectionPanelLayout {
  public:
    static constexpr int kGripTag = 8582;
    static constexpr double kCornerRadius = 8.7719298;
    static constexpr double kButtonSize = 38;
    static constexpr double kButtonCornerRadius = 6.666666648;
    static constexpr double kStep = 44;  // a button and its gap
    static constexpr double kGap = 6;
    static constexpr double kGripLength = 50;
    static constexpr double kWindowStrip = 70;
    static constexpr double kOffCentre = 150;

    explicit PVConnectionPanelLayout(PVConnectionPanelSurface& panel) : panel_(panel) {}

    // "uniqueID:name" of an app.
    static std::string keyForPeer(const PVPeer& peer);

    // The panel view tree, made on first use.
    std::shared_ptr<ui::View> panelView();
    const std::shared_ptr<ui::View>& existingView() const { return view_; }
    // Takes the panel view off the screen and forgets it; the next use makes a new one.
    void dropView();
    const std::shared_ptr<PVButtonScrollView>& containerView() const { return containerView_; }
    const std::map<std::string, std::shared_ptr<PVButton>>& peerButtons() const { return peerButtons_; }
    const std::map<std::string, PVConnectionPanelInset>& peerInsets() const { return peerInsets_; }
    PVIconCache& iconCache() { return iconCache_; }
    // Opens the inset of the app under `key` (true), or closes it (false) and hands its
    // view, still on the screen, to `closed`.
    bool toggleInset(const std::string& key, std::shared_ptr<ui::View>* closed);
    void layout();
    // `layout` and the frame property inside an animation of `duration`; `extra` runs inside
    // it too, `completion` after it. Counts as an animation in flight.
    void animateLayout(double duration, std::function<void()> extra, std::function<void()> completion);

    ui::Rect panelFrameForView(const ui::View& view);
    ui::Rect frameForWindow() const;
    std::vector<std::shared_ptr<PVPort>> applicablePortsOfPeer(const std::shared_ptr<PVPeer>& peer) const;
    bool peerIsInteractive(const std::shared_ptr<PVPeer>& peer) const;
    // The apps shown, in order.
    std::vector<std::shared_ptr<PVPeer>> peersToShow() const;
    // The kept safe-area inset of the panel's edge.
    double edgeInset() const;

  private:
    void placeInset(const std::shared_ptr<PVPeer>& peer, const std::string& key, double& cursor, double base,
                    bool horizontal);

    PVConnectionPanelSurface& panel_;
    std::shared_ptr<ui::View> view_;
    std::shared_ptr<PVButtonScrollView> containerView_;
    std::map<std::string, std::shared_ptr<PVButton>> peerButtons_;
    std::map<std::string, PVConnectionPanelInset> peerInsets_;
    std::map<std::string, std::shared_ptr<PVPeer>> pvPeers_;
    PVIconCache iconCache_;
};
