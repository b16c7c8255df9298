#pragma once
// PlayerScreenControls — what the player screen's controller does to its views on behalf
// of several features at once: putting every control back for a new song, the empty
// screen's message, where the title sits, the songs button's album image and the loop
// switch. A feature names this instead of the controller.

#include "platform/ui/Image.h"

class PlayerScreenControls {
  public:
    // Position 0, speed 100 %, pitch 0, no envelope, no loop, no markers, no spectrum.
    virtual void resetControls() = 0;
    // The empty screen's message (no song): shown with export off and the title "Import
    // File" centred; hidden with export on and the title at its top place. Showing what is
    // shown (hiding what is hidden) does nothing.
    virtual void showZerocase() = 0;
    virtual void hideZerocase() = 0;
    virtual bool isZerocaseShown() const = 0;
    // The title centred in its group (no artist line) or at its top.
    virtual void centerTitleLabel(bool centred) = 0;
    // The songs button's image: the song's artwork, or the new-song icon for null.
    virtual void setAlbumImage(ui::ImagePtr image) = 0;
    // Turns the engine's loop on or off and selects the loop button to match.
    virtual void setLoopState(bool on) = 0;

  protected:
    ~PlayerScreenControls() = default;
};
