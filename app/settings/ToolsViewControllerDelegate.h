#pragma once
// ToolsViewControllerDelegate — what the settings screen changes on the player it was
// opened from: the audio mode, and whether the keyboard, the volume control, the BPM and
// the track number are shown. The settings screen holds it weakly; the player screen's
// controller implements it.

class ToolsViewControllerDelegate {
  public:
    // The audio mode (an index into the settings' list of modes).
    virtual int getAudioMode() const = 0;
    virtual void setAudioMode(int mode) = 0;
    virtual void showKeyboard(bool show) = 0;
    virtual void showVolumeControl(bool show) = 0;
    virtual void showBPM(bool show) = 0;
    virtual void showTrackNumber(bool show) = 0;

  protected:
    ~ToolsViewControllerDelegate() = default;
};
