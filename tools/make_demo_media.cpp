// larkspan-demo-media: makes the app's demo song and demo video from code.
//
//   larkspan-demo-media [output directory]     (default: the source tree's resources/)
//
// The song is a minute of music written for this app, in A minor at 100 beats a minute:
// a four-bar intro, a verse, a chorus and an outro, played by a lead voice, an electric
// piano, a bass and drums, all synthesised here. Slowed down, each part stays easy to
// follow. "Demo.m4a" holds the song (AAC); "Demo.mp4" holds the same sound with a
// 640 x 360 picture that scrolls the notes past a playhead line as they sound, with the
// bar, the beat and the time written on it, so picture and sound can be checked against
// each other at any speed.

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/media/MovieWriter.h"

namespace {

constexpr int kRate = 44100;
constexpr double kBeat = 60.0 / 100.0;  // 100 beats a minute
constexpr double kBar = 4 * kBeat;
constexpr int kBars = 25;
constexpr double kLength = kBars * kBar;  // 60 s
constexpr int kFps = 25;

enum class Voice { Lead, Piano, Bass, Kick, Snare, Hat, OpenHat, Crash };

struct Note {
    double start, length;  // seconds
    int midi;              // pitch (drums: unused)
    Voice voice;
};

double hz(int midi) {
    return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

// ------------------------------------------------------------------ the score

struct Chord {
    int root;                  // bass note
    std::vector<int> voicing;  // piano
};
const Chord kAm{45, {57, 60, 64}}, kF{41, {57, 60, 65}}, kC{48, {55, 60, 64}}, kG{43, {55, 59, 62}},
    kEm{40, {55, 59, 64}};

// Melody bars: {beat, beats, pitch}.
using Bar = std::vector<std::array<double, 3>>;
const Bar kVerse[8] = {
    {{0, 1, 76}, {1, 0.5, 74}, {1.5, 0.5, 72}, {2, 1.5, 69}, {3.5, 0.5, 72}},
    {{0, 1.5, 77}, {1.5, 0.5, 76}, {2, 1, 74}, {3, 1, 72}},
    {{0, 1, 76}, {1, 1, 79}, {2, 0.5, 76}, {2.5, 0.5, 74}, {3, 1, 72}},
    {{0, 1.5, 74}, {1.5, 0.5, 71}, {2, 2, 67}},
    {{0, 1, 76}, {1, 0.5, 74}, {1.5, 0.5, 72}, {2, 1, 69}, {3, 0.5, 71}, {3.5, 0.5, 72}},
    {{0, 1.5, 77}, {1.5, 0.5, 79}, {2, 1, 81}, {3, 1, 77}},
    {{0, 1, 79}, {1, 1, 76}, {2, 1, 72}, {3, 0.5, 74}, {3.5, 0.5, 76}},
    {{0, 1, 74}, {1, 1, 76}, {2, 0.5, 74}, {2.5, 1.5, 71}},
};
const Bar kChorus[8] = {
    {{0, 0.5, 81}, {0.5, 0.5, 79}, {1, 1, 77}, {2, 1, 72}, {3, 1, 77}},
    {{0, 0.5, 79}, {0.5, 0.5, 77}, {1, 1, 79}, {2, 1.5, 74}, {3.5, 0.5, 74}},
    {{0, 1, 79}, {1, 0.5, 76}, {1.5, 0.5, 79}, {2, 1, 83}, {3, 1, 79}},
    {{0, 2, 81}, {2, 0.5, 79}, {2.5, 0.5, 76}, {3, 1, 76}},
    {{0, 0.5, 81}, {0.5, 0.5, 79}, {1, 1, 77}, {2, 1, 81}, {3, 1, 84}},
    {{0, 1, 83}, {1, 1, 79}, {2, 1.5, 74}, {3.5, 0.5, 76}},
    {{0, 1, 79}, {1, 0.5, 83}, {1.5, 0.5, 81}, {2, 1, 79}, {3, 1, 76}},
    {{0, 3, 81}, {3, 1, 76}},
};
const Bar kOutroLast = {{0, 2, 74}, {2, 2, 71}};

std::vector<Note> compose() {
    std::vector<Note> notes;
    auto at = [](int bar, double beat) { return bar * kBar + beat * kBeat; };
    const Chord* verse[4] = {&kAm, &kF, &kC, &kG};
    const Chord* chorus[4] = {&kF, &kG, &kEm, &kAm};
    for (int bar = 0; bar < kBars - 1; ++bar) {
        bool isChorus = bar >= 12 && bar < 20;
        const Chord& chord = *(isChorus ? chorus : verse)[bar % 4];
        bool intro = bar < 4;
        // Piano: a long chord on one, pushed stabs on the and of two and on four.
        for (auto [beat, beats] : {std::pair{0.0, 1.5}, {1.5, 1.0}, {3.0, 1.0}})
            for (int m : chord.voicing) notes.push_back({at(bar, beat), beats * kBeat, m, Voice::Piano});
        // Bass.
        const double bassBeats[] = {0, 0.75, 1.5, 2, 2.5, 3, 3.5};
        const int bassSteps[] = {0, 0, 0, 12, 0, 7, 0};
        for (int i = 0; i < 7; ++i)
            if (!intro || i % 2 == 0)
                notes.push_back(
                    {at(bar, bassBeats[i]), 0.42 * kBeat, chord.root + bassSteps[i], Voice::Bass});
        // Drums: hats throughout, kick and snare once the verse starts (kick only in the intro).
        for (int e = 0; e < 8; ++e)
            notes.push_back({at(bar, e * 0.5), 0.1, 0, e == 7 && !intro ? Voice::OpenHat : Voice::Hat});
        for (double k : {0.0, 1.5, 2.0})
            if (!intro || k == 0.0) notes.push_back({at(bar, k), 0.3, 0, Voice::Kick});
        if (!intro) {
            notes.push_back({at(bar, 1), 0.2, 0, Voice::Snare});
            notes.push_back({at(bar, 3), 0.2, 0, Voice::Snare});
        }
        if (bar == 12 || bar == 20) notes.push_back({at(bar, 0), 2.0, 0, Voice::Crash});
        // Lead.
        const Bar* melody = nullptr;
        if (bar >= 4 && bar < 12) melody = &kVerse[bar - 4];
        if (isChorus) melody = &kChorus[bar - 12];
        if (bar >= 20) melody = bar == 23 ? &kOutroLast : &kVerse[bar - 20];
        if (melody)
            for (auto [beat, beats, pitch] : *melody)
                notes.push_back({at(bar, beat), beats * kBeat * 0.95, int(pitch), Voice::Lead});
    }
    // The last bar: A minor rings out over a crash.
    const int last = kBars - 1;
    for (int m : kAm.voicing) notes.push_back({at(last, 0), 3.5 * kBeat, m, Voice::Piano});
    notes.push_back({at(last, 0), 3.5 * kBeat, 33, Voice::Bass});
    notes.push_back({at(last, 0), 3.8 * kBeat, 69, Voice::Lead});
    notes.push_back({at(last, 0), 0.3, 0, Voice::Kick});
    notes.push_back({at(last, 0), 2.4, 0, Voice::Crash});
    return notes;
}

// ------------------------------------------------------------------ the sound

struct Stereo {
    std::vector<float> left, right;
    explicit Stereo(size_t n) : left(n), right(n) {}
    void add(int64_t i, double v, double pan) {  // pan -1 left ... 1 right
        if (i < 0 || size_t(i) >= left.size()) return;
        left[size_t(i)] += float(v * std::sqrt(0.5 * (1 - pan)));
        right[size_t(i)] += float(v * std::sqrt(0.5 * (1 + pan)));
    }
};

void render(const Note& n, Stereo& out, std::mt19937& noise) {
    std::uniform_real_distribution<double> white(-1, 1);
    const int64_t start = int64_t(n.start * kRate);
    const double f = hz(n.midi);
    switch (n.voice) {
        case Voice::Lead: {
            // A soft sawtooth (six partials) with a little vibrato once the note settles.
            const double release = 0.08;
            const int64_t len = int64_t((n.length + release) * kRate);
            double phase = 0;
            for (int64_t i = 0; i < len; ++i) {
                double t = double(i) / kRate;
                double env = std::min(1.0, t / 0.012) * (0.7 + 0.3 * std::exp(-t / 0.12));
                if (t > n.length) env *= std::max(0.0, 1 - (t - n.length) / release);
                double vib = t > 0.18 ? 0.004 * std::sin(2 * M_PI * 5.2 * t) : 0;
                phase += 2 * M_PI * f * (1 + vib) / kRate;
                double v = 0;
                for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
                out.add(start + i, 0.11 * env * v, 0.2);
                // A quiet echo a dotted eighth later, on the other side.
                out.add(start + i + int64_t(0.75 * kBeat * kRate), 0.035 * env * v, -0.5);
            }
            break;
        }
        case Voice::Piano: {
            // Electric piano: a bell-like fundamental with a fading second and third partial.
            const int64_t len = int64_t((n.length + 0.25) * kRate);
            double pan = (n.midi - 60) / 12.0 * 0.6;
            for (int64_t i = 0; i < len; ++i) {
                double t = double(i) / kRate;
                double env = std::min(1.0, t / 0.004) * std::exp(-t / 0.9);
                if (t > n.length) env *= std::max(0.0, 1 - (t - n.length) / 0.25);
                double v = std::sin(2 * M_PI * f * t) +
                           0.35 * std::exp(-t / 0.3) * std::sin(4 * M_PI * f * t) +
                           0.12 * std::exp(-t / 0.15) * std::sin(6 * M_PI * f * t);
                out.add(start + i, 0.055 * env * v, pan);
            }
            break;
        }
        case Voice::Bass: {
            const int64_t len = int64_t((n.length + 0.03) * kRate);
            for (int64_t i = 0; i < len; ++i) {
                double t = double(i) / kRate;
                double env = std::min(1.0, t / 0.005) * std::exp(-t / 0.35);
                if (t > n.length) env *= std::max(0.0, 1 - (t - n.length) / 0.03);
                double v = 0;
                for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * f * h * t) / (h * h);
                out.add(start + i, 0.26 * env * v, 0);
            }
            break;
        }
        case Voice::Kick: {
            double phase = 0;
            for (int64_t i = 0; i < int64_t(0.35 * kRate); ++i) {
                double t = double(i) / kRate;
                phase += 2 * M_PI * (48 + 110 * std::exp(-t / 0.03)) / kRate;
                out.add(start + i, 0.55 * std::exp(-t / 0.18) * std::sin(phase), 0);
            }
            break;
        }
        case Voice::Snare: {
            for (int64_t i = 0; i < int64_t(0.25 * kRate); ++i) {
                double t = double(i) / kRate;
                double v = 0.2 * std::exp(-t / 0.07) * white(noise) +
                           0.18 * std::exp(-t / 0.04) * std::sin(2 * M_PI * 190 * t);
                out.add(start + i, v, -0.1);
            }
            break;
        }
        case Voice::Hat:
        case Voice::OpenHat:
        case Voice::Crash: {
            double decay = n.voice == Voice::Hat ? 0.025 : n.voice == Voice::OpenHat ? 0.12 : 0.9;
            double level = n.voice == Voice::Crash ? 0.12 : 0.07;
            double pan = n.voice == Voice::Crash ? -0.3 : 0.35;
            double prev = 0;
            for (int64_t i = 0; i < int64_t(decay * 6 * kRate); ++i) {
                double t = double(i) / kRate;
                double w = white(noise);
                double bright = w - prev;  // first difference: keeps the highs
                prev = w;
                out.add(start + i, level * std::exp(-t / decay) * bright, pan);
            }
            break;
        }
    }
}

std::vector<float> renderSong(const std::vector<Note>& notes) {
    const size_t frames = size_t(kLength * kRate);
    Stereo mix(frames);
    std::mt19937 noise(2026);
    for (const Note& n : notes) render(n, mix, noise);
    double peak = 1e-9;
    for (size_t i = 0; i < frames; ++i)
        peak = std::max({peak, double(std::abs(mix.left[i])), double(std::abs(mix.right[i]))});
    std::vector<float> interleaved(frames * 2);
    const double gain = 0.89 / peak;
    for (size_t i = 0; i < frames; ++i) {
        // The last half second fades so the file ends in silence.
        double fade = std::min(1.0, (double(frames - i) / kRate) / 0.5);
        interleaved[2 * i] = float(mix.left[i] * gain * fade);
        interleaved[2 * i + 1] = float(mix.right[i] * gain * fade);
    }
    return interleaved;
}

// ------------------------------------------------------------------ the picture

struct Colour {
    double r, g, b;
};
Colour voiceColour(Voice v) {
    switch (v) {
        case Voice::Lead:
            return {1.0, 0.78, 0.25};
        case Voice::Piano:
            return {0.3, 0.85, 0.8};
        case Voice::Bass:
            return {0.95, 0.35, 0.6};
        default:
            return {0.8, 0.8, 0.85};
    }
}

// Envelope of the latest hit of `voice` at time t (1 at the hit, falling off).
double hit(const std::vector<Note>& notes, Voice voice, double t, double decay) {
    double best = 0;
    for (const Note& n : notes)
        if (n.voice == voice && n.start <= t && t - n.start < 6 * decay)
            best = std::max(best, std::exp(-(t - n.start) / decay));
    return best;
}

void drawFrame(cairo_t* cr, const std::vector<Note>& notes, double t, int w, int h) {
    const int bar = std::min(kBars - 1, int(t / kBar));
    const bool chorus = bar >= 12 && bar < 20;
    // Background: deep blue in the verse, warm in the chorus, pulsing slightly with the kick.
    double kick = hit(notes, Voice::Kick, t, 0.12);
    cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, h);
    if (chorus) {
        cairo_pattern_add_color_stop_rgb(bg, 0, 0.28 + 0.06 * kick, 0.1, 0.16);
        cairo_pattern_add_color_stop_rgb(bg, 1, 0.1, 0.04, 0.1);
    } else {
        cairo_pattern_add_color_stop_rgb(bg, 0, 0.08, 0.1 + 0.04 * kick, 0.25 + 0.06 * kick);
        cairo_pattern_add_color_stop_rgb(bg, 1, 0.03, 0.03, 0.09);
    }
    cairo_set_source(cr, bg);
    cairo_paint(cr);
    cairo_pattern_destroy(bg);

    // The note roll: 4 seconds across, the playhead a quarter in from the left.
    const double playX = w * 0.25, pxPerSec = w / 4.0;
    const double top = 60, bottom = h - 70;
    auto yOf = [&](int midi) { return bottom - (midi - 30) / (86.0 - 30.0) * (bottom - top); };
    // Bar lines.
    for (int b = 0; b <= kBars; ++b) {
        double x = playX + (b * kBar - t) * pxPerSec;
        if (x < -2 || x > w + 2) continue;
        cairo_set_source_rgba(cr, 1, 1, 1, 0.12);
        cairo_rectangle(cr, x, top - 10, 1, bottom - top + 20);
        cairo_fill(cr);
    }
    for (const Note& n : notes) {
        if (n.voice != Voice::Lead && n.voice != Voice::Piano && n.voice != Voice::Bass) continue;
        double x0 = playX + (n.start - t) * pxPerSec, x1 = x0 + n.length * pxPerSec;
        if (x1 < 0 || x0 > w) continue;
        bool sounding = n.start <= t && t < n.start + n.length;
        Colour c = voiceColour(n.voice);
        double height = n.voice == Voice::Lead ? 9 : 6;
        double y = yOf(n.midi) - height / 2;
        cairo_set_source_rgba(cr, c.r, c.g, c.b, sounding ? 1.0 : 0.55);
        double r = height / 2;
        cairo_new_sub_path(cr);
        cairo_arc(cr, x0 + r, y + r, r, M_PI / 2, 3 * M_PI / 2);
        cairo_arc(cr, std::max(x0 + r, x1 - r), y + r, r, -M_PI / 2, M_PI / 2);
        cairo_close_path(cr);
        cairo_fill(cr);
        if (sounding) {  // a glow where the note crosses the playhead
            cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.35);
            cairo_arc(cr, playX, y + r, height * 1.4, 0, 2 * M_PI);
            cairo_fill(cr);
        }
    }
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_rectangle(cr, playX - 1, top - 14, 2, bottom - top + 28);
    cairo_fill(cr);

    // Drum lights: kick, snare, hat.
    const Voice drums[] = {Voice::Kick, Voice::Snare, Voice::Hat};
    const double decays[] = {0.15, 0.12, 0.05};
    for (int i = 0; i < 3; ++i) {
        double v =
            std::max(hit(notes, drums[i], t, decays[i]), i == 2 ? hit(notes, Voice::OpenHat, t, 0.15) : 0.0);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.15 + 0.75 * v);
        cairo_arc(cr, w - 110 + i * 38, 30, 10 + 5 * v, 0, 2 * M_PI);
        cairo_fill(cr);
    }

    // Words: the title, then where the music is.
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 22);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 20, 38);
    cairo_show_text(cr, "Larkspan Demo");
    const char* section = bar < 4 ? "Intro" : bar < 12 ? "Verse" : bar < 20 ? "Chorus" : "Outro";
    int beat = std::min(3, int((t - bar * kBar) / kBeat));
    char text[96];
    int cs = int(t * 100);
    std::snprintf(text, sizeof text, "%s   bar %d  beat %d   %02d:%02d.%02d", section, bar + 1, beat + 1,
                  cs / 6000, cs / 100 % 60, cs % 100);
    cairo_set_font_size(cr, 20);
    cairo_move_to(cr, 20, h - 26);
    cairo_show_text(cr, text);
    // Progress along the bottom edge.
    cairo_set_source_rgba(cr, 1, 0.78, 0.25, 0.9);
    cairo_rectangle(cr, 0, h - 6, w * std::min(1.0, t / kLength), 6);
    cairo_fill(cr);
}

int fail(const char* what, const fnd::Status& st) {
    std::fprintf(stderr, "larkspan-demo-media: %s: %s\n", what,
                 st.ok() ? "" : st.error().localizedDescription().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : std::string(LK_SOURCE_DIR) + "/resources";
    const std::vector<Note> notes = compose();
    const std::vector<float> sound = renderSong(notes);
    const int64_t frames = int64_t(sound.size() / 2);
    const std::map<std::string, std::string> tags = {
        {"title", "Larkspan Demo"}, {"artist", "Larkspan"}, {"album", "Demo Songs"}, {"genre", "Pop"}};

    // The song: sound only.
    media::MovieSettings song;
    song.width = song.height = 0;
    song.tags = tags;
    auto songWriter = media::MovieWriter::create(dir + "/Demo.m4a", song);
    if (!songWriter.ok()) return fail("Demo.m4a", songWriter.error());
    if (auto st = (*songWriter)->writeAudio(sound.data(), frames); !st.ok()) return fail("Demo.m4a", st);
    if (auto st = (*songWriter)->finish(); !st.ok()) return fail("Demo.m4a", st);

    // The video: the same sound with the note roll.
    media::MovieSettings movie;
    movie.width = 640;
    movie.height = 360;
    movie.frameRate = kFps;
    movie.keyFrameInterval = kFps;  // a key frame a second: short seeks while scrubbing
    movie.quality = 26;
    movie.speedPreset = "slow";
    movie.tags = tags;
    movie.tags["title"] = "Larkspan Demo Video";
    auto writer = media::MovieWriter::create(dir + "/Demo.mp4", movie);
    if (!writer.ok()) return fail("Demo.mp4", writer.error());
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, movie.width, movie.height);
    cairo_t* cr = cairo_create(surface);
    const int pictures = int(kLength * kFps);
    const int64_t perPicture = kRate / kFps;
    for (int i = 0; i < pictures; ++i) {
        drawFrame(cr, notes, double(i) / kFps, movie.width, movie.height);
        cairo_surface_flush(surface);
        auto st = (*writer)->writeFrame(cairo_image_surface_get_data(surface),
                                        cairo_image_surface_get_stride(surface));
        if (st.ok()) st = (*writer)->writeAudio(sound.data() + size_t(i * perPicture * 2), perPicture);
        if (!st.ok()) return fail("Demo.mp4", st);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (auto st = (*writer)->finish(); !st.ok()) return fail("Demo.mp4", st);
    std::printf("wrote %s/Demo.m4a and %s/Demo.mp4 (%.1f s)\n", dir.c_str(), dir.c_str(), kLength);
    return 0;
}
