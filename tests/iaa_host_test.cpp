// Two processes over inter-app audio: tools/iaa-host connects to the node that
// iaa-publisher publishes, pulls it with input, scripts the transport answers (the hub's
// beats, other beats, a failure), prints levels and disconnects. Every wait is bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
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
    // Starts iaa-host pulling in real time until released: true once it is connected.
    bool held(ChildProcess& h, std::vector<std::string> args) {
        args.insert(args.begin(), {std::string(LK_BINARY_DIR) + "/tools/iaa-host", "--pace", "--cycles", "0"});
        return h.start(args, env, 1, true) && h.waitFor("connected", 20, true) != "";
    }
    // Tells a held iaa-host to quit: true once it disconnected and ended well.
    static bool release(ChildProcess& h) {
        h.sendInput("quit\n");
        h.closeInput();
        return h.waitFor("disconnected", 20) != "" && h.waitExit(10) == 0;
    }
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        for (auto& l : lines)
            if (l == line) return true;
        return false;
    }
    // The first line of `child` (read already, or arriving within `seconds`) holding `text`.
    static std::string expect(ChildProcess& child, const std::string& text, double seconds = 10) {
        return expectSince(child, 0, text, seconds);
    }
    // As expect(), among the lines from number `from` on.
    static std::string expectSince(ChildProcess& child, size_t from, const std::string& text, double seconds = 10) {
        for (size_t i = from; i < child.lines.size(); ++i)
            if (child.lines[i].find(text) != std::string::npos) return child.lines[i];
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

// Without $XDG_RUNTIME_DIR (and $LARKSPAN_IAA_DIR) the two processes still meet, in the
// user's private folder in the temporary folder.
TEST_F(IaaHostE2E, WithoutARuntimeFolderTheHostFindsTheNodeInThePrivateFolder) {
    env = {"TMPDIR=" + dir.string(), "SDL_AUDIODRIVER=dummy", lktest::leakCheckOptions()};
    ChildProcess publisher;
    ASSERT_TRUE(publisher.start({std::string(LK_BINARY_DIR) + "/tests/iaa-publisher", "aurg", "lksp", "vdlk"},
                                env, 1));
    ASSERT_NE(expect(publisher, "published", 20), "");
    const fs::path folder = dir / ("larkspan-iaa-" + std::to_string(::getuid()));
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    int status = -1;
    auto lines = host({"--cycles", "20", "--report", "10", "--input", "0.25", "0", "aurg", "lksp", "vdlk"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(lines, "connected 44100 2"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "levels -2.50 -12.04"), 2);
    EXPECT_NE(expect(publisher, "iaa connected iaa-host://", 10), "");
    EXPECT_EQ(publisher.stop(SIGTERM, 10), 0);
}

// The app's own sender port as the node: it follows the connection of a host in another
// process and tells the hub (whose transport call answers the hub's cycle beats) from
// any other host.
TEST_F(IaaHostE2E, SenderPortTellsTheHubFromOtherHostsInAnotherProcess) {
    ChildProcess publisher;
    ASSERT_TRUE(publisher.start({std::string(LK_BINARY_DIR) + "/tests/iaa-publisher", "--sender-port"}, env, 1));
    ASSERT_NE(expect(publisher, "published", 20), "");

    // The host plays the node until told to quit, so the port's main-thread checks have all
    // the time a real connection gives them, however slowly this machine runs them.
    {
        ChildProcess hub;
        ASSERT_TRUE(held(hub, {"aurg", "lksp", "vdlk"}));
        EXPECT_NE(expect(publisher, "sender connected"), "");
        EXPECT_NE(expect(publisher, "hub yes"), "");
        EXPECT_TRUE(release(hub));
    }
    EXPECT_NE(expect(publisher, "sender disconnected"), "");
    EXPECT_NE(expect(publisher, "hub no"), "");  // cleared with the connection

    const size_t before = publisher.lines.size();
    {
        ChildProcess other;
        ASSERT_TRUE(held(other, {"--beats", "0.0001502", "0.0001583", "aurg", "lksp", "vdlk"}));
        EXPECT_NE(expectSince(publisher, before, "sender connected"), "");
        EXPECT_NE(expectSince(publisher, before, "transport ok 0.0001502 0.0001583"), "");
        EXPECT_TRUE(release(other));
    }
    EXPECT_NE(expectSince(publisher, before, "sender disconnected"), "");
    for (size_t i = before; i < publisher.lines.size(); ++i) EXPECT_NE(publisher.lines[i], "hub yes");
    EXPECT_EQ(publisher.stop(SIGTERM, 10), 0);
}

}  // namespace
