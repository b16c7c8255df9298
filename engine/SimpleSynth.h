#pragma once
// SimpleSynth — the reference tone: one voice of an eight-harmonic wavetable with a linear
// attack of 0.15 s and release of 0.3 s, whose level glides towards a target (halving the
// distance every second) so that it follows the loudness of the song.
//
// render() adds its tone into an interleaved stereo buffer. A new note during a release or
// sustain continues from the envelope's current value (no click) and changes frequency at
// once. Notes above the MIDI range sound as note 127.
//
// Construction is two-phase: the constructor only zeroes, setup() builds the table.
// render() never allocates or locks; it runs on the render thread only.

#include <vector>

class SimpleSynth {
  public:
    static constexpr int kTableSize = 1024;
    static constexpr float kAttackSeconds = 0.15f;
    static constexpr float kReleaseSeconds = 0.3f;

    SimpleSynth() = default;

    void setup(float sampleRate);

    // Adds up to `frames` stereo frames of tone for `note` (MIDI number; 0 releases, a
    // negative value leaves a sounding note alone) into `out`. Returns true when nothing
    // sounds (then `out` is left unchanged), false otherwise.
    bool render(int note, float* out, int frames, float targetLevel);

    float sampleRate() const { return sampleRate_; }
    int note() const { return note_; }
    float envelope() const { return envelope_; }
    float envelopeStep() const { return envelopeStep_; }
    float phase() const { return phase_; }
    float level() const { return level_; }
    float levelCoefficient() const { return levelCoefficient_; }
    // kTableSize + 1 samples: one period with RMS 1, then a copy of sample 0.
    const float* wavetable() const { return wavetable_.data(); }

  private:
    float sampleRate_ = 0.0f;
    int note_ = 0;
    float envelope_ = 0.0f;
    float envelopeStep_ = 0.0f;
    std::vector<float> wavetable_;
    float phase_ = 0.0f;
    float level_ = 0.0f;
    float levelCoefficient_ = 0.0f;
};
