/*
 * Generates the reference tone. setup() fills a one-period table of eight harmonics scaled to RMS
 * 1 and derives a per-frame glide coefficient. render() then steps through that table with linear
 * interpolation, shapes it by a linear envelope and a gliding level, and adds it to a stereo
 * buffer. The state kept between calls (note, envelope, step, phase, level) decides whether a call
 * starts an attack, carries on, releases or reports silence, so setup() must run before any
 * render().
 */
#include "engine/SimpleSynth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "platform/foundation/Assert.h"

void SimpleSynth::setup(float sampleRate) {
    LK_ASSERT(sampleRate > 0.0f && std::isfinite(sampleRate), "synth needs a positive sample rate");
    sampleRate_ = sampleRate;
    wavetable_.assign(kTableSize + 1, 0.0f);
    // Harmonic h (1..8) has weight (9 - h) / 8.
    for (int i = 0; i < kTableSize; ++i) {
        const double x = 2.0 * std::numbers::pi * double(i) / double(kTableSize);
        float s = 0.0f;
        for (int h = 1; h <= 8; ++h) s += float(9 - h) / 8.0f * std::sin(float(double(h) * x));
        wavetable_[i] = s;
    }
    wavetable_[kTableSize] = wavetable_[0];
    double sum = 0.0;
    for (int i = 0; i < kTableSize; ++i) sum += double(wavetable_[i]) * wavetable_[i];
    const float rms = float(std::sqrt(sum / kTableSize));
    for (int i = 0; i < kTableSize; ++i) wavetable_[i] /= rms;
    // Applied once per frame, the coefficient compounds to exp(-ln2) = 0.5 after sampleRate
    // frames, so the distance to the target halves each second.
    levelCoefficient_ = float(std::exp(-std::numbers::ln2 / double(sampleRate)));
}

bool SimpleSynth::render(int note, float* out, int frames, float targetLevel) {
    LK_ASSERT(sampleRate_ > 0.0f, "synth used before setup");
    if (note > 0) {
        if (note != note_) {
            if (note_ == 0) level_ = targetLevel;  // no glide from silence
            note_ = note;
            // An attack from zero to 1 takes sampleRate x kAttackSeconds frames, which is 6615 at
            // 44.1 kHz. A changed note climbs from wherever the envelope already is.
            envelopeStep_ = 1.0f / (sampleRate_ * kAttackSeconds);
            // The smallest normal float, so that the sounding loop runs.
            if (envelope_ <= 0.0f) envelope_ = std::numeric_limits<float>::min();
        }
    } else {
        if (note_ < 1) return true;
        // The release reached zero during an earlier call. Only now is the voice cleared and
        // silence reported, and the buffer is left untouched.
        if (envelope_ <= 0.0f) {
            phase_ = 0.0f;
            level_ = 0.0f;
            note_ = 0;
            envelope_ = 0.0f;
            envelopeStep_ = 0.0f;
            return true;
        }
        // Only note 0 starts a release, and only once; a negative note keeps whatever step is
        // running. From full level the fade lasts 44100 x 0.3 = 13230 frames.
        if (note == 0 && envelopeStep_ >= 0.0f) envelopeStep_ = -1.0f / (sampleRate_ * kReleaseSeconds);
    }

    // Above the MIDI range the frequency would leave the table's reach (and overflow).
    const int pitchNote = std::min(note_, 127);
    const float exponent = float(pitchNote - 69) / 12.0f;
    const float frequency = float(440.0 * std::pow(2.0, double(exponent)));
    // This is table positions per output frame. Note 69 at 44.1 kHz gives 440 x 1024 / 44100,
    // about 10.22; note 127 (about 12544 Hz) gives about 291, still under one table length.
    const float increment = frequency * float(kTableSize) / sampleRate_;
    const float* w = wavetable_.data();
    const float a = levelCoefficient_;
    // The loop stops as soon as the envelope reaches zero, so the rest of the block keeps its
    // earlier contents.
    for (int f = 0; f < frames && envelope_ > 0.0f; ++f) {
        level_ = a * level_ + (1.0f - a) * targetLevel;
        const int i = int(phase_);
        const float s = w[i] + (phase_ - float(i)) * (w[(i + 1) % kTableSize] - w[i]);
        // Each frame uses the envelope from before this frame's step, so the first frame of an
        // attack sounds at the tiny starting value.
        const float e = envelope_;
        envelope_ += envelopeStep_;
        if (envelope_ >= 1.0f) {
            envelope_ = 1.0f;
            envelopeStep_ = 0.0f;
        }
        const float v = e * level_ * s;
        out[2 * f] += v;
        out[2 * f + 1] += v;
        // fmod keeps the phase in [0, kTableSize), so index i and its modulo-wrapped neighbour
        // stay inside the table.
        phase_ = std::fmod(phase_ + increment, float(kTableSize));
    }
    // This returns false even when the fade ended inside this call. The next call with note 0 then
    // takes the silent path above.
    return false;
}
