// What loading a 5-minute song costs before the cache can open it, per format: the file
// information the loader reads (tags, cover, audio byte count), the passthrough export
// to CAF, and the M4A export the loader falls back to. Wall-clock milliseconds and
// multiples of real time. The fixtures are made on first use in a temporary directory.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "bench/BenchSongs.h"
#include "platform/audio/AudioFileMetadata.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/media/Asset.h"
#include "platform/media/ExportSession.h"

namespace {

namespace fx = audio::testing;
using benchsongs::kSongSeconds;

// Owns the temporary directory, so the encoded fixtures last as long as this object; files maps
// each format name to the path of its encoded song.
struct Fixtures {
    fx::TempDir dir;
    std::map<std::string, std::string> files;  // format name -> path
};

// The keys of this map drive registration, so every entry added here adds three benchmarks for
// that format.
const std::map<std::string, std::string>& formatArgs() {
    static const std::map<std::string, std::string> args = {
        {"wav", "-c:a pcm_s16le"},
        {"flac", "-c:a flac"},
        {"mp3", "-c:a libmp3lame -b:a 256k"},
        {"m4a", "-c:a aac -b:a 256k"},
        {"ogg", "-c:a libvorbis -q:a 6"},
        {"mp4", "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac"},
    };
    return args;
}

// The fixtures are encoded only once, by the first benchmark that calls this. The heap object is
// never deleted, so its directory and files outlive every benchmark.
Fixtures& fixtures() {
    static Fixtures* f = [] {
        auto* made = new Fixtures;
        // Every format gets the same generated input and the same title and artist tags, so the
        // results differ only by container and codec.
        made->files = benchsongs::encodeSongs(
            made->dir, formatArgs(),
            "-f lavfi -i 'aevalsrc=0.3*sin(2*PI*(330*t+120*t*t))|0.25*sin(2*PI*987*t):s=44100:d=300'",
            "-metadata title=Bench -metadata artist=Band");
        return made;
    }();
    return *f;
}

using benchsongs::reportRealTime;

void BM_FileInfo(benchmark::State& state, const std::string& format) {
    // The format names passed here come only from the keys of formatArgs.
    const std::string path = fixtures().files[format];
    for (auto _ : state) {
        auto file = audio::AudioFileMetadata::open(path);
        // A failed open ends the whole benchmark, not just this iteration, and reports the error's
        // description.
        if (!file.ok()) {
            state.SkipWithError(file.error().description().c_str());
            return;
        }
        // DoNotOptimize keeps each query from being dropped as an unused result.
        benchmark::DoNotOptimize((*file)->audioDataByteCount());
        auto asset = media::Asset::make(path);
        benchmark::DoNotOptimize(asset->isExportable());
        benchmark::DoNotOptimize(asset->commonMetadata().size());
    }
}

void BM_Export(benchmark::State& state, const std::string& format, media::Preset preset) {
    const std::string path = fixtures().files[format];
    const std::string out = fixtures().dir.file("out");
    for (auto _ : state) {
        // Each iteration starts with nothing at the output path, so every export writes the file
        // afresh.
        std::filesystem::remove(out);
        auto session = media::ExportSession::make(media::Asset::make(path), preset);
        // The Passthrough preset writes CAF and any other preset writes M4A, which matches the
        // names the cases are registered under.
        session->setOutputFileType(preset == media::Preset::Passthrough ? media::FileType::CoreAudio
                                                                        : media::FileType::AppleM4A);
        session->setOutputURL(fnd::URL::fileURL(out, false));
        // The completion handler fulfils the promise, and the loop blocks on its future, so each
        // iteration's wall-clock time covers the whole asynchronous export.
        std::promise<media::ExportStatus> done;
        session->exportAsynchronously(
            [&](std::shared_ptr<media::ExportSession> s) { done.set_value(s->status()); });
        if (done.get_future().get() != media::ExportStatus::Completed) {
            state.SkipWithError("the export failed");
            return;
        }
    }
    std::filesystem::remove(out);
    reportRealTime(state);
}

// Iteration counts fall as the cost rises: 5 for file information, 3 for the passthrough export
// and 1 for the M4A export.
int registerAll() {
    for (const auto& entry : formatArgs()) {
        const std::string& name = entry.first;
        benchmark::RegisterBenchmark(("FileInfo/" + name).c_str(), BM_FileInfo, name)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(5);
        benchmark::RegisterBenchmark(("PassthroughToCaf/" + name).c_str(), BM_Export, name,
                                     media::Preset::Passthrough)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(3);
        benchmark::RegisterBenchmark(("M4a/" + name).c_str(), BM_Export, name, media::Preset::AppleM4A)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    return 0;
}
// Calling registerAll during static initialisation registers every case before main runs. The
// attribute silences the warning that the value itself is never read.
[[maybe_unused]] const int registered = registerAll();

}  // namespace
