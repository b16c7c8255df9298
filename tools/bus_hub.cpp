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
// The hub here is the endpoint, its metadata, the commands and the replies; each feature is
// a class of its own: BusHubApps (the apps on the bus), BusHubGraph (the signed graphs and
// their acknowledgements), BusHubInput (the receiver port following them), BusHubReceiver
// (its render thread), BusHubRecorder (record), BusHubMIDI (midi-list, local-on, the apps'
// endpoint lists) and BusHubLauncher (launch); CommandReader reads the command lines.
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
// "graph-sent" carries the signed message in hex, so a test can send it again with raw.
// Levels are the wire's 20·ln(peak) values and their dBFS (20·log10), -inf as "-inf".
//
// The discovery group, port, interface and TTL come from LARKSPAN_DISCOVERY_*; the device
// name from LARKSPAN_DEVICE_NAME; the sandbox (where the hub writes its bundle) from
// LARKSPAN_HOME.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistryIP.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVMessageBytes.h"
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
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/security/testing/RsaPrivateKey.h"
#include "tools/BusHubApps.h"
#include "tools/CommandReader.h"
#include "tools/BusHubEvents.h"
#include "tools/BusHubGraph.h"
#include "tools/BusHubInput.h"
#include "tools/BusHubLauncher.h"
#include "tools/BusHubMIDI.h"
#include "tools/BusHubRecorder.h"

namespace {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr const char* kHubName = "Pavirel";
constexpr const char* kHubSDKVersion = "3.0.12";
constexpr const char* kHubLaunchURL = "pavirel-3.0.pavirel://";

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
        apps_ = std::make_unique<BusHubApps>(registryPeers_);
        midi_ = std::make_unique<BusHubMIDI>(*apps_);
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
        audioInput_ = std::make_shared<BusHubInput>(input_);
        audioInput_->start(kHubLaunchURL);
        recorder_ = std::make_shared<BusHubRecorder>(audioInput_->receiver());
        recorder_->start();
        graph_ = std::make_shared<BusHubGraph>(
            BusHubGraph::Hub{kHubName, endpoint_->uniqueID(), input_->numericIdentifier(), midiIn_->numericIdentifier(),
                             midiOut_->numericIdentifier()},
            key_, *apps_, *audioInput_);

        auto& center = fnd::NotificationCenter::defaultCenter();
        tokens_.push_back(
            center.addObserver(kDBRegistryPeerDidAppearNotification, registry_.get(),
                               [this](const fnd::Notification& n) { apps_->appeared(DBRegistry::peerOf(n)); }));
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
        if (verb == "peers") return apps_->list();
        if (verb == "ping") return ping();
        if (verb == "connect") {
            std::string app;
            in >> app;
            return graph_->connect(app);
        }
        if (verb == "disconnect") return graph_->disconnect();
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
            return midi_->list(app);
        }
        if (verb == "local-on") {
            std::string app, state;
            in >> app >> state;
            return midi_->localOn(app, state != "off");
        }
        if (verb == "raw") {
            std::string app, hexText;
            in >> app >> hexText;
            return raw(app, hexText);
        }
        if (verb == "launch") {
            std::string url;
            in >> url;
            return launcher_.launch(url);
        }
        if (verb == "record") {
            double seconds = 0;
            std::string path;
            in >> seconds >> path;
            return recorder_->record(seconds, path);
        }
        if (verb == "receiver") return audioInput_->report();
        if (verb == "quit") return quit();
        emit({{"event", "error"}, {"command", line}, {"reason", "unknown command"}});
    }

  private:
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

    void disappeared(const std::shared_ptr<DBPeer>& bus) {
        emit({{"event", "disappeared"}, {"peer", bus->name()}});
        graph_->forget(bus->name());
    }

    // ------------------------------------------------------------------ commands

    void ping() {
        size_t sent = 0;
        for (const auto& p : registryPeers_->peers()) {
            if (!p->present() || !p->busPeer()) continue;
            apps_->send(p, PVWritePing(PVCurrentTimeInHostTicks()));
            ++sent;
        }
        emit({{"event", "ping-sent"}, {"peers", sent}});
    }

    void meter(const std::string& name, bool on) {
        auto peer = apps_->appOrError(name, "meter");
        if (!peer) return;
        json ports = json::array();
        for (const auto& port : peer->audioSenderPorts()) {
            apps_->send(peer, PVWriteMeteringSubscription(port->numericIdentifier(), on));
            ports.push_back(port->numericIdentifier());
        }
        emit({{"event", "meter-sent"}, {"peer", name}, {"on", on}, {"ports", ports}});
    }

    void mute() {
        muted_ = !muted_;
        json ports = json::array();
        for (const auto& name : graph_->targets()) {
            auto peer = apps_->app(name);
            if (!peer) continue;
            for (const auto& port : peer->audioSenderPorts()) {
                apps_->send(peer, PVWriteSenderPortMutedByHost(port->numericIdentifier(), muted_));
                ports.push_back({{"peer", name}, {"port", port->numericIdentifier()}});
            }
        }
        emit({{"event", "mute"}, {"muted", muted_}, {"ports", ports}});
    }

    void pull() {
        const Bytes message =
            PVWriteStatePull({0, 0, 0, 0, 0, 0}, [this](PVBytes c) { return key_.signSha1(c); });
        json to = json::array();
        for (const auto& name : graph_->targets())
            if (auto peer = apps_->app(name)) {
                apps_->send(peer, message);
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
                info.set("displayName", fnd::Value(BusHubApps::metadataText(*bus, "displayName")));
                info.set("launchURL", fnd::Value(BusHubApps::metadataText(*bus, "launchURL")));
                info.set("SDKVersion", fnd::Value(BusHubApps::metadataText(*bus, "SDK version")));
            }
            infos.push_back(fnd::Value(std::move(info)));
        }
        json to = json::array();
        for (const auto& name : graph_->targets())
            if (auto peer = apps_->app(name)) {
                peer->sendMessageDictionary({{"peerInfos", fnd::Value(infos)}}, self_, false);
                to.push_back(name);
            }
        emit({{"event", "dict-sent"}, {"key", "peerInfos"}, {"peers", infos.size()}, {"to", to}});
    }

    void terminate(const std::string& name) {
        auto peer = apps_->appOrError(name, "terminate");
        if (!peer) return;
        fnd::Dictionary reason{{"message", fnd::Value(std::string("Pavirel asked ") + name + " to quit")}};
        requests_->sendRequest("PVWillTerminatePeer", std::nullopt, fnd::Value(reason), peer,
                               [](const std::optional<fnd::Value>&, const std::optional<fnd::Error>&) {});
        requests_->sendRequest("PVDoTerminatePeer", std::nullopt, std::nullopt, peer,
                               [](const std::optional<fnd::Value>&, const std::optional<fnd::Error>&) {});
        emit({{"event", "terminate-sent"}, {"peer", name}});
    }

    void raw(const std::string& name, const std::string& hexText) {
        auto peer = apps_->appOrError(name, "raw");
        if (!peer) return;
        Bytes bytes;
        for (size_t i = 0; i + 1 < hexText.size(); i += 2)
            bytes.push_back(uint8_t(std::stoul(hexText.substr(i, 2), nullptr, 16)));
        emit({{"event", "raw-sent"}, {"peer", name}, {"bytes", bytes.size()}, {"sent", apps_->send(peer, bytes)}});
    }

    void quit() {
        graph_->stop();
        recorder_->stop();
        audioInput_->stop();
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
                graph_->acknowledged(peer, r->sequence, r->status, hex(m));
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
                midi_->reported(peer, r->endpoints);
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
    BusHubLauncher launcher_;
    std::shared_ptr<PVPeer> self_;
    std::shared_ptr<PVRegistry> registryPeers_;
    std::shared_ptr<DBLocalEndpointIP> endpoint_;
    std::shared_ptr<DBRegistryIP> registry_;
    std::shared_ptr<PVPeerResourceHost> host_;
    std::shared_ptr<PVRequestResponseManager> requests_;
    std::shared_ptr<PVAudioReceiverPort> input_;
    std::shared_ptr<PVMIDIReceiverPort> midiIn_;
    std::shared_ptr<PVMIDISenderPort> midiOut_;
    std::vector<std::shared_ptr<PVTrigger>> triggers_;
    std::vector<fnd::NotificationCenter::Token> tokens_;

    bool muted_ = false;
    bool hidePanel_ = false;
    std::unique_ptr<BusHubApps> apps_;
    std::unique_ptr<BusHubMIDI> midi_;
    std::shared_ptr<BusHubInput> audioInput_;
    std::shared_ptr<BusHubRecorder> recorder_;
    std::shared_ptr<BusHubGraph> graph_;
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
    // Its ports, its mixer and the apps' units it hosts are reached by the audio and network
    // threads until the process ends, and exit does not wait for those: the hub is never
    // destroyed.
    static auto* keeper = new std::shared_ptr<Hub>(std::make_shared<Hub>(std::move(*key), publicKeyPath, launcher));
    const std::shared_ptr<Hub>& hub = *keeper;
    if (!hub->start()) {
        std::fprintf(stderr, "bus-hub: no endpoint\n");
        return 1;
    }
    const auto readers = CommandReader::forStandardInputAndControl(
        "bus-hub", control, [hub](const std::string& line) { hub->command(line); });
    if (readers.empty()) return 1;
    dispatch::RunLoop::main().run();
    return 0;
}
