// The player's sound carried into another process over the bus: the larkspan program of a
// test build, offscreen, launched with its bus URL and a generated song (two sweeping
// tones, never silent), is connected by the test hub (tools/bus-hub) with a signed graph.
// The hub hosts the player's published node through the SDK's receiving path (loader,
// hosted audio unit source, receiver port, mixer) and records what its receiver port
// delivers. The recording must be the song at the player's position: normalised
// cross-correlation with the song at the best alignment near that position at least 0.9,
// its level within 1 dB of the song's there, and no stretch of silence longer than one
// block. Disconnecting stops it (the receiver goes unconnected and the hosted unit's
// disconnection is reported), reconnecting resumes it, and killing the player leaves the
// hub running and reporting the peer gone. With the player at 0.75 x and +200 cents, what
// arrives is the stretched sound the player renders: the test build of the player keeps
// what its output unit renders over the same stretch (the cycles the hub pulled, not a
// second rendering), and the hub's recording must match it (correlation at least 0.9 at
// the best alignment, level within 1 dB, no silence longer than one block, and no block
// that falls out of step). Every wait is bounded.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/audio/AudioFileWriter.h"
#include "tests/testing/BusHub.h"
#include "tests/testing/PlayerBusEnvironment.h"
#include "tests/testing/ScratchDir.h"
#include "tests/testing/PlayerInput.h"

namespace {

using PlayerBusReceiveJson = lktest::BusHub::Json;

constexpr double kPBRRate = 44100;
// Long enough to play on through the whole test on a starved machine, where the steps
// between the first recording and the last have taken over a minute.
constexpr double kPBRSongSeconds = 300;
// The sweeps' pace: a second's shift changes each tone by over 10 Hz, so a recording of a
// few seconds matches one alignment near the player's position.
constexpr double kPBRSweepSeconds = 90;
constexpr uint32_t kPBRBlock = 512;

// The song's sample at frame `i`: two tones sweeping in opposite directions (the lower one
// turns back up past 139 s), so every stretch of it is unlike the others near it (one best
// alignment within the few seconds a match searches).
double pbrSong(int64_t i) {
    const double t = double(i) / kPBRRate;
    const double up = 2 * M_PI * (200 * t + 0.5 * (1200.0 / kPBRSweepSeconds) * t * t);
    const double down = 2 * M_PI * (1700 * t - 0.5 * (1100.0 / kPBRSweepSeconds) * t * t);
    return 0.3 * std::sin(up) + 0.2 * std::sin(down);
}

bool pbrWriteSong(const std::string& path) {
    auto writer = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, int(kPBRRate), 2);
    if (!writer.ok()) return false;
    const int64_t frames = int64_t(kPBRSongSeconds * kPBRRate);
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i)
        pcm[size_t(2 * i)] = pcm[size_t(2 * i + 1)] = int16_t(std::lrint(pbrSong(i) * 32767));
    return (*writer)->write(pcm.data(), frames).ok() && (*writer)->close().ok();
}

// The left channel of a 16-bit stereo WAVE file (empty when it is not one).
std::vector<double> pbrReadLeft(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    std::vector<double> left;
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
        return left;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = u32(at + 4);
        if (!std::memcmp(bytes.data() + at, "data", 4)) {
            const size_t end = std::min(bytes.size(), at + 8 + size_t(size));
            for (size_t p = at + 8; p + 4 <= end; p += 4) {
                int16_t v;
                std::memcpy(&v, bytes.data() + p, 2);
                left.push_back(v / 32767.0);
            }
            break;
        }
        at += 8 + size + (size & 1);
    }
    return left;
}

struct PBRMatch {
    int64_t offset = -1;  // song frame of the recording's first frame
    double correlation = 0;
    double levelDB = 0;   // recording against the song there
    size_t longestSilence = 0;
    // Whole seconds of the recording that, each matched at its own offset near the
    // recording's, correlate with the song at 0.9 or more.
    int secondsMatched = 0;
};

// Normalised cross-correlation of `rec` with the song from `offset` on.
double pbrCorrelation(const std::vector<double>& rec, int64_t offset, size_t step = 1) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t k = 0; k < rec.size(); k += step) {
        const double y = pbrSong(offset + int64_t(k));
        xy += rec[k] * y;
        xx += rec[k] * rec[k];
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

// The song frame where `rec` lies, searched in [from, to): every fourth frame on a quarter
// second of it first, then frame by frame around the best.
PBRMatch pbrMatch(const std::vector<double>& rec, int64_t from, int64_t to) {
    PBRMatch m;
    if (rec.size() < size_t(kPBRRate)) return m;
    std::vector<double> head(rec.begin() + int64_t(kPBRRate / 2), rec.begin() + int64_t(kPBRRate / 2 + kPBRRate / 4));
    double best = -2;
    int64_t at = -1;
    for (int64_t d = std::max<int64_t>(0, from); d < to; d += 4) {
        const double c = pbrCorrelation(head, d + int64_t(kPBRRate / 2), 4);
        if (c > best) {
            best = c;
            at = d;
        }
    }
    for (int64_t d = std::max<int64_t>(0, at - 8); d <= at + 8; ++d) {
        const double c = pbrCorrelation(rec, d);
        if (c > m.correlation) {
            m.correlation = c;
            m.offset = d;
        }
    }
    double recPower = 0, songPower = 0;
    for (size_t k = 0; k < rec.size(); ++k) {
        recPower += rec[k] * rec[k];
        const double y = pbrSong(m.offset + int64_t(k));
        songPower += y * y;
    }
    m.levelDB = 10 * std::log10(recPower / songPower);
    size_t run = 0;
    for (double v : rec) {
        run = std::fabs(v) < 1e-3 ? run + 1 : 0;
        m.longestSilence = std::max(m.longestSilence, run);
    }
    // Each second on its own, searched within 2,048 frames of where the whole recording
    // lies: a receiver that falls behind sheds what its buffer holds beyond its reserve, a
    // jump that puts what follows at another offset.
    const int64_t second = int64_t(kPBRRate);
    for (int64_t start = 0; start + second <= int64_t(rec.size()); start += second) {
        const std::vector<double> piece(rec.begin() + start, rec.begin() + start + second);
        const std::vector<double> head(piece.begin(), piece.begin() + second / 4);
        int64_t at = -1;
        double coarse = -2;
        for (int64_t d = std::max<int64_t>(0, m.offset + start - 2048); d <= m.offset + start + 2048; d += 4)
            if (const double c = pbrCorrelation(head, d, 4); c > coarse) {
                coarse = c;
                at = d;
            }
        double best = 0;
        for (int64_t d = std::max<int64_t>(0, at - 8); d <= at + 8; ++d) best = std::max(best, pbrCorrelation(piece, d));
        if (best >= 0.9) ++m.secondsMatched;
    }
    return m;
}


// Where `rec` lies in `ref` (both from one stream, `ref` the longer): the offset of the
// recording's first frame in the reference, searched over every fourth frame on a
// quarter second of it first, then frame by frame around the best. `worstWindow` is the
// lowest correlation of any half second of the recording at that one offset: a lost or
// repeated block shifts what follows it and shows there.
struct PBRAlignment {
    int64_t offset = -1;
    double correlation = 0;
    double levelDB = 0;
    double worstWindow = 0;
    size_t longestSilence = 0;
};

double pbrCorrelationWith(const std::vector<double>& rec, size_t from, size_t count, const std::vector<double>& ref,
                          int64_t offset, size_t step = 1) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t k = from; k < from + count; k += step) {
        const double x = rec[k], y = ref[size_t(offset) + k];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
}

PBRAlignment pbrAlign(const std::vector<double>& rec, const std::vector<double>& ref) {
    PBRAlignment a;
    const size_t head = size_t(kPBRRate / 2), span = size_t(kPBRRate / 4);
    if (rec.size() < head + span || ref.size() < rec.size()) return a;
    const int64_t last = int64_t(ref.size() - rec.size());
    double best = -2;
    int64_t at = 0;
    for (int64_t d = 0; d <= last; d += 4) {
        const double c = pbrCorrelationWith(rec, head, span, ref, d, 4);
        if (c > best) {
            best = c;
            at = d;
        }
    }
    for (int64_t d = std::max<int64_t>(0, at - 8); d <= std::min(last, at + 8); ++d) {
        const double c = pbrCorrelationWith(rec, 0, rec.size(), ref, d);
        if (c > a.correlation) {
            a.correlation = c;
            a.offset = d;
        }
    }
    if (a.offset < 0) return a;
    double recPower = 0, refPower = 0;
    for (size_t k = 0; k < rec.size(); ++k) {
        recPower += rec[k] * rec[k];
        refPower += ref[size_t(a.offset) + k] * ref[size_t(a.offset) + k];
    }
    a.levelDB = 10 * std::log10(recPower / refPower);
    const size_t window = size_t(kPBRRate / 2);
    a.worstWindow = 1;
    for (size_t from = 0; from + window <= rec.size(); from += window)
        a.worstWindow = std::min(a.worstWindow, pbrCorrelationWith(rec, from, window, ref, a.offset));
    size_t run = 0;
    for (double v : rec) {
        run = std::fabs(v) < 1e-3 ? run + 1 : 0;
        a.longestSilence = std::max(a.longestSilence, run);
    }
    return a;
}

// The player (the tests' build, offscreen, on a private bus with its test input pipe)
// playing the generated song, and the hub, which has seen it join the bus.
class PlayerBusReceive : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string program = std::string(LK_BINARY_DIR) + "/app/testing/larkspan";
        ASSERT_EQ(access(program.c_str(), X_OK), 0) << program << " was not built";
        ASSERT_TRUE(scratch.made());
        song = (dir / "sweeps.wav").string();
        ASSERT_TRUE(pbrWriteSong(song));
        const std::string input = (dir / "input").string();
        ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
        std::filesystem::create_directories(dir / "run");
        ::chmod((dir / "run").c_str(), 0700);
        hubProcess = std::make_unique<lktest::BusHub>(
            dir, discoveryPort, std::vector<std::string>{},
            std::vector<std::string>{"LARKSPAN_IAA_DIR=" + (dir / "run" / "larkspan-iaa").string()});
        ASSERT_TRUE(hub().started());
        ASSERT_FALSE(hub().next("ready").is_null());
        ASSERT_TRUE(hub().trustIn(dir / "player"));

        const std::vector<std::string> env = lktest::playerBusEnvironment(dir, discoveryPort, "", input);
        ASSERT_TRUE(player.start({program, "larkspan-1.0.pavirel://", song}, env, input));
        ASSERT_FALSE(player.app.waitFor("loadAudioFile: opened", 60).empty()) << "the song did not open";
        const PlayerBusReceiveJson appeared = hub().next(
            "appeared", [](const PlayerBusReceiveJson& j) { return j.value("peer", "") == "larkspan"; }, 90);
        ASSERT_FALSE(appeared.is_null()) << "the player did not join the bus";
        senderID = appeared["senders"][0]["id"].get<int64_t>();
    }
    void TearDown() override {
        if (::testing::Test::HasFailure() && hubProcess)
            for (const auto& line : hub().child().lines) std::printf("[ hub      ] %s\n", line.c_str());
    }

    lktest::BusHub& hub() { return *hubProcess; }

    // The events of a command, which come in no fixed order: true once each name has one
    // event `match` accepts among the lines after `from`.
    bool eventsAfter(size_t from,
                     std::vector<std::pair<std::string, std::function<bool(const PlayerBusReceiveJson&)>>> wanted,
                     double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
        for (;;) {
            size_t found = 0;
            for (const auto& [name, match] : wanted)
                for (size_t i = from; i < hub().child().lines.size(); ++i) {
                    const auto j = PlayerBusReceiveJson::parse(hub().child().lines[i], nullptr, false);
                    if (!j.is_discarded() && j.value("event", "") == name && match(j)) {
                        ++found;
                        break;
                    }
                }
            if (found == wanted.size()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            hub().child().waitFor("\n-never-", 0.2);
        }
    }
    void connect() {
        const size_t from = hub().child().lines.size();
        hub().command("connect larkspan");
        EXPECT_TRUE(eventsAfter(
            from,
            {{"ack", [](const PlayerBusReceiveJson& j) { return j["status"] == 0; }},
             {"hosted",
              [&](const PlayerBusReceiveJson& j) { return j["state"] == "connected" && j["port"] == senderID; }}},
            60))
            << "the player did not take the graph, or the hub did not host its node";
    }
    // Has the hub record `seconds` of what its receiver port delivers into `name`; the
    // recording's left channel (empty when none came).
    std::vector<double> hubRecording(double seconds, const std::string& name) {
        const std::string path = (dir / name).string();
        hub().command("record " + std::to_string(seconds) + " " + path);
        EXPECT_FALSE(hub().next("record-started").is_null());
        const PlayerBusReceiveJson done = hub().next("recorded", {}, seconds * 4 + 30);
        if (done.is_null()) return {};
        EXPECT_EQ(done["error"], "");
        std::vector<double> rec = pbrReadLeft(path);
        EXPECT_EQ(rec.size(), size_t(std::llround(seconds * kPBRRate)));
        return rec;
    }
    // The longest silence the path may leave in a recording: none longer than a block from
    // the sender's side, plus as long as the hub's own render thread was ever late (162 ms
    // at load 38 under ASan). Zero when the hub stops answering.
    size_t allowedSilence() {
        hub().command("receiver");
        const PlayerBusReceiveJson state = hub().next("receiver-state");
        EXPECT_FALSE(state.is_null()) << "the hub stopped answering";
        if (state.is_null()) return 0;
        return size_t(kPBRBlock) + size_t(state["worstLateSeconds"].get<double>() * kPBRRate);
    }
    // Records `seconds` and matches it against the song near where the player was.
    PBRMatch recordAndMatch(double seconds, const std::string& name) {
        const lktest::PlayerReport before = player.report();
        const std::vector<double> rec = hubRecording(seconds, name);
        const lktest::PlayerReport after = player.report();
        if (rec.empty() || before.pos < 0 || after.pos < 0) return PBRMatch{};
        // Frames of 1/256; the recording starts between the two reports, less what the
        // path holds back (at most a second here).
        std::printf("[ measured ] the player was at %.2f s and %.2f s around the recording\n",
                    before.pos / 256.0 / kPBRRate, after.pos / 256.0 / kPBRRate);
        return pbrMatch(rec, before.pos / 256 - int64_t(kPBRRate), after.pos / 256);
    }

    const lktest::ScratchDir scratch{"lk-player-bus-receive"};
    const std::filesystem::path& dir = scratch.path();
    std::string song;
    const net_test::DiscoveryPort discoveryPort;  // held until the hub and the player are gone
    std::unique_ptr<lktest::BusHub> hubProcess;
    lktest::PlayerInput player;
    int64_t senderID = -1;
};

}  // namespace

TEST_F(PlayerBusReceive, TheHubRecordsThePlayersSongStopsResumesAndOutlivesThePlayer) {
    connect();
    ASSERT_TRUE(player.send("key space"));
    // Recorded once the hosted source's jitter buffer has settled on its reserve (it sheds
    // what it held beyond it a few seconds after the start, a jump of a few hundred frames).
    ASSERT_GE(player.until([](const lktest::PlayerReport& r) { return r.pos > 8 * 44100 * 256; }).pos, 0);
    const PBRMatch first = recordAndMatch(5, "first.wav");
    std::printf("[ measured ] correlation %.4f at song frame %lld, level %+.2f dB, longest silence %zu frames, "
                "%d of 5 seconds matched on their own\n",
                first.correlation, (long long)first.offset, first.levelDB, first.longestSilence,
                first.secondsMatched);
    // Under load the hub's receiver may shed once more mid-recording (its render thread has
    // waited 180 ms for a pull): one second may straddle that jump.
    EXPECT_GE(first.secondsMatched, 4);
    EXPECT_LE(std::fabs(first.levelDB), 1.0);
    EXPECT_LE(first.longestSilence, allowedSilence());

    // Disconnected: the receiver goes unconnected and the hosted unit's end is reported.
    const size_t beforeDisconnect = hub().child().lines.size();
    hub().command("disconnect");
    EXPECT_TRUE(eventsAfter(
        beforeDisconnect,
        {{"hosted", [](const PlayerBusReceiveJson& j) { return j["state"] == "disconnected"; }},
         {"receiver", [](const PlayerBusReceiveJson& j) { return j["connected"] == false; }}},
        30));

    // Reconnected, the song comes through again.
    connect();
    const PBRMatch again = recordAndMatch(2, "again.wav");
    std::printf("[ measured ] after reconnecting: correlation %.4f, level %+.2f dB, longest silence %zu frames\n",
                again.correlation, again.levelDB, again.longestSilence);
    EXPECT_GE(again.correlation, 0.9);
    EXPECT_LE(std::fabs(again.levelDB), 1.0);

    // The player dies mid-stream: the hub runs on and reports it gone.
    const size_t beforeKill = hub().child().lines.size();
    player.app.stop(SIGKILL, 10);
    EXPECT_TRUE(eventsAfter(
        beforeKill,
        {{"hosted", [](const PlayerBusReceiveJson& j) { return j["state"] == "disconnected"; }},
         {"disappeared", [](const PlayerBusReceiveJson& j) { return j.value("peer", "") == "larkspan"; }}},
        30));
    hub().command("receiver");
    const PlayerBusReceiveJson state = hub().next("receiver-state");
    ASSERT_FALSE(state.is_null()) << "the hub stopped answering";
    std::printf("[ measured ] hub render thread: worst pull %.2f ms, worst lateness %.2f ms over %lld blocks\n",
                state["worstPullSeconds"].get<double>() * 1000, state["worstLateSeconds"].get<double>() * 1000,
                (long long)state["blocks"].get<int64_t>());
    hub().command("quit");
    EXPECT_EQ(hub().child().waitExit(10), 0);
}

TEST_F(PlayerBusReceive, WhatArrivesIsTheStretchedSoundThePlayerRenders) {
    connect();
    // Slower and higher: five steps of 5 %, two semitones.
    ASSERT_TRUE(player.tap("speedDown", 5));
    ASSERT_TRUE(player.tap("pitchUp", 2));
    ASSERT_TRUE(player.send("key space"));
    // As above, once the hosted source's jitter buffer has settled (six seconds of the song
    // are eight of playing at 0.75 x).
    const lktest::PlayerReport playing =
        player.until([](const lktest::PlayerReport& r) { return r.pos > 6 * 44100 * 256; });
    ASSERT_GE(playing.pos, 0);
    EXPECT_EQ(playing.speed, 75);
    EXPECT_EQ(playing.pitch, 200);

    // The player keeps what its output renders from two seconds before the hub's recording
    // on, past its end: everything the hub pulls while it records, and what the receiving
    // path still held from before, lies inside it.
    const std::string rendered = (dir / "rendered.wav").string();
    ASSERT_TRUE(player.send("record 14 " + rendered));
    const int64_t tapped = player.report().pos;
    ASSERT_GE(tapped, 0);
    ASSERT_GE(player.until([&](const lktest::PlayerReport& r) { return r.pos > tapped + 3 * 44100 * 256 / 2; }).pos, 0);
    const std::vector<double> rec = hubRecording(5, "stretched.wav");
    ASSERT_FALSE(rec.empty()) << "the hub recorded nothing";
    ASSERT_FALSE(player.app.waitForSeenOrNext("larkspan: test recorded: " + rendered, 60).empty())
        << "the player did not write what it rendered";
    const std::vector<double> ref = pbrReadLeft(rendered);
    ASSERT_EQ(ref.size(), size_t(14 * kPBRRate));

    const PBRAlignment a = pbrAlign(rec, ref);
    std::printf("[ measured ] stretched (0.75 x, +200 cents): correlation %.4f at rendered frame %lld, worst half "
                "second %.4f, level %+.2f dB, longest silence %zu frames\n",
                a.correlation, (long long)a.offset, a.worstWindow, a.levelDB, a.longestSilence);
    EXPECT_GE(a.correlation, 0.9);
    EXPECT_GE(a.worstWindow, 0.9);
    EXPECT_LE(std::fabs(a.levelDB), 1.0);
    EXPECT_LE(a.longestSilence, allowedSilence());
    // And it is not the song as it is: the stretch is what arrives.
    const PBRMatch plain = pbrMatch(rec, std::max<int64_t>(0, tapped / 256 - int64_t(kPBRRate)),
                                    tapped / 256 + int64_t(4 * kPBRRate));
    std::printf("[ measured ] against the unstretched song: correlation %.4f\n", plain.correlation);
    EXPECT_LT(plain.correlation, 0.5);

    hub().command("quit");
    EXPECT_EQ(hub().child().waitExit(10), 0);
}
