#pragma once
// KeyboardView — six octaves of piano keys (MIDI notes 24 to 96, C1 to C7) in the lower
// half, and above them the spectrum of what is playing: each frequency bin of the
// vocoder at its true pitch over the keys, local peaks emphasised, and the ten harmonics
// of a held note.
//
// The view keeps its own copy of the vocoder's magnitudes and phase rates (frameLen / 2
// each), sized once at setup() and copied into on the player's timer; drawing and copying
// never allocate. Before setup() nothing is drawn.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ui/View.h"

class KeyboardViewDelegate;

class KeyboardView : public ui::View {
public:
    static constexpr int kFirstNote = 24;
    static constexpr int kLastNote = 96;
    static constexpr int kKeyCount = 73;
    static constexpr float kFirstNoteHz = 32.703194f;

    KeyboardView();
    explicit KeyboardView(const ui::Rect& frame);

    void setup(int32_t sampleRate, int32_t frameLen);
    // Copies frameLen / 2 values of each (nullptr mags clears both), then scales the
    // magnitudes by sqrt(1.5) / frameLen.
    void setMagsPhaseRates(const float* mags, const float* phaseRates);
    void clear();
    int midiNoteFromXPos(float x) const;
    // The player that shows the view (held weakly).
    void setLarkspanViewController(std::weak_ptr<KeyboardViewDelegate> controller) {
        controller_ = std::move(controller);
    }
    // The note drawn as held (0 = none).
    void setActiveNote(int note) { m_activeNote = note; }
    int activeNote() const { return m_activeNote; }

    const std::vector<float>& mags() const { return m_mags; }
    const std::vector<float>& phaseRates() const { return m_phaseRates; }

    void draw(ui::GraphicsContext& ctx, const ui::Rect& dirty) override;

    // A finger on a key holds that note as the reference tone (the controller's
    // setMaskNote()); sliding to another key changes it; lifting any finger releases it.
    // The note is passed on unclamped. The next timer tick redraws.
    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) override;

private:
    void sendMaskNote(int note);
    static bool isWhite(int note) { return (0xAB5 >> (note % 12)) & 1; }

    float m_sampleRate = 0;
    int32_t m_frameLen = 0;
    std::vector<float> m_mags;
    std::vector<float> m_phaseRates;
    int32_t m_activeNote = 0;
    std::weak_ptr<KeyboardViewDelegate> controller_;  // the screen owns this view
};
