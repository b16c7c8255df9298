// bus-loopback-demo: an app's audio going round the bus inside one process. A tone
// generator renders on the app's output unit, published through a sender port; a receiver
// port of the same app takes the sender as its source (through the loopback source), and
// its monitor unit plays what it receives to the speakers. The app's own output is muted
// (a player downstream takes it), and the receiving unit only reads what arrives, so what
// is heard has gone sender port -> receiver port -> monitor unit.
//
//   bus-loopback-demo [seconds] [frequency]
//
// Without a sound card: SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw writes the mix as
// raw 32-bit float stereo at 44,100 Hz (e.g. sox -t raw -e float -b 32 -c 2 -r 44100
// out.raw -n stat).

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "platform/audio/Component.h"
#include "platform/audio/OutputUnit.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"

namespace {

struct Tone {
    double phase = 0;
    double step = 0;
    float level = 0.5f;
};

audio::Status toneRender(void* ref, audio::RenderActionFlags*, const audio::TimeStamp*, uint32_t,
                         uint32_t frames, audio::BufferList* data) {
    auto* tone = static_cast<Tone*>(ref);
    for (uint32_t k = 0; k < frames; ++k) {
        const float v = tone->level * float(std::sin(tone->phase));
        tone->phase = std::fmod(tone->phase + tone->step, 2 * std::numbers::pi);
        for (uint32_t b = 0; b < data->count; ++b) static_cast<float*>(data->buffers[b].data)[k] = v;
    }
    return 0;
}

struct Receiving {
    PVAudioReceiverPort* port = nullptr;
    std::atomic<float> peak{0};
};

// The receiving app reads its input (which feeds the monitor) and plays nothing itself.
audio::Status receiveRender(void* ref, audio::RenderActionFlags* flags, const audio::TimeStamp* ts, uint32_t,
                            uint32_t frames, audio::BufferList* data) {
    auto* r = static_cast<Receiving*>(ref);
    PVAudioReceiverPortReceive(r->port, nullptr, data, frames, ts);
    float peak = r->peak.load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < frames; ++k)
        peak = std::max(peak, std::fabs(static_cast<float*>(data->buffers[0].data)[k]));
    r->peak.store(peak, std::memory_order_relaxed);
    data->clear();
    *flags |= audio::render::outputIsSilence;
    return 0;
}

std::shared_ptr<audio::OutputUnit> stereoUnit(audio::RenderProc proc, void* ref) {
    audio::ComponentDescription d{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                  audio::component::manufacturerSystem};
    std::shared_ptr<audio::Unit> u;
    audio::Component::find(d)->newInstance(&u);
    auto unit = std::dynamic_pointer_cast<audio::OutputUnit>(u);
    const auto format = PVAudioStreamFormatStereoFloat(44100);
    unit->setStreamFormat(audio::Scope::Input, 0, format);
    unit->setStreamFormat(audio::Scope::Output, 0, format);
    unit->setRenderCallback(audio::Scope::Input, 0, {proc, ref});
    unit->initialize();
    return unit;
}

// The hub's view of the sender's node: one destination that plays it (attribute 0x1),
// so the sender taps its audio for the loopback and mutes the app's own output.
class DemoSenderNode : public PVGraphNodeView {
  public:
    DemoSenderNode() { player->setAttributes(0x1); }
    std::shared_ptr<PVPort> player = std::make_shared<PVPort>();
    std::vector<std::shared_ptr<PVPort>> destinationPorts() const override { return {player}; }
    std::vector<std::shared_ptr<PVPort>> downstreamPorts() const override { return {player}; }
    std::vector<std::shared_ptr<PVPort>> downstreamPortsWithoutIntermediatePorts() const override {
        return {player};
    }
};

// The sender port checks the app's declaration of the component it publishes.
std::filesystem::path writeBundle() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("bus-loopback-demo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleName</key>"
           "<string>bus-loopback-demo</string><key>AudioComponents</key><array><dict><key>manufacturer</key>"
           "<string>vdlk</string><key>name</key><string>Larkspan: Audio Output</string><key>subtype</key>"
           "<string>lksp</string><key>type</key><string>aurg</string><key>version</key><integer>1</integer>"
           "</dict></array></dict></plist>\n";
    return dir;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const double frequency = argc > 2 ? std::atof(argv[2]) : 440.0;
    if (!(seconds > 0) || !(frequency > 0 && frequency < 22050)) {
        std::fprintf(stderr, "usage: bus-loopback-demo [seconds] [frequency]\n");
        return 2;
    }
    const auto bundle = writeBundle();
    fnd::Bundle::setMainResourcePath(bundle.string());
    audio::Session::shared().setActive(true);

    Tone tone;
    tone.step = 2 * std::numbers::pi * frequency / 44100;
    auto senderUnit = stereoUnit(toneRender, &tone);
    auto sender = PVAudioSenderPort::create(
        "Audio Output", "Output", {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")},
        senderUnit);
    sender->setGraphNode(std::make_shared<DemoSenderNode>());  // starts the app's unit

    auto graph = PVConnectionGraph::make();
    auto senderNode = std::make_shared<PVConnectionGraphNode>(sender, graph);
    auto receiver = PVAudioReceiverPort::create("Audio Input", "Input");
    auto receiverNode = std::make_shared<PVConnectionGraphNode>(receiver, graph);
    receiverNode->addSource(senderNode.get());
    receiver->setAutomaticMonitoring(true);
    bool ready = false;
    receiver->setGraphNode(receiverNode, [&](const fnd::Error*) { ready = true; });
    auto& loop = dispatch::RunLoop::main();
    if (!loop.runUntil([&] { return ready; }, 5.0)) {
        std::fprintf(stderr, "bus-loopback-demo: the receiver port found no source\n");
        return 1;
    }
    receiver->unmuteWithFadeDuration(0.05, nullptr);

    Receiving receiving;
    receiving.port = receiver.get();
    auto receivingUnit = stereoUnit(receiveRender, &receiving);
    if (receivingUnit->start() != 0) {
        std::fprintf(stderr, "bus-loopback-demo: no audio device\n");
        return 1;
    }
    std::printf(
        "bus-loopback-demo: %.0f Hz for %.1f s through sender port -> receiver port -> monitor unit\n",
        frequency, seconds);
    loop.runUntil(dispatch::Clock::now() + seconds);
    std::printf("bus-loopback-demo: monitor %s, received peak %.3f (tone %.3f)\n",
                receiver->monitorUnit() && receiver->monitorUnit()->running() ? "playing" : "silent",
                double(receiving.peak.load()), double(tone.level));

    receivingUnit->stop();
    receiver->setGraphNode(nullptr);
    sender->setGraphNode(nullptr);
    loop.runUntil(dispatch::Clock::now() + 0.2);
    senderUnit->stop();
    std::filesystem::remove_all(bundle);
    return receiving.peak.load() > 0 ? 0 : 1;
}
