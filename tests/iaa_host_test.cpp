// Two processes over inter-app audio: tools/iaa-host connects to the node that
// iaa-publisher publishes, pulls it with input, scripts the transport answers (the hub's
// beats, other beats, a failure), prints levels and disconnects. Every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using lktest::ChildProcess;

class IaaHostE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("lk-iaa-e2e-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        env = {"LARKSPAN_IAA_DIR=" + (dir / "nodes").string(), "SDL_AUDIODRIVER=dummy",
               lktest::leakCheckOptions()};
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs iaa-host to its end; its output lines, and its exit status in `status`.
    std::vector<std::string> host(std::vector<std::string> args, int* status = nullptr) {
        ChildProcess h;
        args.insert(args.begin(), std::string(LK_BINARY_DIR) + "/tools/iaa-host");
        EXPECT_TRUE(h.start(args, env, 1));
        h.waitFor("disconnected", 20);
        if (h.lines.empty() || h.lines.back().rfind("no node", 0) != 0) h.waitFor("no node", 0.01);
        const int s = h.waitExit(10);
        if (status) *status = s;
        return h.lines;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        for (auto& l : lines)
            if (l == line) return true;
        return false;
    }
    // The first line of `child` (read already, or arriving within `seconds`) holding `text`.
    static std::string expect(ChildProcess& child, const std::string& text, double seconds = 10) {
        for (const auto& l : child.lines)
            if (l.find(text) != std::string::npos) return l;
        return child.waitFor(text, seconds);
    }
    size_t nodes() const {
        size_t n = 0;
        if (fs::exists(dir / "nodes"))
            for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "nodes")) ++n;
        return n;
    }
    fs::path dir;
    std::vector<std::string> env;
};

TEST_F(IaaHostE2E, HostPullsAPublishedNodeScriptsItsBeatsAndDisconnects) {
    ChildProcess publisher;
    ASSERT_TRUE(publisher.start({std::string(LK_BINARY_DIR) + "/tests/iaa-publisher", "aurg", "lksp", "vdlk"},
                                env, 1));
    ASSERT_NE(expect(publisher, "published", 20), "");
    EXPECT_EQ(nodes(), 1u);

    // The hub's beats, input 0.25 on the left: 0.75 and 0.25 come back.
    int status = -1;
    auto lines =
        host({"--cycles", "20", "--report", "10", "--input", "0.25", "0", "aurg", "lksp", "vdlk"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(lines, "connected 44100 2"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "levels -2.50 -12.04"), 2);
    EXPECT_TRUE(has(lines, "silent 0"));
    EXPECT_TRUE(has(lines, "transport-calls 20"));
    EXPECT_TRUE(has(lines, "disconnected"));
    EXPECT_NE(expect(publisher, "iaa connected iaa-host://", 10), "");
    EXPECT_NE(expect(publisher, "transport ok 0.0001502 0.0001582", 10), "");
    EXPECT_NE(expect(publisher, "iaa disconnected", 10), "");

    // Other beats, then a failing transport call: the node sees each.
    lines = host({"--cycles", "5", "--report", "5", "--beats", "0.0001502", "0.0001583", "--url", "other://",
                  "aurg", "lksp", "vdlk"});
    EXPECT_TRUE(has(lines, "levels -6.02 -12.04"));  // no input this time
    EXPECT_NE(expect(publisher, "iaa connected other://", 10), "");
    EXPECT_NE(expect(publisher, "transport ok 0.0001502 0.0001583", 10), "");
    lines = host({"--cycles", "5", "--fail", "-50", "aurg", "lksp", "vdlk"});
    EXPECT_TRUE(has(lines, "transport-calls 5"));
    EXPECT_NE(expect(publisher, "transport failed -50", 10), "");

    // Nothing published under another description.
    lines = host({"aurg", "lksp", "xxxx"}, &status);
    EXPECT_EQ(status, 2);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("no node aurg lksp xxxx", 0), 0u) << lines[0];

    // The publisher ends: its node goes with it.
    EXPECT_EQ(publisher.stop(SIGTERM, 10), 0);
    EXPECT_TRUE(publisher.logged("quit"));
    EXPECT_EQ(nodes(), 0u);
    lines = host({"aurg", "lksp", "vdlk"}, &status);
    EXPECT_EQ(status, 2);
}

// The app's own sender port as the node: it follows the connection of a host in another
// process and tells the hub (whose transport call answers the hub's cycle beats) from
// any other host.
TEST_F(IaaHostE2E, SenderPortTellsTheHubFromOtherHostsInAnotherProcess) {
    ChildProcess publisher;
    ASSERT_TRUE(publisher.start({std::string(LK_BINARY_DIR) + "/tests/iaa-publisher", "--sender-port"}, env, 1));
    ASSERT_NE(expect(publisher, "published", 20), "");

    // Paced, so the port's main-thread check has the time a real connection gives it.
    auto lines = host({"--pace", "--cycles", "40", "aurg", "lksp", "vdlk"});
    EXPECT_TRUE(has(lines, "disconnected"));
    EXPECT_NE(expect(publisher, "sender connected"), "");
    EXPECT_NE(expect(publisher, "hub yes"), "");
    EXPECT_NE(expect(publisher, "sender disconnected"), "");
    EXPECT_NE(expect(publisher, "hub no"), "");  // cleared with the connection

    const size_t before = publisher.lines.size();
    lines = host({"--pace", "--cycles", "40", "--beats", "0.0001502", "0.0001583", "aurg", "lksp", "vdlk"});
    EXPECT_TRUE(has(lines, "disconnected"));
    ASSERT_NE(expect(publisher, "transport ok 0.0001502 0.0001583"), "");
    publisher.waitFor("sender disconnected", 10);
    for (size_t i = before; i < publisher.lines.size(); ++i) EXPECT_NE(publisher.lines[i], "hub yes");
    EXPECT_EQ(publisher.stop(SIGTERM, 10), 0);
}

}  // namespace
