// larkspan-analyze — makes the test songs of bench/compare and measures what a
// time-stretch tool did to them.
//
//   larkspan-analyze gen tones|clicks|centre|song OUT.wav
//   larkspan-analyze measure tones|clicks|centre|song IN.wav OUT.wav SPEED CENTS
//   larkspan-analyze diff A.wav B.wav
//
// Songs are 16-bit stereo at 44,100 Hz. The test signals are 10 s long: "tones" a 440 Hz
// sine on both channels; "clicks" a short click every half second over silence; "centre" a
// chord panned to the centre (equal on both channels) with one tone hard left and one hard
// right. "song" is 3.5 minutes of generated music for measuring cost on something like a
// real recording: drums (kick, snare, hi-hat), a bass line, a chord pad and a melody with
// vibrato, spread across the stereo field, at 120 beats per minute. `measure` prints
// key=value lines: duration_error_pct (output length against input length / speed),
// level_change_db (RMS of the middle halves; tones and song), and per song pitch_error_cents (tones),
// pre_echo_db (clicks: energy in the 40 ms before each click against the click's
// own, worse when higher), stereo_residual_db (centre: the chord's energy in L-R against L+R; lower is better).
// `diff` prints difference_db: the energy of A - B (over the frames both have) against
// A's, for telling how far two renders of the same song and setting are apart.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = 10 * kRate;
constexpr double kCentre[3] = {220.0, 277.18, 329.63};

struct Audio {
    int rate = 0;
    std::vector<float> left, right;
};

bool writeWave(const std::string& path, const Audio& a) {
    std::ofstream f(path, std::ios::binary);
    if (!f) return false;
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    uint32_t frames = uint32_t(a.left.size());
    f.write("RIFF", 4);
    u32(36 + frames * 4);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(uint32_t(a.rate));
    u32(uint32_t(a.rate) * 4);
    u16(4);
    u16(16);
    f.write("data", 4);
    u32(frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        for (float v : {a.left[i], a.right[i]}) {
            float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
            u16(uint16_t(int16_t(std::lrint(s))));
        }
    }
    return bool(f);
}

// Reads RIFF WAVE: 16-, 24- or 32-bit integer PCM, or 32-bit float; mono or more channels
// (the first two are kept; mono is copied to both).
bool readWave(const std::string& path, Audio* a) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
        return false;
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, &bytes[at], 2); return v; };
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, &bytes[at], 4); return v; };
    int format = 0, channels = 0, bits = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = u32(at + 4);
        size_t body = at + 8;
        if (!std::memcmp(&bytes[at], "fmt ", 4) && size >= 16 && body + 16 <= bytes.size()) {
            format = u16(body);
            channels = u16(body + 2);
            a->rate = int(u32(body + 4));
            bits = u16(body + 14);
            if (format == 0xFFFE && size >= 26) format = u16(body + 24);
        } else if (!std::memcmp(&bytes[at], "data", 4)) {
            if (!channels || !bits) return false;
            size_t avail = std::min<size_t>(size, bytes.size() - body);
            size_t frameBytes = size_t(channels) * size_t(bits / 8);
            size_t frames = avail / frameBytes;
            a->left.resize(frames);
            a->right.resize(frames);
            for (size_t i = 0; i < frames; ++i) {
                float ch[2] = {0, 0};
                for (int c = 0; c < std::min(channels, 2); ++c) {
                    const char* p = &bytes[body + i * frameBytes + size_t(c) * size_t(bits / 8)];
                    if (format == 3 && bits == 32) {
                        std::memcpy(&ch[c], p, 4);
                    } else if (bits == 16) {
                        int16_t s; std::memcpy(&s, p, 2); ch[c] = s / 32768.0f;
                    } else if (bits == 24) {
                        int32_t s = (uint8_t(p[0]) | (uint8_t(p[1]) << 8) | (int8_t(p[2]) << 16));
                        ch[c] = s / 8388608.0f;
                    } else if (bits == 32) {
                        int32_t s; std::memcpy(&s, p, 4); ch[c] = float(s / 2147483648.0);
                    } else {
                        return false;
                    }
                }
                a->left[i] = ch[0];
                a->right[i] = channels == 1 ? ch[0] : ch[1];
            }
            return true;
        }
        at = body + size + (size & 1);
    }
    return false;
}

// 3.5 minutes of a four-chord loop at 120 beats per minute.
Audio generateSong() {
    constexpr int frames = 210 * kRate;
    constexpr double beat = 0.5;  // seconds
    // Chord roots (A minor, F, C, G) in Hz, one chord per bar of four beats, and the
    // melody's scale steps above A4 per eighth note over two bars.
    const double roots[4] = {110.0, 87.31, 130.81, 98.0};
    const int thirds[4] = {3, 4, 4, 4};
    const int melody[16] = {0, 3, 7, 10, 12, 10, 7, 5, 3, 5, 7, 3, 0, -2, 0, 3};
    Audio a;
    a.rate = kRate;
    a.left.assign(frames, 0.0f);
    a.right.assign(frames, 0.0f);
    uint32_t seed = 777;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return double(int32_t(seed >> 8) - (1 << 23)) / double(1 << 23);
    };
    double hatState = 0, bassPhase = 0, leadPhase = 0;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const double inBeat = std::fmod(t, beat);
        const int beatIndex = int(t / beat);
        const int chord = (beatIndex / 4) % 4;
        const double root = roots[chord];
        // Drums: kick on beats 1 and 3 (a falling sine), snare on 2 and 4 (noise and a
        // tone), hi-hat on every eighth (high-passed noise).
        double kick = 0, snare = 0, hat = 0;
        if (beatIndex % 2 == 0) {
            const double f = 50.0 + 100.0 * std::exp(-inBeat / 0.03);
            kick = 0.5 * std::exp(-inBeat / 0.12) * std::sin(2 * M_PI * f * inBeat);
        } else {
            snare = std::exp(-inBeat / 0.06) * (0.25 * noise() + 0.15 * std::sin(2 * M_PI * 190.0 * inBeat));
        }
        const double inEighth = std::fmod(t, beat / 2);
        const double n = noise();
        hat = 0.12 * std::exp(-inEighth / 0.015) * (n - hatState);
        hatState = n;
        // Bass: root an octave down on eighths, with a few harmonics and a pluck envelope.
        bassPhase += 2 * M_PI * (root / 2) / kRate;
        const double bass = 0.22 * std::exp(-inEighth / 0.2) *
                            (std::sin(bassPhase) + 0.4 * std::sin(2 * bassPhase) + 0.2 * std::sin(3 * bassPhase));
        // Pad: the chord's triad, several harmonics each, slowly swelling.
        double pad = 0;
        const double triad[3] = {root * 2, root * 2 * std::pow(2.0, thirds[chord] / 12.0), root * 3};
        for (double f : triad)
            for (int h = 1; h <= 4; ++h) pad += 0.03 / h * std::sin(2 * M_PI * f * h * t + h);
        pad *= 0.7 + 0.3 * std::sin(2 * M_PI * 0.25 * t);
        // Melody: eighth notes with vibrato and a soft attack.
        const int note = melody[int(t / (beat / 2)) % 16];
        const double lf = 440.0 * std::pow(2.0, note / 12.0) * (1.0 + 0.004 * std::sin(2 * M_PI * 5.5 * t));
        leadPhase += 2 * M_PI * lf / kRate;
        const double lead = 0.12 * std::min(1.0, inEighth / 0.01) * std::exp(-inEighth / 0.4) *
                            (std::sin(leadPhase) + 0.3 * std::sin(2 * leadPhase) + 0.1 * std::sin(3 * leadPhase));
        const double centre = kick + snare + bass;
        a.left[size_t(i)] = float(centre + 0.7 * hat + 0.8 * pad + 0.4 * lead);
        a.right[size_t(i)] = float(centre + 0.4 * hat + 0.5 * pad + 0.9 * lead);
    }
    return a;
}

Audio generate(const std::string& kind) {
    if (kind == "song") return generateSong();
    Audio a;
    a.rate = kRate;
    a.left.assign(kFrames, 0.0f);
    a.right.assign(kFrames, 0.0f);
    uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23);
    };
    for (int i = 0; i < kFrames; ++i) {
        double t = double(i) / kRate;
        float v = 0;
        if (kind == "tones") {
            v = 0.25f * float(std::sin(2 * M_PI * 440.0 * t));
        } else if (kind == "clicks") {
            double phase = std::fmod(t + 0.25, 0.5);  // clicks at 0.25, 0.75, ...
            if (phase < 0.002) v = 0.8f * float(std::exp(-phase / 0.0004)) * (i % 2 ? -1.0f : 1.0f);
        } else {
            // The centre source: a chord, equal on both channels; beside it one
            // instrument hard left and one hard right, at frequencies of their own.
            v = 0.12f * float(std::sin(2 * M_PI * kCentre[0] * t)) + 0.1f * float(std::sin(2 * M_PI * kCentre[1] * t)) +
                0.08f * float(std::sin(2 * M_PI * kCentre[2] * t));
            v *= float(0.75 + 0.25 * std::sin(2 * M_PI * 0.5 * t));
            a.left[size_t(i)] = v + 0.1f * float(std::sin(2 * M_PI * 2500.0 * t)) + 0.005f * noise();
            a.right[size_t(i)] = v + 0.1f * float(std::sin(2 * M_PI * 3100.0 * t)) + 0.005f * noise();
            continue;
        }
        a.left[size_t(i)] = v;
        a.right[size_t(i)] = v;
    }
    return a;
}

double rms(const std::vector<float>& x, size_t from, size_t to) {
    double s = 0;
    for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return std::sqrt(s / double(std::max<size_t>(1, to - from)));
}

// Mean frequency from rising zero crossings (linear interpolation) over [from, to).
double frequency(const std::vector<float>& x, size_t from, size_t to, int rate) {
    double first = -1, last = -1;
    int n = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (first < 0) first = t; else ++n;
            last = t;
        }
    }
    return n > 0 ? n * double(rate) / (last - first) : 0;
}

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

int measure(const std::string& kind, const std::string& inPath, const std::string& outPath, double speed,
            double cents) {
    Audio in, out;
    if (!readWave(inPath, &in)) { std::fprintf(stderr, "cannot read %s\n", inPath.c_str()); return 1; }
    if (!readWave(outPath, &out) || out.left.empty()) { std::fprintf(stderr, "cannot read %s\n", outPath.c_str()); return 1; }
    const double expected = double(in.left.size()) / speed * double(out.rate) / double(in.rate);
    std::printf("duration_error_pct=%.3f\n", 100.0 * (double(out.left.size()) - expected) / expected);
    const size_t inA = in.left.size() / 4, inB = in.left.size() * 3 / 4;
    const size_t outA = out.left.size() / 4, outB = out.left.size() * 3 / 4;
    if (kind == "tones" || kind == "song") {
        double level = db((rms(out.left, outA, outB) + rms(out.right, outA, outB)) /
                          (rms(in.left, inA, inB) + rms(in.right, inA, inB)));
        std::printf("level_change_db=%.2f\n", level);
    }
    if (kind == "tones") {
        double want = 440.0 * std::pow(2.0, cents / 1200.0);
        double got = frequency(out.left, outA, outB, out.rate);
        std::printf("pitch_error_cents=%.2f\n", got > 0 ? 1200.0 * std::log2(got / want) : 9999.0);
    } else if (kind == "clicks") {
        // Each click: its peak, the energy just around it, and the energy in the 40 ms
        // before it (stopping 3 ms short of the peak).
        const std::vector<float>& x = out.left;
        float top = 0;
        for (float v : x) top = std::max(top, std::fabs(v));
        const size_t gap = size_t(0.2 * out.rate), pre = size_t(0.040 * out.rate), guard = size_t(0.003 * out.rate);
        const size_t around = size_t(0.002 * out.rate);
        double preEnergy = 0, clickEnergy = 0;
        int clicks = 0;
        for (size_t i = pre + guard; i + around < x.size();) {
            if (std::fabs(x[i]) < 0.3f * top) { ++i; continue; }
            size_t peak = i;
            for (size_t j = i; j < std::min(x.size(), i + around * 4); ++j)
                if (std::fabs(x[j]) > std::fabs(x[peak])) peak = j;
            double c = rms(x, peak - around, peak + around);
            double p = rms(x, peak - guard - pre, peak - guard);
            clickEnergy += c * c;
            preEnergy += p * p;
            ++clicks;
            i = peak + gap;
        }
        std::printf("clicks=%d\n", clicks);
        std::printf("pre_echo_db=%.2f\n", clicks ? db(std::sqrt(preEnergy / clickEnergy)) : 0.0);
    } else if (kind == "centre") {
        // Energy of the centre chord (at its shifted frequencies) in L-R against L+R,
        // by Hann-windowed DFT sums over the middle half.
        double side = 0, mid = 0;
        for (double f0 : kCentre) {
            const double w = 2 * M_PI * f0 * std::pow(2.0, cents / 1200.0) / out.rate;
            double sr = 0, si = 0, dr = 0, di = 0;
            for (size_t i = outA; i < outB; ++i) {
                double h = 0.5 - 0.5 * std::cos(2 * M_PI * double(i - outA) / double(outB - outA));
                double c = std::cos(w * double(i)) * h, s = std::sin(w * double(i)) * h;
                double l = out.left[i], r = out.right[i];
                sr += (l + r) * c;
                si += (l + r) * s;
                dr += (l - r) * c;
                di += (l - r) * s;
            }
            mid += sr * sr + si * si;
            side += dr * dr + di * di;
        }
        std::printf("stereo_residual_db=%.2f\n", db(std::sqrt(side / std::max(mid, 1e-30))));
    }
    return 0;
}

int difference(const std::string& aPath, const std::string& bPath) {
    Audio a, b;
    if (!readWave(aPath, &a) || !readWave(bPath, &b)) {
        std::fprintf(stderr, "cannot read %s or %s\n", aPath.c_str(), bPath.c_str());
        return 1;
    }
    const size_t n = std::min(a.left.size(), b.left.size());
    double diff = 0, energy = 0;
    for (size_t i = 0; i < n; ++i) {
        const double l = a.left[i], r = a.right[i];
        diff += (l - b.left[i]) * (l - b.left[i]) + (r - b.right[i]) * (r - b.right[i]);
        energy += l * l + r * r;
    }
    std::printf("difference_db=%.1f\n", 10.0 * std::log10(std::max(diff, 1e-30) / std::max(energy, 1e-30)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "gen" && argc == 4) {
        std::string kind = argv[2];
        if (kind != "tones" && kind != "clicks" && kind != "centre" && kind != "song") return 2;
        return writeWave(argv[3], generate(kind)) ? 0 : 1;
    }
    if (cmd == "measure" && argc == 7)
        return measure(argv[2], argv[3], argv[4], std::atof(argv[5]), std::atof(argv[6]));
    if (cmd == "diff" && argc == 4) return difference(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: larkspan-analyze gen tones|clicks|centre|song OUT.wav\n"
                 "       larkspan-analyze measure tones|clicks|centre|song IN.wav OUT.wav SPEED CENTS\n"
                 "       larkspan-analyze diff A.wav B.wav\n");
    return 2;
}
