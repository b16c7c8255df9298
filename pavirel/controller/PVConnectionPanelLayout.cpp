/*
 * Builds and keeps the connection panel's views: a white rounded panel with a grip and a scroll
 * view, one icon button per shown app, and, for each open app, an inset holding a switch-to-app
 * button and trigger buttons. layout() works in steps: it takes the order from peersToShow,
 * creates or restyles a button per key, drops the views of apps no longer shown, moves a cursor
 * along the main axis to place buttons and open insets, then sizes the panel and the scroll
 * content and rests the panel through panelFrameForView. Views live across layouts in maps keyed
 * by keyForPeer, so repeated layouts only re-frame them. layout calls panelView first, so
 * containerView_ is set before it is dereferenced. edgeInset and frameForWindow read the first
 * application window's safe area and the status bar orientation.
 */
#include "pavirel/controller/PVConnectionPanelLayout.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "pavirel/controller/PVButton.h"
#include "pavirel/controller/PVButtonScrollView.h"
#include "pavirel/controller/PVConnectionPanelHandle.h"
#include "pavirel/controller/PVConnectionPanelInsetView.h"
#include "pavirel/controller/PVConnectionPanelScreen.h"
#include "pavirel/controller/PVConnectionPanelSurface.h"
#include "pavirel/controller/PVConnectionPanelWindow.h"
#include "pavirel/controller/PVDrag.h"
#include "pavirel/databus/DBTypes.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/util/PVBuiltInImages.h"
#include "pavirel/util/PVGreyscaleImage.h"
#include "pavirel/util/PVUtilities.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/Window.h"

namespace {

std::string PVConnectionPanelLayoutLocalized(const char* key) {
    return fnd::Bundle::main().localizedString(key, "");
}

// Whole even number: an odd remainder goes up by one.
double PVConnectionPanelLayoutEven(double v) {
    // Meant for whole, non-negative sizes: 59 has remainder 1 and becomes 60, while 68 stays 68; a
    // fractional value such as 59.5 would become 60.5, and a negative one is returned unchanged.
    return std::fmod(v, 2) > 0 ? v + 1 : v;
}

const char* const kPVSwitchToAppImage = "Switch-To-App.png";
const char* const kPVBlankAppImage = "Blank-App.png";

}  // namespace

// Two apps with the same ID and name get the same key, so they share one button, one inset and one
// pvPeers_ entry.
std::string PVConnectionPanelLayout::keyForPeer(const PVPeer& peer) {
    return peer.uniqueID() + ":" + peer.name();
}

// Only the panel view and its scroll view are forgotten. The buttons and insets stay in their
// maps, and the next layout moves them into the new scroll view because their superview no longer
// matches.
void PVConnectionPanelLayout::dropView() {
    if (view_) view_->removeFromSuperview();
    view_.reset();
    containerView_.reset();
}

// Closing hands over the container, which is null if the inset was never placed (for example for
// an app on another device), and erases the entry with its launch and trigger buttons. The view is
// not removed here. `closed` is written only when closing and must then be non-null. Opening
// stores an empty entry, and the next layout's placeInset builds its views.
bool PVConnectionPanelLayout::toggleInset(const std::string& key, std::shared_ptr<ui::View>* closed) {
    if (auto it = peerInsets_.find(key); it != peerInsets_.end()) {
        *closed = it->second.container;
        peerInsets_.erase(it);
        return false;
    }
    peerInsets_[key] = {};
    return true;
}

double PVConnectionPanelLayout::edgeInset() const {
    ui::Window* first = PVConnectionPanelScreen::firstApplicationWindow();
    if (!first) return 0;
    const ui::EdgeInsets insets = first->safeAreaInsets();
    // In landscape-right the right edge ignores its inset, and in landscape-left the left edge
    // does the same; bottom and top always count theirs.
    const int64_t orientation = ui::Application::shared().statusBarOrientation();
    double e = 0;
    switch (panel_.positionInEffect()) {
        case PVConnectionPanelPositionRight:
            e = orientation == ui::InterfaceOrientationLandscapeRight ? 0 : insets.right;
            break;
        case PVConnectionPanelPositionLeft:
            e = orientation == ui::InterfaceOrientationLandscapeLeft ? 0 : insets.left;
            break;
        case PVConnectionPanelPositionBottom:
            e = insets.bottom;
            break;
        default:
            e = insets.top;
            break;
    }
    // Example: an inset of 20 keeps 14, and an inset of 5 keeps 5.
    return e > 6 ? e - 6 : e;
}

// Built once and cached in view_. The grip is tagged kGripTag so that layout can find it again
// with viewWithTag.
std::shared_ptr<ui::View> PVConnectionPanelLayout::panelView() {
    if (view_) return view_;
    auto v = std::make_shared<ui::View>(ui::Rect{});
    v->setBackgroundColor(ui::Color::white(1.0, 1.0));
    v->layer().setShadowOpacity(0.2);
    v->layer().setShadowOffset({0, 1});
    v->layer().setShadowRadius(5);
    v->layer().setCornerRadius(kCornerRadius);

    auto grip = std::make_shared<PVConnectionPanelHandle>(ui::Rect{0, 0, kGripLength, kGripLength});
    grip->setTag(kGripTag);
    grip->setChevronMode(true);
    // The gesture callbacks hold the surface weakly, so they do not keep it alive and do nothing
    // once it is gone. Drag forwards every state, while tap acts only when Recognized.
    auto weak = panel_.weakSurface();
    auto drag = std::make_shared<PVDrag>([weak](ui::GestureRecognizer& r) {
        if (auto s = weak.lock()) s->dragGesture(static_cast<PVDrag&>(r));
    });
    drag->setMinimumDistance(PVConnectionPanelSurface::kMinimumDragDistance);
    grip->addGestureRecognizer(drag);
    grip->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer& r) {
        if (r.state() != ui::GestureRecognizer::Recognized) return;
        if (auto s = weak.lock()) s->handleTapGesture();
    }));
    v->addSubview(grip);

    auto scroll = std::make_shared<PVButtonScrollView>(ui::Rect{});
    v->addSubview(scroll);
    // layout dereferences containerView_ without a check, so it relies on this assignment having
    // happened in the same call to panelView.
    containerView_ = scroll;
    view_ = v;
    return v;
}

std::vector<std::shared_ptr<PVPeer>> PVConnectionPanelLayout::peersToShow() const {
    std::vector<std::shared_ptr<PVPeer>> peers;
    auto controller = panel_.pavirelController();
    if (!controller) return peers;
    const auto self = controller->selfPeer();
    for (const auto& p : controller->connectedPeers())
        if (p && p->showInConnectionPanel() && p != self) peers.push_back(p);
    // stable_partition moves interactive apps ahead of the others and keeps connection order
    // inside each group.
    std::stable_partition(peers.begin(), peers.end(), [&](const auto& p) { return peerIsInteractive(p); });
    // The hub is put first even if it was filtered out above (hidden from the panel, or missing
    // from connectedPeers); erase removes every copy of it first, so it appears only once.
    if (auto hub = controller->controllerPeer()) {
        std::erase(peers, hub);
        peers.insert(peers.begin(), hub);
    }
    return peers;
}

void PVConnectionPanelLayout::layout() {
    auto v = panelView();
    auto& scroll = *containerView_;
    const PVConnectionPanelPosition position = panel_.positionInEffect();
    const bool horizontal = PVConnectionPanelPositionIsHorizontal(position);
    const double e = edgeInset();
    // round(8.77) gives 9. At the top and left edges the panel hangs 9 points past the window edge
    // (see panelFrameForView), so base moves the contents in by that amount plus the kept edge
    // inset.
    const double r = std::round(kCornerRadius);
    const bool leadsWithInset =
        position == PVConnectionPanelPositionTop || position == PVConnectionPanelPositionLeft;

    // 1. The grip.
    if (auto* grip = dynamic_cast<PVConnectionPanelHandle*>(v->viewWithTag(kGripTag))) {
        grip->setPosition(position);
        const ui::Rect f = grip->frame();
        // At the left edge with no inset, the grip sits at x 9; at the right and bottom edges it
        // stays at the origin.
        grip->setFrame({position == PVConnectionPanelPositionLeft ? e + r : 0,
                        position == PVConnectionPanelPositionTop ? e + r : 0, f.width(), f.height()});
        grip->setHorizontal(horizontal);
    }

    // 2. and 3. The apps and their buttons.
    const auto peers = peersToShow();
    std::set<std::string> inUse;
    auto weak = panel_.weakSurface();
    for (const auto& peer : peers) {
        const std::string key = keyForPeer(*peer);
        inUse.insert(key);
        // operator[] creates a null entry for a new key; the button is then built once and later
        // only restyled.
        auto& button = peerButtons_[key];
        if (!button) {
            button = std::make_shared<PVButton>(ui::Rect{0, 0, kButtonSize, kButtonSize});
            button->imageView().setContentMode(ui::ContentMode::ScaleToFill);
            button->setClipsToBounds(true);
            button->layer().setCornerRadius(kButtonCornerRadius);
            button->layer().setBorderWidth(1.0);
        }
        pvPeers_[key] = peer;
        ui::ImagePtr image;
        const ui::ImagePtr icon = panel_.pavirelController()->iconOfPeer(peer);
        if (icon) {
            // Icons are rendered once at 38 by 38 and reused from the cache; the blank image below
            // is re-rendered on every layout.
            const PVIconCacheKey cacheKey{icon, 0, false, kButtonSize, kButtonSize};
            auto& cached = iconCache_[cacheKey];
            if (!cached) cached = PVTriggerButtonRenderer::imageWithImage(icon, {kButtonSize, kButtonSize});
            image = cached;
        } else {
            image = PVTriggerButtonRenderer::imageWithImage(PVBuiltInImageNamed(kPVBlankAppImage),
                                                            {kButtonSize, kButtonSize});
        }
        const bool present = peer->present();
        // An absent app gets a greyscale icon and a light grey border; a present one keeps its
        // colours and gets a black border.
        if (!present) image = PVGreyscaleImage(image, 1.0);
        button->layer().setBorderColor(present ? ui::Color::black() : ui::Color::lightGray());
        button->setImage(image, ui::StateNormal);
        // The target and accessibility texts are set again on every layout, so they always refer
        // to the current peer object for this key.
        button->setTarget(
            [weak](PVButton& b) {
                if (auto s = weak.lock()) s->togglePeer(b);
            },
            peer);
        const std::string name = peer->displayName();
        button->setAccessibilityLabel(name);
        button->setAccessibilityHint(
            PVTextWithObject(PVConnectionPanelLayoutLocalized("Open controls for %@"), name));
    }

    // 4. Buttons of apps that are gone.
    for (auto it = peerButtons_.begin(); it != peerButtons_.end();) {
        if (inUse.count(it->first)) {
            ++it;
            continue;
        }
        pvPeers_.erase(it->first);
        it->second->removeFromSuperview();
        if (auto inset = peerInsets_.find(it->first); inset != peerInsets_.end()) {
            if (inset->second.container) inset->second.container->removeFromSuperview();
            peerInsets_.erase(inset);
        }
        it = peerButtons_.erase(it);
    }

    // 5. Placement along the main axis.
    double cursor = kGap;
    const double base = leadsWithInset ? e + r : 0;
    for (const auto& peer : peers) {
        // Buttons of apps on another device keep their map entry but are never framed or added to
        // the scroll view.
        if (DBPeerTypeIsRemote(peer->type())) continue;
        const std::string key = keyForPeer(*peer);
        auto& button = peerButtons_[key];
        const ui::Size s = button->frame().size;
        // A row centres a 38-point button in the 50-point grip width and adds 1: 0 + 6 + 1 = 7 at
        // the bottom edge, and 9 + 6 + 1 = 16 at the top.
        if (horizontal)
            button->setFrame(
                {cursor, base + std::round((kGripLength - s.height) / 2) + 1, s.width, s.height});
        else
            button->setFrame({base + std::round((kGripLength - s.width) / 2), cursor, s.width, s.height});
        if (button->superview() != &scroll) scroll.addSubview(button);
        // Three buttons in a column land at 6, 50 and 94, leaving the cursor at 94 + 38 + 6 = 138.
        cursor = (horizontal ? button->frame().maxX() : button->frame().maxY()) + kGap;
        if (peerInsets_.count(key)) placeInset(peer, key, cursor, base, horizontal);
    }

    // 6. Sizing.
    ui::Window* first = PVConnectionPanelScreen::firstApplicationWindow();
    const ui::Size W = first ? first->bounds().size : ui::Screen::main().bounds().size;
    double pw, ph;
    ui::Size content;
    ui::Rect scrollFrame;
    if (horizontal) {
        // Example in a row: three apps give a cursor of 138, so pw = min(188, width − 50) = 188,
        // ph = 9 + 50 = 59, the content is 132 by 50, and the scroll frame starts after the grip,
        // 132 wide.
        pw = std::min(cursor + kGripLength, W.width - kGripLength);
        ph = e + r + kGripLength;
        content = {cursor - kGap, kGripLength};
        scrollFrame = {kGripLength, 0, pw - kGripLength - kGap, ph};
    } else {
        pw = e + r + kGripLength;
        // Example in a column with 20 apps: the cursor is 886 and ph = min(936, 768 − 50) = 718,
        // so the content (880) no longer fits in 718 − 50.
        ph = std::min(cursor + kGripLength, W.height - kGripLength);
        content = {kGripLength, cursor - kGap};
        scrollFrame = {0, kGripLength, pw, ph - kGripLength - kGap};
    }
    // If the content size and the panel bounds already equal the values computed above (before the
    // overflow and even-size changes), nothing is moved, so a panel moved by hand stays where it
    // is.
    if (scroll.contentSize() == content && v->bounds().size == ui::Size{pw, ph}) return;
    const bool overflow = horizontal ? content.width > pw - kGripLength : content.height > ph - kGripLength;
    // Overflow widens the panel across the main axis by 8 to make room for the scroll indicator:
    // 59 becomes 67 in a column. In a row, 67 then becomes 68 through the even rounding.
    if (overflow) {
        if (horizontal) {
            ph += 8;
            scrollFrame.size.height = ph;
        } else {
            pw += 8;
            scrollFrame.size.width = pw;
        }
    }
    ph = PVConnectionPanelLayoutEven(ph);
    scrollFrame.size.height = PVConnectionPanelLayoutEven(scrollFrame.size.height);
    v->setBounds({0, 0, pw, ph});
    scroll.setFrame(scrollFrame);
    scroll.setContentSize(content);
    if (overflow) scroll.flashScrollIndicators();

    // 7. Repositioning (a left panel keeps its centre).
    if (position != PVConnectionPanelPositionLeft) v->setFrame(panelFrameForView(*v));
}

void PVConnectionPanelLayout::placeInset(const std::shared_ptr<PVPeer>& peer, const std::string& key,
                                         double& cursor, double base, bool horizontal) {
    auto controller = panel_.pavirelController();
    // The inset holds the controller's triggers for this app followed by its remote triggers.
    std::vector<std::shared_ptr<PVPeerTrigger>> triggers = controller->pavirelTriggersForPeer(peer);
    for (auto& t : peer->remoteTriggers()) triggers.push_back(t);
    const bool present = peer->present();
    const int32_t type = peer->type();
    // A switch-to-app button is shown only for an app that is not virtual and whose type is 0 or
    // kPVPeerStandinType.
    const bool launchDue = !peer->isVirtualPeer() && (type == 0 || type == kPVPeerStandinType);
    const double n = double(present ? triggers.size() : 0) + (launchDue ? 1 : 0);
    // Every trigger is counted only while the app is present, but only button triggers get a
    // button below. Example: a present app with two triggers and a launch button gives 3 × 44 + 12
    // = 144 along a row, or 145 down a column; an absent one gives 56, or 57.
    const double length = n * kStep + 12;
    const ui::Rect frame =
        horizontal ? ui::Rect{cursor, base + 6, length, 39} : ui::Rect{base + 6, cursor, 38, length + 1};

    PVConnectionPanelInset& entry = peerInsets_[key];
    auto& scroll = *containerView_;
    if (entry.container) {
        entry.container->setPosition(panel_.positionInEffect());
        // An existing inset is re-framed and redrawn only when its frame changed, so the notch is
        // repainted only then.
        if (!(entry.container->frame() == frame)) {
            entry.container->setFrame(frame);
            entry.container->setNeedsDisplay();
        }
    } else {
        entry.container = std::make_shared<PVConnectionPanelInsetView>(frame);
        entry.container->setPosition(panel_.positionInEffect());
        // Clipping hides the trigger buttons of an absent app: they are still made, but they lie
        // beyond the 56-point length.
        entry.container->setClipsToBounds(true);
        entry.container->setNeedsDisplay();
    }
    if (entry.container->superview() != &scroll) scroll.addSubview(entry.container);
    cursor = (horizontal ? frame.maxX() : frame.maxY()) + kGap;

    auto weak = panel_.weakSurface();
    // Inner buttons start 12 points in and are spaced 44 apart: 12, 56, 100.
    double inner = 12;
    if (launchDue) {
        const ui::Rect f = horizontal ? ui::Rect{inner, 0, kButtonSize, kButtonSize}
                                      : ui::Rect{0, inner, kButtonSize, kButtonSize};
        if (!entry.launch) {
            const ui::ImagePtr source = PVBuiltInImageNamed(kPVSwitchToAppImage);
            const ui::Size half{std::round(source->size().width / 2), std::round(source->size().height / 2)};
            // The switch-to-app image is rendered at half its source size and cached under a key
            // whose flag is true, which keeps it apart from the app icons.
            const PVIconCacheKey cacheKey{source, 0, true, half.width, half.height};
            auto& cached = iconCache_[cacheKey];
            if (!cached)
                cached = PVTriggerButtonRenderer::triggerImageFromImage(
                    PVTriggerButtonRenderer::imageWithImage(source, half), std::nullopt);
            entry.launch = std::make_shared<PVButton>(f);
            entry.launch->setImage(cached, ui::StateNormal);
            entry.launch->setTarget(
                [weak](PVButton& b) {
                    if (auto s = weak.lock()) s->showPeer(b);
                },
                peer);
            entry.launch->setAccessibilityLabel(PVTextWithObject(
                PVConnectionPanelLayoutLocalized("Open %@"), peer->displayName()));
            entry.container->addSubview(entry.launch);
        } else {
            entry.launch->setFrame(f);
        }
        inner += kStep;
    }

    std::set<uint32_t> used;
    for (const auto& trigger : triggers) {
        // Every trigger's identifier is kept as used, including triggers that get no button, so
        // the sweep below removes only buttons whose trigger is gone.
        used.insert(trigger->numericIdentifier());
        auto* buttonTrigger = dynamic_cast<PVPeerButtonTrigger*>(trigger.get());
        if (!buttonTrigger) continue;
        const ui::Rect f = horizontal ? ui::Rect{inner, 0, kButtonSize, kButtonSize}
                                      : ui::Rect{0, inner, kButtonSize, kButtonSize};
        // Buttons are kept by numeric identifier: one is made with its target on first sight and
        // only re-framed after that; configureTriggerButton restyles it on every layout.
        auto& button = entry.triggers[trigger->numericIdentifier()];
        if (!button) {
            button = std::make_shared<PVButton>(f);
            button->setTarget(
                [weak](PVButton& b) {
                    if (auto s = weak.lock()) s->activateTrigger(b);
                },
                trigger);
        } else {
            button->setFrame(f);
        }
        PVTriggerButtonRenderer::configureTriggerButton(*button, *buttonTrigger, iconCache_);
        if (button->superview() != entry.container.get()) entry.container->addSubview(button);
        inner += kStep;
    }
    for (auto it = entry.triggers.begin(); it != entry.triggers.end();) {
        if (used.count(it->first)) {
            ++it;
            continue;
        }
        it->second->removeFromSuperview();
        it = entry.triggers.erase(it);
    }
}

void PVConnectionPanelLayout::animateLayout(double duration, std::function<void()> extra,
                                            std::function<void()> completion) {
    // beginAnimation is paired with animationEnded in the completion; that call is skipped if the
    // surface no longer exists by then. `completion` runs before animationEnded.
    panel_.beginAnimation();
    auto weak = panel_.weakSurface();
    ui::Animation::animate(
        duration,
        [&] {
            layout();
            panel_.updateFrameProperty();
            if (extra) extra();
        },
        [weak, completion](bool) {
            if (completion) completion();
            if (auto s = weak.lock()) s->animationEnded();
        });
}

ui::Rect PVConnectionPanelLayout::panelFrameForView(const ui::View& view) {
    // Coordinates are relative to the panel's own window (the strip from frameForWindow), and a
    // zero rectangle is used when there is none. Example: a right strip 70 wide gives x = 70 − 59
    // + 9 = 20, so the panel hangs past the strip by its rounded corner radius.
    const ui::Rect B = panel_.window() ? panel_.window()->bounds() : ui::Rect{};
    const double w = view.frame().width(), h = view.frame().height();
    const double rv = std::round(view.layer().cornerRadius());
    double x = 0, y = 0;
    switch (panel_.positionInEffect()) {
        case PVConnectionPanelPositionLeft:
            x = B.x() - rv;
            y = B.y() + std::round((B.height() - h) / 2);
            break;
        case PVConnectionPanelPositionBottom:
            x = B.x() + std::round((B.width() - w) / 2);
            y = B.y() + B.height() - h + rv;
            break;
        case PVConnectionPanelPositionTop:
            x = B.x() + std::round((B.width() - w) / 2);
            y = B.y() - rv;
            break;
        default:
            x = B.x() + B.width() - w + rv;
            y = B.y() + std::round((B.height() - h) / 2);
            break;
    }
    const PVConnectionPanelPosition requested = panel_.position();
    // This rule reads the requested position, while the placement above uses the position in
    // effect. It applies to a requested right edge, and to a requested top or bottom edge when the
    // app is not in split view.
    const bool offCentre =
        requested == PVConnectionPanelPositionRight ||
        (PVConnectionPanelPositionIsHorizontal(requested) && !PVConnectionPanelScreen::applicationIsRunningInSplitView());
    if (offCentre) {
        const auto tab = panel_.handleTabView();
        // For the handle tab, the result is 150 before the resting point but no closer than 10
        // past the panel's own origin; this recursion runs once, because the panel view is not the
        // tab.
        const bool isTab = tab && &view == tab.get();
        if (isTab) {
            const ui::Point m = panelFrameForView(*panelView()).origin;
            if (requested == PVConnectionPanelPositionRight)
                y = std::max(m.y + 10, y - kOffCentre);
            else
                x = std::max(m.x + 10, x - kOffCentre);
        } else if (requested == PVConnectionPanelPositionRight) {
            // A right panel's top is no lower than 150 above the middle: with 3 apps the centred y
            // of 290 becomes min(290, 384 − 150) = 234, while 7 apps (364 high, centred at 202)
            // stay centred.
            y = std::min(y, B.y() + B.height() / 2 - kOffCentre);
        } else {
            x = std::min(x, B.x() + B.width() / 2 - kOffCentre);
        }
    }
    return {x, y, w, h};
}

ui::Rect PVConnectionPanelLayout::frameForWindow() const {
    ui::Window* first = PVConnectionPanelScreen::firstApplicationWindow();
    const ui::Rect B = first ? first->bounds() : ui::Screen::main().bounds();
    ui::EdgeInsets in = first ? first->safeAreaInsets() : ui::EdgeInsets{};
    const int64_t orientation = ui::Application::shared().statusBarOrientation();
    // The edge turned towards the side in landscape drops its inset, as in edgeInset.
    if (orientation == ui::InterfaceOrientationLandscapeRight) in.right = 0;
    if (orientation == ui::InterfaceOrientationLandscapeLeft) in.left = 0;
    switch (panel_.positionInEffect()) {
        case PVConnectionPanelPositionLeft:
            // The left and right strips are 70 plus the edge inset, less 6 when that inset is
            // non-zero. Example: a right inset of 20 gives x = 1024 − 70 − 20 + 6 = 940 and width
            // 90.
            return {B.x(), B.y(), in.left + kWindowStrip - (in.left != 0 ? 6 : 0), B.height()};
        case PVConnectionPanelPositionBottom:
            return {B.x(), B.y() + B.height() - kWindowStrip - in.bottom, B.width(),
                    in.bottom + kWindowStrip};
        case PVConnectionPanelPositionTop:
            return {B.x(), B.y(), B.width(), in.top + kWindowStrip};
        default:
            return {B.x() + B.width() - kWindowStrip - in.right + (in.right != 0 ? 6 : 0), B.y(),
                    in.right + kWindowStrip, B.height()};
    }
}

std::vector<std::shared_ptr<PVPort>> PVConnectionPanelLayout::applicablePortsOfPeer(
    const std::shared_ptr<PVPeer>& peer) const {
    const auto controller = panel_.pavirelController();
    if (!controller) return {};
    std::vector<std::shared_ptr<PVPort>> ports;
    for (const auto& port : controller->connectedPorts())
        if (port && port->peer() == std::static_pointer_cast<PVPortPeer>(peer)) ports.push_back(port);
    // Alternatives are offered only when the app has exactly one connected port; with zero or
    // several, the result is empty.
    if (ports.size() != 1) return {};
    // The result holds all of the app's ports of the same kind as the connected one; any type
    // other than receiver or sender is treated as a filter.
    switch (ports.front()->type()) {
        case PVPortTypeAudioReceiver:
            return peer->audioReceiverPorts();
        case PVPortTypeAudioSender:
            return peer->audioSenderPorts();
        default:
            return peer->audioFilterPorts();
    }
}

// Local apps and apps with remote triggers count as interactive at once; otherwise the app needs
// more than one port of its connected kind to choose between.
bool PVConnectionPanelLayout::peerIsInteractive(const std::shared_ptr<PVPeer>& peer) const {
    if (DBPeerTypeIsLocal(peer->type())) return true;
    if (!peer->remoteTriggers().empty()) return true;
    return applicablePortsOfPeer(peer).size() > 1;
}
