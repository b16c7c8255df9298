// iaa-publisher: a small app that publishes its output unit as an inter-app node, for the
// iaa-host tests. Its output is a constant per channel (so levels are exact) plus whatever
// the host feeds its input element; once per cycle it asks the host's transport-state
// call for the cycle beats, as the bus's sender port does to recognise the hub.
//
//   iaa-publisher [--left A] [--right B] TYPE SUBTYPE MANUFACTURER
//   iaa-publisher --sender-port
//
// With --sender-port the node is the app's own: the bus's audio sender port "Audio Output"
// around this program's output unit, published as the app's Info.plist declares it
// ('aurg' 'lksp' 'vdlk'). It then also prints "sender connected" / "sender disconnected"
// and "hub yes" / "hub no" (what the port concluded about its inter-app host) as they change.
//
// Lines on standard output: "published", "iaa connected URL", "iaa disconnected",
// "transport ok START END" / "transport failed STATUS" (whenever the answer changes),
// "quit". Ends on a "quit" line or SIGTERM (its standard input may be closed from the
// start). Nodes listen in $LARKSPAN_IAA_DIR.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/Component.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"

namespace {

std::atomic<bool> quitRequested{false};
void onTerminate(int) {
    quitRequested.store(true);
}

std::mutex printMutex;
void say(const char* format, auto... args) {
    std::lock_guard<std::mutex> guard(printMutex);
    std::printf(format, args...);
    std::fflush(stdout);
}

struct Node {
    float left = 0.5f, right = 0.25f;
    std::shared_ptr<audio::OutputUnit> unit;
    std::atomic<bool> connected{false};
    std::atomic<void*> hostUserData{nullptr};
    std::atomic<audio::HostCallbacks::TransportStateProc2> transport{nullptr};
    std::vector<float> input = std::vector<float>(2 * 4096);
    // The last transport answer, written by the render thread, printed by main.
    std::atomic<int> answerStatus{0};
    std::atomic<double> answerStart{0}, answerEnd{0};
    std::atomic<uint64_t> answers{0};
};

audio::Status render(void* ref, audio::RenderActionFlags*, const audio::TimeStamp* ts, uint32_t,
                     uint32_t frames, audio::BufferList* data) {
    auto* node = static_cast<Node*>(ref);
    auto* out = static_cast<float*>(data->buffers[0].data);
    bool withInput = false;
    if (node->connected.load() && frames <= 4096) {
        audio::BufferList in;
        in.count = 1;
        in.buffers[0] = {2, uint32_t(frames * 2 * sizeof(float)), node->input.data()};
        audio::RenderActionFlags flags = 0;
        withInput = node->unit->render(&flags, *ts, 1, frames, &in) == audio::status::ok;
        if (auto proc = node->transport.load()) {
            double start = 0, end = 0;
            const audio::Status s =
                proc(node->hostUserData.load(), nullptr, nullptr, nullptr, nullptr, nullptr, &start, &end);
            node->answerStatus.store(s);
            node->answerStart.store(start);
            node->answerEnd.store(end);
            node->answers.fetch_add(1);
        }
    }
    for (uint32_t f = 0; f < frames; ++f) {
        out[2 * f] = node->left + (withInput ? node->input[2 * f] : 0.0f);
        out[2 * f + 1] = node->right + (withInput ? node->input[2 * f + 1] : 0.0f);
    }
    return audio::status::ok;
}

void connectionChanged(void* ref, audio::Unit* unit, audio::Property, audio::Scope, audio::Element) {
    auto* node = static_cast<Node*>(ref);
    bool connected = false;
    unit->isInterAppConnected(&connected);
    if (connected) {
        audio::HostCallbacks callbacks;
        unit->hostCallbacks(&callbacks);
        std::string url;
        unit->peerURL(&url);
        node->hostUserData.store(callbacks.hostUserData);
        node->transport.store(callbacks.transportStateProc2);
        node->connected.store(true);
        say("iaa connected %s\n", url.c_str());
    } else {
        node->connected.store(false);
        node->transport.store(nullptr);
        say("iaa disconnected\n");
    }
}

audio::FourCC code(const char* text) {
    return audio::FourCC(uint8_t(text[0])) << 24 | audio::FourCC(uint8_t(text[1])) << 16 |
           audio::FourCC(uint8_t(text[2])) << 8 | audio::FourCC(uint8_t(text[3]));
}

}  // namespace

int main(int argc, char** argv) {
    Node node;
    std::vector<const char*> codes;
    bool senderPort = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sender-port"))
            senderPort = true;
        else if (!std::strcmp(argv[i], "--left") && i + 1 < argc)
            node.left = std::strtof(argv[++i], nullptr);
        else if (!std::strcmp(argv[i], "--right") && i + 1 < argc)
            node.right = std::strtof(argv[++i], nullptr);
        else if (std::strlen(argv[i]) == 4)
            codes.push_back(argv[i]);
        else
            return 1;
    }
    if (senderPort) codes = {"aurg", "lksp", "vdlk"};
    if (codes.size() != 3) return 1;
    audio::ComponentDescription io{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                   audio::component::manufacturerSystem};
    std::shared_ptr<audio::Unit> unit;
    if (audio::Component::find(io)->newInstance(&unit) != audio::status::ok) return 1;
    node.unit = std::dynamic_pointer_cast<audio::OutputUnit>(unit);
    node.unit->setStreamFormat(audio::Scope::Input, 0, audio::StreamFormat::floatInterleaved(44100, 2));
    node.unit->setRenderCallback(audio::Scope::Input, 0, {render, &node});
    node.unit->addPropertyListener(audio::Property::IsInterAppConnected, connectionChanged, &node);
    node.unit->initialize();
    node.unit->start();  // plays on the device (SDL's dummy driver in tests) until a host takes over
    std::shared_ptr<PVAudioSenderPort> port;
    if (senderPort) {
        fnd::Bundle::setMainResourcePath(std::string(LK_SOURCE_DIR) + "/resources");
        port = PVAudioSenderPort::create("Audio Output", "Audio Output",
                                         {code(codes[0]), code(codes[1]), code(codes[2])}, node.unit);
    } else {
        node.unit->publish({code(codes[0]), code(codes[1]), code(codes[2])}, "Publisher", 1);
    }
    say("published\n");
    bool senderConnected = false, hub = false;

    signal(SIGTERM, onTerminate);
    uint64_t printed = 0;
    bool inputOpen = true;
    int lastStatus = 1;
    double lastStart = -1, lastEnd = -1;
    std::string pending;
    while (!quitRequested.load()) {
        dispatch::RunLoop::main().runOnce(0);  // the port's main-queue work and timers
        if (port && port->interAppAudioConnected() != senderConnected) {
            senderConnected = port->interAppAudioConnected();
            say(senderConnected ? "sender connected\n" : "sender disconnected\n");
        }
        if (port && port->interAppAudioHostIsPavirel() != hub) {
            hub = port->interAppAudioHostIsPavirel();
            say(hub ? "hub yes\n" : "hub no\n");
        }
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, inputOpen ? 1 : 0, 10) == 1) {
            char buf[256];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0) inputOpen = false;
            if (n > 0) pending.append(buf, size_t(n));
            if (pending.find("quit") != std::string::npos) break;
        }
        if (node.answers.load() != printed) {
            printed = node.answers.load();
            const int s = node.answerStatus.load();
            const double start = node.answerStart.load(), end = node.answerEnd.load();
            if (s != lastStatus || (s == 0 && (start != lastStart || end != lastEnd))) {
                if (s == 0)
                    say("transport ok %.7f %.7f\n", start, end);
                else
                    say("transport failed %d\n", s);
                lastStatus = s;
                lastStart = start;
                lastEnd = end;
            }
        }
    }
    port.reset();
    node.unit->stop();
    node.unit.reset();
    say("quit\n");
    return 0;
}
