#pragma once
// The environment that puts the real player on a private bus on loopback, for the tests
// that run it beside the hub tool: its home and runtime folders inside the test's folder,
// discovery on `lo` at the test's own port, a silent audio device, and the sanitizers'
// settings passed on.

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/ChildProcess.h"
#include "platform/net/testing/DiscoveryPort.h"

namespace lktest {

// The player's home is `dir`/player and its runtime folder `dir`/run (made here, private).
// An empty `display` runs it offscreen; otherwise it draws in software on that X display.
// A non-empty `input` is the test input pipe of the tests' build of the player.
inline std::vector<std::string> playerBusEnvironment(const std::filesystem::path& dir, uint16_t discoveryPort,
                                                     const std::string& display = "",
                                                     const std::string& input = "") {
    std::vector<std::string> env = {
        "LARKSPAN_HOME=" + (dir / "player").string(), "SDL_AUDIODRIVER=dummy", "LARKSPAN_SCREEN=1024x768@1",
        "PATH=/usr/bin:/bin", "LARKSPAN_DEVICE_NAME=Studio", "LARKSPAN_DISCOVERY_PORT=" + std::to_string(discoveryPort),
        "LARKSPAN_DISCOVERY_INTERFACE=lo", "LARKSPAN_DISCOVERY_TTL=3", "XDG_RUNTIME_DIR=" + (dir / "run").string()};
    if (display.empty()) {
        env.push_back("SDL_VIDEODRIVER=offscreen");
        env.push_back(leakCheckOptions());
    } else {
        env.push_back("DISPLAY=" + display);
        env.push_back("SDL_RENDER_DRIVER=software");
        // The X client libraries SDL loads keep caches LeakSanitizer cannot tell apart.
        env.push_back(leakCheckOptions() + ":detect_leaks=0");
    }
    if (!input.empty()) env.push_back("LARKSPAN_TEST_INPUT=" + input);
    std::filesystem::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
    for (const char* name : {"HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

}  // namespace lktest
