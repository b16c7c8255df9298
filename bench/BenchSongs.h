#pragma once
// Benchmark songs: one 5-minute song per format, encoded by the ffmpeg tool from one
// source, and the counter that reports a benchmark's speed in multiples of real time.
// Header-only; for the programs in bench/.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "platform/audio/testing/AudioFixtures.h"

namespace benchsongs {

inline constexpr double kSongSeconds = 300.0;

// Encodes `input` (ffmpeg input arguments, e.g. "-i source.wav") once per format of
// `formatArgs` (name -> codec arguments) into `dir` as "song.<name>", with `extra`
// arguments (tags) added; "mp4" gets a small picture track too. Format name -> path.
inline std::map<std::string, std::string> encodeSongs(const audio::testing::TempDir& dir,
                                                      const std::map<std::string, std::string>& formatArgs,
                                                      const std::string& input, const std::string& extra = "") {
    namespace fx = audio::testing;
    std::map<std::string, std::string> files;
    for (const auto& [name, args] : formatArgs) {
        std::string out = dir.file("song." + name);
        std::string video = name == "mp4" ? "-f lavfi -i testsrc=size=320x240:rate=25:duration=300 " : "";
        std::string map = name == "mp4" ? "-map 0:v -map 1:a " : "";
        fx::run("ffmpeg -nostdin -y -v error " + video + input + " " + map + args + " " + extra + " " +
                fx::shellQuoted(out));
        files[name] = out;
    }
    return files;
}

// Seconds of song handled per second, over the benchmark's iterations.
inline void reportRealTime(benchmark::State& state) {
    state.counters["x_realtime"] =
        benchmark::Counter(kSongSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace benchsongs
