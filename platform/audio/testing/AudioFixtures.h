#pragma once
// Test fixtures for the audio file layer and the decoded-audio cache: a temporary
// directory per test, deterministic test signals, encoding with the ffmpeg command-line
// tool, and the comparisons the tests make. Header-only; for tests and benchmarks.

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

namespace audio::testing {

// A fresh directory, removed with its contents when the object goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-audio-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (::mkdtemp(name.data())) path_ = name.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A music-like test signal whose timing can be recovered: a rising chirp and two
// amplitude-modulated partials, different on each channel, peaks below 0.8, everything
// below 5 kHz. Channel 0 is also the mono signal.
inline double songSignal(int channel, double t) {
    const double pi2 = 2 * std::numbers::pi;
    if (channel == 0)
        return 0.3 * std::sin(pi2 * (330.0 * t + 120.0 * t * t)) +
               0.2 * std::sin(pi2 * 1234.5 * t) * (0.6 + 0.4 * std::sin(pi2 * 1.3 * t)) +
               0.15 * std::sin(pi2 * 2718.0 * t + 0.5);
    return 0.25 * std::sin(pi2 * (660.0 * t + 90.0 * t * t) + 1.0) +
           0.2 * std::sin(pi2 * 987.0 * t) * (0.6 + 0.4 * std::cos(pi2 * 0.7 * t)) +
           0.15 * std::sin(pi2 * 3141.0 * t);
}

// Low partials only (below 300 Hz): resampled reads at any ratio up to 8 keep them.
inline double lowSignal(int channel, double t) {
    const double pi2 = 2 * std::numbers::pi;
    if (channel == 0) return 0.5 * std::sin(pi2 * 110.0 * t) + 0.2 * std::sin(pi2 * 237.0 * t);
    return 0.4 * std::sin(pi2 * 173.0 * t + 1.0) + 0.25 * std::sin(pi2 * 61.0 * t);
}

template <typename F>
std::vector<float> render(F signal, int rate, int channels, int64_t frames) {
    std::vector<float> out(size_t(frames) * size_t(channels));
    for (int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) out[size_t(i * channels + c)] = float(signal(c, double(i) / rate));
    return out;
}

inline bool writeBytes(const std::string& path, const void* data, size_t size) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), std::streamsize(size));
    return bool(f);
}

inline std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::string output(const std::string& command) {
    std::string text;
    if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        ::pclose(p);
    }
    return text;
}

// Encodes interleaved float samples with the ffmpeg tool: `audioArgs` choose the codec
// ("-c:a flac"); with `withVideo` a small H.264 picture track one second longer than
// the audio is added. True when ffmpeg succeeded and the file exists.
inline bool encode(const std::vector<float>& samples, int rate, int channels, const std::string& audioArgs,
                   const std::string& out, bool withVideo = false) {
    std::string raw = out + ".f32";
    if (!writeBytes(raw, samples.data(), samples.size() * sizeof(float))) return false;
    double seconds = double(samples.size() / size_t(channels)) / rate;
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    if (withVideo)
        cmd += "-f lavfi -i testsrc=size=64x48:rate=25:duration=" + std::to_string(seconds + 1.0) + " ";
    cmd += "-f f32le -ar " + std::to_string(rate) + " -ac " + std::to_string(channels) + " -i " + shellQuoted(raw) + " ";
    if (withVideo) cmd += "-map 0:v -map 1:a -c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
    cmd += audioArgs + " " + shellQuoted(out);
    int r = run(cmd);
    std::filesystem::remove(raw);
    return r == 0 && std::filesystem::exists(out);
}

// One ffprobe entry of the first audio stream ("sample_rate", "channels", "codec_name",
// "duration", "profile", "bit_rate"); "" when missing. ffprobe loads all of FFmpeg's
// libraries, which costs more than most checks: it runs once per version of a file (its
// path, size and modification time) and answers every entry of the stream.
inline std::string probe(const std::string& path, const std::string& entry) {
    struct Probed {
        std::filesystem::file_time_type time;
        uintmax_t size;
        std::map<std::string, std::string> entries;
    };
    static std::mutex mutex;
    static std::map<std::string, Probed> probed;
    std::error_code timeError, sizeError;
    const auto time = std::filesystem::last_write_time(path, timeError);
    const auto size = std::filesystem::file_size(path, sizeError);
    if (timeError || sizeError) return "";
    std::lock_guard<std::mutex> lock(mutex);
    auto it = probed.find(path);
    if (it == probed.end() || it->second.time != time || it->second.size != size) {
        Probed fresh{time, size, {}};
        std::string text = output("ffprobe -v error -select_streams a:0 -show_entries stream "
                                  "-of default=noprint_wrappers=1 " + shellQuoted(path));
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t eq = line.find('=');
            if (eq != std::string::npos) fresh.entries.emplace(line.substr(0, eq), line.substr(eq + 1));
        }
        it = probed.insert_or_assign(path, std::move(fresh)).first;
    }
    auto found = it->second.entries.find(entry);
    return found == it->second.entries.end() ? "" : found->second;
}

// Normalised correlation of channel `ch` of two interleaved buffers (`channels` each),
// with b shifted by `lag` frames, over `frames` frames.
inline double correlation(const float* a, const float* b, int channels, int ch, int64_t frames, int64_t lag = 0) {
    double ab = 0, aa = 0, bb = 0;
    for (int64_t i = 0; i < frames; ++i) {
        int64_t j = i + lag;
        if (j < 0 || j >= frames) continue;
        double x = a[i * channels + ch], y = b[j * channels + ch];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// The lag in [-maxLag, maxLag] at which b best matches a.
inline int64_t bestLag(const float* a, const float* b, int channels, int ch, int64_t frames, int64_t maxLag) {
    int64_t best = 0;
    double bestValue = -2;
    for (int64_t lag = -maxLag; lag <= maxLag; ++lag) {
        double c = correlation(a, b, channels, ch, frames, lag);
        if (c > bestValue) {
            bestValue = c;
            best = lag;
        }
    }
    return best;
}

// RMS of channel `ch`.
inline double rms(const float* a, int channels, int ch, int64_t frames) {
    double s = 0;
    for (int64_t i = 0; i < frames; ++i) s += double(a[i * channels + ch]) * a[i * channels + ch];
    return frames > 0 ? std::sqrt(s / double(frames)) : 0.0;
}

// Runs `body` in a child process whose files may not grow beyond `bytes` (writes past it
// fail with EFBIG, as on a full disk); returns the child's exit status, or -1 if it died
// (an alarm ends a child that hangs after 60 s).
inline int runWithFileSizeLimit(rlim_t bytes, const std::function<int()>& body) {
    fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace audio::testing
