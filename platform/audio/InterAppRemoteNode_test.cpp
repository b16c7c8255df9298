// A node hosted at another rate than its own: a sine the published unit renders at the
// node's rate reaches a host at another rate at the same frequency in hertz, continuous
// from cycle to cycle (one sine fits the whole stream), in every channel the host asked for;
// an effect node hears the host's input at its own rate and answers at the host's. A
// connection given up while a stuck node's process has not answered yet is shut down by
// the time cancel() returns: the process, once it goes on, finds the hello and the end.
// Host and node share a process here, talking over the node server's socket;
// tests/other_app_nodes_test.cpp and the receiver port's hosting tests reach other
// processes and check the render thread's allocations.
#include "platform/audio/InterAppRemoteNode.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/Component.h"
#include "platform/audio/InterAppNodeServer.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Clock.h"

namespace {

using namespace audio;
namespace fs = std::filesystem;

const ComponentDescription kIARNNode{component::typeRemoteGenerator, fourCC("iarn"), fourCC("test")};
const ComponentDescription kIARNEffect{component::typeRemoteEffect, fourCC("iarx"), fourCC("test")};

constexpr double kIARNTone = 1000;  // hertz
constexpr double kIARNLevel = 0.5;
// How long a cycle here waits for the node's answer. These tests judge every cycle's audio,
// so a machine too busy to run the node's thread within a device's deadline must not cost
// them one.
constexpr double kIARNPatience = 60;

// The published app: a sine of kIARNTone at its own rate, by its own count of the frames
// it rendered (so a lost or repeated node cycle would break the sine).
struct IARNSine {
    std::shared_ptr<OutputUnit> unit;
    double rate = 0;
    uint32_t channels = 0;
    uint64_t count = 0;  // the serving thread's

    static Status render(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames,
                         BufferList* data) {
        auto* app = static_cast<IARNSine*>(ref);
        auto* out = static_cast<float*>(data->buffers[0].data);
        for (uint32_t f = 0; f < frames; ++f, ++app->count) {
            const float v =
                float(kIARNLevel * std::sin(2 * M_PI * kIARNTone * double(app->count) / app->rate));
            for (uint32_t c = 0; c < app->channels; ++c) out[f * app->channels + c] = v;
        }
        return status::ok;
    }

    IARNSine(double r, uint32_t ch) : rate(r), channels(ch) {
        std::shared_ptr<Unit> u;
        Component::find({component::typeOutput, component::subtypeRemoteIO, component::manufacturerSystem})
            ->newInstance(&u);
        unit = std::dynamic_pointer_cast<OutputUnit>(u);
        unit->setStreamFormat(Scope::Input, 0, StreamFormat::floatInterleaved(rate, channels));
        unit->setRenderCallback(Scope::Input, 0, {&IARNSine::render, this});
        unit->initialize();
        unit->publish(kIARNNode, "Sine", 1);
    }
    ~IARNSine() {
        InterAppNodeServer::shared().unpublish(unit.get());
        unit.reset();
    }
};

// The published effect app: its output is the input its host sends it.
struct IARNEcho {
    std::shared_ptr<OutputUnit> unit;
    std::vector<float> input = std::vector<float>(2 * 4096);  // the serving thread's

    static Status render(void* ref, RenderActionFlags*, const TimeStamp* ts, uint32_t, uint32_t frames,
                         BufferList* data) {
        auto* app = static_cast<IARNEcho*>(ref);
        auto* out = static_cast<float*>(data->buffers[0].data);
        BufferList in;
        in.count = 1;
        in.buffers[0] = {2, uint32_t(frames * 2 * sizeof(float)), app->input.data()};
        if (app->unit->render(nullptr, *ts, 1, frames, &in) != status::ok)
            std::fill(app->input.begin(), app->input.begin() + 2 * frames, 0.0f);
        std::copy(app->input.begin(), app->input.begin() + 2 * frames, out);
        return status::ok;
    }

    explicit IARNEcho(double rate) {
        std::shared_ptr<Unit> u;
        Component::find({component::typeOutput, component::subtypeRemoteIO, component::manufacturerSystem})
            ->newInstance(&u);
        unit = std::dynamic_pointer_cast<OutputUnit>(u);
        unit->setStreamFormat(Scope::Input, 0, StreamFormat::floatInterleaved(rate, 2));
        unit->setRenderCallback(Scope::Input, 0, {&IARNEcho::render, this});
        unit->initialize();
        unit->publish(kIARNEffect, "Echo", 1);
    }
    ~IARNEcho() {
        InterAppNodeServer::shared().unpublish(unit.get());
        unit.reset();
    }
};

// The host's input for an effect: a sine of kIARNTone at the host's rate, one buffer per
// channel, by its own count of the frames asked for.
struct IARNHostSine {
    double rate = 0;
    uint64_t count = 0;
    static Status render(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames,
                         BufferList* data) {
        auto* host = static_cast<IARNHostSine*>(ref);
        for (uint32_t f = 0; f < frames; ++f, ++host->count) {
            const float v =
                float(kIARNLevel * std::sin(2 * M_PI * kIARNTone * double(host->count) / host->rate));
            for (uint32_t b = 0; b < data->count; ++b) static_cast<float*>(data->buffers[b].data)[f] = v;
        }
        return status::ok;
    }
};

// Least-squares fit of a*sin + b*cos at `hertz` to x (sampled at `rate`) from frame `from`
// on: the amplitude, and the largest difference from the fit.
struct IARNFit {
    double amplitude = 0;
    double worstError = 0;
};

IARNFit iarnFit(const std::vector<float>& x, size_t from, double hertz, double rate) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t n = from; n < x.size(); ++n) {
        const double w = 2 * M_PI * hertz * double(n) / rate, s = std::sin(w), c = std::cos(w);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[n] * s;
        xc += x[n] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    IARNFit fit{std::hypot(a, b), 0};
    for (size_t n = from; n < x.size(); ++n) {
        const double w = 2 * M_PI * hertz * double(n) / rate;
        fit.worstError = std::max(fit.worstError, std::fabs(x[n] - (a * std::sin(w) + b * std::cos(w))));
    }
    return fit;
}

class InterAppRemoteNodeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("lk-iarn-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        setenv("LARKSPAN_IAA_DIR", dir.c_str(), 1);
        ManualDriver::install();
    }
    void TearDown() override {
        setOutputDriverFactory({});
        unsetenv("LARKSPAN_IAA_DIR");
        fs::remove_all(dir);
    }
    std::string nodePath() const {
        for (const auto& e : fs::directory_iterator(dir)) return e.path().string();
        return {};
    }
    fs::path dir;
};

TEST_F(InterAppRemoteNodeTest, ASineArrivesAtItsFrequencyAtTheHostsRate) {
    struct Case {
        double nodeRate;
        uint32_t nodeChannels;
        StreamFormat host;
        uint32_t cycle;
    };
    const Case cases[] = {
        {44100, 2, StreamFormat::floatNonInterleaved(48000, 2), 512},
        {48000, 2, StreamFormat::floatNonInterleaved(44100, 2), 512},
        {44100, 1, StreamFormat::floatInterleaved(96000, 2), 333},  // mono fills both channels
        {48000, 2, StreamFormat::int16Interleaved(22050, 2), 256},
        {44100, 2, StreamFormat::floatNonInterleaved(44100, 2), 512},  // the same rate, as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.nodeRate << " Hz node, " << c.host.sampleRate << " Hz host");
        IARNSine app(c.nodeRate, c.nodeChannels);
        std::shared_ptr<InterAppRemoteNode> node;
        ASSERT_EQ(InterAppRemoteNode::connect(nodePath(), kIARNNode, "", dispatch::Clock::now() + 10, &node),
                  status::ok);
        EXPECT_EQ(node->remoteFormat().sampleRate, c.nodeRate);
        node->setRenderAnswerLimit(kIARNPatience);
        ASSERT_EQ(node->setStreamFormat(Scope::Output, 0, c.host), status::ok);
        ASSERT_EQ(node->initialize(), status::ok);

        // Half a second at the host's rate, cycle by cycle.
        const size_t total = size_t(c.host.sampleRate / 2);
        std::vector<float> left, right;
        std::vector<float> a(c.cycle * 2), b(c.cycle);
        std::vector<int16_t> pcm(c.cycle * 2);
        TimeStamp ts;
        ts.flags = TimeStamp::sampleTimeValid;
        while (left.size() < total) {
            BufferList list;
            if (c.host.isNonInterleaved()) {
                list.count = 2;
                list.buffers[0] = {1, c.cycle * 4, a.data()};
                list.buffers[1] = {1, c.cycle * 4, b.data()};
            } else {
                list.count = 1;
                list.buffers[0] = {2, c.cycle * c.host.bytesPerFrame,
                                   c.host.isFloat() ? static_cast<void*>(a.data()) : pcm.data()};
            }
            ASSERT_EQ(node->render(nullptr, ts, 0, c.cycle, &list), status::ok);
            for (uint32_t i = 0; i < c.cycle; ++i) {
                if (c.host.isNonInterleaved()) {
                    left.push_back(a[i]);
                    right.push_back(b[i]);
                } else if (c.host.isFloat()) {
                    left.push_back(a[2 * i]);
                    right.push_back(a[2 * i + 1]);
                } else {
                    left.push_back(pcm[2 * i] / 32768.0f);
                    right.push_back(pcm[2 * i + 1] / 32768.0f);
                }
            }
            ts.sampleTime += c.cycle;
        }
        // Past the first cycle (the filter starts from silence), one sine at the tone's
        // frequency fits every sample; at the rate it was made it would not.
        const size_t from = c.cycle;
        const double tolerance = 0.001;
        for (const std::vector<float>* channel : {&left, &right}) {
            const IARNFit fit = iarnFit(*channel, from, kIARNTone, c.host.sampleRate);
            std::printf("[ measured ] %g Hz node, %g Hz host: amplitude %.4f, worst error %.5f\n", c.nodeRate,
                        c.host.sampleRate, fit.amplitude, fit.worstError);
            EXPECT_NEAR(fit.amplitude, kIARNLevel, 0.005);
            EXPECT_LT(fit.worstError, tolerance);
        }
        if (c.nodeRate != c.host.sampleRate) {
            const IARNFit unconverted =
                iarnFit(left, from, kIARNTone * c.host.sampleRate / c.nodeRate, c.host.sampleRate);
            EXPECT_GT(unconverted.worstError, 0.1);
        }
        node.reset();
    }
}

TEST_F(InterAppRemoteNodeTest, AnEffectHearsTheHostsInputAtItsOwnRateAndAnswersAtTheHosts) {
    IARNEcho app(48000);
    std::shared_ptr<InterAppRemoteNode> node;
    ASSERT_EQ(InterAppRemoteNode::connect(nodePath(), kIARNEffect, "", dispatch::Clock::now() + 10, &node),
              status::ok);
    node->setRenderAnswerLimit(kIARNPatience);
    IARNHostSine input{44100};
    const StreamFormat host = StreamFormat::floatNonInterleaved(44100, 2);
    ASSERT_EQ(node->setStreamFormat(Scope::Input, 0, host), status::ok);
    ASSERT_EQ(node->setStreamFormat(Scope::Output, 0, host), status::ok);
    ASSERT_EQ(node->setRenderCallback(Scope::Input, 0, {&IARNHostSine::render, &input}), status::ok);
    ASSERT_EQ(node->initialize(), status::ok);

    std::vector<float> left, right, a(512), b(512);
    TimeStamp ts;
    ts.flags = TimeStamp::sampleTimeValid;
    while (left.size() < 22050) {
        BufferList list;
        list.count = 2;
        list.buffers[0] = {1, 512 * 4, a.data()};
        list.buffers[1] = {1, 512 * 4, b.data()};
        ASSERT_EQ(node->render(nullptr, ts, 0, 512, &list), status::ok);
        left.insert(left.end(), a.begin(), a.end());
        right.insert(right.end(), b.begin(), b.end());
        ts.sampleTime += 512;
    }
    // Converted there and back, the sine comes back whole (past the converters' start).
    for (const std::vector<float>* channel : {&left, &right}) {
        const IARNFit fit = iarnFit(*channel, 2048, kIARNTone, 44100);
        std::printf("[ measured ] 44100 Hz host, 48000 Hz effect and back: amplitude %.4f, worst error %.5f\n",
                    fit.amplitude, fit.worstError);
        EXPECT_NEAR(fit.amplitude, kIARNLevel, 0.005);
        EXPECT_LT(fit.worstError, 0.001);
    }
    // The host's input was asked for at its own pace: about as much as was played.
    EXPECT_NEAR(double(input.count), double(left.size()), 2048);
    node.reset();
}

// A stuck node's process: its socket listens, but nothing takes the connections.
struct IARNStuckListener {
    std::string path;
    int fd = -1;
    explicit IARNStuckListener(const std::string& p) : path(p) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~IARNStuckListener() {
        ::close(fd);
        ::unlink(path.c_str());
    }
    // Whether a connection waits to be taken, within `ms` of real time.
    bool waiting(int ms) const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }
};

TEST_F(InterAppRemoteNodeTest, AGivenUpConnectionEndsBeforeTheStuckNodeAnswers) {
    fs::create_directories(dir);
    IARNStuckListener stuck((dir / "stuck").string());
    const double farDeadline = dispatch::Clock::now() + 3600;

    // Given up before it starts: no connection is made at all.
    InterAppRemoteNode::PendingConnect early;
    early.cancel();
    std::shared_ptr<InterAppRemoteNode> unit;
    EXPECT_EQ(InterAppRemoteNode::connect(stuck.path, kIARNNode, "", farDeadline, &unit, &early),
              status::initializationTimedOut);
    EXPECT_EQ(unit, nullptr);
    EXPECT_FALSE(stuck.waiting(0));

    // Given up while it waits for the answer.
    InterAppRemoteNode::PendingConnect pending;
    Status st = status::ok;
    std::thread host([&] { st = InterAppRemoteNode::connect(stuck.path, kIARNNode, "", farDeadline, &unit, &pending); });
    ASSERT_TRUE(stuck.waiting(20000));
    const int conn = ::accept4(stuck.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(conn, 0);
    pollfd hello{conn, POLLIN, 0};
    ASSERT_EQ(::poll(&hello, 1, 20000), 1);
    pending.cancel();
    // The node, getting to it only now, finds the hello and then the connection's end; its
    // answer reaches nobody.
    uint8_t packet[256];
    EXPECT_GT(::recv(conn, packet, sizeof packet, 0), 0);
    EXPECT_EQ(::recv(conn, packet, sizeof packet, 0), 0);
    const uint32_t answer[5] = {interapp::kConnected, 0, 0, 0, 2};
    EXPECT_LT(::send(conn, answer, sizeof answer, MSG_NOSIGNAL), 0);
    ::close(conn);
    host.join();
    EXPECT_EQ(st, status::initializationTimedOut);
    EXPECT_EQ(unit, nullptr);
}

}  // namespace
