// bus-probe: a bus peer for tests and for looking at the bus by hand, built on the
// datagram endpoint and the discovery registry.
//
//   bus-probe browse [--name NAME]                 lists the peers and their TXT records live
//   bus-probe publish NAME [key=value ...]         publishes NAME with that metadata
//
// Options: --control PATH reads commands from a named pipe (standard input is always read
// too): "send PEER TEXT", "set key=value ...", "burst N", "stop", "quit".
//
// Every event is one line on standard output:
//   endpoint NAME port PORT id ID
//   ready SERVICE-NAME                    this app's own service is seen on the network
//   appeared PEER device=D address=A type=T
//   metadata PEER sequence=N key=value;...
//   disappeared PEER
//   received PEER TEXT
//   sent PEER STATUS
//   stopped
// The discovery group, port, interface and TTL come from LARKSPAN_DISCOVERY_*; the device
// name from LARKSPAN_DEVICE_NAME; the sandbox (and so the unique ID) from LARKSPAN_HOME.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pavirel/databus/DBLocalEndpointIP.h"
#include "pavirel/databus/DBPeerIP.h"
#include "pavirel/databus/DBRegistryIP.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/FdSource.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/net/Service.h"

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

class Probe : public DBLocalEndpointReceiveDelegate {
  public:
    Probe(std::string name, bool publish, fnd::Dictionary metadata) {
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
        readyToken_ = registry_->observe(
            "readyForFullMetadata", fnd::ObservingOptions::New, [this](const fnd::KeyValueChange&) {
                if (!registry_->readyForFullMetadata()) return;
                auto self = std::dynamic_pointer_cast<DBPeerIP>(endpoint_->selfPeer());
                auto service = self ? self->netService() : nullptr;
                say("ready " + (service ? service->name() : std::string()));
            });
        publish_ = publish;
    }

    void start(const std::shared_ptr<Probe>& self) {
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
        say("received " + peer->name() + " " + std::string(bytes + 3, bytes + length));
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
        } else if (verb == "stop") {
            registry_->stopService();
            say("stopped");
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
        std::weak_ptr<DBPeer> weak = peer;
        watched_[peer.get()] =
            peer->observe("metadata", fnd::ObservingOptions::New, [weak](const fnd::KeyValueChange&) {
                if (auto p = weak.lock()) say(metadataLine(*p));
            });
    }

    std::shared_ptr<DBLocalEndpointIP> endpoint_;
    std::shared_ptr<DBRegistryIP> registry_;
    std::vector<fnd::NotificationCenter::Token> tokens_;
    fnd::ObservationToken readyToken_;
    std::map<const DBPeer*, fnd::ObservationToken> watched_;
    bool publish_ = false;
};

// Reads command lines from a descriptor on the main loop.
class CommandReader {
  public:
    CommandReader(int fd, std::shared_ptr<Probe> probe) : fd_(fd), probe_(std::move(probe)) {
        source_ = dispatch::RunLoop::main().addFd(fd_, [this] { readable(); });
    }

  private:
    void readable() {
        char buf[4096];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) source_->cancel();  // closed
            return;
        }
        pending_.append(buf, size_t(n));
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            probe_->command(line);
        }
    }
    int fd_;
    std::shared_ptr<Probe> probe_;
    std::shared_ptr<dispatch::FdSource> source_;
    std::string pending_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: bus-probe browse [--name NAME] [--control FIFO]\n"
                 "       bus-probe publish NAME [key=value ...] [--control FIFO]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    std::string name = "bus-probe", control;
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

    auto probe = std::make_shared<Probe>(name, mode == "publish", Probe::parseMetadata(metadataText));
    probe->start(probe);
    std::vector<std::unique_ptr<CommandReader>> readers;
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    readers.push_back(std::make_unique<CommandReader>(0, probe));
    if (!control.empty()) {
        // Read-write, so the pipe never reads as closed between two writers.
        const int fd = ::open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "bus-probe: cannot open %s: %s\n", control.c_str(), std::strerror(errno));
            return 1;
        }
        readers.push_back(std::make_unique<CommandReader>(fd, probe));
    }
    dispatch::RunLoop::main().run();
    return 0;
}
