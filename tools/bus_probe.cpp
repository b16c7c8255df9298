// bus-probe: a bus peer for tests and for looking at the bus by hand, built on the
// datagram endpoint and the discovery registry.
//
//   bus-probe browse [--name NAME]                 lists the peers and their TXT records live
//   bus-probe publish NAME [key=value ...]         publishes NAME with that metadata
//
// Options: --control PATH reads commands from a named pipe (standard input is always read
// too): "send PEER TEXT", "set key=value ...", "burst N", "stop", "quit", and for named
// requests: "request PEER NAME [TEXT]" (sent through the request/response layer; this app
// answers requests named "echo" with the request's data), "mute" / "unmute" (stop and
// resume taking message dictionaries), "forge PEER NAME ID" (sends a response that no
// request of PEER to this app asked for), and for resources "serve FILE" and "load PEER ID"
// (tools/bus_probe_resources.h).
//
// MIDI: "midi-list PEER" sends an empty endpoint list (36) and "midi-point PEER REF PEERID
// PORTID" one destination message (32); endpoint lists received are printed. With --midi
// (publish only) the probe is instead an app built on the bus controller, named NAME, with a
// MIDI sender port "MIDI Out" and a MIDI receiver port "MIDI In": the controller makes their
// endpoint manager and takes the hub's graphs and MIDI messages. Its commands are
// "midi-play" (on, on, off, off of one note through the sender port, 10 ms apart) and
// "quit".
//
// Every event is one line on standard output:
//   endpoint NAME port PORT id ID
//   ready SERVICE-NAME                    this app's own service is seen on the network (again
//                                         when it is seen under a new name)
//   appeared PEER device=D address=A type=T
//   metadata PEER sequence=N key=value;...
//   disappeared PEER
//   received PEER TEXT
//   sent PEER STATUS
//   request NAME from PEER                a request reached this app
//   response NAME data=TEXT | error=CODE  the answer to this app's request
//   midi-list PEER REF:PEERID:PORTID ...  an endpoint list arrived
// and with --midi:
//   midi-port NAME id ID dest REF         an own MIDI port
//   appeared PEER / connected 0|1         a peer the controller announced; its connection
//   midi-opposite NAME REF                a port's opposite destination changed
//   midi-played T T T T                   the host times of the notes played
//   midi-in T HEX                         a packet (host time T) reached "MIDI In"
//   local-on NAME 0|1                     the sender port's local-on changed
//   stopped
// The discovery group, port, interface and TTL come from LARKSPAN_DISCOVERY_*; the device
// name from LARKSPAN_DEVICE_NAME; the sandbox (and so the unique ID) from LARKSPAN_HOME.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVPortLists.h"
#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeerIP.h"
#include "pavirel/databus/DBRegistryIP.h"
#include "pavirel/midi/PVMIDIEndpointManager.h"
#include "pavirel/midi/PVMIDIReceiverPort.h"
#include "pavirel/midi/PVMIDISenderPort.h"
#include "pavirel/types/PVMIDIEndpointList.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVRegistry.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/net/Service.h"
#include "tools/CommandReader.h"
#include "tools/bus_probe_resources.h"

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string text(const fnd::Value& v) {
    if (v.isData()) return std::string(v.data().begin(), v.data().end());
    return v.stringValue();
}

std::string metadataLine(const DBPeer& peer) {
    std::string out =
        "metadata " + peer.name() + " sequence=" + std::to_string(peer.metadataSequenceNumber());
    const fnd::Dictionary m = peer.metadata();
    std::string entries;
    for (const auto& key : m.keys()) {
        if (key == "sequence") continue;
        entries += (entries.empty() ? "" : ";") + key + "=" + text(m[key]);
    }
    return out + " " + entries;
}

// Answers "echo" requests with their data.
class Echo : public PVRequestListenerDelegate {
  public:
    std::optional<fnd::Value> didReceiveRequest(const std::string&, const std::optional<std::string>&,
                                                const fnd::Value& data) override {
        return data;
    }
};

// An app built on the controller with one MIDI sender port "MIDI Out" and one MIDI
// receiver port "MIDI In": the controller makes the MIDI endpoint manager, takes the hub's
// endpoint lists, destination and local-on messages and connection graphs.
class MidiApp {
  public:
    bool start(const std::string& executable) {
        // The controller reads the app's Info.plist: a bundle of its own in the sandbox.
        const std::filesystem::path bundle = std::filesystem::path(fnd::FileManager::sandboxRoot()) / "Probe.app";
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleName</key><string>" << executable << "</string><key>CFBundleExecutable</key><string>"
            << executable << "</string><key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key>"
            << "<array><string>" << executable << "-1.0.pavirel</string></array></dict></array></dict></plist>\n";
        fnd::Bundle::setMainResourcePath(bundle.string());
        controller = PVPavirelController::make();
        if (!controller) return false;
        controller->portLists().enableSendingCoreMIDIBlock = [](bool) {};
        controller->portLists().enableReceivingCoreMIDIBlock = [](bool) {};
        sender = PVMIDISenderPort::make("MIDI Out", "MIDI Out");
        receiver = PVMIDIReceiverPort::make("MIDI In", "MIDI In", [](PVPort*, midi::PacketListRef list) {
            // One line per packet, with its timestamp; a packet the sender's tracker emptied is left out.
            midi::PacketWalker w(list);
            midi::Packet p;
            while (w.next(p)) {
                if (p.data.empty()) continue;
                std::string hex;
                for (uint8_t b : p.data) hex += fnd::format(" %02x", b);
                say("midi-in " + std::to_string(p.timeStamp) + hex);
            }
        });
        controller->addMIDISenderPort(sender);
        controller->addMIDIReceiverPort(receiver);
        auto& center = fnd::NotificationCenter::defaultCenter();
        tokens.push_back(center.addObserver(kPVPeerAppearedNotification, controller.get(), [](const fnd::Notification& n) {
            if (auto p = PVPeerOfNotification(n)) say("appeared " + p->name());
        }));
        connectedToken = controller->observe("connected", fnd::ObservingOptions::None, [this](const auto&) {
            say(std::string("connected ") + (controller->connected() ? "1" : "0"));
        });
        localOnToken = sender->observe("localOn", fnd::ObservingOptions::None, [this](const auto&) {
            say("local-on " + sender->name() + " " + (sender->localOn() ? "1" : "0"));
        });
        for (const std::shared_ptr<PVPort>& port : {std::shared_ptr<PVPort>(sender), std::shared_ptr<PVPort>(receiver)}) {
            auto e = port->MIDIEndpoint();
            say("midi-port " + port->name() + " id " + std::to_string(port->numericIdentifier()) + " dest " +
                std::to_string(e ? e->ownDestinationEndpoint() : 0));
            std::weak_ptr<PVPort> weak = port;
            tokens.push_back(center.addObserver(
                kPVMIDIEndpointOppositeEndpointRefChangedNotification, e.get(), [weak](const fnd::Notification&) {
                    auto p = weak.lock();
                    if (p && p->MIDIEndpoint())
                        say("midi-opposite " + p->name() + " " +
                            std::to_string(p->MIDIEndpoint()->oppositeDestinationEndpoint()));
                }));
        }
        controller->startNetworkCommunications();
        say("endpoint " + controller->localEndpoint()->name() + " port " +
            std::to_string(controller->localEndpoint()->socketPort()) + " id " + controller->localEndpoint()->uniqueID());
        return true;
    }

    void play() {
        // On, on, off, off of one note, 10 ms apart from 20 ms on: the sender's tracker keeps
        // the stream balanced (the second on gets its off first; the first off is dropped).
        static const uint8_t on[] = {0x90, 64, 100}, off[] = {0x80, 64, 0};
        std::vector<uint8_t> buffer(256);
        midi::PacketListBuilder b(buffer.data(), buffer.size());
        const uint64_t first = dispatch::Clock::hostTime() + 20000000;
        std::string times;
        uint64_t t = first;
        for (const uint8_t* m : {on, on, off, off}) {
            b.add(t, {m, 3});
            times += " " + std::to_string(t);
            t += 10000000;
        }
        say("midi-played" + times);
        PVMIDIEndpointSendToOpposite(sender->MIDIEndpoint().get(), b.list());
    }

    void quit() {
        if (controller) {
            if (controller->registry()) controller->registry()->stopService();
            controller->invalidate();
        }
        say("stopped");
        dispatch::RunLoop::main().stop();
    }

    std::shared_ptr<PVPavirelController> controller;
    std::shared_ptr<PVMIDISenderPort> sender;
    std::shared_ptr<PVMIDIReceiverPort> receiver;
    std::vector<fnd::NotificationCenter::Token> tokens;
    fnd::ObservationToken connectedToken, localOnToken;
};

class Probe : public DBLocalEndpointReceiveDelegate, public PVRequestResponseController {
  public:
    Probe(std::string name, bool publish, fnd::Dictionary metadata) {
        self_ = PVPeer::localStandInPeerWithName(name, std::nullopt, std::nullopt, "3.0");
        peers_ = std::make_shared<PVRegistry>(self_);
        endpoint_ = DBLocalEndpointIP::make(std::move(name));
        registry_ = DBRegistryIP::make("pavirel", endpoint_);
        endpoint_->setRegistry(registry_);
        endpoint_->setMetadata(std::move(metadata));
        say("endpoint " + endpoint_->name() + " port " + std::to_string(endpoint_->socketPort()) + " id " +
            endpoint_->uniqueID());
        auto& center = fnd::NotificationCenter::defaultCenter();
        tokens_.push_back(
            center.addObserver(kDBRegistryPeerDidAppearNotification, registry_.get(),
                               [this](const fnd::Notification& n) { appeared(DBRegistry::peerOf(n)); }));
        tokens_.push_back(center.addObserver(
            kDBRegistryPeerDidDisappearNotification, registry_.get(),
            [](const fnd::Notification& n) { say("disappeared " + DBRegistry::peerOf(n)->name()); }));
        // Said again under a new name: a collision found after this app first held its
        // name moves it to the next suffix.
        tokens_.push_back(center.addObserver(
            kDBRegistryOwnServiceSeenNotification, registry_.get(), [this](const fnd::Notification& n) {
                const std::string name = n.userInfo["name"].stringValue();
                if (name == readyName_) return;
                readyName_ = name;
                say("ready " + name);
            }));
        publish_ = publish;
    }

    std::shared_ptr<PVRequestPeer> selfPeer() const override { return self_; }

    void start(const std::shared_ptr<Probe>& self) {
        manager_ = PVRequestResponseManager::make(self);
        manager_->addListener(echo_, "echo", std::nullopt);
        endpoint_->addReceiveDelegate(self);
        if (publish_) {
            registry_->startService();
            registry_->setPublishing(true);
        } else {
            registry_->restartServiceBrowser();  // startService() would publish too
        }
    }

    void endpoint(DBLocalEndpoint&, const uint8_t* bytes, uint64_t length,
                  const std::shared_ptr<DBPeer>& peer) override {
        if (length < 3) return;
        if (bytes[2] == PVMessageTypeMessageDictionary) return dictionary({bytes, size_t(length)});
        if (bytes[2] == PVMessageTypeMIDIEndpointList || bytes[2] == PVMessageTypeMIDIDestinationEndpoint)
            return midiMessage({bytes, size_t(length)}, peer);
        if (bytes[2] == PVMessageTypeResourceRequest || bytes[2] == PVMessageTypeResourceSegment) return;  // resources_
        say("received " + peer->name() + " " + std::string(bytes + 3, bytes + length));
    }

    // A message dictionary, on the listener thread: the sender is found by its ID and the
    // request layer takes "request" and "response" (it moves them to main itself).
    void dictionary(PVBytes message) {
        if (muted_.load()) return;
        auto read = PVReadMessageDictionary(message);
        if (!read) return;
        auto plist = fnd::plist::parse(read->propertyList.data(), read->propertyList.size());
        if (!plist.ok() || !plist->isDictionary()) return;
        const fnd::Dictionary d = plist->dictionary();
        const uint32_t senderID = read->senderID;
        dispatch::Queue::main().async([this, d, senderID] {
            auto from = peers_->peerWithUniqueNumericID(senderID);
            if (!from) return;
            if (const fnd::Value* r = d.find("request")) {
                say("request " + (*r)["name"].stringValue() + " from " + from->name());
                manager_->didReceiveRequest(r->dictionary(), from);
            }
            if (const fnd::Value* r = d.find("response")) manager_->didReceiveResponse(r->dictionary(), from);
        });
    }

    // Endpoint lists are printed.
    void midiMessage(PVBytes message, const std::shared_ptr<DBPeer>& from) {
        if (message[2] == PVMessageTypeMIDIEndpointList) {
            if (auto list = PVReadMIDIEndpointList(message)) {
                std::string items;
                for (const auto& e : list->endpoints)
                    items += " " + std::to_string(e.endpoint) + ":" + std::to_string(e.peerID) + ":" +
                             std::to_string(e.portID);
                say("midi-list " + from->name() + items);
            }
        }
    }

    std::shared_ptr<PVPeer> pvPeerNamed(const std::string& name) {
        for (const auto& p : peers_->peers())
            if (p->name() == name && p->present()) return p;
        return nullptr;
    }

    void command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "send") {
            std::string peerName, message;
            in >> peerName;
            std::getline(in >> std::ws, message);
            for (const auto& p : *registry_->peers()) {
                if (p->name() != peerName || !p->present()) continue;
                // A frame of its own type (99) whose payload is the text.
                std::string frame = std::string("\x03\x03\x63", 3) + message;
                std::vector<uint8_t> bytes(frame.begin(), frame.end());
                say("sent " + peerName + " " +
                    std::to_string(DBPeerSendMessage(p, bytes.data(), bytes.size())));
                return;
            }
            say("sent " + peerName + " no-such-peer");
        } else if (verb == "set") {
            endpoint_->setMetadata(parseMetadata(in));
        } else if (verb == "burst") {
            int n = 0;
            in >> n;
            for (int i = 0; i < n; ++i) {
                fnd::Dictionary m = endpoint_->metadata();
                m.set("displayName", fnd::Value("burst " + std::to_string(i)));
                endpoint_->setMetadata(m);
            }
        } else if (verb == "request") {
            std::string peerName, requestName, data;
            in >> peerName >> requestName;
            std::getline(in >> std::ws, data);
            auto peer = pvPeerNamed(peerName);
            if (!peer) return say("response " + requestName + " no-such-peer");
            manager_->sendRequest(requestName, std::nullopt, data.empty() ? std::nullopt : std::optional(fnd::Value(data)),
                                  peer, [requestName](const std::optional<fnd::Value>& d, const std::optional<fnd::Error>& e) {
                                      if (e) return say("response " + requestName + " error=" + std::to_string(e->code()));
                                      say("response " + requestName + " data=" + (d ? d->stringValue() : "none"));
                                  });
        } else if (verb == "forge") {
            std::string peerName, requestName;
            uint64_t id = 0;
            in >> peerName >> requestName >> id;
            if (auto peer = pvPeerNamed(peerName)) {
                fnd::Dictionary inner{{"name", requestName}, {"data", "forged"}, {"messageID", id}};
                peer->sendMessageDictionary({{"response", fnd::Value(inner)}}, self_, false);
                say("forged " + peerName);
            }
        } else if (verb == "mute" || verb == "unmute") {
            muted_ = verb == "mute";
            say(verb + "d");
        } else if (verb == "midi-list" || verb == "midi-point") {
            std::string peerName;
            uint32_t ref = 0, peerID = 0, portID = 0;
            in >> peerName >> ref >> peerID >> portID;
            auto peer = pvPeerNamed(peerName);
            if (!peer || !peer->busPeer()) return say("sent " + peerName + " no-such-peer");
            const std::vector<uint8_t> bytes =
                verb == "midi-list" ? PVWriteMIDIEndpointList(std::span<const PVMIDIDestinationEndpoint>())
                                    : PVWriteMIDIDestinationEndpoint({ref, peerID, portID});
            say("sent " + peerName + " " + std::to_string(DBPeerSendMessage(peer->busPeer(), bytes.data(), bytes.size())));
        } else if (verb == "stop") {
            registry_->stopService();
            say("stopped");
        } else if (verb == "serve" || verb == "load") {
            resources_.command(verb, in, endpoint_, [this](const std::string& n) { return pvPeerNamed(n); }, say);
        } else if (verb == "quit") {
            dispatch::RunLoop::main().stop();
        }
    }

    static fnd::Dictionary parseMetadata(std::istream& in) {
        fnd::Dictionary m;
        std::string pair;
        while (in >> pair) {
            const auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            m.set(pair.substr(0, eq), fnd::Value(pair.substr(eq + 1)));
        }
        return m;
    }

  private:
    void appeared(const std::shared_ptr<DBPeer>& peer) {
        say("appeared " + peer->name() + " device=" + peer->deviceName() +
            " address=" + DBPeer::stringFromPeerAddress(peer->address()).value_or("none") +
            " type=" + std::to_string(peer->type()));
        say(metadataLine(*peer));
        if (watched_.count(peer.get())) return;
        peers_->addPeer(PVPeer::peerWithDBPeer(peer));
        std::weak_ptr<DBPeer> weak = peer;
        watched_[peer.get()] =
            peer->observe("metadata", fnd::ObservingOptions::New, [weak](const fnd::KeyValueChange&) {
                if (auto p = weak.lock()) say(metadataLine(*p));
            });
    }

    std::shared_ptr<DBLocalEndpointIP> endpoint_;
    std::shared_ptr<DBRegistryIP> registry_;
    std::vector<fnd::NotificationCenter::Token> tokens_;
    std::string readyName_;  // the own service name last reported ready
    std::map<const DBPeer*, fnd::ObservationToken> watched_;
    bool publish_ = false;
    std::shared_ptr<PVPeer> self_;
    std::shared_ptr<PVRegistry> peers_;
    std::shared_ptr<PVRequestResponseManager> manager_;
    std::shared_ptr<Echo> echo_ = std::make_shared<Echo>();
    std::atomic<bool> muted_{false};
    ProbeResources resources_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: bus-probe browse [--name NAME] [--control FIFO]\n"
                 "       bus-probe publish NAME [key=value ...] [--midi] [--control FIFO]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    std::string name = "bus-probe", control;
    bool withMIDI = false;
    std::vector<std::string> pairs;
    int i = 2;
    if (mode == "publish") {
        if (argc < 3) return usage();
        name = argv[2];
        i = 3;
    } else if (mode != "browse") {
        return usage();
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else if (arg == "--midi") {
            withMIDI = true;
        } else if (arg == "--name" && i + 1 < argc) {
            name = argv[++i];
        } else {
            pairs.push_back(arg);
        }
    }
    if (std::getenv("LARKSPAN_BUS_DEBUG")) PVUTLogger::setDebugLevel(10);
    std::istringstream metadataText;
    std::string joined;
    for (const auto& p : pairs) joined += p + " ";
    metadataText.str(joined);

    CommandReader::LineHandler take;
    std::shared_ptr<Probe> probe;
    // Reached by the controller's timers and the MIDI thread until the process ends.
    static auto* midiApp = new MidiApp;
    if (withMIDI) {
        if (mode != "publish" || !midiApp->start(name)) return usage();
        take = [](const std::string& line) {
            if (line == "midi-play") midiApp->play();
            if (line == "quit") midiApp->quit();
        };
    } else {
        probe = std::make_shared<Probe>(name, mode == "publish", Probe::parseMetadata(metadataText));
        probe->start(probe);
        take = [probe](const std::string& line) { probe->command(line); };
    }
    const auto readers = CommandReader::forStandardInputAndControl("bus-probe", control, take);
    if (readers.empty()) return 1;
    dispatch::RunLoop::main().run();
    return 0;
}
