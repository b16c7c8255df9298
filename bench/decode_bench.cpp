// Decoding speed of a 5-minute song per format, in multiples of real time: our reader
// alone (SongFile to 16-bit 44.1 kHz stereo), the whole cache (reader, block file and
// envelopes), and the ffmpeg command-line tool decoding the same file to the same PCM.
// The fixtures are made on first use in a temporary directory.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench/BenchSongs.h"
#include "engine/AudioFileCache.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/SongFile.h"
#include "platform/audio/testing/AudioFixtures.h"

namespace {

namespace fx = audio::testing;
using benchsongs::kSongSeconds;

// Owns the temporary directory that holds every fixture. files maps each format name from
// formatArgs to the path of its encoded song.
struct Fixtures {
    fx::TempDir dir;
    std::map<std::string, std::string> files;  // format name -> path
};

// ffmpeg arguments per format; every fixture is made from one 44.1 kHz stereo WAVE.
const std::map<std::string, std::string>& formatArgs() {
    // Each fixture is re-encoded with these codec arguments. The mp4 entry also adds an H.264
    // video track, which the ffmpeg run drops with -vn.
    static const std::map<std::string, std::string> args = {
        {"wav", "-c:a pcm_s16le"},          {"flac", "-c:a flac"},
        {"mp3", "-c:a libmp3lame -b:a 256k"}, {"m4a", "-c:a aac -b:a 256k"},
        {"alac.m4a", "-c:a alac"},          {"ogg", "-c:a libvorbis -q:a 6"},
        {"opus", "-c:a libopus -b:a 160k"}, {"mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
    };
    return args;
}

Fixtures& fixtures() {
    // Built once on first use. The pointer is never deleted, so the fixtures stay valid until the
    // process ends. Making them inside the benchmark functions, before their loops, keeps encoding
    // out of the timings.
    static Fixtures* f = [] {
        auto* made = new Fixtures;
        const int rate = 44100;
        const int64_t frames = int64_t(kSongSeconds * rate);
        std::string source = made->dir.file("source.wav");
        auto writer = audio::AudioFileWriter::create(source, audio::AudioFileType::Wave, rate, 2);
        if (writer.ok()) {
            std::vector<int16_t> chunk(size_t(rate) * 2);
            // Writes one second, 44,100 stereo frames, per chunk. Channel c of frame i goes to
            // index 2i + c, and each sample is songSignal scaled by 32767.
            for (int64_t s = 0; s < frames; s += rate) {
                for (int i = 0; i < rate; ++i)
                    for (int c = 0; c < 2; ++c)
                        chunk[size_t(2 * i + c)] = int16_t(32767 * fx::songSignal(c, double(s + i) / rate));
                (void)(*writer)->write(chunk.data(), rate);
            }
            (void)(*writer)->close();
        }
        // The shell-quoted WAVE file becomes the input argument for every encoding.
        made->files = benchsongs::encodeSongs(made->dir, formatArgs(), "-i " + fx::shellQuoted(source));
        return made;
    }();
    return *f;
}

using benchsongs::reportRealTime;

void BM_SongFile(benchmark::State& state, const std::string& format) {
    const std::string path = fixtures().files[format];
    std::vector<int16_t> buffer(4096 * 2);
    for (auto _ : state) {
        auto file = audio::SongFile::open(path);
        if (!file.ok()) {
            state.SkipWithError(file.error().description().c_str());
            return;
        }
        (void)(*file)->setClientFormat(audio::StreamFormat::int16Interleaved(44100, 2));
        int64_t total = 0;
        for (;;) {
            // Reads up to 4096 frames into a buffer of 4096 × 2 samples, one per channel. The loop
            // ends on a read error or when a read returns zero frames.
            auto r = (*file)->read(buffer.data(), 4096);
            if (!r.ok() || *r == 0) break;
            total += *r;
        }
        benchmark::DoNotOptimize(total);
    }
    reportRealTime(state);
}

void BM_Cache(benchmark::State& state, const std::string& format) {
    const std::string path = fixtures().files[format];
    AudioFileCache cache;
    cache.setup(44100, 441, 1024, 5.0, fixtures().dir.file("Caches"));
    for (auto _ : state) {
        // Each iteration opens the song again and blocks until decoding finishes, or for at most
        // ten minutes.
        auto opened = cache.open(path, 476280000);
        if (!opened.ok()) {
            state.SkipWithError(opened.error().description().c_str());
            return;
        }
        cache.waitUntilDecoded(std::chrono::minutes(10));
    }
    cache.close();
    reportRealTime(state);
}

void BM_FfmpegTool(benchmark::State& state, const std::string& format) {
    const std::string path = fixtures().files[format];
    for (auto _ : state) {
        // Uses one thread, drops any video, and writes raw 16-bit stereo at 44.1 kHz to /dev/null.
        // The result is the same PCM the reader produces, with no output file.
        int r = fx::run("ffmpeg -nostdin -v error -threads 1 -i " + fx::shellQuoted(path) +
                        " -vn -ac 2 -ar 44100 -f s16le -y /dev/null");
        if (r != 0) state.SkipWithError("ffmpeg failed");
    }
    reportRealTime(state);
}

// Registers reader, cache and ffmpeg cases for each of the 8 formats, 24 benchmarks in all, each
// run 3 times on wall-clock time. The names follow the map's alphabetical key order.
int registerAll() {
    for (const auto& entry : formatArgs()) {
        const std::string& name = entry.first;
        benchmark::RegisterBenchmark(("SongFile/" + name).c_str(), BM_SongFile, name)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
        benchmark::RegisterBenchmark(("Cache/" + name).c_str(), BM_Cache, name)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
        benchmark::RegisterBenchmark(("FfmpegTool/" + name).c_str(), BM_FfmpegTool, name)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    }
    return 0;
}
// Static initialization calls registerAll before main, so the cases are registered when the
// benchmark library starts.
[[maybe_unused]] const int registered = registerAll();

}  // namespace
