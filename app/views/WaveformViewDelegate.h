#pragma once
// WaveformViewDelegate — what the waveform asks of the player that shows it: a touch to
// scrub, seek or play/pause with, and a loop flag touched in the top strip cleared. The
// view holds it weakly; the player screen's controller implements it.

namespace ui {
class Touch;
}

class WaveformViewDelegate {
  public:
    // A touch on the waveform below the top strip, in any phase.
    virtual void updateWaveformTouch(const ui::Touch& touch) = 0;
    // The A flag (loop start) or the B flag (loop end) was touched: back to the song's
    // start or end.
    virtual void resetLoopIn() = 0;
    virtual void resetLoopOut() = 0;

  protected:
    ~WaveformViewDelegate() = default;
};
