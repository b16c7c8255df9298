#include "tools/BusHubLauncher.h"

#include <spawn.h>

#include <cstring>
#include <vector>

#include "tools/BusHubEvents.h"

extern char** environ;

BusHubLauncher::BusHubLauncher(std::string program) : program_(std::move(program)) {}

void BusHubLauncher::launch(const std::string& url) {
    if (url.empty() || program_.empty()) {
        emit({{"event", "error"}, {"command", "launch"}, {"reason", url.empty() ? "no URL" : "no launcher"}});
        return;
    }
    std::vector<std::string> args = {program_, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The app runs in its own sandbox, as when the user starts it, not in the hub's.
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "LARKSPAN_HOME=", 14) != 0) env.push_back(*e);
    env.push_back(nullptr);
    // Its standard output goes to the hub's standard error: the hub's own is its events.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        emit({{"event", "error"}, {"command", "launch"}, {"url", url}, {"reason", std::strerror(rc)}});
    else
        emit({{"event", "launched"}, {"url", url}, {"pid", pid}});
}
