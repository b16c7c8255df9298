/*
 * Sets up the video pane. The player layer sits beneath a blurred backing and the size button, and
 * layoutSubviews keeps all three matched to the bounds. Tapping the button runs the mode switch,
 * which restyles the pane through updateLayoutForMode using the configuration kept by
 * setupMinimizeLayout.
 */
#include "app/views/VideoView.h"

#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/VisualEffectView.h"

// Without a frame, the pane starts at 320 x 180 points.
VideoView::VideoView() : VideoView(ui::Rect(0, 0, 320, 180)) {}

VideoView::VideoView(const ui::Rect& frame) : ui::View(frame) {
    setupPlayerLayer();
    setupFullModeButton();
    setClipsToBounds(true);
    setBackgroundColor(ui::Color::black());
}

void VideoView::setupPlayerLayer() {
    playerLayer_ = std::make_shared<media::PlayerLayer>();
    playerLayer_->setFrame(bounds());
    playerLayer_->setMasksToBounds(true);
    // Index 0 puts the picture under every subview's layer, so the button and its backing stay
    // visible above it.
    layer().insertSublayer(playerLayer_, 0);
}

void VideoView::setPlayer(std::shared_ptr<media::Player> player) {
    // Handing over the same player again does nothing.
    if (player == player_) return;
    player_ = std::move(player);
    playerLayer_->setPlayer(player_);
}

// For 320 x 180 bounds the button is at x = 320 - 39 - 3 = 278 and y = 180 - 30 - 3 = 147.
ui::Rect VideoView::frameSizeModeButton() const {
    ui::Rect b = bounds();
    return {b.maxX() - kButtonWidth - kButtonInset, b.maxY() - kButtonHeight - kButtonInset, kButtonWidth,
            kButtonHeight};
}

std::shared_ptr<const ui::Image> VideoView::buttonImageWithSizeMode(bool fullMode) {
    return ui::Image::named(fullMode ? "MinimizeButtonIcon" : "ExpandButtonIcon");
}

void VideoView::setupFullModeButton() {
    sizeModeButton_ = std::make_shared<ui::Button>(frameSizeModeButton());
    sizeModeButton_->addTarget(ui::TouchUpInside, [this](ui::Control&) { sizeModeButtonTapped(); });
    sizeModeButton_->setImage(buttonImageWithSizeMode(fullMode_));

    sizeModeButtonBackground_ = std::make_shared<ui::VisualEffectView>(frameSizeModeButton(),
                                                                       ui::VisualEffectView::Style::Light);
    sizeModeButtonBackground_->layer().setCornerRadius(2);
    sizeModeButtonBackground_->setClipsToBounds(true);

    // The backing is added first so the blur sits behind the button; both share one frame.
    addSubview(sizeModeButtonBackground_);
    addSubview(sizeModeButton_);
}

void VideoView::layoutSubviews() {
    ui::View::layoutSubviews();
    playerLayer_->setFrame(bounds());
    sizeModeButton_->setFrame(frameSizeModeButton());
    sizeModeButtonBackground_->setFrame(frameSizeModeButton());
}

void VideoView::sizeModeButtonTapped() {
    fullMode_ = !fullMode_;
    // This uses the stored configuration. Until setupMinimizeLayout has run it is null, so the
    // pane stays flat and square in both modes.
    updateLayoutForMode(fullMode_, minimizeConfig_.get());
    sizeModeButton_->setImage(buttonImageWithSizeMode(fullMode_));
    // The delegate is held weakly; if it is gone, the mode and look still change but nothing moves
    // the pane.
    if (auto d = delegate_.lock()) d->videoViewChangeSizeMode(fullMode_);
}

void VideoView::setupMinimizeLayout(std::shared_ptr<VideoViewMinimizeLayoutConfiguration> configuration) {
    // The new configuration is applied at once and then kept for later taps.
    updateLayoutForMode(fullMode_, configuration.get());
    minimizeConfig_ = std::move(configuration);
}

void VideoView::updateLayoutForMode(bool fullMode, const VideoViewMinimizeLayoutConfiguration* configuration) {
    // A missing configuration gives the flat, square look even while minimised.
    if (fullMode || !configuration) {
        layer().setCornerRadius(0);
        layer().setShadowOffset({0, 0});
        layer().setShadowRadius(0);
        layer().setShadowOpacity(0);
        return;
    }
    layer().setCornerRadius(configuration->cornerRadius);
    layer().setShadowOffset(configuration->shadowOffset);
    layer().setShadowRadius(configuration->shadowBlur);
    // The shadow needs a colour and an opacity to show; the minimised pane floats over
    // the waveform, so a soft black one.
    layer().setShadowColor(ui::Color::black());
    layer().setShadowOpacity(0.35);
}
