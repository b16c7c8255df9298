/*
 * Shows a player's picture fitted and centred in the layer's bounds. setPlayer registers an
 * observer that marks the layer for display. draw turns the fitted rectangle into device pixels,
 * asks the player for that size, then draws currentFrame.
 */
#include "platform/media/PlayerLayer.h"

#include <cmath>

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Screen.h"

namespace media {

std::shared_ptr<PlayerLayer> PlayerLayer::playerLayerWithPlayer(std::shared_ptr<Player> player) {
    auto layer = std::make_shared<PlayerLayer>();
    layer->setPlayer(std::move(player));
    return layer;
}

PlayerLayer::~PlayerLayer() {
    // An observer_ of 0 means none is registered, since tokens start at 1.
    if (player_ && observer_) player_->removeObserver(observer_);
}

void PlayerLayer::setPlayer(std::shared_ptr<Player> player) {
    if (player == player_) return;
    if (player_ && observer_) player_->removeObserver(observer_);
    observer_ = 0;
    player_ = std::move(player);
    displayed_ = VideoFrame{};
    // -1 matches no real size, so the next draw always sends setFrameSize.
    askedWidth_ = askedHeight_ = -1;
    if (player_) {
        // The layer is held weakly, so the player's observer does not keep it alive.
        std::weak_ptr<Layer> weak = weak_from_this();
        observer_ = player_->addObserver([weak] {
            if (auto self = weak.lock()) self->setNeedsDisplay();
        });
    }
    setNeedsDisplay();
}

ui::Rect PlayerLayer::videoRect() const {
    if (!player_) return {};
    ui::Size natural = player_->presentationSize();
    ui::Rect b = bounds();
    if (natural.width <= 0 || natural.height <= 0 || b.width() <= 0 || b.height() <= 0) return {};
    // Example: natural 320 x 180 in 200 x 200 bounds gives scale 0.625, a rectangle of 200 x 112.5
    // and a y offset of 43.75.
    double scale = std::min(b.width() / natural.width, b.height() / natural.height);
    double w = natural.width * scale, h = natural.height * scale;
    return {b.x() + (b.width() - w) / 2, b.y() + (b.height() - h) / 2, w, h};
}

void PlayerLayer::draw(ui::GraphicsContext& ctx) {
    if (!player_) return;
    ui::Rect r = videoRect();
    if (r.width() <= 0) return;
    // Pictures of the size they are drawn at, converted off the main thread.
    double scale = ui::Screen::main().scale();
    // At scale 1, a 200 x 112.5 rectangle asks for 200 x 113, because lround rounds halves away
    // from zero.
    int w = int(std::lround(r.width() * scale)), h = int(std::lround(r.height() * scale));
    if (w != askedWidth_ || h != askedHeight_) {
        askedWidth_ = w;
        askedHeight_ = h;
        player_->setFrameSize(w, h);
    }
    displayed_ = player_->currentFrame();
    if (displayed_.image) ctx.drawImage(*displayed_.image, r);
}

}  // namespace media
