/*
 * Draws a keyboard across the lower half of the view, with a spectrum above it and harmonic lines
 * for a touched key. setup sizes both bin buffers to half the frame length and must run before
 * setMagsPhaseRates; draw does nothing until then. Each bin is placed by the frequency its phase
 * rate implies, on a log scale where one octave is twelve key widths. Touches set m_activeNote (0
 * means none) and send it to the controller as the mask note.
 */
#include "app/views/KeyboardView.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/views/KeyboardViewDelegate.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Touch.h"

namespace {
constexpr float kTwoPi = 6.283185307179586f;
// White-key index within the octave for each pitch class (black keys unused).
constexpr int kWhiteIndex[12] = {0, 0, 1, 1, 2, 3, 3, 4, 4, 5, 5, 6};
}  // namespace

KeyboardView::KeyboardView() : KeyboardView(ui::Rect()) {}

KeyboardView::KeyboardView(const ui::Rect& frame) : ui::View(frame) { setClipsToBounds(true); }

void KeyboardView::setup(int32_t sampleRate, int32_t frameLen) {
    m_sampleRate = float(sampleRate);
    m_frameLen = frameLen;
    m_mags.resize(size_t(std::max(frameLen / 2, 0)), 0.0f);
    m_phaseRates.resize(size_t(std::max(frameLen / 2, 0)), 0.0f);
}

void KeyboardView::setMagsPhaseRates(const float* mags, const float* phaseRates) {
    // Reads exactly n floats from each non-null pointer. A null mags clears both buffers, while a
    // null phaseRates clears only the rates. With a 1024-sample frame, each magnitude is then
    // multiplied by about 0.0011961.
    const size_t n = m_mags.size();
    if (n == 0) return;
    if (mags) {
        std::memcpy(m_mags.data(), mags, n * sizeof(float));
        if (phaseRates)
            std::memcpy(m_phaseRates.data(), phaseRates, n * sizeof(float));
        else
            std::fill(m_phaseRates.begin(), m_phaseRates.end(), 0.0f);
    } else {
        std::fill(m_mags.begin(), m_mags.end(), 0.0f);
        std::fill(m_phaseRates.begin(), m_phaseRates.end(), 0.0f);
    }
    float scale = float(1.224744871391589 / m_frameLen);
    for (float& m : m_mags) m *= scale;
}

void KeyboardView::clear() {
    std::fill(m_mags.begin(), m_mags.end(), 0.0f);
    std::fill(m_phaseRates.begin(), m_phaseRates.end(), 0.0f);
}

int KeyboardView::midiNoteFromXPos(float x) const {
    // x is counted in key widths, added to kFirstNote and truncated, so 2.7 keys in gives
    // kFirstNote + 2. A zero-width view returns kFirstNote.
    float keyW = float(bounds().width() / kKeyCount);
    if (keyW <= 0) return kFirstNote;
    return int(std::trunc(x / keyW + kFirstNote));
}

void KeyboardView::draw(ui::GraphicsContext& ctx, const ui::Rect&) {
    if (m_sampleRate == 0) return;
    const double width = bounds().width(), height = bounds().height();
    const float keyW = float(width / kKeyCount);
    // Twelve semitone slots share seven white keys, so a white key is 12/7 slots wide. xOf puts
    // kFirstNoteHz at the centre of the first slot and adds octW for each doubling of frequency.
    const float whiteW = keyW * 12.0f / 7.0f;
    const float octW = float(width * 12.0 / kKeyCount);
    const double kh = height * 0.5, ky = height - kh;
    const float top = float(ky);
    auto xOf = [&](float f) { return keyW * 0.5f + octW * std::log2(f / kFirstNoteHz); };

    ctx.setFillColor(ui::Color::white());
    ctx.fillRect(bounds());
    ctx.setLineWidth(1);

    ctx.setFillColor(ui::Color::black());
    for (float x = 0; x < width; x += whiteW) ctx.fillRect({x, ky, 0.5, kh});

    const int held = m_activeNote;
    // A held black key is redrawn grey in its slot. A held white key is found by counting octaves
    // of seven white keys from kFirstNote and adding its pitch class's white index.
    if (held > 0) {
        if (!isWhite(held)) {
            ctx.setFillColor(ui::Color::gray());
            ctx.fillRect({double(keyW) * (held - kFirstNote), ky, keyW, kh * 0.66});
        } else {
            int index = ((held - kFirstNote) / 12) * 7 + kWhiteIndex[held % 12];
            ctx.setFillColor(ui::Color::lightGray());
            ctx.fillRect({double(whiteW) * index, ky, whiteW, kh});
        }
    }

    ctx.setFillColor(ui::Color::black());
    for (int note = kFirstNote; note <= kLastNote; ++note) {
        // Skipping the held key keeps its grey from being painted over.
        if (isWhite(note) || note == held) continue;
        ctx.fillRect({double(keyW) * (note - kFirstNote) + 0.5, ky, keyW, kh * 0.66});
    }
    ctx.fillRect({0, ky, width, 0.5});
    ctx.fillRect({0, ky + kh - 0.5, width, 0.5});

    // Spectrum: bins up to the pitch of MIDI note 127, from 30 dB below the loudest bin.
    const size_t n = m_mags.size();
    if (n > 2) {
        float maxMag = *std::max_element(m_mags.begin(), m_mags.end());
        // The absolute minimum keeps the floor positive when every magnitude is zero, so the log
        // below never divides by zero.
        float floor = std::max(float(maxMag * 0.03162277660168379), 3.1622778e-05f);
        int bins = int(std::ceil(float(m_frameLen * 12543.855 / m_sampleRate)));
        // Capping at n - 2 keeps the m_mags[i + 1] read in range.
        bins = std::min<int>(bins, int(n) - 2);
        auto barOf = [&](int i, float& x, float& h) {
            float r = m_phaseRates[i];
            // A negative rate is wrapped by 2π before being converted to Hz. Heights map 30 dB
            // above the floor to top.
            if (r < 0) r += kTwoPi;
            float f = m_sampleRate * r / kTwoPi;
            x = xOf(f);
            h = float(20.0 * std::log10(m_mags[i] / floor) * top / 30.0);
        };
        ctx.setFillColor(ui::Color::lightGray());
        for (int i = 1; i <= bins; ++i) {
            // The negated test also skips NaN magnitudes.
            if (!(m_mags[i] > floor)) continue;
            float x, h;
            barOf(i, x, h);
            ctx.fillRect({x - 0.5, top - h, 1, h});
        }
        ctx.setFillColor(ui::Color::darkGray());
        for (int i = 1; i <= bins; ++i) {
            float m = m_mags[i];
            // Darker, wider bars mark only local peaks, which are strictly above both neighbours.
            if (!(m > floor && m > m_mags[i - 1] && m > m_mags[i + 1])) continue;
            float x, h;
            barOf(i, x, h);
            ctx.fillRect({x - 1, top - h, 2, h});
        }
    }

    if (held > 0) {
        // Note 69 gives 440 Hz and 81 gives 880. Harmonic k falls at xOf(k × f0), and its opacity
        // falls from 0.8 for k = 1 to 0.08 for k = 10.
        float f0 = 440.0f * std::pow(2.0f, (held - 69) / 12.0f);
        for (int k = 1; k <= 10; ++k) {
            float x = xOf(f0) + octW * std::log2(float(k));
            if (x >= width) continue;
            ctx.setFillColor(ui::Color(0.054901960784313725, 0.37254901960784315, 0.996078431372549,
                                       0.8 * (11 - k) / 10.0));
            ctx.fillRect({x - 1, 0, 2, top});
        }
    }
}

void KeyboardView::sendMaskNote(int note) {
    // If the weakly held controller is gone, nothing is sent.
    if (auto controller = controller_.lock()) controller->setMaskNote(note);
}

void KeyboardView::touchesBegan(const ui::TouchSet& touches, const ui::Event&) {
    for (const ui::TouchPtr& touch : touches) {
        // With several touches, the last one processed sets the note.
        int note = midiNoteFromXPos(float(touch->locationInView(this).x));
        sendMaskNote(note);
        m_activeNote = note;
    }
}

void KeyboardView::touchesMoved(const ui::TouchSet& touches, const ui::Event&) {
    for (const ui::TouchPtr& touch : touches) {
        int note = midiNoteFromXPos(float(touch->locationInView(this).x));
        // Sliding within one key sends nothing.
        if (note == m_activeNote) continue;
        m_activeNote = note;
        sendMaskNote(note);
    }
}

void KeyboardView::touchesEnded(const ui::TouchSet&, const ui::Event&) {
    // Any ending touch clears the note, even while other touches remain down.
    m_activeNote = 0;
    sendMaskNote(0);
}

void KeyboardView::touchesCancelled(const ui::TouchSet& touches, const ui::Event& event) { touchesEnded(touches, event); }
