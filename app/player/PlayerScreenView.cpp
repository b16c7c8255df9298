/*
 * Builds the player screen's view tree once, from the constructor, and places it on every layout
 * pass. Construction fixes each container's subview order, and layout reaches some views by index:
 * the hairline at index 0 of the header and control bar and at index 2 of the song card, and the
 * title, down, value, up order inside each value group. layoutSubviews() works from the edges
 * inward: header and time row at the top, control bar at the bottom, volume control and keyboard
 * stacked upward above it, and the song card takes what is left.
 */
#include "app/player/PlayerScreenView.h"

#include <algorithm>
#include <cmath>

#include "app/views/AdjustableView.h"
#include "app/views/KeyboardView.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/Theme.h"
#include "app/views/VideoView.h"
#include "app/views/WaveformView.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"

namespace {

constexpr ui::Color kScreenBackground = ui::Color::rgb255(242, 245, 247);
constexpr ui::Color kSecondaryText = ui::Color::rgb255(104, 114, 128);

// A square button of the given side showing the named image; layout sets its frame again.
std::shared_ptr<ui::Button> imageButton(const char* image, double size) {
    auto b = std::make_shared<ui::Button>(ui::Rect(0, 0, size, size));
    b->setImage(ui::Image::named(image));
    return b;
}

// A button whose glyph takes the screen's dark control colour (a template image).
std::shared_ptr<ui::Button> glyphButton(const char* image) {
    auto b = std::make_shared<ui::Button>(ui::Rect(0, 0, 44, 44), ui::Button::Type::System);
    if (auto img = ui::Image::named(image)) b->setImage(img->withRenderingMode(ui::Image::RenderingMode::AlwaysTemplate));
    b->setTintColor(ThemeDarkColor);
    return b;
}

ui::Font timeFont() { return ui::Font{"DejaVu Sans Mono", 40, ui::Font::Weight::Bold, false}; }

std::shared_ptr<ui::Label> label(double size, ui::Font::Weight weight, ui::Color color,
                                 ui::TextAlignment align = ui::TextAlignment::Left) {
    auto l = std::make_shared<ui::Label>();
    l->setFont(ui::Font::system(size, weight));
    l->setTextColor(color);
    l->setTextAlignment(align);
    return l;
}

// A plain view used as a one-point separator; layout finds it by its subview index, so it must
// stay where build() adds it.
std::shared_ptr<ui::View> hairline() {
    auto v = std::make_shared<ui::View>();
    v->setBackgroundColor(ThemeLineColor);
    return v;
}

// A value control: a small title over [-] value [+].
void buildValueGroup(AdjustableView& group, std::shared_ptr<ui::Label>& title, std::shared_ptr<ui::Label>& value,
                     std::shared_ptr<ui::Button>& down, std::shared_ptr<ui::Button>& up) {
    // The four subviews are added in the order layoutValueGroup() reads them by index; adding
    // another before them would shift every frame.
    title = label(12, ui::Font::Weight::Semibold, kSecondaryText, ui::TextAlignment::Center);
    value = label(20, ui::Font::Weight::Bold, ThemeDarkColor, ui::TextAlignment::Center);
    value->setUserInteractionEnabled(true);
    down = imageButton("StepDownButtonIcon", 40);
    up = imageButton("StepUpButtonIcon", 40);
    group.addSubview(title);
    group.addSubview(down);
    group.addSubview(value);
    group.addSubview(up);
}

// Places the subviews by the group's width: with the 188-point group the control bar uses, the
// title spans 188 by 16, the buttons sit at x 0 and 148 and the value fills 42 to 146, all 40 high
// from y 22.
void layoutValueGroup(AdjustableView& group) {
    const auto& subs = group.subviews();  // title, down, value, up
    double w = group.bounds().width();
    subs[0]->setFrame({0, 0, w, 16});
    subs[1]->setFrame({0, 22, 40, 40});
    subs[2]->setFrame({42, 22, w - 84, 40});
    subs[3]->setFrame({w - 40, 22, 40, 40});
}

}  // namespace

std::vector<ui::Font> PlayerScreenView::labelFonts() {
    using Weight = ui::Font::Weight;
    return {ui::Font::system(17, Weight::Regular), ui::Font::system(17, Weight::Semibold),
            ui::Font::system(17, Weight::Bold), timeFont()};
}

PlayerScreenView::PlayerScreenView() : ui::View(ui::Rect(0, 0, 1024, 768)) {
    setBackgroundColor(kScreenBackground);
    build();
}

// Subviews added later in a container draw above earlier ones, so the empty-state panel and the
// video pane, added after the waveform, navigator and hairline, cover them.
void PlayerScreenView::build() {
    // Header.
    headerView = std::make_shared<ui::View>();
    headerView->setBackgroundColor(ui::Color::white());
    headerView->addSubview(hairline());
    songsButton = imageButton("NewSongButtonIcon", 64);
    songsButton->imageView().setContentMode(ui::ContentMode::ScaleAspectFill);
    songsButton->setClipsToBounds(true);
    songsButton->layer().setCornerRadius(10);
    headerView->addSubview(songsButton);
    songInfoGroup = std::make_shared<ui::View>();
    titleLabel = label(24, ui::Font::Weight::Bold, ThemeDarkColor);
    artistLabel = label(17, ui::Font::Weight::Regular, kSecondaryText);
    songInfoGroup->addSubview(titleLabel);
    songInfoGroup->addSubview(artistLabel);
    headerView->addSubview(songInfoGroup);
    helpButton = glyphButton("HelpButtonIcon");
    exportButton = glyphButton("ExportButtonIcon");
    toolsButton = glyphButton("SettingsButtonIcon");
    headerView->addSubview(helpButton);
    headerView->addSubview(exportButton);
    headerView->addSubview(toolsButton);
    addSubview(headerView);

    // Time row.
    timeGroup = std::make_shared<AdjustableView>();
    timeLabel = std::make_shared<ui::Label>();
    timeLabel->setFont(timeFont());
    timeLabel->setTextColor(ThemeDarkColor);
    timeLabel->setTextAlignment(ui::TextAlignment::Center);
    timeGroup->addSubview(timeLabel);
    addSubview(timeGroup);
    bpmLabel = label(15, ui::Font::Weight::Semibold, kSecondaryText);
    bpmLabel->setHidden(true);
    addSubview(bpmLabel);
    trackNumberLabel = label(15, ui::Font::Weight::Semibold, kSecondaryText, ui::TextAlignment::Right);
    trackNumberLabel->setHidden(true);
    addSubview(trackNumberLabel);

    // The song card: waveform over the overview strip.
    waveformContainer = std::make_shared<ui::View>();
    waveformContainer->setBackgroundColor(ui::Color::white());
    waveformContainer->layer().setCornerRadius(10);
    waveformContainer->layer().setBorderWidth(1);
    waveformContainer->layer().setBorderColor(ThemeLineColor);
    waveformContainer->setClipsToBounds(true);
    waveformView = std::make_shared<WaveformView>();
    waveformView->setBackgroundColor(ui::Color::white());
    waveformContainer->addSubview(waveformView);
    navigator = std::make_shared<LarkspanNavigator>();
    navigator->setBackgroundColor(ui::Color::rgb255(248, 250, 251));
    waveformContainer->addSubview(navigator);
    // Index 2 of the card: the line between the waveform and the overview strip.
    waveformContainer->addSubview(hairline());

    zerocaseView = std::make_shared<ui::View>();
    zerocaseView->setBackgroundColor(ui::Color::white());
    zerocaseImage = std::make_shared<ui::ImageView>(ui::Image::named("EmptyStateIcon"));
    zerocaseImage->setContentMode(ui::ContentMode::Center);
    zerocaseTitle = label(22, ui::Font::Weight::Bold, ThemeDarkColor, ui::TextAlignment::Center);
    zerocaseMessage = label(16, ui::Font::Weight::Regular, kSecondaryText, ui::TextAlignment::Center);
    // The message may wrap; its height comes from sizeThatFits() in layout, so the block stays
    // centred for any length.
    zerocaseMessage->setNumberOfLines(0);
    zerocaseView->addSubview(zerocaseImage);
    zerocaseView->addSubview(zerocaseTitle);
    zerocaseView->addSubview(zerocaseMessage);
    zerocaseView->setHidden(true);
    waveformContainer->addSubview(zerocaseView);

    videoView = std::make_shared<VideoView>();
    videoView->setHidden(true);
    waveformContainer->addSubview(videoView);
    addSubview(waveformContainer);

    keyboardView = std::make_shared<KeyboardView>();
    keyboardView->setHidden(true);
    keyboardView->layer().setCornerRadius(6);
    keyboardView->layer().setBorderWidth(1);
    keyboardView->layer().setBorderColor(ThemeLineColor);
    addSubview(keyboardView);

    volumeControlContainer = std::make_shared<ui::View>();
    volumeControlContainer->setHidden(true);
    addSubview(volumeControlContainer);

    // Control bar.
    controlBar = std::make_shared<ui::View>();
    controlBar->setBackgroundColor(ui::Color::white());
    controlBar->addSubview(hairline());
    loopGroup = std::make_shared<ui::View>();
    loopAButton = imageButton("AMarkerButtonIcon", 48);
    loopButton = imageButton("LoopMarkersButtonIcon", 48);
    loopBButton = imageButton("BMarkerButtonIcon", 48);
    loopGroup->addSubview(loopAButton);
    loopGroup->addSubview(loopButton);
    loopGroup->addSubview(loopBButton);
    controlBar->addSubview(loopGroup);
    markButton = imageButton("MarkButtonIcon", 48);
    controlBar->addSubview(markButton);
    rewindButton = imageButton("RewindButtonIcon", 52);
    playButton = imageButton("PlayButtonIcon", 72);
    fastFwdButton = imageButton("FastFwdButtonIcon", 52);
    controlBar->addSubview(rewindButton);
    controlBar->addSubview(playButton);
    controlBar->addSubview(fastFwdButton);
    speedGroup = std::make_shared<AdjustableView>();
    buildValueGroup(*speedGroup, speedTitle, speedLabel, speedDownButton, speedUpButton);
    pitchGroup = std::make_shared<AdjustableView>();
    buildValueGroup(*pitchGroup, pitchTitle, pitchLabel, pitchDownButton, pitchUpButton);
    controlBar->addSubview(speedGroup);
    controlBar->addSubview(pitchGroup);
    engineSwitchGroup = std::make_shared<ui::View>();
    transientLockTitle = label(14, ui::Font::Weight::Semibold, kSecondaryText, ui::TextAlignment::Right);
    autoBypassTitle = label(14, ui::Font::Weight::Semibold, kSecondaryText, ui::TextAlignment::Right);
    transientLockSwitch = std::make_shared<ui::Switch>();
    autoBypassSwitch = std::make_shared<ui::Switch>();
    for (auto& sw : {transientLockSwitch, autoBypassSwitch}) sw->setOnTintColor(ThemeAccentColor);
    engineSwitchGroup->addSubview(transientLockTitle);
    engineSwitchGroup->addSubview(transientLockSwitch);
    engineSwitchGroup->addSubview(autoBypassTitle);
    engineSwitchGroup->addSubview(autoBypassSwitch);
    controlBar->addSubview(engineSwitchGroup);
    addSubview(controlBar);
}

void PlayerScreenView::setTitleLabelTop(double points) {
    // Setting the value it already has skips the relayout; the other three setters do the same.
    if (titleLabelTop_ == points) return;
    titleLabelTop_ = points;
    setNeedsLayout();
}

void PlayerScreenView::setKeyboardHeight(double points) {
    if (keyboardHeight_ == points) return;
    keyboardHeight_ = points;
    setNeedsLayout();
}

void PlayerScreenView::setVolumeControlHeight(double points) {
    if (volumeControlHeight_ == points) return;
    volumeControlHeight_ = points;
    setNeedsLayout();
}

void PlayerScreenView::setVideoExpanded(bool on) {
    if (videoExpanded_ == on) return;
    videoExpanded_ = on;
    setNeedsLayout();
}

bool PlayerScreenView::isLandscape() const {
    // Both conditions are needed: 1024 by 768 is wide, 900 by 600 is wider than tall but under
    // 920, and 768 by 1024 is tall, so the last two take two rows.
    return bounds().width() >= bounds().height() && bounds().width() >= kOneRowWidth;
}

void PlayerScreenView::layoutHeader(double width) {
    // The three glyph buttons run leftward from the right margin every 52 points; the info group
    // fills between the songs button and the help button, so at width 1024 it starts at 96 and is
    // 1008 − 148 − 16 − 96 = 748 wide, never negative.
    const double m = kMargin;
    headerView->setFrame({0, 0, width, kHeaderHeight});
    headerView->subviews()[0]->setFrame({0, kHeaderHeight - 1, width, 1});
    songsButton->setFrame({m, 12, 64, 64});
    double right = width - m;
    toolsButton->setFrame({right - 44, 22, 44, 44});
    exportButton->setFrame({right - 96, 22, 44, 44});
    helpButton->setFrame({right - 148, 22, 44, 44});
    double infoX = m + 64 + 16;
    double infoW = std::max(0.0, right - 148 - 16 - infoX);
    songInfoGroup->setFrame({infoX, 12, infoW, 64});
    // The default offset of 10 puts the title at y 18; 0 puts it at 8, clear of the artist line at
    // 38.
    titleLabel->setFrame({0, 8 + titleLabelTop_, infoW, 30});
    artistLabel->setFrame({0, 38, infoW, 22});
}

void PlayerScreenView::layoutControlBar(double width, double barTop, double barHeight) {
    const double m = kMargin;
    controlBar->setFrame({0, barTop, width, barHeight});
    controlBar->subviews()[0]->setFrame({0, 0, width, 1});
    loopGroup->setFrame({0, 0, 3 * 48 + 8, 48});
    loopAButton->setFrame({0, 0, 48, 48});
    loopButton->setFrame({52, 0, 48, 48});
    loopBButton->setFrame({104, 0, 48, 48});
    // The transport is rewind 52, gap 20, play 72, gap 20, fast-forward 52: 216 wide, so play
    // starts 72 and fast-forward 164 from its left, each centred on centreY by half its height.
    const double groupW = 188, groupH = 62, transportW = 52 + 20 + 72 + 20 + 52;

    auto placeTransport = [&](double centreX, double centreY) {
        double x = centreX - transportW / 2;
        rewindButton->setFrame({x, centreY - 26, 52, 52});
        playButton->setFrame({x + 72, centreY - 36, 72, 72});
        fastFwdButton->setFrame({x + 164, centreY - 26, 52, 52});
    };
    if (isLandscape()) {
        double cy = kControlRowCentres[0];
        loopGroup->setFrame({m, cy - 24, 152, 48});
        markButton->setFrame({m + 152 + 16, cy - 24, 48, 48});
        double leftEnd = m + 152 + 16 + 48;
        pitchGroup->setFrame({width - m - groupW, cy - groupH / 2, groupW, groupH});
        speedGroup->setFrame({width - m - 2 * groupW - 20, cy - groupH / 2, groupW, groupH});
        double rightStart = width - m - 2 * groupW - 20;
        // Centred on the screen, unless that would crowd a neighbour: then centred between them.
        double centre = width / 2;
        // At width 1024 the left controls end at 16 + 152 + 16 + 48 = 232 and speed starts at 1024
        // − 16 − 376 − 20 = 612; the screen centre 512 would put fast-forward's edge at 620, past
        // 592, so the transport is centred at 422 instead.
        if (centre - transportW / 2 < leftEnd + 20 || centre + transportW / 2 > rightStart - 20)
            centre = (leftEnd + rightStart) / 2;
        placeTransport(centre, cy);
    } else {
        double row1 = kControlRowCentres[0], row2 = kControlRowCentres[1];
        loopGroup->setFrame({m, row1 - 24, 152, 48});
        markButton->setFrame({m + 152 + 16, row1 - 24, 48, 48});
        double leftEnd = m + 152 + 16 + 48;
        // The transport never comes nearer than 20 points to the mark button: at width 560 the
        // centre moves from 280 to 232 + 20 + 108 = 360.
        double centre = std::max(width / 2, leftEnd + 20 + transportW / 2);
        placeTransport(centre, row1);
        // Speed and pitch are centred on the quarter and three-quarter points of the second row;
        // at width 560 they span 46 to 234 and 326 to 514.
        speedGroup->setFrame({width / 4 - groupW / 2, row2 - groupH / 2, groupW, groupH});
        pitchGroup->setFrame({3 * width / 4 - groupW / 2, row2 - groupH / 2, groupW, groupH});
    }
    layoutValueGroup(*speedGroup);
    layoutValueGroup(*pitchGroup);
    // The switch row's top is the bar height less the row and its bottom gap: 136 − 44 = 92 for
    // one row, 204 − 44 = 160 for two, below the controls' rows.
    layoutEngineSwitches(width, barHeight - kEngineSwitchRowHeight - kEngineSwitchRowBottom);
}

void PlayerScreenView::layoutEngineSwitches(double width, double rowTop) {
    // Title then switch, for each switch; the pairs centred together, each title as wide
    // as its text (the row has room for both at the narrowest screen).
    const double gap = 8, between = 32, sw = ui::Switch::kSize.width, sh = ui::Switch::kSize.height;
    const double h = kEngineSwitchRowHeight;
    // Each title is measured against a 400 by 40 box and rounded up to whole points; the group is
    // as wide as both pairs plus the 32-point space between them, and its left edge is rounded.
    auto titleWidth = [](ui::Label& l) { return std::ceil(l.sizeThatFits({400, 40}).width); };
    const double w1 = titleWidth(*transientLockTitle), w2 = titleWidth(*autoBypassTitle);
    const double total = w1 + gap + sw + between + w2 + gap + sw;
    engineSwitchGroup->setFrame({std::round((width - total) / 2), rowTop, total, h});
    const double sy = std::round((h - sh) / 2);
    transientLockTitle->setFrame({0, 0, w1, h});
    transientLockSwitch->setFrame({w1 + gap, sy, sw, sh});
    double x = w1 + gap + sw + between;
    autoBypassTitle->setFrame({x, 0, w2, h});
    autoBypassSwitch->setFrame({x + w2 + gap, sy, sw, sh});
}

void PlayerScreenView::layoutSubviews() {
    ui::View::layoutSubviews();
    const double width = bounds().width(), height = bounds().height();
    const double m = kMargin;
    const bool wide = isLandscape();
    layoutHeader(width);

    // Time row: the position in large figures, tempo at the left and track at the right.
    double timeTop = kHeaderHeight + 8;
    timeGroup->setFrame({width / 2 - 170, timeTop, 340, 56});
    timeLabel->setFrame(timeGroup->bounds());
    // Tempo and track beside the time, narrower where the screen is.
    const double sideW = std::clamp(width / 2 - 170 - m - 8, 0.0, 200.0);
    bpmLabel->setFrame({m, timeTop + 16, sideW, 24});
    trackNumberLabel->setFrame({width - m - sideW, timeTop + 16, sideW, 24});

    // Control bar at the bottom; keyboard and volume control above it.
    const double barHeight = wide ? kControlBarHeightOneRow : kControlBarHeightTwoRows;
    // The bar height follows isLandscape(): 136 points for one row, 204 for two.
    const double barTop = height - barHeight;
    layoutControlBar(width, barTop, barHeight);
    double bottom = barTop - 12;
    // The volume container is framed even at height 0, but only a positive height moves bottom:
    // with 44 for volume and 120 for keyboard, bottom drops by 52 and then by 132.
    volumeControlContainer->setFrame({m, bottom - volumeControlHeight_, width - 2 * m, volumeControlHeight_});
    if (volumeControl) volumeControl->setFrame(volumeControlContainer->bounds());
    if (volumeControlHeight_ > 0) bottom -= volumeControlHeight_ + 8;
    keyboardView->setFrame({m, bottom - keyboardHeight_, width - 2 * m, keyboardHeight_});
    if (keyboardHeight_ > 0) bottom -= keyboardHeight_ + 12;

    // The song card takes the rest.
    double cardTop = timeTop + 56 + 8;
    // The card starts at 88 + 8 + 56 + 8 = 160, and its height is clamped at 0 when keyboard and
    // volume leave no room.
    ui::Rect card(m, cardTop, width - 2 * m, std::max(0.0, bottom - cardTop));
    waveformContainer->setFrame(card);
    // The waveform gets the card less the 56-point overview and the one-point line, never below 0.
    double waveH = std::max(0.0, card.height() - kOverviewHeight - 1);
    waveformView->setFrame({0, 0, card.width(), waveH});
    waveformContainer->subviews()[2]->setFrame({0, waveH, card.width(), 1});
    navigator->setFrame({0, waveH + 1, card.width(), kOverviewHeight});

    // The empty state covers the waveform: picture, title, message, centred.
    zerocaseView->setFrame({0, 0, card.width(), waveH});
    // The text is at most 460 wide and 20 in from each card edge; the block is image 96, gap 12,
    // title 30, gap 8, then the message, so the title sits 108 and the message 146 below the
    // block's top, which stays at least 8.
    double textW = std::min(460.0, card.width() - 40);
    double msgH = zerocaseMessage->sizeThatFits({textW, 200}).height;
    double blockH = 96 + 12 + 30 + 8 + msgH;
    double y = std::max(8.0, (waveH - blockH) / 2);
    zerocaseImage->setFrame({card.width() / 2 - 60, y, 120, 96});
    zerocaseTitle->setFrame({card.width() / 2 - textW / 2, y + 108, textW, 30});
    zerocaseMessage->setFrame({card.width() / 2 - textW / 2, y + 146, textW, msgH});

    // Video: a 16:9 pane in the waveform's top-right corner, or the whole waveform area.
    if (videoExpanded_) {
        videoView->setFrame({0, 0, card.width(), waveH});
    } else {
        // The minimised pane is at most a third of the card, otherwise 256 wide in the one-row
        // arrangement and 224 in two; 256 gives a height of 144 and 224 gives 126, placed 12 in
        // from the right and 24 down.
        double vw = std::min(wide ? 256.0 : 224.0, card.width() / 3);
        videoView->setFrame({card.width() - vw - 12, 24, vw, std::round(vw * 9 / 16)});
    }
}
