// Two apps built around the bus controller, in separate processes, over loopback
// discovery. The partner program is tests/peer/pavirel_test_peer.cpp; every wait is bounded.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tests/testing/BusPeerProgram.h"
#include "platform/net/testing/DiscoveryPort.h"

namespace {

namespace fs = std::filesystem;

// A tests/peer/pavirel_test_peer.cpp process running app `executable`.
class TestPeer : public lktest::BusPeerProgram {
  public:
    // Starts the built pavirel-test-peer in `dir`, passing `executable` as its only argument,
    // which the peer takes as its app name.
    TestPeer(const fs::path& dir, const std::string& executable, uint16_t discoveryPort)
        : BusPeerProgram(std::string(LK_BINARY_DIR) + "/tests/pavirel-test-peer", dir, executable,
                         discoveryPort, {executable}) {}
    // The position of `text` in the child's output; the tests compare two such positions to check
    // the order of reports.
    size_t indexOf(const std::string& text) { return child().indexOf(text); }
};

class ControllerTwoProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        // The process id and a random number keep concurrent runs from sharing one folder, which
        // `TearDown` removes whole after each test.
        dir_ = fs::temp_directory_path() /
               ("controller-two-process-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Both peers of a test are given this one port, so loopback discovery finds them to each
    // other.
    const net_test::DiscoveryPort discoveryPort_;
    fs::path dir_;
};

TEST_F(ControllerTwoProcess, EachSeesTheOtherOnceIconFirst) {
    TestPeer synth(dir_, "Synth", discoveryPort_);
    TestPeer drums(dir_, "Drums", discoveryPort_);
    ASSERT_TRUE(synth.started() && drums.started());
    ASSERT_EQ(synth.expect("ready "), "ready Synth");
    ASSERT_EQ(drums.expect("ready "), "ready Drums");
    ASSERT_EQ(synth.expect("appeared "), "appeared Drums");
    ASSERT_EQ(drums.expect("appeared "), "appeared Synth");
    // A peer's icon must be reported before the peer is announced.
    EXPECT_LT(synth.indexOf("icon Drums"), synth.indexOf("appeared Drums"));
    EXPECT_LT(drums.indexOf("icon Synth"), drums.indexOf("appeared Synth"));
    // Discovery keeps resolving the other for a while; it stays announced once.
    synth.command("quit");
    ASSERT_FALSE(synth.expect("bye").empty());
    ASSERT_FALSE(drums.expect("left Synth").empty());
    EXPECT_EQ(synth.count("appeared Drums"), 1u);
    EXPECT_EQ(drums.count("appeared Synth"), 1u);
    // Neither app is the hub, so `pavirelAppRunning` must never be reported set.
    EXPECT_EQ(drums.count("running 1"), 0u);
}

TEST_F(ControllerTwoProcess, AHubOnThisDeviceSetsPavirelAppRunningUntilItQuits) {
    TestPeer app(dir_, "Synth", discoveryPort_);
    TestPeer hub(dir_, "Pavirel2", discoveryPort_);
    ASSERT_TRUE(app.started() && hub.started());
    ASSERT_EQ(hub.expect("ready "), "ready Pavirel");
    ASSERT_EQ(app.expect("appeared "), "appeared Pavirel");
    ASSERT_FALSE(app.expect("running 1").empty());
    hub.command("quit");
    ASSERT_FALSE(hub.expect("bye").empty());
    EXPECT_EQ(hub.child().waitExit(5), 0);
    // Once the hub has exited, the app gets up to 15 seconds to see `pavirelAppRunning` cleared.
    ASSERT_FALSE(app.expect("running 0", 15).empty());
    EXPECT_FALSE(app.expect("left Pavirel", 5).empty());
}

}  // namespace
