#pragma once
// Test helpers for the controller: an Info.plist written into a fresh main bundle, an
// endpoint that records what it sends, a registry that counts its starts, doubles of the
// graph and resource services, a port whose connection flags a test sets (never one the
// controller takes as a receiver or filter: those must be the real classes), and a real
// filter port connected the ways the bus and an inter-app host connect it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/databus/DBPeer.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/ports/PVAudioFilterPort.h"
#include "pavirel/ports/PVInterAppConnection.h"
#include "pavirel/ports/PVPort.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/testing/HubSigner.h"
#include "platform/audio/InterAppHost.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/OutputDriver.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"

namespace pvtest {

struct RecordingEndpoint : DBLocalEndpoint {
    static std::shared_ptr<RecordingEndpoint> make(const std::string& name) {
        auto e = std::shared_ptr<RecordingEndpoint>(new RecordingEndpoint);
        e->initWithName(name);
        return e;
    }
    int32_t sendSocketMessage(const uint8_t* bytes, uint64_t length, const DBAddress& address) override {
        sent.push_back({address, std::vector<uint8_t>(bytes, bytes + length)});
        return 0;
    }
    std::vector<std::vector<uint8_t>> sentTo(const DBAddress& address) const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [a, m] : sent)
            if (a == address) out.push_back(m);
        return out;
    }
    std::vector<std::pair<DBAddress, std::vector<uint8_t>>> sent;
};

// A bus peer at an address: the same host means the same address bytes 4 to 7.
struct HostPeer : DBPeer {
    static std::shared_ptr<HostPeer> make(const std::shared_ptr<DBLocalEndpoint>& endpoint) {
        auto p = std::shared_ptr<HostPeer>(new HostPeer);
        p->initWithLocalEndpoint(endpoint);
        return p;
    }
    bool matchesAddress(const DBAddress& other, bool) const override {
        const DBAddress own = address();
        return own.size() >= 8 && other.size() >= 8 &&
               std::equal(own.begin() + 4, own.begin() + 8, other.begin() + 4);
    }
};

struct CountingRegistry : DBRegistry {
    static std::shared_ptr<CountingRegistry> make(std::shared_ptr<DBLocalEndpoint> endpoint) {
        auto r = std::shared_ptr<CountingRegistry>(new CountingRegistry);
        r->initWithServiceType("pavirel", std::move(endpoint));
        return r;
    }
    void startService() override { ++starts; }
    void setPublishing(bool p) override {
        if (p) ++publishings;
        DBRegistry::setPublishing(p);
    }
    int starts = 0, publishings = 0;
};

struct GraphDouble : PVControllerGraph {
    bool hasGraph() const override { return graph; }
    bool replacePortAndApply(const std::shared_ptr<PVPort>& port) override {
        if (!graph) return false;
        applied.push_back(port);
        return true;
    }
    void applyEmptyGraph() override { ++emptyGraphs; }
    bool updateInProgress() const override { return inProgress; }
    std::vector<std::shared_ptr<PVPeer>> connectedPeers() const override { return peers; }
    bool graph = false, inProgress = false;
    int emptyGraphs = 0;
    std::vector<std::shared_ptr<PVPort>> applied;
    std::vector<std::shared_ptr<PVPeer>> peers;
};

// Icons load when the test says so.
struct ResourcesDouble : PVControllerResources {
    bool hasImageResource(uint32_t, const std::shared_ptr<PVPeer>& p) override {
        return loaded.count(p.get()) != 0 || (p && cachedIcons.count(p->name()) != 0);
    }
    void loadPeerIcon(const std::shared_ptr<PVPeer>& p, Completion c) override {
        pending[p.get()] = std::move(c);
    }
    void finishIcon(const std::shared_ptr<PVPeer>& p, std::optional<fnd::Error> error = std::nullopt) {
        auto c = std::move(pending[p.get()]);
        pending.erase(p.get());
        if (!error) loaded.insert({p.get(), true});
        if (c) c(error);
    }
    void startLoadOfResource(uint32_t id, const std::shared_ptr<PVPeer>& from, int32_t r,
                             Completion c) override {
        retries = r;
        loads.push_back({id, from, std::move(c)});
    }
    void iconOfPeerDidChange(const std::shared_ptr<PVPeer>& p) override { iconChanges.push_back(p); }
    void setAppIconOfPeer(const std::shared_ptr<PVPeer>& p, std::shared_ptr<const ui::Image> icon) override {
        delivered[p.get()] = std::move(icon);
    }
    struct Load {
        uint32_t id;
        std::shared_ptr<PVPeer> from;
        Completion completion;
    };
    std::vector<Load> loads;
    std::vector<std::shared_ptr<PVPeer>> iconChanges;
    std::map<const PVPeer*, std::shared_ptr<const ui::Image>> delivered;
    void addImageResource(const PVPortImage& i) override { added.push_back(i); }
    void removeImageResource(const PVPortImage& i) override { removed.push_back(i); }
    std::map<const PVPeer*, Completion> pending;
    std::map<const PVPeer*, bool> loaded;
    std::set<std::string> cachedIcons;  // peers whose icon is in the disk cache, by name
    std::vector<PVPortImage> added, removed;
    int32_t retries = 0;
};

struct MetadataDouble : PVControllerMetadata {
    void updateRegistrationMetadata() override { ++updates; }
    int updates = 0;
};

// A port of any type whose connection flags the test sets; each setter announces its key.
// The controller refuses it as a sender, receiver, filter or MIDI port (it is none of them);
// it stands for another app's port or for a port the controller must turn away.
class FlagPort : public PVPort {
  public:
    static std::shared_ptr<FlagPort> make(const std::string& name, PVPortType type) {
        auto p = std::make_shared<FlagPort>();
        p->setName(name);
        p->setType(type);
        return p;
    }
    bool connected() const override { return connected_ || pavirel_ || iaa_; }
    void set(const char* key, bool& field, bool v) {
        willChange("connected");
        willChange(key);
        field = v;
        didChange(key);
        didChange("connected");
    }
    void setPavirelConnected(bool v) { set("pavirelConnected", pavirel_, v); }
    void setIAAConnected(bool v) { set("interAppAudioConnected", iaa_, v); }
    void setPlainConnected(bool v) { set("destinations", connected_, v); }
    void setHostIsPavirel(bool v) { set("interAppAudioHostIsPavirel", host_, v); }
    fnd::Value valueForKey(const std::string& key) const override {
        if (key == "pavirelConnected") return pavirel_;
        if (key == "interAppAudioConnected") return iaa_;
        if (key == "interAppAudioHostIsPavirel") return host_;
        return PVPort::valueForKey(key);
    }

  private:
    bool connected_ = false, pavirel_ = false, iaa_ = false, host_ = false;
};

// The effect component the fixture's bundle declares beside its generator.
inline audio::ComponentDescription effectComponent() {
    return {audio::fourCC("aurx"), audio::fourCC("lkfx"), audio::fourCC("vdlk")};
}

// A real filter port (process-block mode) of the bundle's effect, connected as it is in an
// app: a connection graph reaching it gives it a node (the bus connection), an inter-app
// host connects to its unit (the inter-app audio connection), and a host answering the
// hub's cycle beats is identified as the hub once a render cycle ran and the main queue
// took the result.
class BusFilter {
  public:
    explicit BusFilter(const std::string& name)
        : port(PVAudioFilterPort::create(name, name, effectComponent(),
                                         [](audio::BufferList*, uint32_t, const audio::TimeStamp*) {}, 0)) {}
    ~BusFilter() { host_.disconnect(); }
    BusFilter(const BusFilter&) = delete;
    BusFilter& operator=(const BusFilter&) = delete;

    void setPavirelConnected(bool on) { port->setGraphNode(on ? std::make_shared<fnd::Object>() : nullptr); }
    void setIAAConnected(bool on) {
        if (on)
            EXPECT_EQ(host_.connect(port->audioUnit(), effectComponent(), "host://"), 0);
        else
            host_.disconnect();
    }
    void connectHub() {
        host_.scriptBeats(PVInterAppConnection::kHubCycleStartBeat, PVInterAppConnection::kHubCycleEndBeat);
        setIAAConnected(true);
    }
    void renderCycle() { audio::ManualDriver::of(*port->audioUnit())->pull(512); }

    const std::shared_ptr<PVAudioFilterPort> port;

  private:
    audio::InterAppHost host_;
};

inline const char* kAudioComponents =
    "<key>AudioComponents</key><array><dict><key>manufacturer</key><string>vdlk</string><key>name</key>"
    "<string>Larkspan: Audio Output</string><key>subtype</key><string>lksp</string><key>type</key>"
    "<string>aurg</string><key>version</key><integer>1</integer></dict><dict><key>manufacturer</key>"
    "<string>vdlk</string><key>name</key><string>Larkspan: Effect</string><key>subtype</key>"
    "<string>lkfx</string><key>type</key><string>aurx</string><key>version</key><integer>1</integer>"
    "</dict></array>";

inline std::string infoPlist(const std::string& executable, const std::string& extra = {}) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>") +
           "<key>CFBundleName</key><string>" + executable + "</string><key>CFBundleExecutable</key><string>" +
           executable +
           "</string><key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>" +
           executable + "-1.0.pavirel</string></array></dict></array>" + kAudioComponents + extra +
           "</dict></plist>\n";
}

// One app's sandbox and bundle, and the services a controller is made with. The sandbox's
// hub trust store holds the test hub's key (HubSigner.h).
class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        audio::ManualDriver::install();
        dir_ = std::filesystem::temp_directory_path() /
               ("controller-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        fnd::FileManager::setSandboxRoot((dir_ / "home").string());
        ASSERT_TRUE(trustTestHub());
        writeBundle(infoPlist("Larkspan"));
        auto& d = fnd::UserDefaults::standard();
        for (const char* k : {"PVDidEnableNetworking", "Developer Mode", "TMSBeatEnabledKey"})
            d.removeObject(k);
        ui::Application::shared().setState(ui::Application::State::Active);
    }
    void TearDown() override {
        for (auto& c : made)
            if (c) c->invalidate();
        made.clear();
        clock.runUntilIdle();
        audio::setOutputDriverFactory({});
        fnd::Bundle::setMainResourcePath("");
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(dir_);
    }
    // Each bundle gets a directory of its own (the main bundle is read once per path).
    void writeBundle(const std::string& plist) {
        const auto bundle = dir_ / ("bundle" + std::to_string(++bundles_));
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle / "Info.plist") << plist;
        fnd::Bundle::setMainResourcePath(bundle.string());
    }
    PVPavirelController::Environment environment(const std::string& version = "16.0") {
        PVPavirelController::Environment e;
        e.systemVersion = version;
        e.makeEndpoint = [this](const std::string& name) -> std::shared_ptr<DBLocalEndpoint> {
            endpointName = name;
            endpoint = RecordingEndpoint::make(name);
            return endpoint;
        };
        e.makeRegistry = [this](const std::shared_ptr<DBLocalEndpoint>& ep) -> std::shared_ptr<DBRegistry> {
            registry = CountingRegistry::make(ep);
            return registry;
        };
        e.graph = graph;
        e.resources = resources;
        e.metadata = metadata;
        return e;
    }
    std::shared_ptr<PVPavirelController> make(const std::string& version = "16.0") {
        auto c = PVPavirelController::make(environment(version));
        made.push_back(c);
        return c;
    }
    // A bus peer of this device (or another host), present, with metadata.
    std::shared_ptr<DBPeer> busPeer(const std::string& name, const std::string& uniqueID, uint8_t host,
                                    int32_t type = DBPeerTypeLocal, fnd::Dictionary metadata = {}) {
        std::shared_ptr<DBPeer> p = HostPeer::make(endpoint);
        p->setName(name);
        p->setUniqueID(uniqueID);
        p->setType(type);
        // Peers of this device share one host; each gets its own port.
        const uint8_t hostByte = type == DBPeerTypeLocal ? 1 : host;
        p->setAddress(DBAddress{16, 2, 0x1f, host, 127, 0, 0, hostByte, 0, 0, 0, 0, 0, 0, 0, 0});
        if (metadata.empty()) {
            metadata.set("version", fnd::Value(fnd::Data{'3'}));
            const std::string url = name + ".pavirel://";
            metadata.set("launchURL", fnd::Value(fnd::Data(url.begin(), url.end())));
        }
        p->setMetadata(std::move(metadata));
        p->setPresent(true);
        return p;
    }

    dispatch::VirtualClock clock;
    std::filesystem::path dir_;
    std::string endpointName;
    std::shared_ptr<RecordingEndpoint> endpoint;
    std::shared_ptr<CountingRegistry> registry;
    std::shared_ptr<GraphDouble> graph = std::make_shared<GraphDouble>();
    std::shared_ptr<ResourcesDouble> resources = std::make_shared<ResourcesDouble>();
    std::shared_ptr<MetadataDouble> metadata = std::make_shared<MetadataDouble>();
    std::vector<std::shared_ptr<PVPavirelController>> made;
    int bundles_ = 0;
};

}  // namespace pvtest
