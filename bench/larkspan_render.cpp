// larkspan-render IN OUT.wav [--speed PERCENT] [--pitch CENTS] [--mode N] [--timing]
//
// Renders a song through the engine's own chain — decoded-audio cache, windowed-sinc
// resampler (pitch), audio mode, stereo phase vocoder (speed) — into a 16-bit WAVE file,
// with the export's render loop. It exists to measure the engine: its CPU time is the
// render's. With --timing it afterwards also times the live render callback over the
// same song (up to 4,000 blocks, three passes) and prints the worst block against the
// 1024-frame budget (23.2 ms).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "engine/ExportFileWriter.h"
#include "engine/ExportRender.h"
#include "engine/SimpleSynth.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/dsp/Simd.h"

namespace {

int usage(const char* message) {
    if (message) std::fprintf(stderr, "larkspan-render: %s\n", message);
    std::fprintf(stderr,
                 "usage: larkspan-render IN OUT.wav [--speed PERCENT] [--pitch CENTS] [--mode N] [--timing]\n"
                 "  --speed  playback speed in percent of normal, 1 to 400, or -400 to -1 (default 100)\n"
                 "  --pitch  pitch shift in cents, -3600 to 3600 (default 0)\n"
                 "  --mode   0 stereo, 1 mono left, 2 mono right, 3 left minus right, 4 mono (default 0)\n"
                 "  --timing also time the live render callback and print its worst block\n");
    return 2;
}

bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage("expected an input and an output file");
    std::string inPath = argv[1];
    std::string outPath = argv[2];
    double speedPercent = 100, cents = 0, mode = 0;
    bool timing = false;
    for (int i = 3; i < argc; ++i) {
        std::string opt = argv[i];
        double* target = nullptr;
        if (opt == "--speed") target = &speedPercent;
        else if (opt == "--pitch") target = &cents;
        else if (opt == "--mode") target = &mode;
        else if (opt == "--timing") { timing = true; continue; }
        else if (opt == "--no-timing") { timing = false; continue; }  // the default; older scripts pass it
        else return usage(("unknown option " + opt).c_str());
        if (i + 1 >= argc) return usage(("missing value for " + opt).c_str());
        if (!parseNumber(argv[++i], target)) return usage(("not a number: " + std::string(argv[i])).c_str());
    }
    if (speedPercent == 0 || std::fabs(speedPercent) > 400 || std::fabs(speedPercent) < 1)
        return usage("speed must be 1 to 400 percent (or negative for backwards)");
    if (std::fabs(cents) > 3600) return usage("pitch must be within -3600 to 3600 cents");
    if (mode < 0 || mode > 4 || mode != std::floor(mode)) return usage("mode must be 0 to 4");
    if (!std::filesystem::is_regular_file(inPath)) {
        std::fprintf(stderr, "larkspan-render: cannot read %s\n", inPath.c_str());
        return 1;
    }

    const double cpuStart = cpuSeconds();
    EngineState state;
    state.vocoder = std::make_shared<StereoLockedVocoder>();
    state.vocoder->setup(12, 2);
    state.synth = std::make_shared<SimpleSynth>();
    state.synth->setup(44100);
    state.sizeBuffers();
    state.cache = std::make_shared<AudioFileCache>();
    std::string blockDir = std::filesystem::temp_directory_path().string();
    state.cache->setup(44100, 441, 1024, 5.0, blockDir);
    auto opened = state.cache->open(inPath, int32_t(EngineState::kMaxPosition / 256));
    if (!opened.ok()) {
        std::fprintf(stderr, "larkspan-render: cannot open %s: %s\n", inPath.c_str(),
                     opened.error().localizedDescription().c_str());
        return 1;
    }
    if (!state.cache->waitUntilDecoded(std::chrono::hours(1)) ||
        state.cache->decodeState() == AudioFileCache::DecodeState::Failed) {
        auto err = state.cache->decodeError();
        std::fprintf(stderr, "larkspan-render: decoding %s failed: %s\n", inPath.c_str(),
                     err ? err->localizedDescription().c_str() : "unknown error");
        return 1;
    }
    state.songLoaded.store(true);
    state.speed.store(float(speedPercent / 100.0));
    state.pitchShiftCents.store(float(cents));
    state.audioMode.store(AudioMode(int32_t(mode)));
    state.loopIn.store(0);
    state.loopOut.store(state.songEnd());
    const double cpuDecoded = cpuSeconds();

    ExportFileWriter writer;
    auto created = writer.create(outPath, 44100, 2, 1024, audio::AudioFileType::Wave);
    if (!created.ok()) {
        std::fprintf(stderr, "larkspan-render: cannot create %s: %s\n", outPath.c_str(),
                     created.error().localizedDescription().c_str());
        return 1;
    }
    fnd::Status written = fnd::Status();
    auto result = ExportRender::run(state, [&](const float* block, int32_t frames) {
        written = writer.write(block, frames);
        return written.ok();
    });
    fnd::Status closed = writer.close();
    if (!written.ok() || !closed.ok()) {
        const fnd::Error& e = !written.ok() ? written.error() : closed.error();
        std::fprintf(stderr, "larkspan-render: writing %s failed: %s\n", outPath.c_str(),
                     e.localizedDescription().c_str());
        return 1;
    }
    const double cpuRendered = cpuSeconds();
    const double seconds = double(result.blocks) * 1024.0 / 44100.0;
    std::fprintf(stderr, "rendered %d blocks (%.2f s) in %.3f s CPU (decode %.3f s): %.1f x real time, vector math on %s\n",
                 result.blocks, seconds, cpuRendered - cpuDecoded, cpuDecoded - cpuStart,
                 seconds / std::max(1e-9, cpuRendered - cpuDecoded), dsp::simdLevelName(dsp::simdLevel()));

    if (timing) {
        // The live render callback over the same song, as the output's refill runs it.
        // CPU time of the calling thread measures the callback's own cost, but on a shared
        // or virtual machine it also counts time the thread was preempted without knowing
        // (a hypervisor's steal), and wall time counts every preemption. So the song is
        // played kPasses times from the same start: the render is deterministic, each
        // block's cost is the least of its passes, and the worst of those is the block
        // budget's figure. The largest single call is printed too.
        constexpr int kPasses = 3;
        constexpr int kMaxBlocks = 4000;
        std::vector<float> out(2048);
        std::vector<double> cpu(kMaxBlocks, 1e300), wall(kMaxBlocks, 1e300);
        double firstPassTotal = 0, largestCall = 0;
        int blocks = 0, largestPass = 0, largestBlock = 0;
        for (int pass = 0; pass < kPasses; ++pass) {
            state.vocoder->reset();
            state.playPos.store(speedPercent < 0 ? state.songEnd() : 0);
            state.playState.store(PlayState::Play);
            state.rate.store(state.speed.load());
            state.bypassBlocks.store(0);
            state.bypassEngaged.store(false);
            int b = 0;
            for (; b < kMaxBlocks && state.playState.load() == PlayState::Play; ++b) {
                auto t0 = std::chrono::steady_clock::now();
                double c0 = threadCpuMs();
                engineRenderCallback(&state, out.data());
                double ms = threadCpuMs() - c0;
                double w = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                cpu[size_t(b)] = std::min(cpu[size_t(b)], ms);
                wall[size_t(b)] = std::min(wall[size_t(b)], w);
                if (ms > largestCall) {
                    largestCall = ms;
                    largestPass = pass + 1;
                    largestBlock = b;
                }
                if (pass == 0) firstPassTotal += ms;
            }
            if (pass == 0) blocks = b;
        }
        double worst = 0, worstWall = 0;
        for (int b = 0; b < blocks; ++b) {
            worst = std::max(worst, cpu[size_t(b)]);
            worstWall = std::max(worstWall, wall[size_t(b)]);
        }
        const double budget = 1024.0 / 44.1;
        std::fprintf(stderr,
                     "render callback: %d blocks, mean %.3f ms, worst %.3f ms CPU = %.1f%% of the %.1f ms budget "
                     "(worst wall %.3f ms; each block the least of %d passes; largest single call %.3f ms CPU, pass %d "
                     "block %d, where that block's least is %.3f ms)\n",
                     blocks, firstPassTotal / std::max(1, blocks), worst, 100.0 * worst / budget, budget, worstWall,
                     kPasses, largestCall, largestPass, largestBlock, cpu[size_t(largestBlock)]);
    }
    return 0;
}
