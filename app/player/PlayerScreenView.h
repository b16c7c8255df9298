#pragma once
// PlayerScreenView — the player screen's view tree and its arrangement: a header with
// the songs button, the song's title and artist and the settings, export and help
// buttons; the time; a card with the waveform (or, without a song, the empty-state
// panel) over the overview strip; the optional keyboard and volume control; and the
// control bar with the loop and marker buttons, the transport and the speed and pitch
// controls, with the engine's two switches (transient lock, auto bypass) in a row of their
// own along its bottom edge. The video pane floats over the waveform, minimised or expanded.
//
// The arrangement follows the screen's size: wider than tall, with room for every control
// in one row (kOneRowWidth), puts them in one row at the bottom; otherwise two rows. The
// switch row lies under them in both.
// Changing a height or a mode below relays the screen out. The screen is laid out without
// clipping down to kMinimumSize.
//
// This view only builds and places; LarkspanViewController gives the controls their
// behaviour.

#include <memory>
#include <vector>

#include "platform/ui/Font.h"
#include "platform/ui/View.h"

namespace ui {
class Button;
class ImageView;
class Label;
class Switch;
}  // namespace ui
class AdjustableView;
class KeyboardView;
class LarkspanNavigator;
class VideoView;
class WaveformView;

class PlayerScreenView : public ui::View {
public:
    static constexpr double kMargin = 16;
    static constexpr double kHeaderHeight = 88;
    static constexpr double kOverviewHeight = 56;
    // The control bar: the controls' row(s) (centred kControlRowCentres below its top
    // edge), then the row of engine switches, kEngineSwitchRowBottom above its bottom edge.
    static constexpr double kEngineSwitchRowHeight = 40;
    static constexpr double kEngineSwitchRowBottom = 4;
    static constexpr double kControlRowCentres[2] = {48, 124};
    static constexpr double kControlBarHeightOneRow = 92 + kEngineSwitchRowHeight + kEngineSwitchRowBottom;
    static constexpr double kControlBarHeightTwoRows = 160 + kEngineSwitchRowHeight + kEngineSwitchRowBottom;
    // The narrowest screen whose controls all fit one row.
    static constexpr double kOneRowWidth = 920;
    // The smallest screen laid out without clipping (the desktop window's minimum).
    static constexpr ui::Size kMinimumSize{560, 720};
    // The fonts the screen's labels use, for setting their text up ahead of the first frame
    // (ui::TextLayout::prepareInBackground).
    static std::vector<ui::Font> labelFonts();

    PlayerScreenView();

    // --- header
    std::shared_ptr<ui::View> headerView;
    std::shared_ptr<ui::Button> songsButton;
    std::shared_ptr<ui::View> songInfoGroup;
    std::shared_ptr<ui::Label> titleLabel, artistLabel;
    std::shared_ptr<ui::Button> helpButton, exportButton, toolsButton;
    // --- time row
    std::shared_ptr<AdjustableView> timeGroup;
    std::shared_ptr<ui::Label> timeLabel, bpmLabel, trackNumberLabel;
    // --- song area
    std::shared_ptr<ui::View> waveformContainer;
    std::shared_ptr<WaveformView> waveformView;
    std::shared_ptr<LarkspanNavigator> navigator;
    std::shared_ptr<ui::View> zerocaseView;
    std::shared_ptr<ui::Label> zerocaseTitle, zerocaseMessage;
    std::shared_ptr<ui::ImageView> zerocaseImage;
    std::shared_ptr<KeyboardView> keyboardView;
    std::shared_ptr<VideoView> videoView;
    std::shared_ptr<ui::View> volumeControlContainer;
    std::shared_ptr<ui::View> volumeControl;  // the volume slider, inside its container
    // --- control bar
    std::shared_ptr<ui::View> controlBar;
    std::shared_ptr<ui::View> loopGroup;
    std::shared_ptr<ui::Button> loopAButton, loopButton, loopBButton, markButton;
    std::shared_ptr<ui::Button> rewindButton, playButton, fastFwdButton;
    std::shared_ptr<AdjustableView> speedGroup, pitchGroup;
    std::shared_ptr<ui::Label> speedTitle, speedLabel, pitchTitle, pitchLabel;
    std::shared_ptr<ui::Button> speedDownButton, speedUpButton, pitchDownButton, pitchUpButton;
    // The engine's switches: each a title followed by its switch, the two centred in a row.
    std::shared_ptr<ui::View> engineSwitchGroup;
    std::shared_ptr<ui::Label> transientLockTitle, autoBypassTitle;
    std::shared_ptr<ui::Switch> transientLockSwitch, autoBypassSwitch;

    // --- what the layout depends on (each setter relays the screen out)
    // Top offset of the title within the song-information group: 10 centres a title
    // shown alone, 0 makes room for the artist line.
    double titleLabelTop() const { return titleLabelTop_; }
    void setTitleLabelTop(double points);
    double keyboardHeight() const { return keyboardHeight_; }
    void setKeyboardHeight(double points);
    double volumeControlHeight() const { return volumeControlHeight_; }
    void setVolumeControlHeight(double points);
    bool videoExpanded() const { return videoExpanded_; }
    void setVideoExpanded(bool on);
    // Whether the current bounds use the wide (one-row) arrangement.
    bool isLandscape() const;

    void layoutSubviews() override;

private:
    void build();
    void layoutHeader(double width);
    void layoutControlBar(double width, double barTop, double barHeight);
    void layoutEngineSwitches(double width, double rowTop);

    double titleLabelTop_ = 10;
    double keyboardHeight_ = 0;
    double volumeControlHeight_ = 0;
    bool videoExpanded_ = false;
};
