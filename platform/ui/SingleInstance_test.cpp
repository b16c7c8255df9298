/*
 * Checks how launch arguments turn into URLs and how a primary instance's socket handles
 * hand-overs from later launches. The fixture points the file manager's sandbox root into a
 * per-test temporary directory, so sockets made through `acquire("lktest")` live under it. One
 * test writes raw bytes to a primary's socket to check that malformed or stalled messages are
 * refused before they reach the handler. Another checks stale-socket replacement. The last spawns
 * this same test binary as a child whose `applicationMain` must hand its file to the parent and
 * exit 0 without launching the app.
 */
#include "platform/ui/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/testing/SelfSpawn.h"

namespace ui {
namespace {

TEST(LaunchArguments, FilesAndURLsBecomeURLsAndOptionsAreSkipped) {
    // Relative paths resolve against the directory passed in, so "../other dir/b.mp3" from
    // /home/u/Music becomes /home/u/other%20dir/b.mp3 with the space escaped. Absolute paths and
    // strings carrying a scheme pass through, and options starting with a dash are dropped until
    // "--". After "--", "-dash.wav" counts as a file. "C:odd" is expected to become a file URL as
    // well.
    std::vector<std::string> args{"-VIVOzezeEnabled", "song.m4a", "../other dir/b.mp3", "/abs/c.wav",
                                  "https://example.com/x?y=1", "Larkspan-1.0.soundpaste:?title=T", "--",
                                  "-dash.wav", "C:odd"};
    auto urls = urlsFromArguments(args, "/home/u/Music");
    EXPECT_EQ(urls, (std::vector<std::string>{
                        "file:///home/u/Music/song.m4a", "file:///home/u/other%20dir/b.mp3", "file:///abs/c.wav",
                        "https://example.com/x?y=1", "Larkspan-1.0.soundpaste:?title=T",
                        "file:///home/u/Music/-dash.wav", "file:///home/u/Music/C:odd"}));
    // Options alone give no URLs at all.
    EXPECT_TRUE(urlsFromArguments({"-a", "--b"}, "/").empty());
}

class SingleInstanceTest : public ::testing::Test {
protected:
    // Each test gets its own sandbox root inside `dir`, so one test's socket cannot collide with
    // another's; TearDown undoes the setting.
    void SetUp() override { fnd::FileManager::setSandboxRoot(dir / "sandbox"); }
    void TearDown() override { fnd::FileManager::setSandboxRoot(""); }
    lktest::TempDir dir;
};

// A raw client that connects and writes bytes of its choosing.
int connectRaw(const std::string& path) {
    // Returns -1 when the connect fails, and the caller asserts on that; `sun_path` is zeroed
    // first and copied with one byte to spare, so the path stays NUL-terminated.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(SingleInstanceTest, MalformedOrStalledHandOversAreRefusedWithoutReachingTheHandler) {
    dispatch::VirtualClock clock;
    std::unique_ptr<SingleInstance> primary;
    // The first acquire in a fresh sandbox must come back as Primary; `primary` then owns the
    // listening socket for the rest of the test.
    auto role = SingleInstance::acquire("lktest", {}, &primary);
    ASSERT_TRUE(role);
    ASSERT_EQ(*role, SingleInstance::Role::Primary);
    std::vector<std::vector<std::string>> got;
    primary->setHandler([&](const std::vector<std::string>& urls) { got.push_back(urls); });

    // Builds the 8-byte magic followed by a 4-byte little-endian URL count, e.g. count 1 gives the
    // bytes 01 00 00 00 after the magic.
    auto withCount = [](uint32_t count) {
        std::string m = "LKOPEN01";
        for (int i = 0; i < 4; ++i) m.push_back(char((count >> (8 * i)) & 0xff));
        return m;
    };
    std::string tooLong = withCount(1);
    // Declares one URL whose length field is one byte over `kMaxURLBytes`, so the size check alone
    // must reject it.
    uint32_t big = SingleInstance::kMaxURLBytes + 1;
    for (int i = 0; i < 4; ++i) tooLong.push_back(char((big >> (8 * i)) & 0xff));
    // One URL of length 2 whose bytes 0xff 0xfe are not valid UTF-8.
    std::string badUtf8 = withCount(1) + std::string("\x02\0\0\0\xff\xfe", 6);
    // A well-formed message with one extra byte after it, so the server must insist that the
    // message ends exactly.
    std::string trailing = SingleInstance::encode({"file:///a"}) + "x";
    struct Case {
        const char* what;
        std::string bytes;
    };
    // "closed early" promises two URLs but sends none before the write side is shut down.
    for (const Case& c : {Case{"wrong magic", "HELLO, WORLD"}, Case{"too many URLs", withCount(100000)},
                          Case{"URL too long", tooLong}, Case{"not UTF-8", badUtf8}, Case{"trailing bytes", trailing},
                          Case{"closed early", withCount(2)}}) {
        SCOPED_TRACE(c.what);
        int fd = connectRaw(primary->path());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        ::shutdown(fd, SHUT_WR);
        // The server's reads run on the run loop, so draining it makes the refusal happen before
        // the checks below.
        clock.runUntilIdle();
        EXPECT_EQ(primary->pendingConnections(), 0u);
        char answer = 0;
        // The refusal byte must already be waiting, since MSG_DONTWAIT makes the read fail instead
        // of block.
        EXPECT_EQ(::recv(fd, &answer, 1, MSG_DONTWAIT), 1);
        EXPECT_EQ(answer, 'E');
        ::close(fd);
    }
    EXPECT_TRUE(got.empty());

    // A sender that stops half-way is dropped after the idle timeout (virtual time).
    int fd = connectRaw(primary->path());
    ASSERT_GE(fd, 0);
    // Only the first 14 bytes of a valid message go out, and the write side stays open, so the
    // server keeps waiting for the rest.
    std::string half = SingleInstance::encode({"file:///x"}).substr(0, 14);
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), ssize_t(half.size()));
    clock.runUntilIdle();
    EXPECT_EQ(primary->pendingConnections(), 1u);
    // Virtual time moves only through `advance`. Half a second before the timeout the connection
    // is still held.
    clock.advance(SingleInstance::kIdleTimeout - 0.5);
    EXPECT_EQ(primary->pendingConnections(), 1u);
    // Half a second after the timeout it has been dropped, and the handler was never called.
    clock.advance(1);
    EXPECT_EQ(primary->pendingConnections(), 0u);
    ::close(fd);
    EXPECT_TRUE(got.empty());
}

TEST_F(SingleInstanceTest, SocketLeftByADeadInstanceIsReplaced) {
    // Same path that `acquire("lktest")` binds, computed before any instance exists.
    const std::string path = SingleInstance::socketPath("lktest");
    {
        // A first instance that ran here once (it made the socket's folder)...
        std::unique_ptr<SingleInstance> first;
        ASSERT_TRUE(SingleInstance::acquire("lktest", {}, &first));
        first.reset();
        // ...and then left the file behind, as a crashed process does: a socket nobody
        // listens on.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // Binding without listening leaves a socket file that refuses connections, which is what a
        // crashed primary leaves behind.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    }
    std::unique_ptr<SingleInstance> second;
    auto role = SingleInstance::acquire("lktest", {}, &second);
    ASSERT_TRUE(role) << role.error().description();
    // The stale socket is replaced, and the new instance becomes primary rather than failing or
    // becoming a client.
    EXPECT_EQ(*role, SingleInstance::Role::Primary);
    // Something that is not a socket in the way is an error, not a deletion.
    second.reset();
    // A regular file at the socket path must make acquire fail, and the file must survive with its
    // contents.
    std::ofstream(path) << "keep me";
    std::unique_ptr<SingleInstance> third;
    EXPECT_FALSE(SingleInstance::acquire("lktest", {}, &third));
    EXPECT_TRUE(std::ifstream(path).good());
}

// The app's delegate: records what it was asked to open.
struct OpeningDelegate : ApplicationDelegate {
    std::vector<std::pair<std::string, std::string>> opened;  // url, source
    fnd::Dictionary launchOptions;
    bool didFinishLaunching(Application&, const fnd::Dictionary& options) override {
        launchOptions = options;
        return true;
    }
    bool openURL(Application&, const std::string& url, const fnd::Dictionary& options) override {
        // Keeps the source option next to each URL so the test can check where the open came from.
        opened.emplace_back(url, options[kOpenURLSourceKey].string());
        return true;
    }
};

// A second launch with a file argument hands it to the first instance and exits 0; the
// first instance's delegate gets it through openURL.
TEST_F(SingleInstanceTest, SecondLaunchHandsItsFileToTheFirstInstance) {
    // The child finds the socket through its $XDG_RUNTIME_DIR.
    lktest::TempDir runtime;
    std::unique_ptr<SingleInstance> primary;
    // Binds the path the child is expected to reach from its XDG_RUNTIME_DIR and the name
    // "lktest-app" passed to applicationMain below.
    auto role = SingleInstance::acquireAt(runtime.path() + "/larkspan/lktest-app.socket", {}, &primary);
    ASSERT_TRUE(role);
    ASSERT_EQ(*role, SingleInstance::Role::Primary);

    auto delegate = std::make_shared<OpeningDelegate>();
    Application::shared().launch(delegate);
    // Received URLs reach the app delegate through `deliverOpenedURLs`, which must call `openURL`
    // with "second launch" as its source.
    primary->setHandler([](const std::vector<std::string>& urls) { deliverOpenedURLs(urls, "second launch"); });

    // The space in the name checks that the file URL is escaped on both sides of the hand-over.
    const std::string song = dir / "My Song.m4a";
    std::ofstream(song) << "audio";
    // Runs only the SecondLaunchChild.Main test in a child process, with the runtime directory and
    // the flag that test needs; the leading option must be skipped as in the first test.
    pid_t pid = lktest::spawnSelf("SecondLaunchChild.Main",
                                  {{"XDG_RUNTIME_DIR", runtime.path()}, {"LK_CHILD_LAUNCH", "1"}},
                                  {"-VIVOzezeEnabled", song});
    ASSERT_GT(pid, 0);
    // Pumps the main run loop until the delegate has opened something, giving up after 30.
    dispatch::RunLoop::main().runUntil([&] { return !delegate->opened.empty(); }, 30);
    EXPECT_EQ(lktest::waitExit(pid), 0);
    ASSERT_EQ(delegate->opened.size(), 1u);
    EXPECT_EQ(delegate->opened[0].first, fnd::URL::fileURL(song).absoluteString());
    EXPECT_EQ(delegate->opened[0].second, "second launch");
    Application::shared().shutdown();
}

// The child: a full applicationMain that must hand over and return without running.
TEST(SecondLaunchChild, Main) {
    // Run directly by the test runner, this test does nothing; only the spawned child sets
    // LK_CHILD_LAUNCH.
    if (!std::getenv("LK_CHILD_LAUNCH")) GTEST_SKIP() << "runs as a child process only";
    std::vector<std::string> args = ::testing::internal::GetArgvs();
    std::vector<char*> argv{const_cast<char*>("larkspan")};
    // Drops gtest's own flags so applicationMain sees only the option and the file, behind a fixed
    // program name.
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].rfind("--gtest", 0) != 0) argv.push_back(args[i].data());
    struct NeverLaunched : ApplicationDelegate {
        bool didFinishLaunching(Application&, const fnd::Dictionary&) override {
            ADD_FAILURE() << "the second launch must not run the app";
            Application::shared().terminate();
            return false;
        }
    };
    // Because a primary already holds the socket, applicationMain must send the file over and
    // return 0 without ever calling didFinishLaunching.
    int status = applicationMain(int(argv.size()), argv.data(), std::make_shared<NeverLaunched>(),
                                 ApplicationMainOptions{"lktest-app"});
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ui
