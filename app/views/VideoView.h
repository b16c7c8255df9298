#pragma once
// VideoView — the pane that shows a video song's picture, minimised in a corner or
// expanded, with a small button in its bottom-right corner that switches between the two.
// The picture is drawn by `playerLayer`, the view layer's first sublayer, clipped to the
// view, from the `player` the pane is given. Tapping the button flips `fullMode`, restyles the pane (rounded with a shadow
// while minimised, square and flat while expanded), swaps the button's image and tells
// the delegate the new mode; the delegate moves the pane.

#include <memory>

#include "app/views/VideoViewMinimizeLayoutConfiguration.h"
#include "platform/media/PlayerLayer.h"
#include "platform/ui/View.h"

namespace ui {
class Button;
class Image;
class VisualEffectView;
}  // namespace ui

class VideoViewDelegate {
public:
    virtual ~VideoViewDelegate() = default;
    virtual void videoViewChangeSizeMode(bool fullMode) = 0;
};

class VideoView : public ui::View {
public:
    static constexpr double kButtonWidth = 39;
    static constexpr double kButtonHeight = 30;
    static constexpr double kButtonInset = 3;

    VideoView();
    explicit VideoView(const ui::Rect& frame);

    bool fullMode() const { return fullMode_; }
    std::shared_ptr<VideoViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<VideoViewDelegate> d) { delegate_ = std::move(d); }
    ui::Button& sizeModeButton() { return *sizeModeButton_; }
    ui::VisualEffectView& sizeModeButtonBackgroundView() { return *sizeModeButtonBackground_; }
    media::PlayerLayer& playerLayer() { return *playerLayer_; }
    // The player whose pictures the pane shows (null: none); handed to the player layer.
    const std::shared_ptr<media::Player>& player() const { return player_; }
    void setPlayer(std::shared_ptr<media::Player> player);
    const std::shared_ptr<VideoViewMinimizeLayoutConfiguration>& minimizeLayoutConfiguration() const {
        return minimizeConfig_;
    }

    // 39 x 30 points, 3 points in from the bottom-right corner of the bounds.
    ui::Rect frameSizeModeButton() const;
    // "MinimizeButtonIcon" in full mode, else "ExpandButtonIcon".
    static std::shared_ptr<const ui::Image> buttonImageWithSizeMode(bool fullMode);
    void sizeModeButtonTapped();
    // Applies the current mode's look with `configuration` and keeps it.
    void setupMinimizeLayout(std::shared_ptr<VideoViewMinimizeLayoutConfiguration> configuration);
    void updateLayoutForMode(bool fullMode, const VideoViewMinimizeLayoutConfiguration* configuration);

    void layoutSubviews() override;

private:
    void setupPlayerLayer();
    void setupFullModeButton();

    bool fullMode_ = false;
    std::weak_ptr<VideoViewDelegate> delegate_;
    std::shared_ptr<ui::Button> sizeModeButton_;
    std::shared_ptr<ui::VisualEffectView> sizeModeButtonBackground_;
    std::shared_ptr<media::PlayerLayer> playerLayer_;
    std::shared_ptr<media::Player> player_;
    std::shared_ptr<VideoViewMinimizeLayoutConfiguration> minimizeConfig_;
};
