// pavirel-test-peer: an app on the bus built around PVPavirelController, for the
// multi-process tests. It writes its own Info.plist (executable name from the command line)
// into a bundle under $LARKSPAN_HOME, starts the network at once, and reports on stdout:
//   ready <endpoint name>          the controller is up and the network started
//   icon <peer> <bytes>            a peer's icon arrived (asked of that peer by request)
//   appeared <peer> / left <peer>
//   running 1 / running 0          pavirelAppRunning changed
// Commands (standard input, or a named pipe with --control PATH), one a line:
//   quit                           withdraws the service and exits
//
// Until the controller's own metadata writer, message dispatch and resource manager land,
// this program supplies small ones of its own: the metadata a peer needs to be accepted
// ("version", "SDK version", "launchURL", "displayName"), named requests over message
// dictionaries, and the icon fetched with the request "TestPeerIcon".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/FdSource.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

constexpr const char* kIconRequest = "TestPeerIcon";

std::shared_ptr<PVPavirelController>& controller() {
    static std::shared_ptr<PVPavirelController> c;
    return c;
}

fnd::Value text(const std::string& s) {
    return fnd::Value(fnd::Data(s.begin(), s.end()));
}

struct Metadata : PVControllerMetadata {
    void updateRegistrationMetadata() override {
        auto c = controller();
        if (!c || !c->localEndpoint()) return;
        c->localEndpoint()->setMetadata(
            fnd::Dictionary{{"version", text("3")},
                            {"SDK version", text(PVPavirelController::kSDKVersion)},
                            {"launchURL", text(c->launchURL().value_or(""))},
                            {"displayName", text(c->localEndpoint()->name())}});
    }
};

// Named requests between the peers: the one kind of message this program dispatches.
struct Dispatch : PVControllerDispatch {
    void handleMessage(const uint8_t* bytes, uint64_t length, const std::shared_ptr<PVPeer>& peer) override {
        if (!peer || PVMessageGetType(bytes, length) != PVMessageTypeMessageDictionary) return;
        auto read = PVReadMessageDictionary(PVBytes(bytes, length));
        if (!read) return;
        auto value = fnd::plist::parse(read->propertyList.data(), read->propertyList.size());
        if (!value.ok() || !value->isDictionary()) return;
        auto manager = controller() ? controller()->requestResponseManager() : nullptr;
        if (!manager) return;
        if (const fnd::Value* r = value->dictionary().find("request"); r && r->isDictionary())
            manager->didReceiveRequest(r->dictionary(), peer);
        if (const fnd::Value* r = value->dictionary().find("response"); r && r->isDictionary())
            manager->didReceiveResponse(r->dictionary(), peer);
    }
};

// Icons: asked of the peer itself, answered by its icon listener.
struct Icons : PVControllerResources {
    void loadPeerIcon(const std::shared_ptr<PVPeer>& peer, Completion completion) override {
        ask(peer, 0, completion);
    }
    void startLoadOfResource(uint32_t, const std::shared_ptr<PVPeer>& peer, int32_t retries,
                             Completion completion) override {
        ask(peer, std::max(0, 20 - std::min(retries, 20)), completion);
    }
    void ask(const std::shared_ptr<PVPeer>& peer, int attempt, Completion completion) {
        auto manager = controller() ? controller()->requestResponseManager() : nullptr;
        if (!manager) return;
        std::weak_ptr<PVPeer> weak = peer;
        manager->sendRequest(kIconRequest, std::nullopt, std::nullopt, peer,
                             [this, weak, attempt, completion](const std::optional<fnd::Value>& data,
                                                               const std::optional<fnd::Error>& error) {
                                 auto p = weak.lock();
                                 if (!p) return;
                                 if (!error && data && data->isData()) {
                                     say("icon " + p->name() + " " + std::to_string(data->data().size()));
                                     completion(std::nullopt);
                                 } else if (attempt < 20) {
                                     ask(p, attempt + 1, completion);
                                 } else {
                                     completion(error ? *error : fnd::Error("TestPeer", 1, "no icon"));
                                 }
                             });
    }
};

struct IconListener : PVRequestListenerDelegate {
    std::optional<fnd::Value> didReceiveRequest(const std::string&, const std::optional<std::string>&,
                                                const fnd::Value&) override {
        return fnd::Value(fnd::Data{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'});
    }
};

void command(const std::string& line) {
    if (line == "quit") {
        if (auto c = controller()) {
            if (c->registry()) c->registry()->stopService();
            c->invalidate();
        }
        say("bye");
        dispatch::RunLoop::main().stop();
    }
}

class CommandReader {
  public:
    explicit CommandReader(int fd) : fd_(fd) {
        source_ = dispatch::RunLoop::main().addFd(fd_, [this] { readable(); });
    }

  private:
    void readable() {
        char buf[1024];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) source_->cancel();
            return;
        }
        pending_.append(buf, size_t(n));
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            command(line);
        }
    }
    int fd_;
    std::shared_ptr<dispatch::FdSource> source_;
    std::string pending_;
};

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
        << "</string><key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>"
        << executable << "-1.0.pavirel</string></array></dict></array></dict></plist>\n";
    fnd::Bundle::setMainResourcePath(bundle.string());

    PVPavirelController::Environment env;
    env.metadata = std::make_shared<Metadata>();
    env.dispatch = std::make_shared<Dispatch>();
    env.resources = std::make_shared<Icons>();
    controller() = PVPavirelController::make(env);
    auto c = controller();
    if (!c) {
        say("no controller");
        return 1;
    }
    auto icons = std::make_shared<IconListener>();
    c->requestResponseManager()->addListener(icons, kIconRequest, std::nullopt);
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
    c->updateRegistrationMetadata();
    c->startNetworkCommunications();
    say("ready " + c->localEndpoint()->name());

    std::vector<std::unique_ptr<CommandReader>> readers;
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    readers.push_back(std::make_unique<CommandReader>(0));
    if (!control.empty()) {
        const int fd = ::open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "pavirel-test-peer: cannot open %s: %s\n", control.c_str(),
                         std::strerror(errno));
            return 1;
        }
        readers.push_back(std::make_unique<CommandReader>(fd));
    }
    dispatch::RunLoop::main().run();
    return 0;
}
