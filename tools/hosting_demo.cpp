// hosting-demo: hosts another app's audio units the way a receiver port does, with
// stand-ins of the other apps: a generator ("Stand-in Synth", its sender port) feeding an
// effect ("Stand-in Delay", its filter port), hosted through the effect's upstream mixer,
// heard through a receiver port and played on the sound device.
//
//   hosting-demo [--seconds S] [--out FILE.wav] [--fail N]
//
// Options:
//   --seconds S   how long to play or write (default 5)
//   --out FILE    write a 16-bit stereo WAVE file at 44.1 kHz instead of playing
//   --fail N      the generator's app fails its first N instantiations (no connection):
//                 the loader retries them, the source manager restarts failed launches
//
// Lines on standard output:
//   launch PORT STATE     a hosted port's launch state changed (1 running, 2 launching,
//                         3 failed, 0 not hosted)
//   hosted PORT           the port's unit is attached and renders
//   level L R             the peak of what was heard, in dBFS, once a second
//   done FRAMES
// Exit status: 0; 1 for bad arguments; 2 when nothing could be hosted or written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/Component.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/OutputUnit.h"
#include "platform/audio/StandInNode.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

constexpr double kDemoRate = 44100;
constexpr uint32_t kDemoSlice = 512;
constexpr audio::ComponentDescription kDemoGenerator{audio::component::typeRemoteGenerator,
                                                     audio::fourCC("syn1"), audio::fourCC("stnd")};
constexpr audio::ComponentDescription kDemoEffect{audio::component::typeRemoteEffect, audio::fourCC("dly1"),
                                                  audio::fourCC("stnd")};

std::string demoLevel(float peak) {
    if (peak <= 0) return "-inf";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", 20.0 * std::log10(double(peak)));
    return text;
}

std::shared_ptr<PVPort> demoPort(const std::string& peerName, const std::string& name, PVPortType type,
                                 const audio::ComponentDescription& d) {
    auto peer = PVPeer::localStandInPeerWithName(peerName, std::nullopt, std::nullopt, "3.1.0");
    peer->setPresent(true);
    auto port = std::make_shared<PVPort>();
    port->setType(type);
    port->setName(name);
    port->setAudioComponentDescription(d);
    port->setPeer(peer);
    peer->setPorts({port}, type);
    // A port refers to its peer weakly: the demo keeps the other apps' peers alive.
    static std::vector<std::shared_ptr<PVPeer>> peers;
    peers.push_back(peer);
    return port;
}

// What the device (or the file writer) pulls: the receiver port's mix.
struct DemoPlayback {
    PVAudioReceiverPort* receiver = nullptr;
    std::atomic<float> peakLeft{0}, peakRight{0};

    static audio::Status render(void* ref, audio::RenderActionFlags*, const audio::TimeStamp* ts, uint32_t,
                                uint32_t frames, audio::BufferList* data) {
        auto* p = static_cast<DemoPlayback*>(ref);
        PVAudioReceiverPortReceive(p->receiver, nullptr, data, frames, ts);
        p->measure(*data, frames);
        return audio::status::ok;
    }
    void measure(const audio::BufferList& data, uint32_t frames) {
        float l = peakLeft.load(), r = peakRight.load();
        const auto* left = static_cast<const float*>(data.buffers[0].data);
        const auto* right = static_cast<const float*>(data.buffers[data.count > 1 ? 1 : 0].data);
        for (uint32_t k = 0; k < frames; ++k) {
            l = std::max(l, std::abs(left[k]));
            r = std::max(r, std::abs(right[k]));
        }
        peakLeft.store(l);
        peakRight.store(r);
    }
    void report() {
        std::printf("level %s %s\n", demoLevel(peakLeft.exchange(0)).c_str(),
                    demoLevel(peakRight.exchange(0)).c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5;
    std::string out;
    int failures = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (a == "--fail" && i + 1 < argc)
            failures = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: hosting-demo [--seconds S] [--out FILE.wav] [--fail N]\n");
            return 1;
        }
    }
    if (!(seconds > 0) || failures < 0) return 1;
    // Writing a file runs on a clock of its own that moves with the audio written, so the
    // main thread's work (fades, retries, reports) keeps step with the file, however fast
    // it is written.
    std::unique_ptr<dispatch::VirtualClock> fileClock;
    if (!out.empty()) fileClock = std::make_unique<dispatch::VirtualClock>();

    // The other apps on this "device".
    auto generatorScript = audio::OtherAppComponents::registerNode(
        kDemoGenerator, "Stand-in Synth", [](const audio::ComponentDescription& d) {
            return std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Generator,
                                                        "standin-synth://");
        });
    audio::OtherAppComponents::registerNode(kDemoEffect, "Stand-in Delay",
                                            [](const audio::ComponentDescription& d) {
                                                return std::make_shared<audio::StandInNode>(
                                                    d, audio::StandInNode::Kind::Effect, "standin-delay://");
                                            });
    if (failures > 0) generatorScript->failNext(audio::status::noConnection, failures);

    auto generator = demoPort("Stand-in Synth", "Synth Out", PVPortTypeAudioSender, kDemoGenerator);
    auto effect = demoPort("Stand-in Delay", "Delay", PVPortTypeAudioFilter, kDemoEffect);
    std::vector<fnd::ObservationToken> watches;
    for (auto& port : {generator, effect}) {
        std::weak_ptr<PVPort> weak = port;
        watches.push_back(
            port->observe("launchState", fnd::ObservingOptions::None, [weak](const fnd::KeyValueChange&) {
                if (auto p = weak.lock()) {
                    std::printf("launch %s %d\n", p->name().c_str(), int(p->launchState()));
                    std::fflush(stdout);
                }
            }));
    }

    // The receiver port's graph: generator -> effect -> receiver.
    auto receiver = PVAudioReceiverPort::create("Audio Input", "Input");
    auto graph = PVConnectionGraph::make();
    auto receiverNode = std::make_shared<PVConnectionGraphNode>(receiver, graph);
    auto effectNode = std::make_shared<PVConnectionGraphNode>(effect, graph);
    auto generatorNode = std::make_shared<PVConnectionGraphNode>(generator, graph);
    effectNode->addSource(generatorNode.get());
    receiverNode->addSource(effectNode.get());
    bool set = false;
    receiver->setGraphNode(receiverNode, [&set](const fnd::Error*) { set = true; });

    auto& loop = dispatch::RunLoop::main();
    const auto hosted = [&] {
        auto sources = receiver->mixer()->sources();
        if (!set || sources.size() != 1) return false;
        auto fx = std::dynamic_pointer_cast<PVAudioUnitSource>(sources[0]);
        if (!fx || !fx->isReady() || fx->sources().size() != 1) return false;
        auto gen = std::dynamic_pointer_cast<PVAudioUnitSource>(fx->sources()[0]);
        return gen && gen->isReady();
    };
    if (fileClock) {
        for (int i = 0; i < 200 && !hosted(); ++i) fileClock->advance(0.1);
    } else {
        loop.runUntil(hosted, 20.0);
    }
    if (!hosted()) {
        std::printf("not hosted\n");
        return 2;
    }
    for (auto& port : {generator, effect}) std::printf("hosted %s\n", port->name().c_str());
    std::fflush(stdout);
    receiver->unmuteWithFadeDuration(0.0, nullptr);
    receiver->unmuteSourcesWithCompletion(nullptr);

    DemoPlayback playback;
    playback.receiver = receiver.get();
    const auto total = int64_t(seconds * kDemoRate);
    if (!out.empty()) {
        auto writer = audio::AudioFileWriter::create(out, audio::AudioFileType::Wave, int(kDemoRate), 2);
        if (!writer.ok()) {
            std::fprintf(stderr, "hosting-demo: cannot write %s\n", out.c_str());
            return 2;
        }
        std::vector<float> left(kDemoSlice), right(kDemoSlice);
        std::vector<int16_t> pcm(size_t(kDemoSlice) * 2);
        audio::BufferList list;
        list.count = 2;
        list.buffers[0] = {1, kDemoSlice * 4, left.data()};
        list.buffers[1] = {1, kDemoSlice * 4, right.data()};
        audio::TimeStamp ts;
        ts.flags = audio::TimeStamp::hostTimeValid | audio::TimeStamp::sampleTimeValid;
        ts.hostTime = audio::hostTimeNow();
        int64_t written = 0, nextReport = int64_t(kDemoRate);
        while (written < total) {
            const auto frames = uint32_t(std::min<int64_t>(kDemoSlice, total - written));
            DemoPlayback::render(&playback, nullptr, &ts, 0, frames, &list);
            for (uint32_t k = 0; k < frames; ++k) {
                pcm[2 * k] = int16_t(std::lround(std::clamp(left[k], -1.0f, 1.0f) * 32767));
                pcm[2 * k + 1] = int16_t(std::lround(std::clamp(right[k], -1.0f, 1.0f) * 32767));
            }
            if (!(*writer)->write(pcm.data(), frames).ok()) return 2;
            written += frames;
            ts.sampleTime += frames;
            ts.hostTime += uint64_t(frames * 1e9 / kDemoRate);
            if (written >= nextReport) {
                playback.report();
                nextReport += int64_t(kDemoRate);
            }
            fileClock->advance(double(frames) / kDemoRate);  // the main thread's share of the slice
        }
        if (!(*writer)->close().ok()) return 2;
        std::printf("done %lld\n", static_cast<long long>(written));
    } else {
        std::shared_ptr<audio::Unit> unit;
        audio::Component::find({audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                audio::component::manufacturerSystem})
            ->newInstance(&unit);
        auto output = std::dynamic_pointer_cast<audio::OutputUnit>(unit);
        const auto format = PVAudioStreamFormatStereoFloat(kDemoRate);
        output->setStreamFormat(audio::Scope::Input, 0, format);
        output->setStreamFormat(audio::Scope::Output, 0, format);
        output->setRenderCallback(audio::Scope::Input, 0, {DemoPlayback::render, &playback});
        output->initialize();
        if (output->start() != audio::status::ok) {
            std::fprintf(stderr, "hosting-demo: no sound device\n");
            return 2;
        }
        const double end = dispatch::Clock::now() + seconds;
        for (double next = dispatch::Clock::now() + 1; dispatch::Clock::now() < end; next += 1) {
            loop.runUntil(std::min(next, end));
            playback.report();
        }
        output->stop();
        output->uninitialize();
        std::printf("done %lld\n", static_cast<long long>(total));
    }
    std::fflush(stdout);
    receiver.reset();
    return 0;
}
