// pavirel-test-peer: an app on the bus built around PVPavirelController, for the
// multi-process tests. It writes its own Info.plist (executable name from the command line)
// and icon into a bundle under $LARKSPAN_HOME, starts the network at once, and has one audio
// sender port, "Tone Output", around an output unit on the manual driver that plays a
// 441 Hz tone peaking at 0.5 (-6 dBFS); a main-loop timer renders 441 frames every 10 ms.
// It reports on stdout:
//   ready <endpoint name>          the controller is up and the network started
//   icon <peer>                    a peer's icon arrived (before the peer is announced)
//   appeared <peer> / left <peer>
//   running 1 / running 0          pavirelAppRunning changed
//   connected 1 / connected 0      connected changed
//   notification <name>            PVConnectedNotification or PVDisconnectedNotification
// Commands (standard input, or a named pipe with --control PATH), one a line:
//   silence / tone                 stops and restarts the tone (the port keeps rendering)
//   quit                           withdraws the service and exits
//
// The controller's own message dispatch, registration metadata and peer information run;
// only the image loads are wrapped, to report each peer's icon.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVControllerPeerResources.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVBuiltInImageData.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/audio/Component.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "tools/CommandReader.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::shared_ptr<PVPavirelController>& controller() {
    static std::shared_ptr<PVPavirelController> c;
    return c;
}

// The controller's own image loads, with each peer's icon reported as it arrives. The
// real resources object needs the controller, which exists only after the environment.
struct Icons : PVControllerResources {
    PVControllerPeerResources& inner() {
        // Made again once the controller exists: a use during its making finds none.
        if (!inner_ || (!bound_ && controller())) {
            bound_ = controller() != nullptr;
            inner_ = std::make_unique<PVControllerPeerResources>(controller());
        }
        return *inner_;
    }
    bool hasImageResource(uint32_t id, const std::shared_ptr<PVPeer>& peer) override {
        return inner().hasImageResource(id, peer);
    }
    void loadPeerIcon(const std::shared_ptr<PVPeer>& peer, Completion completion) override {
        std::weak_ptr<PVPeer> weak = peer;
        inner().loadPeerIcon(peer, [weak, completion](const std::optional<fnd::Error>& error) {
            if (auto p = weak.lock(); p && !error) say("icon " + p->name());
            if (completion) completion(error);
        });
    }
    void startLoadOfResource(uint32_t id, const std::shared_ptr<PVPeer>& peer, int32_t retries,
                             Completion completion) override {
        inner().startLoadOfResource(id, peer, retries, std::move(completion));
    }
    void iconOfPeerDidChange(const std::shared_ptr<PVPeer>& peer) override {
        inner().iconOfPeerDidChange(peer);
    }
    void requestPeerImageResources(const std::shared_ptr<PVPeer>& peer) override {
        inner().requestPeerImageResources(peer);
    }
    void addImageResource(const PVPortImage& image) override { inner().addImageResource(image); }
    void removeImageResource(const PVPortImage& image) override { inner().removeImageResource(image); }
    PVPortResourceHost* resourceHost() override { return inner().resourceHost(); }
    uint32_t appIconResourceID() const override {
        return const_cast<Icons*>(this)->inner().appIconResourceID();
    }
    void cancelAll() override { inner().cancelAll(); }
    std::shared_ptr<PVPeerImageResources> peerImageResources() override { return inner().peerImageResources(); }
    std::unique_ptr<PVControllerPeerResources> inner_;
    bool bound_ = false;
};

// The tone: 441 Hz at 44.1 kHz is 100 samples a period, so the peak sample is exactly 0.5.
std::atomic<bool> gTonePlaying{true};
uint64_t gToneFrame = 0;  // render thread (the main thread, through the manual driver)

audio::Status toneRender(void*, audio::RenderActionFlags*, const audio::TimeStamp*, uint32_t, uint32_t frames,
                         audio::BufferList* data) {
    const bool on = gTonePlaying.load();
    for (uint32_t f = 0; f < frames; ++f) {
        const float v = on ? float(0.5 * std::sin(2 * M_PI * double((gToneFrame + f) % 100) / 100.0)) : 0.0f;
        for (uint32_t b = 0; b < data->count; ++b) {
            const uint32_t channels = data->buffers[b].channels ? data->buffers[b].channels : 1;
            float* out = static_cast<float*>(data->buffers[b].data);
            if (!out || data->buffers[b].byteSize < (f + 1) * channels * sizeof(float)) continue;
            for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = v;
        }
    }
    gToneFrame += frames;
    return 0;
}

std::shared_ptr<audio::OutputUnit> makeToneUnit() {
    audio::ComponentDescription d{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                  audio::component::manufacturerSystem};
    std::shared_ptr<audio::Unit> u;
    audio::Component::find(d)->newInstance(&u);
    auto out = std::dynamic_pointer_cast<audio::OutputUnit>(u);
    if (!out) return nullptr;
    const auto f = PVAudioStreamFormatStereoFloat(44100);
    out->setStreamFormat(audio::Scope::Input, 0, f);
    out->setStreamFormat(audio::Scope::Output, 0, f);
    out->setRenderCallback(audio::Scope::Input, 0, {toneRender, nullptr});
    out->initialize();
    return out;
}

// Renders 441 frames every 10 ms while the unit runs (the port starts it when connected).
void pumpTone(std::shared_ptr<audio::OutputUnit> unit) {
    if (auto* driver = audio::ManualDriver::of(*unit)) driver->pull(441);
    dispatch::Queue::main().after(0.01, [unit] { pumpTone(unit); });
}

void command(const std::string& line) {
    if (line == "silence" || line == "tone") {
        gTonePlaying = line == "tone";
        say(line);
    } else if (line == "quit") {
        if (auto c = controller()) {
            if (c->registry()) c->registry()->stopService();
            c->invalidate();
        }
        say("bye");
        dispatch::RunLoop::main().stop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string executable = "TestPeer", control;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else {
            executable = arg;
        }
    }
    if (std::getenv("LARKSPAN_BUS_DEBUG")) PVUTLogger::setDebugLevel(10);
    const std::filesystem::path bundle =
        std::filesystem::path(fnd::FileManager::sandboxRoot()) / "TestPeer.app";
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
           "version=\"1.0\"><dict><key>CFBundleName</key><string>"
        << executable << "</string><key>CFBundleExecutable</key><string>" << executable
        << "</string><key>CFBundleDisplayName</key><string>" << executable
        << "</string><key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>"
        << executable
        << "-1.0.pavirel</string></array></dict></array><key>AudioComponents</key><array><dict>"
           "<key>type</key><string>aurg</string><key>subtype</key><string>tone</string>"
           "<key>manufacturer</key><string>lktp</string><key>name</key><string>Larkspan: Test Peer</string>"
           "<key>version</key><integer>1</integer></dict></array></dict></plist>\n";
    for (size_t i = 0; i < kPVBuiltInImageFileCount; ++i)
        if (std::string(kPVBuiltInImageFiles[i].name) == "Blank-App.png")
            std::ofstream(bundle / "AppIcon60x60@2x.png", std::ios::binary)
                .write(reinterpret_cast<const char*>(kPVBuiltInImageFiles[i].bytes),
                       std::streamsize(kPVBuiltInImageFiles[i].length));
    fnd::Bundle::setMainResourcePath(bundle.string());
    audio::ManualDriver::install();

    PVPavirelController::Environment env;
    env.resources = std::make_shared<Icons>();
    controller() = PVPavirelController::make(env);
    auto c = controller();
    if (!c) {
        say("no controller");
        return 1;
    }
    auto unit = makeToneUnit();
    auto port = PVAudioSenderPort::create(
        "Tone Output", "Tone", {audio::fourCC("aurg"), audio::fourCC("tone"), audio::fourCC("lktp")}, unit);
    c->addAudioSenderPort(port);
    pumpTone(unit);
    auto& center = fnd::NotificationCenter::defaultCenter();
    center.addObserver(kPVPeerAppearedNotification, c.get(), [](const fnd::Notification& n) {
        if (auto p = PVPeerOfNotification(n)) say("appeared " + p->name());
    });
    center.addObserver(kPVPeerDisappearedNotification, c.get(), [](const fnd::Notification& n) {
        if (auto p = PVPeerOfNotification(n)) say("left " + p->name());
    });
    auto running = c->observe("pavirelAppRunning", fnd::ObservingOptions::None, [](const auto&) {
        say(std::string("running ") + (controller()->pavirelAppRunning() ? "1" : "0"));
    });
    auto connected = c->observe("connected", fnd::ObservingOptions::None, [](const auto&) {
        say(std::string("connected ") + (controller()->connected() ? "1" : "0"));
    });
    for (const char* name : {kPVConnectedNotification, kPVDisconnectedNotification})
        center.addObserver(name, c.get(),
                           [name](const fnd::Notification&) { say(std::string("notification ") + name); });
    c->updateRegistrationMetadata();
    c->startNetworkCommunications();
    say("ready " + c->localEndpoint()->name());

    const auto readers = CommandReader::forStandardInputAndControl("pavirel-test-peer", control, &command);
    if (readers.empty()) return 1;
    dispatch::RunLoop::main().run();
    return 0;
}
