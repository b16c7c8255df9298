/*
 * Tests SessionBus::address() and keepLibrariesFromLaunchingOne() by rewriting the bus variables
 * inside BusEnvironment scopes. It also binds a real Unix socket where the user's bus would be.
 * The libdbus test runs each case in a fresh copy of the test binary, because libdbus settles the
 * bus address once per process. The child counts forks with pthread_atfork and reports the result
 * through its exit status.
 */
#include "platform/media/SessionBus.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>

#include "platform/ui/testing/SelfSpawn.h"

namespace {

// Sets (or removes, for nullopt) the bus variables for one test and puts them back after.
// libdbus launches a bus only for an X display, so one is named (none need be there).
class BusEnvironment {
  public:
    // Saves all three variables before changing any, so the destructor restores the caller's exact
    // environment, including variables that were unset.
    BusEnvironment(std::optional<std::string> address, std::optional<std::string> runtime)
        : savedAddress_(get("DBUS_SESSION_BUS_ADDRESS")),
          savedRuntime_(get("XDG_RUNTIME_DIR")),
          savedDisplay_(get("DISPLAY")) {
        put("DBUS_SESSION_BUS_ADDRESS", address);
        put("XDG_RUNTIME_DIR", runtime);
        put("DISPLAY", std::string(":97"));
    }
    ~BusEnvironment() {
        put("DBUS_SESSION_BUS_ADDRESS", savedAddress_);
        put("XDG_RUNTIME_DIR", savedRuntime_);
        put("DISPLAY", savedDisplay_);
    }

  private:
    static std::optional<std::string> get(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void put(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    std::optional<std::string> savedAddress_, savedRuntime_, savedDisplay_;
};

// A listening socket at `path`, as the user's bus is.
class SocketFile {
  public:
    explicit SocketFile(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies one byte less than sun_path holds, so the zeroed struct keeps the path
        // terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        // The bind alone creates the socket file that address() looks for with stat.
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~SocketFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

  private:
    int fd_;
    bool bound_ = false;
};

}  // namespace

TEST(SessionBus, AddressIsTheRunningBusOrNone) {
    // withBus holds a socket named bus, while withoutBus stays an empty directory.
    lktest::TempDir withBus, withoutBus;
    SocketFile socket(withBus / "bus");
    ASSERT_TRUE(socket.bound());
    struct Case {
        const char* what;
        std::optional<std::string> address, runtime;
        std::string expected;
    };
    // Together the cases cover these rules. A set variable wins over the socket, and an empty
    // variable counts as unset. The socket is used only when it exists. kNoBusAddress gives ""
    // even with a socket present.
    const Case cases[] = {
        {"named", "unix:path=/run/user/1000/bus", withoutBus.path(), "unix:path=/run/user/1000/bus"},
        {"named beats the runtime socket", "tcp:host=localhost,port=1", withBus.path(), "tcp:host=localhost,port=1"},
        {"the user's bus socket", std::nullopt, withBus.path(), "unix:path=" + withBus.path() + "/bus"},
        {"empty name, the socket", "", withBus.path(), "unix:path=" + withBus.path() + "/bus"},
        {"no socket there", std::nullopt, withoutBus.path(), ""},
        {"nothing at all", std::nullopt, std::nullopt, ""},
        {"switched off", media::SessionBus::kNoBusAddress, withBus.path(), ""},
    };
    for (const Case& c : cases) {
        // Restored at the end of each iteration, so cases never see each other's variables.
        BusEnvironment env(c.address, c.runtime);
        EXPECT_EQ(media::SessionBus::address(), c.expected) << c.what;
    }
}

TEST(SessionBus, KeepingLibrariesFromLaunchingOneLeavesARunningBusAlone) {
    lktest::TempDir withBus, withoutBus;
    SocketFile socket(withBus / "bus");
    ASSERT_TRUE(socket.bound());
    {
        BusEnvironment env("unix:path=/run/user/1000/bus", withoutBus.path());
        media::SessionBus::keepLibrariesFromLaunchingOne();
        EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/run/user/1000/bus");
    }
    {
        BusEnvironment env(std::nullopt, withBus.path());
        media::SessionBus::keepLibrariesFromLaunchingOne();
        // A socket under XDG_RUNTIME_DIR counts as a running bus, so the variable stays unset.
        EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "libraries find the user's bus themselves";
    }
    {
        BusEnvironment env(std::nullopt, withoutBus.path());
        media::SessionBus::keepLibrariesFromLaunchingOne();
        // With neither a variable nor a socket, the marker is set and address() reads it back as
        // no bus.
        EXPECT_STREQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), media::SessionBus::kNoBusAddress);
        EXPECT_EQ(media::SessionBus::address(), "");
    }
}

// libdbus, which the display's set-up uses, asked for the session bus where none runs: it
// forks a launcher unless told there is none, and then it fails without forking. libdbus
// settles the session bus's address once per process, so each case is a process of its own;
// the child leaves with status 0 when nothing forked, 3 when something did.
TEST(SessionBus, WithoutABusLibdbusForksNoLauncher) {
    lktest::TempDir withoutBus;
    // Runs this binary's AsksLibdbusForTheSessionBus test in a child, with the mode and an empty
    // runtime directory. Returns -1 when the spawn fails.
    auto run = [&](const char* mode) {
        pid_t pid = lktest::spawnSelf("SessionBusChild.AsksLibdbusForTheSessionBus",
                                      {{"LK_SESSION_BUS_CHILD", mode}, {"XDG_RUNTIME_DIR", withoutBus.path()},
                                       {"DISPLAY", ":97"}});
        return pid > 0 ? lktest::waitExit(pid) : -1;
    };
    const int alone = run("alone");
    if (alone == 77) GTEST_SKIP() << "no libdbus here";
    // 77 means libdbus could not be loaded. A 0 when left alone means libdbus does not fork here,
    // so the kept case would prove nothing.
    if (alone == 0) GTEST_SKIP() << "libdbus launches no bus on this machine (no machine id)";
    EXPECT_EQ(alone, 3) << "left alone, libdbus forks to launch a bus";
    EXPECT_EQ(run("kept"), 0);
}

TEST(SessionBusChild, AsksLibdbusForTheSessionBus) {
    const char* mode = std::getenv("LK_SESSION_BUS_CHILD");
    // The variable is set only by the parent test, so a direct run skips.
    if (!mode) GTEST_SKIP() << "run by SessionBus.WithoutABusLibdbusForksNoLauncher";
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (std::strcmp(mode, "kept") == 0) media::SessionBus::keepLibrariesFromLaunchingOne();
    // Loaded at run time, so the test needs neither libdbus headers nor linking against it.
    void* dbus = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!dbus) std::_Exit(77);
    // Mirrors DBusError so dbus_error_init can fill one on the stack.
    struct Error {  // DBusError's layout
        const char* name;
        const char* message;
        unsigned dummy;
        void* padding;
    };
    auto errorInit = reinterpret_cast<void (*)(Error*)>(::dlsym(dbus, "dbus_error_init"));
    auto errorFree = reinterpret_cast<void (*)(Error*)>(::dlsym(dbus, "dbus_error_free"));
    auto busGetPrivate = reinterpret_cast<void* (*)(int, Error*)>(::dlsym(dbus, "dbus_bus_get_private"));
    if (!errorInit || !errorFree || !busGetPrivate) std::_Exit(77);
    // Static so the capture-less atfork handler, a plain function pointer, can reach it; the
    // prepare handler runs in the parent before every fork.
    static std::atomic<int> forks{0};
    ::pthread_atfork([] { forks.fetch_add(1); }, nullptr, nullptr);
    Error error;
    errorInit(&error);
    void* connection = busGetPrivate(0 /* the session bus */, &error);
    errorFree(&error);
    if (connection) std::_Exit(4);  // there is no bus to connect to
    // _Exit skips exit handlers and the test framework's own reporting, so the status alone
    // carries the result.
    std::_Exit(forks.load() == 0 ? 0 : 3);
}
