// A published unit reached over the node server's socket (host and node in one process
// here; tests/iaa_host_test.cpp runs them in two): connection reports, cycles with input
// and scripted transport answers, the device standing aside, and the node's end.
#include "platform/audio/InterAppNodeServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/audio/Component.h"
#include "platform/audio/InterAppHost.h"
#include "platform/audio/InterAppWire.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/OutputUnit.h"

namespace {

using namespace audio;
namespace fs = std::filesystem;

const ComponentDescription kNode{fourCC("aurg"), fourCC("lksp"), fourCC("vdlk")};

// The published app: output = 0.5 left, 0.25 right, plus the host's input; one transport
// call per cycle while connected.
struct PublishedApp {
    std::shared_ptr<OutputUnit> unit;
    std::atomic<bool> connected{false};
    std::atomic<int> connectionReports{0};
    std::atomic<bool> reportedOnCallerThread{false};
    std::thread::id testThread = std::this_thread::get_id();
    HostCallbacks host;  // written by the listener, read by render: both on the serving thread
    std::atomic<Status> lastTransport{0};
    double start = 0, end = 0;
    std::string url;
    float input[2 * 4096] = {};
    std::atomic<int> renderMillis{0};  // a slow node

    static Status render(void* ref, RenderActionFlags*, const TimeStamp* ts, uint32_t, uint32_t frames,
                         BufferList* data) {
        auto* app = static_cast<PublishedApp*>(ref);
        if (int ms = app->renderMillis.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        auto* out = static_cast<float*>(data->buffers[0].data);
        bool withInput = false;
        if (app->connected.load()) {
            BufferList in;
            in.count = 1;
            in.buffers[0] = {2, uint32_t(frames * 2 * sizeof(float)), app->input};
            withInput = app->unit->render(nullptr, *ts, 1, frames, &in) == status::ok;
            if (app->host.transportStateProc2)
                app->lastTransport.store(app->host.transportStateProc2(app->host.hostUserData, nullptr,
                                                                       nullptr, nullptr, nullptr, nullptr,
                                                                       &app->start, &app->end));
        }
        for (uint32_t f = 0; f < frames; ++f) {
            out[2 * f] = 0.5f + (withInput ? app->input[2 * f] : 0.0f);
            out[2 * f + 1] = 0.25f + (withInput ? app->input[2 * f + 1] : 0.0f);
        }
        return status::ok;
    }
    static void listener(void* ref, Unit* unit, Property, Scope, Element) {
        auto* app = static_cast<PublishedApp*>(ref);
        bool c = false;
        unit->isInterAppConnected(&c);
        if (c) {
            unit->hostCallbacks(&app->host);
            unit->peerURL(&app->url);
        }
        app->connected.store(c);
        app->connectionReports.fetch_add(1);
        if (std::this_thread::get_id() == app->testThread) app->reportedOnCallerThread.store(true);
    }

    PublishedApp() {
        std::shared_ptr<Unit> u;
        EXPECT_EQ(Component::find(
                      {component::typeOutput, component::subtypeRemoteIO, component::manufacturerSystem})
                      ->newInstance(&u),
                  status::ok);
        unit = std::dynamic_pointer_cast<OutputUnit>(u);
        unit->setStreamFormat(Scope::Input, 0, StreamFormat::floatInterleaved(44100, 2));
        unit->setRenderCallback(Scope::Input, 0, {&PublishedApp::render, this});
        unit->addPropertyListener(Property::IsInterAppConnected, &PublishedApp::listener, this);
        unit->initialize();
    }
};

class InterAppNodeServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("lk-iaa-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        setenv("LARKSPAN_IAA_DIR", dir.c_str(), 1);
        ManualDriver::install();
    }
    void TearDown() override {
        setOutputDriverFactory({});
        unsetenv("LARKSPAN_IAA_DIR");
        fs::remove_all(dir);
    }
    size_t nodes() const {
        size_t n = 0;
        if (fs::exists(dir))
            for (auto& e : fs::directory_iterator(dir))
                n += e.path().filename().string().rfind("61757267-", 0) == 0;
        return n;
    }
    fs::path dir;
};

TEST_F(InterAppNodeServerTest, HostInAnotherProcessPullsTheNodeWithInputAndScriptedBeats) {
    PublishedApp app;
    ASSERT_EQ(app.unit->start(), status::ok);
    app.unit->publish(kNode, "Node", 1);
    EXPECT_EQ(nodes(), 1u);

    InterAppHost host;
    host.scriptBeats(0.0001502, 0.0001582);
    host.setInput([](uint32_t n, BufferList* data) {
        auto* out = static_cast<float*>(data->buffers[0].data);
        for (uint32_t f = 0; f < n; ++f) {
            out[2 * f] = 0.125f;
            out[2 * f + 1] = 0.0f;
        }
    });
    ASSERT_EQ(host.connectRemote(kNode, "hub://"), status::ok);
    EXPECT_EQ(host.remoteFormat().sampleRate, 44100);
    EXPECT_EQ(host.remoteFormat().channelsPerFrame, 2u);
    ASSERT_TRUE(app.connected.load());  // reported before the connect answer
    EXPECT_FALSE(app.reportedOnCallerThread.load());
    EXPECT_EQ(app.url, "hub://");
    // The host's transport state is the cycle's: outside one, nobody is answered.
    double start = 0, end = 0;
    EXPECT_EQ(app.host.transportStateProc2(app.host.hostUserData, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           &start, &end),
              status::noConnection);

    // The device stands aside while the host drives the unit.
    std::vector<float> device = ManualDriver::of(*app.unit)->pull(64);
    for (float v : device) ASSERT_EQ(v, 0.0f);

    std::vector<std::vector<float>> cycles;
    host.startPulling(256, 10, [&](const BufferList& data, RenderActionFlags) {
        const auto* s = static_cast<const float*>(data.buffers[0].data);
        cycles.emplace_back(s, s + data.buffers[0].byteSize / sizeof(float));
    });
    host.waitUntilPulled();
    ASSERT_EQ(cycles.size(), 10u);
    for (auto& c : cycles) {
        ASSERT_EQ(c.size(), 512u);
        EXPECT_EQ(c[0], 0.625f);
        EXPECT_EQ(c[511], 0.25f);
    }
    EXPECT_EQ(host.transportCalls(), 10);
    EXPECT_EQ(app.lastTransport.load(), status::ok);
    EXPECT_EQ(app.start, 0.0001502);
    EXPECT_EQ(app.end, 0.0001582);

    host.scriptFailure(-50);
    host.startPulling(128, 3);
    host.waitUntilPulled();
    EXPECT_EQ(app.lastTransport.load(), -50);
    EXPECT_EQ(host.transportCalls(), 13);
    EXPECT_EQ(host.remoteStatus(), status::ok);  // the cycles themselves succeeded

    host.disconnect();
    EXPECT_FALSE(app.connected.load());
    EXPECT_EQ(app.connectionReports.load(), 2);
    device = ManualDriver::of(*app.unit)->pull(4);
    EXPECT_EQ(device[0], 0.5f);  // the device renders again
    // A copy of the host's callbacks kept past the connection (the bus ports keep one, and
    // may call it from the device's render before they hear of the end) is answered
    // noConnection, and reads nothing of a cycle, from any thread.
    for (int i = 0; i < 2; ++i) {
        Status stale = status::ok;
        auto call = [&] {
            stale = app.host.transportStateProc2(app.host.hostUserData, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, &start, &end);
        };
        if (i == 0) call(); else std::thread(call).join();
        EXPECT_EQ(stale, status::noConnection);
    }

    app.unit->stop();
    app.unit.reset();  // the node goes with its unit
    EXPECT_EQ(nodes(), 0u);
    // ... and after the node and its thread have gone.
    EXPECT_EQ(app.host.transportStateProc2(app.host.hostUserData, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           &start, &end),
              status::noConnection);
    InterAppHost late;
    EXPECT_EQ(late.connectRemote(kNode, "hub://"), status::noConnection);
}

// Pulls stopped while the node still renders: the late answer is not taken for the answer
// of the next run's first cycle.
TEST_F(InterAppNodeServerTest, AnAnswerArrivingAfterStopIsNotTakenForTheNextCycle) {
    PublishedApp app;
    app.unit->publish(kNode, "Node", 1);
    InterAppHost host;
    std::atomic<int> counter{0};
    float lastInput = 0;  // the pulling thread's
    host.setInput([&](uint32_t n, BufferList* data) {
        lastInput = float(counter.fetch_add(1) + 1) / 64;
        auto* out = static_cast<float*>(data->buffers[0].data);
        for (uint32_t f = 0; f < n; ++f) out[2 * f] = out[2 * f + 1] = lastInput;
    });
    ASSERT_EQ(host.connectRemote(kNode, "hub://"), status::ok);
    app.renderMillis.store(300);
    host.startPulling(64);
    while (counter.load() == 0) std::this_thread::yield();
    host.stop();  // its cycle's answer is still 300 ms away
    app.renderMillis.store(0);
    int mismatches = 0, seen = 0;
    host.startPulling(64, 5, [&](const BufferList& data, RenderActionFlags) {
        ++seen;
        if (static_cast<const float*>(data.buffers[0].data)[0] != 0.5f + lastInput) ++mismatches;
    });
    host.waitUntilPulled();
    EXPECT_EQ(seen, 5);
    EXPECT_EQ(mismatches, 0);
    host.disconnect();
}

TEST_F(InterAppNodeServerTest, UnknownNodesAndStaleNamesAreNotConnected) {
    PublishedApp app;
    app.unit->publish(kNode, "Node", 1);
    // A name left behind by a process that is gone: nothing listens there. It sorts first.
    const fs::path stale =
        dir / (interapp::nodePrefix(kNode.type, kNode.subtype, kNode.manufacturer) + "0-0");
    {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    InterAppHost host;
    EXPECT_EQ(host.connectRemote({fourCC("aurg"), fourCC("lksp"), fourCC("xxxx")}, "hub://"),
              status::noConnection);
    EXPECT_EQ(host.connectRemote(kNode, "hub://"), status::ok);  // past the stale name
    EXPECT_TRUE(app.connected.load());
    host.disconnect();
    EXPECT_FALSE(app.connected.load());

    // Without a runtime folder the nodes' folder is a private one of this user's in the
    // temporary folder; nothing of the first folder is found there.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = runtime ? runtime : "";
    const char* tmp = std::getenv("TMPDIR");
    const std::string savedTmp = tmp ? tmp : "";
    unsetenv("LARKSPAN_IAA_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    setenv("TMPDIR", dir.c_str(), 1);
    EXPECT_EQ(interapp::directory(), (dir / ("larkspan-iaa-" + std::to_string(::getuid()))).string());
    EXPECT_EQ(host.connectRemote(kNode, "hub://"), status::noConnection);
    if (runtime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    if (tmp) setenv("TMPDIR", savedTmp.c_str(), 1); else unsetenv("TMPDIR");
}

// The private folder without a runtime folder: made 0700 when missing, kept when it is the
// user's own and closed to others, and refused (units stay in their process) when it is
// open to others, not a folder, or another user's.
TEST_F(InterAppNodeServerTest, PrivateFolderIsTheUsersOwnOrNone) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        bool used;
    };
    const Case cases[] = {
        {"missing", [](const fs::path&) {}, true},
        {"own and private", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0700); }, true},
        {"open to others", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0755); }, false},
        {"a link to a folder", [](const fs::path& p) {
             fs::create_directory(p.string() + ".real");
             ::chmod((p.string() + ".real").c_str(), 0700);
             fs::create_directory_symlink(p.string() + ".real", p);
         }, false},
        {"another user's", [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
             if (::chown(p.c_str(), ::getuid() == 0 ? 65534 : ::getuid(), ::getgid()) != 0) return;
         }, ::getuid() != 0},  // only root can give a folder away
    };
    const char* tmp = std::getenv("TMPDIR");
    const std::string savedTmp = tmp ? tmp : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        setenv("TMPDIR", dir.c_str(), 1);
        const fs::path folder = dir / ("larkspan-iaa-" + std::to_string(::getuid()));
        c.prepare(folder);
        const std::string got = interapp::privateDirectory();
        EXPECT_EQ(got, c.used ? folder.string() : std::string());
        if (c.used) {
            struct stat st {};
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
            EXPECT_EQ(st.st_uid, ::getuid());
        }
    }
    if (tmp) setenv("TMPDIR", savedTmp.c_str(), 1); else unsetenv("TMPDIR");
}

}  // namespace
