#pragma once
// KeyboardViewDelegate — what the keyboard asks of the player that shows it: the note
// held on the keys sounds as the reference tone. The view holds it weakly; the player
// screen's controller implements it.

class KeyboardViewDelegate {
  public:
    // The MIDI note held now (0: none).
    virtual void setMaskNote(int note) = 0;

  protected:
    ~KeyboardViewDelegate() = default;
};
