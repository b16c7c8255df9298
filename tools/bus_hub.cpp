// bus-hub: a hub on the bus for tests and for looking at an app by hand. It is named
// "Pavirel" (SDK version "3.0.12"), shows an icon, one audio receiver port, a MIDI sender
// and a MIDI receiver port and two triggers, and is built on the SDK's endpoint, discovery registry, peer model, message
// codec and resource host (not on the controller). Its connection graphs are written table
// by table and signed with the hub's own private key: made on first run in its sandbox
// ("Library/Application Support/Pavirel Hub/hub_private_key.pem", readable by the user
// only) or given with --key. The public half is written beside it as hub_public_key.der
// and named in the "ready" event ("publicKey"): an app trusts the hub once that file is in
// its hub trust store (pavirel/util/PVHubTrustStore.h).
//
// Commands, one a line on standard input (or a named pipe with --control PATH):
//   peers                 the apps on the bus, with their ports
//   ping                  pings every app; each reply is timed
//   connect APP           a signed graph in which APP's first audio sender feeds the hub (an app
//                         without one: its first MIDI sender feeds the hub's MIDI input and the
//                         hub's MIDI output feeds its first MIDI receiver); the hub's receiver
//                         port follows the same graph: it hosts the sender's inter-app node (found
//                         among the nodes other processes publish) through the SDK's audio unit
//                         loader and hosted audio unit source into its mixer
//   disconnect            a signed graph without connections to every app in the last one
//   record SECONDS PATH   writes what the hub's receiver port delivers, from the next block on,
//                         to a 16-bit stereo WAVE file at PATH ("recorded" when it is written)
//   receiver              the receiver port's state and its render thread's block timing
//   meter APP on|off      subscribes to (or leaves) the levels of APP's audio senders
//   mute                  toggles the host mute of the connected apps' senders
//   pull                  a signed state pull to the connected apps
//   dict                  the hub's peer information, as a message dictionary to the connected apps
//                         (mute, pull and dict go to every app while none is connected)
//   hide-panel [on|off]   asks the apps (through the hub's metadata) to hide their panel
//   terminate APP         asks a backgrounded APP to end ("PVWillTerminatePeer", then "PVDoTerminatePeer")
//   midi-list APP         the hub's MIDI endpoint list (36) to APP: each MIDI sender of APP is
//                         pointed at the destination of APP's first MIDI receiver, as APP last
//                         reported it (MIDI does not cross processes here, so the hub routes the
//                         app's sender straight to its receiver); empty while none is known
//   local-on APP on|off   the hub's local-on message (35) for every MIDI sender of APP
//   raw APP HEX           sends the bytes as they are (malformed messages for tests)
//   launch URL            runs the launcher program (--launcher, default the player) with URL, in
//                         its own sandbox (without the hub's LARKSPAN_HOME)
//   quit                  withdraws the service and exits
//
// The receiver port is pulled one 512-frame block at a time at the pace of a device
// (BusHubReceiver). Its changes are events: "receiver" (connected, interAppAudio) whenever
// "connected" changes, and "hosted" (state connected/disconnected, port) for the hosted
// units of its sources.
//
// Every event is one JSON object on one line of standard output, with "event" naming it.
// Replies of the apps are checked byte for byte against what the codec writes for the
// fields read; a reply that differs is reported as "malformed". A graph that is not
// acknowledged by every app in it within kResendDelay is sent again with a new sequence
// number (an acknowledgement of a superseded graph is reported as stale and never counts).
// Levels are the wire's 20·ln(peak) values and their dBFS (20·log10), -inf as "-inf".
//
// The discovery group, port, interface and TTL come from LARKSPAN_DISCOVERY_*; the device
// name from LARKSPAN_DEVICE_NAME; the sandbox (where the hub writes its bundle) from
// LARKSPAN_HOME.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistryIP.h"
#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/graph/testing/GraphMessageBuilder.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/dispatch/TimerSource.h"
#include "tools/BusHubReceiver.h"
#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVMessageBytes.h"
#include "pavirel/types/PVMIDIEndpointList.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/util/PVBuiltInImages.h"
#include "pavirel/util/PVHostTime.h"
#include "pavirel/util/PVHubTrustStore.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/Path.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/FdSource.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/security/testing/RsaPrivateKey.h"

extern char** environ;

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr const char* kHubName = "Pavirel";
constexpr const char* kHubSDKVersion = "3.0.12";
constexpr const char* kHubLaunchURL = "pavirel-3.0.pavirel://";
constexpr double kResendDelay = 1.0;

void emit(json line) {
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

// A level as JSON: the number, or "-inf" for silence (JSON has no infinity).
json level(double v) {
    if (std::isfinite(v)) return v;
    return v < 0 ? "-inf" : (v > 0 ? "inf" : "nan");
}

// The wire carries 20·ln(peak); dBFS is 20·log10(peak).
double dBFSOfWireLevel(double wire) {
    return wire / std::log(10.0);
}

std::string hex(PVBytes b) {
    std::string s;
    for (uint8_t x : b) s += fnd::format("%02x", x);
    return s;
}

fnd::Value text(const std::string& s) {
    return fnd::Value(s);
}

// The hub's own icon (60 points at 2x): spokes from a centre to four apps, white on a
// violet tile, so the panel of a connected app tells the hub from its buttons.
fnd::Result<fnd::Data> hubIconPNG() {
    ui::BitmapContext ctx(ui::Size(60, 60), 2);
    ui::GraphicsContext::CurrentScope scope(ctx);
    ctx.setFillColor(ui::Color::rgb255(94, 63, 190));
    ctx.fill(ui::Path::roundedRect(ui::Rect(0, 0, 60, 60), 13));
    const ui::Point centre(30, 30);
    const ui::Point apps[] = {{15, 15}, {45, 15}, {15, 45}, {45, 45}};
    ctx.setStrokeColor(ui::Color::white());
    ctx.setLineWidth(3);
    for (const auto& a : apps) ctx.strokeLine(centre, a);
    ctx.setFillColor(ui::Color::white());
    ctx.fillEllipse(ui::Rect(21, 21, 18, 18));
    for (const auto& a : apps) ctx.fillEllipse(ui::Rect(a.x - 6, a.y - 6, 12, 12));
    return ctx.makeImage()->pngData();
}

// The hub's bundle in the sandbox: an Info.plist and the icon the resource host serves.
void writeHubBundle() {
    namespace fs = std::filesystem;
    const fs::path bundle = fs::path(fnd::FileManager::sandboxRoot()) / "Pavirel.app";
    fs::create_directories(bundle);
    std::ofstream(bundle / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleName</key><string>Pavirel</string>"
           "<key>CFBundleExecutable</key><string>Pavirel</string>"
           "<key>CFBundleDisplayName</key><string>Pavirel</string>"
           "<key>CFBundleShortVersionString</key><string>3.0.12</string>"
           "</dict></plist>\n";
    if (auto png = hubIconPNG(); png.ok()) {
        std::ofstream icon(bundle / "AppIcon60x60@2x.png", std::ios::binary);
        icon.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
    }
    fnd::Bundle::setMainResourcePath(bundle.string());
}

class Hub : public DBLocalEndpointReceiveDelegate,
            public PVRequestResponseController,
            public std::enable_shared_from_this<Hub> {
  public:
    Hub(security::testing::RsaPrivateKey key, std::string publicKeyPath, std::string launcher)
        : key_(std::move(key)), publicKeyPath_(std::move(publicKeyPath)), launcher_(std::move(launcher)) {}

    std::shared_ptr<PVRequestPeer> selfPeer() const override { return self_; }

    bool start() {
        self_ = PVPeer::localStandInPeerWithName(kHubName, std::string(kHubLaunchURL), std::string(kHubName),
                                                 kHubSDKVersion);
        registryPeers_ = std::make_shared<PVRegistry>(self_);
        endpoint_ = DBLocalEndpointIP::make(kHubName);
        if (!endpoint_) return false;
        registry_ = DBRegistryIP::make("pavirel", endpoint_);
        endpoint_->setRegistry(registry_);
        host_ = PVPeerResourceHost::make(endpoint_);
        endpoint_->addReceiveDelegate(host_);
        endpoint_->addReceiveDelegate(shared_from_this());
        requests_ = PVRequestResponseManager::make(shared_from_this());

        input_ = PVAudioReceiverPort::create("Pavirel Input", "Pavirel Input");
        midiIn_ = PVMIDIReceiverPort::make("Pavirel MIDI In", "Pavirel MIDI In", nullptr);
        midiOut_ = PVMIDISenderPort::make("Pavirel MIDI Out", "Pavirel MIDI Out");
        auto trigger = [](const char* title, const char* image) {
            return PVButtonTrigger::buttonTriggerWithTitle(title, PVBuiltInImageNamed(image),
                                                           [title](PVTrigger&, const auto&) {
                                                               emit({{"event", "trigger"}, {"title", title}});
                                                           });
        };
        triggers_ = {trigger("Play", "Play.png"), trigger("Record", "Record.png")};
        publishMetadata();
        startReceiving();

        auto& center = fnd::NotificationCenter::defaultCenter();
        tokens_.push_back(
            center.addObserver(kDBRegistryPeerDidAppearNotification, registry_.get(),
                               [this](const fnd::Notification& n) { appeared(DBRegistry::peerOf(n)); }));
        tokens_.push_back(center.addObserver(kDBRegistryPeerDidDisappearNotification, registry_.get(),
                                             [this](const fnd::Notification& n) {
                                                 auto p = DBRegistry::peerOf(n);
                                                 if (p) disappeared(p);
                                             }));
        registry_->startService();
        registry_->setPublishing(true);
        emit({{"event", "ready"},
              {"name", endpoint_->name()},
              {"port", endpoint_->socketPort()},
              {"uniqueID", endpoint_->uniqueID()},
              {"receiver", input_->numericIdentifier()},
              {"publicKey", publicKeyPath_},
              {"midiIn", midiIn_->numericIdentifier()},
              {"midiOut", midiOut_->numericIdentifier()}});
        return true;
    }

    // Listener thread: a copy goes to the main queue; resource traffic is the host's.
    void endpoint(DBLocalEndpoint&, const uint8_t* bytes, uint64_t length,
                  const std::shared_ptr<DBPeer>& peer) override {
        const uint8_t type = PVMessageGetType(bytes, size_t(length));
        if (type == kPVMessageTypeNone || !peer) return;
        if (type == PVMessageTypeResourceRequest || type == PVMessageTypeResourceSegment) return;
        Bytes copy(bytes, bytes + length);
        std::weak_ptr<Hub> weak = weak_from_this();
        dispatch::Queue::main().async([weak, copy = std::move(copy), peer] {
            if (auto hub = weak.lock()) hub->received(copy, peer);
        });
    }

    void command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb.empty()) return;
        if (verb == "peers") return listPeers();
        if (verb == "ping") return ping();
        if (verb == "connect") {
            std::string app;
            in >> app;
            return connect(app);
        }
        if (verb == "disconnect") return disconnect();
        if (verb == "meter") {
            std::string app, state;
            in >> app >> state;
            return meter(app, state != "off");
        }
        if (verb == "mute") return mute();
        if (verb == "pull") return pull();
        if (verb == "dict") return sendPeerInformation();
        if (verb == "hide-panel") {
            std::string state;
            in >> state;
            hidePanel_ = state != "off";
            publishMetadata();
            return emit({{"event", "hide-panel"}, {"hidden", hidePanel_}});
        }
        if (verb == "terminate") {
            std::string app;
            in >> app;
            return terminate(app);
        }
        if (verb == "midi-list") {
            std::string app;
            in >> app;
            return midiList(app);
        }
        if (verb == "local-on") {
            std::string app, state;
            in >> app >> state;
            return localOn(app, state != "off");
        }
        if (verb == "raw") {
            std::string app, hexText;
            in >> app >> hexText;
            return raw(app, hexText);
        }
        if (verb == "launch") {
            std::string url;
            in >> url;
            return launch(url);
        }
        if (verb == "record") {
            double seconds = 0;
            std::string path;
            in >> seconds >> path;
            return record(seconds, path);
        }
        if (verb == "receiver") return reportReceiver();
        if (verb == "quit") return quit();
        emit({{"event", "error"}, {"command", line}, {"reason", "unknown command"}});
    }

  private:
    // ------------------------------------------------------------------ receiving

    // The receiver port hosts what the graphs connect through the SDK: the source manager
    // and its loader find the sender's node among the nodes other processes publish.
    void startReceiving() {
        PVAudioUnitSourceManager::sharedManager();
        audio::OtherAppComponents::setHostURL(std::string(kHubLaunchURL));
        input_->unmuteWithFadeDuration(0.05, nullptr);
        std::weak_ptr<Hub> weak = weak_from_this();
        receiverObservation_ = input_->observe("connected", fnd::ObservingOptions::None, [weak](const auto&) {
            // Announced on whichever thread changed the mixer: reported from the main queue.
            dispatch::Queue::main().async([weak] {
                if (auto hub = weak.lock()) hub->reportReceiverChange();
            });
        });
        auto& center = fnd::NotificationCenter::defaultCenter();
        for (const auto& entry :
             {std::pair<const char*, const char*>{PVAudioReceiverPort::kPortInterAppAudioUnitConnectedNotification,
                                                  "connected"},
              {PVAudioReceiverPort::kPortInterAppAudioUnitDisconnectedNotification, "disconnected"}}) {
            const char* state = entry.second;
            tokens_.push_back(center.addObserver(entry.first, input_.get(), [state](const fnd::Notification& n) {
                emit({{"event", "hosted"}, {"state", state}, {"port", n.userInfo["port"].integerValue()}});
            }));
        }
        receiver_ = std::make_unique<BusHubReceiver>(input_);
        receiver_->start();
        recordingTimer_ = dispatch::TimerSource(dispatch::Queue::main());
        recordingTimer_.setHandler([weak] {
            if (auto hub = weak.lock()) hub->checkRecording();
        });
        recordingTimer_.schedule(0.05, 0.05, 0.01);
        recordingTimer_.start();
    }

    void reportReceiverChange() {
        const bool connected = input_->connected();
        if (connected == receiverConnected_) return;
        receiverConnected_ = connected;
        emit({{"event", "receiver"}, {"connected", connected}, {"interAppAudio", input_->interAppAudioConnected()}});
    }

    // The receiver port follows the graph just sent: the connected apps' first audio senders
    // feed it (none: it leaves the graph).
    void applyGraphToReceiver() {
        std::vector<std::shared_ptr<PVPort>> senders;
        for (const auto& name : connected_)
            if (auto peer = app(name); peer && !peer->audioSenderPorts().empty())
                senders.push_back(peer->audioSenderPorts().front());
        if (senders == receiverSenders_) return;  // a graph sent again: nothing changes here
        receiverSenders_ = senders;
        // The nodes the port follows now stay alive until it has compared the new ones
        // with them (it holds its node weakly).
        const auto previousNodes = std::move(receiverNodes_);
        receiverGraph_ = PVConnectionGraph::make();
        receiverNodes_.clear();
        std::shared_ptr<PVConnectionGraphNode> mine;
        for (const auto& port : senders) {
            if (!mine) {
                mine = std::make_shared<PVConnectionGraphNode>(input_, receiverGraph_);
                receiverNodes_.push_back(mine);
            }
            auto upstream = std::make_shared<PVConnectionGraphNode>(port, receiverGraph_);
            mine->addSource(upstream.get());
            receiverNodes_.push_back(upstream);
        }
        std::weak_ptr<Hub> weak = weak_from_this();
        input_->setGraphNode(mine, [weak](const fnd::Error* error) {
            auto hub = weak.lock();
            if (!hub) return;
            hub->input_->unmuteSourcesWithCompletion(nullptr);
            emit({{"event", "receiver-graph"},
                  {"sources", hub->input_->mixer()->sources().size()},
                  {"error", error ? error->localizedDescription() : std::string()}});
            hub->reportReceiverChange();
        });
        reportReceiverChange();
    }

    void record(double seconds, const std::string& path) {
        if (!receiver_->record(seconds, path))
            return emit({{"event", "error"}, {"command", "record"}, {"reason", "a recording runs or bad arguments"}});
        emit({{"event", "record-started"}, {"seconds", seconds}, {"path", path}});
    }

    void checkRecording() {
        auto done = receiver_->finishedRecording();
        if (!done) return;
        emit({{"event", "recorded"},
              {"path", done->path},
              {"frames", done->frames},
              {"seconds", done->seconds},
              {"peak", done->peak},
              {"rms", done->rms},
              {"error", done->error}});
    }

    void reportReceiver() {
        emit({{"event", "receiver-state"},
              {"connected", input_->connected()},
              {"interAppAudio", input_->interAppAudioConnected()},
              {"sources", input_->mixer()->sources().size()},
              {"blocks", receiver_->blocks()},
              {"worstPullSeconds", receiver_->worstPullSeconds()},
              {"worstLateSeconds", receiver_->worstLateSeconds()}});
    }

    // ------------------------------------------------------------------ metadata

    void publishMetadata() {
        fnd::Dictionary m;
        m.set("version", text("3"));
        m.set("SDK version", text(kHubSDKVersion));
        m.set("launchURL", text(kHubLaunchURL));
        m.set("capabilities", text("1"));
        m.set("appIconResourceID", text(std::to_string(PVPeerResourceHost::kAppIconResourceID)));
        m.set("displayName", text(kHubName));
        for (size_t i = 0; i < triggers_.size(); ++i) {
            m.set("triggers[" + std::to_string(i) + "]",
                  fnd::Value(fnd::Data(triggers_[i]->dataRepresentationWithResourceHost(host_.get()))));
            if (auto button = std::dynamic_pointer_cast<PVButtonTrigger>(triggers_[i]))
                m.set("triggersExtraInfo[" + std::to_string(i) + "]",
                      fnd::Value(fnd::Data(button->dataForExtraInfo())));
        }
        m.set("inputs[0]", fnd::Value(fnd::Data(input_->dataRepresentationWithResourceHost(host_.get()))));
        m.set("MIDISenders[0]", fnd::Value(fnd::Data(midiOut_->dataRepresentationWithResourceHost(host_.get()))));
        m.set("MIDIReceivers[0]", fnd::Value(fnd::Data(midiIn_->dataRepresentationWithResourceHost(host_.get()))));
        m.set("allowsMultipleInstances", text("0"));
        m.set("inForeground", text("1"));
        m.set("launchPeersOverPavirel", text("1"));
        m.set("hideConnectionPanel", text(hidePanel_ ? "1" : "0"));
        m.set("isMultitrackAudioHost", text("0"));
        endpoint_->setMetadata(std::move(m));
    }

    // ------------------------------------------------------------------ peers

    void appeared(const std::shared_ptr<DBPeer>& bus) {
        if (!bus) return;
        std::shared_ptr<PVPeer> peer = registryPeers_->peerWithName(bus->name(), bus->uniqueID());
        if (peer) {
            peer->setPeer(bus);
        } else {
            peer = PVPeer::peerWithDBPeer(bus);
            if (peer->pavirelProtocolVersion() == 0) {
                emit({{"event", "ignored"}, {"peer", bus->name()}, {"reason", "no metadata"}});
                return;
            }
            registryPeers_->addPeer(peer);
        }
        json line = describe(*peer);
        line["event"] = "appeared";
        emit(line);
    }

    void disappeared(const std::shared_ptr<DBPeer>& bus) {
        emit({{"event", "disappeared"}, {"peer", bus->name()}});
        const std::string name = bus->name();
        if (pendingAcks_.erase(name) && pendingAcks_.empty()) resend_.cancel();
    }

    json describe(const PVPeer& p) const {
        auto ports = [](const std::vector<std::shared_ptr<PVPort>>& list) {
            json out = json::array();
            for (const auto& port : list) out.push_back({{"name", port->name()}, {"id", port->numericIdentifier()}});
            return out;
        };
        const json senders = ports(p.audioSenderPorts()), receivers = ports(p.audioReceiverPorts());
        auto bus = p.busPeer();
        return {{"peer", p.name()},
                {"uniqueID", p.uniqueID()},
                {"present", p.present()},
                {"sdk", bus ? metadataText(*bus, "SDK version") : std::string()},
                {"launchURL", bus ? metadataText(*bus, "launchURL") : std::string()},
                {"senders", senders},
                {"receivers", receivers},
                {"midiSenders", ports(p.MIDISenderPorts())},
                {"midiReceivers", ports(p.MIDIReceiverPorts())}};
    }

    static std::string metadataText(const DBPeer& bus, const char* key) {
        const fnd::Dictionary m = bus.metadata();
        const fnd::Value* v = m.find(key);
        if (!v) return {};
        if (v->isData()) return std::string(v->data().begin(), v->data().end());
        return v->stringValue();
    }

    std::shared_ptr<PVPeer> app(const std::string& name) const {
        for (const auto& p : registryPeers_->peers())
            if (p->name() == name && p->present() && p->busPeer()) return p;
        return nullptr;
    }

    std::shared_ptr<PVPeer> appOrError(const std::string& name, const char* command) const {
        auto p = app(name);
        if (!p) emit({{"event", "error"}, {"command", command}, {"peer", name}, {"reason", "no such app"}});
        return p;
    }

    bool send(const std::shared_ptr<PVPeer>& peer, const Bytes& message) {
        return PVPeerSendMessage(peer.get(), message.data(), message.size()) == 0;
    }

    void listPeers() {
        json list = json::array();
        for (const auto& p : registryPeers_->peers())
            if (p->present()) list.push_back(describe(*p));
        emit({{"event", "peers"}, {"peers", list}});
    }

    // ------------------------------------------------------------------ commands

    void ping() {
        size_t sent = 0;
        for (const auto& p : registryPeers_->peers()) {
            if (!p->present() || !p->busPeer()) continue;
            send(p, PVWritePing(PVCurrentTimeInHostTicks()));
            ++sent;
        }
        emit({{"event", "ping-sent"}, {"peers", sent}});
    }

    void connect(const std::string& name) {
        auto peer = appOrError(name, "connect");
        if (!peer) return;
        if (peer->audioSenderPorts().empty() && peer->MIDISenderPorts().empty()) {
            emit({{"event", "error"},
                  {"command", "connect"},
                  {"peer", name},
                  {"reason", "no audio or MIDI sender port"}});
            return;
        }
        connected_.insert(name);
        sendGraph();
    }

    void disconnect() {
        connected_.clear();
        sendGraph();
    }

    // The graph of every connected app's first sender feeding the hub's input, to the apps
    // in it and to those the previous graph held.
    void sendGraph() {
        pvtest::GraphMessageBuilder b;
        const uint8_t hub = b.peer(kHubName, endpoint_->uniqueID());
        size_t edges = 0;
        std::set<std::string> recipients = inLastGraph_;
        for (const auto& name : connected_) {
            auto peer = app(name);
            if (!peer) continue;
            const uint8_t index = b.peer(peer->name(), peer->uniqueID());
            if (!peer->audioSenderPorts().empty()) {
                b.edge(index, peer->audioSenderPorts().front()->numericIdentifier(), hub,
                       input_->numericIdentifier());
            } else if (!peer->MIDISenderPorts().empty()) {
                b.edge(index, peer->MIDISenderPorts().front()->numericIdentifier(), hub,
                       midiIn_->numericIdentifier());
                if (!peer->MIDIReceiverPorts().empty())
                    b.edge(hub, midiOut_->numericIdentifier(), index,
                           peer->MIDIReceiverPorts().front()->numericIdentifier());
            } else {
                continue;
            }
            recipients.insert(name);
            ++edges;
        }
        if (!edges) b.lonePort(hub, input_->numericIdentifier());
        applyGraphToReceiver();
        inLastGraph_.clear();
        for (const auto& n : connected_) inLastGraph_.insert(n);
        sequence_ = uint8_t(sequence_ + 1);
        const Bytes message = b.message([this](PVBytes content) { return key_.signSha1(content); },
                                        key_.modulusLength(), sequence_);
        pendingAcks_.clear();
        json to = json::array();
        for (const auto& name : recipients) {
            auto peer = app(name);
            if (!peer) continue;
            send(peer, message);
            pendingAcks_.insert(name);
            to.push_back(name);
        }
        lastGraph_ = {recipients.begin(), recipients.end()};
        emit({{"event", "graph-sent"},
              {"sequence", sequence_},
              {"edges", edges},
              {"to", to},
              {"bytes", message.size()}});
        scheduleResend();
    }

    void scheduleResend() {
        resend_.cancel();
        if (pendingAcks_.empty()) return;
        std::weak_ptr<Hub> weak = weak_from_this();
        resend_ = dispatch::Queue::main().after(kResendDelay, [weak] {
            auto hub = weak.lock();
            if (!hub || hub->pendingAcks_.empty()) return;
            json missing = json::array();
            for (const auto& n : hub->pendingAcks_) missing.push_back(n);
            emit({{"event", "graph-unacked"}, {"sequence", hub->sequence_}, {"peers", missing}});
            hub->resendGraph();
        });
    }

    // The same connections under a new sequence number.
    void resendGraph() {
        std::set<std::string> keep = lastGraph_;
        inLastGraph_ = keep;  // the recipients of the graph being replaced hear of this one too
        sendGraph();
    }

    void meter(const std::string& name, bool on) {
        auto peer = appOrError(name, "meter");
        if (!peer) return;
        json ports = json::array();
        for (const auto& port : peer->audioSenderPorts()) {
            send(peer, PVWriteMeteringSubscription(port->numericIdentifier(), on));
            ports.push_back(port->numericIdentifier());
        }
        emit({{"event", "meter-sent"}, {"peer", name}, {"on", on}, {"ports", ports}});
    }

    // The connected apps, or every app on the bus while none is connected.
    std::vector<std::string> targets() const {
        std::vector<std::string> names(connected_.begin(), connected_.end());
        if (names.empty())
            for (const auto& p : registryPeers_->peers())
                if (p->present() && p->busPeer()) names.push_back(p->name());
        return names;
    }

    void mute() {
        muted_ = !muted_;
        json ports = json::array();
        for (const auto& name : targets()) {
            auto peer = app(name);
            if (!peer) continue;
            for (const auto& port : peer->audioSenderPorts()) {
                send(peer, PVWriteSenderPortMutedByHost(port->numericIdentifier(), muted_));
                ports.push_back({{"peer", name}, {"port", port->numericIdentifier()}});
            }
        }
        emit({{"event", "mute"}, {"muted", muted_}, {"ports", ports}});
    }

    void pull() {
        const Bytes message =
            PVWriteStatePull({0, 0, 0, 0, 0, 0}, [this](PVBytes c) { return key_.signSha1(c); });
        json to = json::array();
        for (const auto& name : targets())
            if (auto peer = app(name)) {
                send(peer, message);
                to.push_back(name);
            }
        emit({{"event", "pull-sent"}, {"to", to}});
    }

    void sendPeerInformation() {
        fnd::Array infos;
        for (const auto& p : registryPeers_->peers()) {
            if (!p->present()) continue;
            fnd::Dictionary info;
            info.set("name", fnd::Value(p->name()));
            info.set("uniqueID", fnd::Value(p->uniqueID()));
            if (auto bus = p->busPeer()) {
                info.set("displayName", fnd::Value(metadataText(*bus, "displayName")));
                info.set("launchURL", fnd::Value(metadataText(*bus, "launchURL")));
                info.set("SDKVersion", fnd::Value(metadataText(*bus, "SDK version")));
            }
            infos.push_back(fnd::Value(std::move(info)));
        }
        json to = json::array();
        for (const auto& name : targets())
            if (auto peer = app(name)) {
                peer->sendMessageDictionary({{"peerInfos", fnd::Value(infos)}}, self_, false);
                to.push_back(name);
            }
        emit({{"event", "dict-sent"}, {"key", "peerInfos"}, {"peers", infos.size()}, {"to", to}});
    }

    void terminate(const std::string& name) {
        auto peer = appOrError(name, "terminate");
        if (!peer) return;
        fnd::Dictionary reason{{"message", fnd::Value(std::string("Pavirel asked ") + name + " to quit")}};
        requests_->sendRequest("PVWillTerminatePeer", std::nullopt, fnd::Value(reason), peer,
                               [](const std::optional<fnd::Value>&, const std::optional<fnd::Error>&) {});
        requests_->sendRequest("PVDoTerminatePeer", std::nullopt, std::nullopt, peer,
                               [](const std::optional<fnd::Value>&, const std::optional<fnd::Error>&) {});
        emit({{"event", "terminate-sent"}, {"peer", name}});
    }

    void launch(const std::string& url) {
        if (url.empty() || launcher_.empty()) {
            emit({{"event", "error"},
                  {"command", "launch"},
                  {"reason", url.empty() ? "no URL" : "no launcher"}});
            return;
        }
        std::vector<std::string> args = {launcher_, url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The app runs in its own sandbox, as when the user starts it, not in the hub's.
        std::vector<char*> env;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "LARKSPAN_HOME=", 14) != 0) env.push_back(*e);
        env.push_back(nullptr);
        // Its standard output goes to the hub's standard error: the hub's own is its events.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, launcher_.c_str(), &actions, nullptr, argv.data(), env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            emit({{"event", "error"}, {"command", "launch"}, {"url", url}, {"reason", std::strerror(rc)}});
        else
            emit({{"event", "launched"}, {"url", url}, {"pid", pid}});
    }

    void midiList(const std::string& name) {
        auto peer = appOrError(name, "midi-list");
        if (!peer) return;
        std::vector<PVMIDIDestinationEndpoint> items;
        const auto known = midiEndpoints_.find(name);
        if (known != midiEndpoints_.end() && !peer->MIDIReceiverPorts().empty()) {
            const uint32_t receiver = peer->MIDIReceiverPorts().front()->numericIdentifier();
            for (const auto& e : known->second) {
                if (e.portID != receiver) continue;
                for (const auto& sender : peer->MIDISenderPorts())
                    items.push_back({e.endpoint, e.peerID, sender->numericIdentifier()});
            }
        }
        send(peer, PVWriteMIDIEndpointList(items));
        json list = json::array();
        for (const auto& e : items) list.push_back({{"ref", e.endpoint}, {"peer", e.peerID}, {"port", e.portID}});
        emit({{"event", "midi-list-sent"}, {"peer", name}, {"endpoints", list}});
    }

    void localOn(const std::string& name, bool on) {
        auto peer = appOrError(name, "local-on");
        if (!peer) return;
        json ports = json::array();
        for (const auto& port : peer->MIDISenderPorts()) {
            send(peer, PVWriteMIDISenderLocalOn(port->numericIdentifier(), on));
            ports.push_back(port->numericIdentifier());
        }
        emit({{"event", "local-on-sent"}, {"peer", name}, {"on", on}, {"ports", ports}});
    }

    void raw(const std::string& name, const std::string& hexText) {
        auto peer = appOrError(name, "raw");
        if (!peer) return;
        Bytes bytes;
        for (size_t i = 0; i + 1 < hexText.size(); i += 2)
            bytes.push_back(uint8_t(std::stoul(hexText.substr(i, 2), nullptr, 16)));
        emit({{"event", "raw-sent"}, {"peer", name}, {"bytes", bytes.size()}, {"sent", send(peer, bytes)}});
    }

    void quit() {
        resend_.cancel();
        recordingTimer_.cancel();
        receiver_->stop();
        input_->setGraphNode(nullptr);
        receiverObservation_->invalidate();
        registry_->stopService();
        emit({{"event", "quit"}});
        dispatch::RunLoop::main().stop();
    }

    // ------------------------------------------------------------------ replies

    // What the codec writes for the fields read must be the bytes that came.
    bool exact(const Bytes& got, const Bytes& expected, const std::string& peer, uint8_t type) {
        if (got == expected) return true;
        emit({{"event", "malformed"},
              {"peer", peer},
              {"type", type},
              {"bytes", hex(got)},
              {"expected", hex(expected)}});
        return false;
    }

    void received(const Bytes& m, const std::shared_ptr<DBPeer>& from) {
        const std::string peer = from->name();
        const uint8_t type = m[2];
        switch (type) {
            case PVMessageTypeConnectionStateAck: {
                auto r = PVReadConnectionStateAck(m);
                if (!r || !exact(m, PVWriteConnectionStateAck(r->sequence, r->status), peer, type)) break;
                const bool current = r->sequence == sequence_;
                emit({{"event", "ack"},
                      {"peer", peer},
                      {"sequence", r->sequence},
                      {"status", r->status},
                      {"bytes", hex(m)},
                      {"stale", !current}});
                if (current && pendingAcks_.erase(peer) && pendingAcks_.empty()) resend_.cancel();
                break;
            }
            case PVMessageTypePing: {
                auto r = PVReadPing(m);
                if (r) PVPeer::sendPingReplyToPeer(*from, r->hostTime);
                break;
            }
            case PVMessageTypePingReply: {
                auto r = PVReadPingReply(m);
                if (!r || !exact(m, PVWritePingReply(r->pingTime, r->hostTime), peer, type)) break;
                const double ms = (PVSecondsFromHostTicks(PVCurrentTimeInHostTicks() - r->pingTime)) * 1000;
                emit({{"event", "ping-reply"}, {"peer", peer}, {"ms", ms}, {"bytes", m.size()}});
                break;
            }
            case PVMessageTypeMeteringSubscriptionAck: {
                auto r = PVReadMeteringSubscriptionAck(m);
                if (!r || !exact(m, PVWriteMeteringSubscriptionAck(), peer, type)) break;
                emit({{"event", "meter-ack"}, {"peer", peer}, {"bytes", hex(m)}});
                break;
            }
            case PVMessageTypeLevelMeter: {
                auto r = PVReadLevelMeter(m);
                if (!r || !exact(m, PVWriteLevelMeter(r->portID, r->level1, r->level2), peer, type)) break;
                emit({{"event", "level"},
                      {"peer", peer},
                      {"port", r->portID},
                      {"left", level(r->level1)},
                      {"right", level(r->level2)},
                      {"leftDBFS", level(dBFSOfWireLevel(r->level1))},
                      {"rightDBFS", level(dBFSOfWireLevel(r->level2))}});
                break;
            }
            case PVMessageTypeStateWait: {
                if (!PVReadStateWait(m) || !exact(m, PVWriteStateWait(), peer, type)) break;
                emit({{"event", "state-wait"}, {"peer", peer}});
                break;
            }
            case PVMessageTypeStateSegment: {
                auto r = PVReadStateSegment(m);
                if (!r) break;
                const Bytes empty = PVWriteEmptyStateSegment();
                emit(
                    {{"event", "state-segment"}, {"peer", peer}, {"bytes", m.size()}, {"empty", m == empty}});
                break;
            }
            case PVMessageTypeStatePushResult: {
                auto r = PVReadStatePushResult(m);
                if (!r) break;
                emit({{"event", "state-push-result"}, {"peer", peer}, {"text", std::string(r->text)}});
                break;
            }
            case PVMessageTypeAppState: {
                auto r = PVReadAppState(m);
                if (!r || !exact(m, PVWriteAppState(r->foreground), peer, type)) break;
                emit({{"event", "app-state"}, {"peer", peer}, {"foreground", r->foreground}});
                break;
            }
            case PVMessageTypeTriggerPress: {
                auto r = PVReadTriggerPress(m);
                if (!r) break;
                for (const auto& t : triggers_)
                    if (t->numericIdentifier() == r->triggerID)
                        if (auto b = std::dynamic_pointer_cast<PVButtonTrigger>(t); b && b->block())
                            b->block()(*b, {});
                break;
            }
            case PVMessageTypeMIDIEndpointList: {
                auto r = PVReadMIDIEndpointList(m);
                if (!r) break;
                json list = json::array();
                for (const auto& e : r->endpoints)
                    list.push_back({{"ref", e.endpoint}, {"peer", e.peerID}, {"port", e.portID}});
                midiEndpoints_[peer] = r->endpoints;
                emit({{"event", "midi-endpoints"}, {"peer", peer}, {"endpoints", list}});
                break;
            }
            case PVMessageTypeMessageDictionary:
                dictionary(m, peer);
                break;
            default:
                emit({{"event", "message"}, {"peer", peer}, {"type", type}, {"bytes", m.size()}});
                break;
        }
    }

    void dictionary(const Bytes& m, const std::string& peerName) {
        auto r = PVReadMessageDictionary(m);
        if (!r) return;
        auto plist = fnd::plist::parse(r->propertyList.data(), r->propertyList.size());
        if (!plist.ok() || !plist->isDictionary()) return;
        const fnd::Dictionary d = plist->dictionary();
        json keys = json::array();
        for (const auto& k : d.keys()) keys.push_back(k);
        emit({{"event", "dict"}, {"peer", peerName}, {"keys", keys}});
        auto from = registryPeers_->peerWithUniqueNumericID(r->senderID);
        if (!from) return;
        if (const fnd::Value* v = d.find("request"); v && v->isDictionary())
            requests_->didReceiveRequest(v->dictionary(), from);
        if (const fnd::Value* v = d.find("response"); v && v->isDictionary())
            requests_->didReceiveResponse(v->dictionary(), from);
    }

    security::testing::RsaPrivateKey key_;
    std::string publicKeyPath_;
    std::string launcher_;
    std::shared_ptr<PVPeer> self_;
    std::shared_ptr<PVRegistry> registryPeers_;
    std::shared_ptr<DBLocalEndpointIP> endpoint_;
    std::shared_ptr<DBRegistryIP> registry_;
    std::shared_ptr<PVPeerResourceHost> host_;
    std::shared_ptr<PVRequestResponseManager> requests_;
    std::shared_ptr<PVAudioReceiverPort> input_;
    std::shared_ptr<PVMIDIReceiverPort> midiIn_;
    std::shared_ptr<PVMIDISenderPort> midiOut_;
    std::map<std::string, std::vector<PVMIDIDestinationEndpoint>> midiEndpoints_;  // as each app last reported
    std::vector<std::shared_ptr<PVTrigger>> triggers_;
    std::vector<fnd::NotificationCenter::Token> tokens_;

    std::set<std::string> connected_;    // apps whose sender feeds the hub
    std::set<std::string> inLastGraph_;  // the connected apps of the graph last sent
    std::set<std::string> lastGraph_;    // every recipient of the graph last sent
    std::set<std::string> pendingAcks_;  // recipients that have not acknowledged it
    uint8_t sequence_ = 0;
    dispatch::Cancellable resend_;
    bool muted_ = false;
    bool hidePanel_ = false;
    // Receiving.
    std::unique_ptr<BusHubReceiver> receiver_;
    std::shared_ptr<PVConnectionGraph> receiverGraph_;
    std::vector<std::shared_ptr<PVConnectionGraphNode>> receiverNodes_;  // the receiver holds its node weakly
    std::vector<std::shared_ptr<PVPort>> receiverSenders_;  // what feeds it now
    fnd::ObservationToken receiverObservation_;
    bool receiverConnected_ = false;
    dispatch::TimerSource recordingTimer_;
};

// Reads command lines from a descriptor on the main loop.
class BusHubCommandReader {
  public:
    BusHubCommandReader(int fd, std::shared_ptr<Hub> hub) : fd_(fd), hub_(std::move(hub)) {
        source_ = dispatch::RunLoop::main().addFd(fd_, [this] { readable(); });
    }

  private:
    void readable() {
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) source_->cancel();
            return;
        }
        pending_.append(buf, size_t(n));
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            hub_->command(line);
        }
    }
    int fd_;
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<dispatch::FdSource> source_;
    std::string pending_;
};

// The hub's key pair: the one of --key, or the sandbox's, made on first run. The public
// half is (re)written beside the sandbox's pair; its path goes into *publicKeyPath.
std::optional<security::testing::RsaPrivateKey> hubKey(const std::string& keyPath, std::string* publicKeyPath) {
    auto& fm = fnd::FileManager::defaultManager();
    const std::string dir = fm.applicationSupportDirectory() + "/Pavirel Hub";
    if (!fm.createDirectory(dir, true, 0700)) {
        std::fprintf(stderr, "bus-hub: cannot make %s\n", dir.c_str());
        return std::nullopt;
    }
    const std::string path = keyPath.empty() ? dir + "/hub_private_key.pem" : keyPath;
    std::optional<security::testing::RsaPrivateKey> key;
    if (auto pem = fm.contentsOfFile(path, 1 << 16))
        key = security::testing::RsaPrivateKey::fromPem(std::string(pem->begin(), pem->end()));
    if (!key && keyPath.empty() && !fm.fileExists(path)) {
        key = security::testing::RsaPrivateKey::generate(768);
        if (!key || !fm.writeFile(path, key->pem(), true, 0600)) {
            std::fprintf(stderr, "bus-hub: cannot write a new key pair to %s\n", path.c_str());
            return std::nullopt;
        }
        std::fprintf(stderr, "bus-hub: made a new key pair in %s\n", dir.c_str());
    }
    if (!key) {
        std::fprintf(stderr, "bus-hub: no private key in %s\n", path.c_str());
        return std::nullopt;
    }
    *publicKeyPath = dir + "/hub_public_key.der";
    if (!fm.writeFile(*publicKeyPath, key->publicKey().pkcs1Der(), true, 0644)) {
        std::fprintf(stderr, "bus-hub: cannot write %s\n", publicKeyPath->c_str());
        return std::nullopt;
    }
    std::fprintf(stderr,
                 "bus-hub: public key %s; an app trusts this hub once the file is in its \"%s\" folder\n",
                 publicKeyPath->c_str(), PVHubTrustStore::directory().c_str());
    return key;
}

int usage() {
    std::fprintf(stderr, "usage: bus-hub [--key PEM] [--launcher PROGRAM] [--control FIFO]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_IGN);  // launched apps are not waited for
    std::string keyPath;
    std::string launcher = std::string(LK_BINARY_DIR) + "/app/larkspan";
    std::string control;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--key" && i + 1 < argc) {
            keyPath = argv[++i];
        } else if (arg == "--launcher" && i + 1 < argc) {
            launcher = argv[++i];
        } else if (arg == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else {
            return usage();
        }
    }
    if (std::getenv("LARKSPAN_BUS_DEBUG")) PVUTLogger::setDebugLevel(10);
    std::string publicKeyPath;
    auto key = hubKey(keyPath, &publicKeyPath);
    if (!key) return 1;
    writeHubBundle();
    auto hub = std::make_shared<Hub>(std::move(*key), publicKeyPath, launcher);
    if (!hub->start()) {
        std::fprintf(stderr, "bus-hub: no endpoint\n");
        return 1;
    }
    std::vector<std::unique_ptr<BusHubCommandReader>> readers;
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    readers.push_back(std::make_unique<BusHubCommandReader>(0, hub));
    if (!control.empty()) {
        // Read-write, so the pipe never reads as closed between two writers.
        const int fd = ::open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "bus-hub: cannot open %s: %s\n", control.c_str(), std::strerror(errno));
            return 1;
        }
        readers.push_back(std::make_unique<BusHubCommandReader>(fd, hub));
    }
    dispatch::RunLoop::main().run();
    return 0;
}
