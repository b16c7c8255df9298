// iaa-host: an inter-app audio host for tests and for listening to a published node by
// hand. It connects to the output unit another process published under a node
// description, pulls it on a thread of its own, feeds its input element, answers its
// transport-state calls with scripted cycle beats or a failure, and disconnects.
//
//   iaa-host [options] TYPE SUBTYPE MANUFACTURER      e.g. iaa-host aurg lksp vdlk
//
// Options:
//   --dir DIR             where published nodes listen (default: $LARKSPAN_IAA_DIR, else
//                         $XDG_RUNTIME_DIR/larkspan-iaa)
//   --url URL             the host URL the node sees (default "iaa-host://")
//   --frames N            frames per cycle (default 512, at most 4096)
//   --cycles N            cycles to pull (default 100; 0 = until standard input closes)
//   --report N            print levels every N cycles (default 10)
//   --beats START END     the cycle beats the transport-state call answers
//                         (default 0.0001502 0.0001582, the hub's)
//   --fail STATUS         the transport-state call fails with STATUS instead
//   --input L R           constant input for element 1, left and right (default silence)
//   --pace                pull in real time (one cycle per cycle's duration), as a host
//                         playing the node would; default: as fast as the node renders
//
// Lines on standard output:
//   connected RATE CHANNELS
//   levels L R            peak of each channel over the last report, 20 x log10 (dBFS),
//                         "-inf" for silence
//   silent N              cycles the node flagged as silence
//   transport-calls N     transport-state calls the node made
//   status S              a failed cycle's status (only when one failed)
//   disconnected
// Exit status: 0, 1 for bad arguments, 2 when no node answered.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/InterAppHost.h"

namespace {

void usage() {
    std::fprintf(
        stderr,
        "usage: iaa-host [--dir DIR] [--url URL] [--frames N] [--cycles N] [--report N]\n"
        "                [--beats START END | --fail STATUS] [--input L R] TYPE SUBTYPE MANUFACTURER\n");
}

audio::FourCC code(const std::string& text) {
    return audio::FourCC(uint8_t(text[0])) << 24 | audio::FourCC(uint8_t(text[1])) << 16 |
           audio::FourCC(uint8_t(text[2])) << 8 | audio::FourCC(uint8_t(text[3]));
}

std::string level(float peak) {
    if (peak <= 0) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 20.0 * std::log10(double(peak)));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir, url = "iaa-host://";
    uint32_t frames = 512, report = 10;
    uint64_t cycles = 100;
    double beatStart = 0.0001502, beatEnd = 0.0001582;
    audio::Status failure = 0;
    float inputLeft = 0, inputRight = 0;
    bool pace = false;
    std::vector<std::string> codes;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--dir" && (v = next())) {
            dir = v;
        } else if (a == "--url" && (v = next())) {
            url = v;
        } else if (a == "--frames" && (v = next())) {
            frames = uint32_t(std::strtoul(v, nullptr, 10));
        } else if (a == "--cycles" && (v = next())) {
            cycles = std::strtoull(v, nullptr, 10);
        } else if (a == "--report" && (v = next())) {
            report = std::max<uint32_t>(1, uint32_t(std::strtoul(v, nullptr, 10)));
        } else if (a == "--beats" && i + 2 < argc) {
            beatStart = std::strtod(argv[++i], nullptr);
            beatEnd = std::strtod(argv[++i], nullptr);
        } else if (a == "--fail" && (v = next())) {
            failure = audio::Status(std::strtol(v, nullptr, 10));
        } else if (a == "--input" && i + 2 < argc) {
            inputLeft = std::strtof(argv[++i], nullptr);
            inputRight = std::strtof(argv[++i], nullptr);
        } else if (a == "--pace") {
            pace = true;
        } else if (!a.empty() && a[0] != '-') {
            codes.push_back(a);
        } else {
            usage();
            return 1;
        }
    }
    if (codes.size() != 3 || frames == 0 || frames > 4096 ||
        std::any_of(codes.begin(), codes.end(), [](const std::string& c) { return c.size() != 4; })) {
        usage();
        return 1;
    }
    const audio::ComponentDescription node{code(codes[0]), code(codes[1]), code(codes[2])};

    audio::InterAppHost host;
    host.scriptBeats(beatStart, beatEnd);
    if (failure) host.scriptFailure(failure);
    host.setInput([inputLeft, inputRight](uint32_t n, audio::BufferList* data) {
        auto* out = static_cast<float*>(data->buffers[0].data);
        const uint32_t ch = data->buffers[0].channels;
        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t k = 0; k < ch; ++k)
                out[f * ch + k] = k == 0 ? inputLeft : k == 1 ? inputRight : 0.0f;
    });
    if (audio::Status s = host.connectRemote(node, url, dir)) {
        std::printf("no node %s %s %s (%d)\n", codes[0].c_str(), codes[1].c_str(), codes[2].c_str(), int(s));
        return 2;
    }
    const audio::StreamFormat& format = host.remoteFormat();
    std::printf("connected %.0f %u\n", format.sampleRate, format.channelsPerFrame);
    std::fflush(stdout);

    // Runs on the host's pulling thread only.
    float peaks[2] = {0, 0};
    uint64_t seen = 0, silent = 0;
    host.startPulling(frames, cycles, [&](const audio::BufferList& data, audio::RenderActionFlags flags) {
        const auto* s = static_cast<const float*>(data.buffers[0].data);
        const uint32_t ch = data.buffers[0].channels;
        const uint32_t n = data.buffers[0].byteSize / uint32_t(sizeof(float) * std::max<uint32_t>(1, ch));
        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t k = 0; k < std::min<uint32_t>(2, ch); ++k)
                peaks[k] = std::max(peaks[k], std::fabs(s[f * ch + k]));
        if (flags & audio::render::outputIsSilence) ++silent;
        if (pace) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(n * 1e6 / format.sampleRate)));
        if (++seen % report == 0) {
            std::printf("levels %s %s\n", level(peaks[0]).c_str(), level(peaks[ch > 1 ? 1 : 0]).c_str());
            std::fflush(stdout);
            peaks[0] = peaks[1] = 0;
        }
    });
    if (cycles == 0) {
        // Until standard input closes (or a "quit" line).
        char line[256];
        while (std::fgets(line, sizeof line, stdin))
            if (std::strncmp(line, "quit", 4) == 0) break;
        host.stop();
    } else {
        host.waitUntilPulled();
    }
    std::printf("silent %llu\n", static_cast<unsigned long long>(silent));
    std::printf("transport-calls %d\n", host.transportCalls());
    if (host.remoteStatus()) std::printf("status %d\n", int(host.remoteStatus()));
    host.disconnect();
    std::printf("disconnected\n");
    return 0;
}
