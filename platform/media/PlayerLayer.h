#pragma once
// media::PlayerLayer — a layer that shows a media::Player's current picture, fitted
// inside its bounds with the picture's aspect ratio kept (the rest stays the owner's
// background). It asks the player for pictures of the size it draws them at, and draws
// again whenever the player has a new one. Main thread only.

#include <memory>

#include "platform/media/Player.h"
#include "platform/ui/Layer.h"

namespace media {

class PlayerLayer : public ui::Layer {
  public:
    static std::shared_ptr<PlayerLayer> playerLayerWithPlayer(std::shared_ptr<Player> player);
    PlayerLayer() = default;
    ~PlayerLayer() override;

    const std::shared_ptr<Player>& player() const { return player_; }
    void setPlayer(std::shared_ptr<Player> player);

    // Where the picture goes in the bounds (empty before the movie is open).
    ui::Rect videoRect() const;
    // The picture drawn last (empty image when none).
    const VideoFrame& displayedFrame() const { return displayed_; }

    void draw(ui::GraphicsContext& ctx) override;

  private:
    std::shared_ptr<Player> player_;
    int observer_ = 0;
    VideoFrame displayed_;
    int askedWidth_ = -1, askedHeight_ = -1;
};

}  // namespace media
