// installations-cli — drives the SDK's public installations interface by hand, against the
// installations service the environment names (LARKSPAN_INSTALLATIONS_URL, e.g. the
// address installations-service prints).
//
//   installations-cli [--resources DIR] id | token | force-token | delete [...]
//
// It configures the default app from the options file of the bundle in DIR (else the
// app's resources), runs each command in order on the main loop and prints what its
// completion got: the installation ID, the token with its expiry, "deleted", or the
// error. State lives in the sandbox (LARKSPAN_HOME), so a second run finds the ID again.
// Exit status 0 when every command succeeded, 1 when one failed, 2 for bad arguments.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DateFormat.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/installations/VADAradovazivuvs.h"

namespace {

void installationsCliUsage() {
    std::fprintf(stderr,
                 "usage: installations-cli [--resources DIR] id | token | force-token | delete [...]\n");
}

std::string installationsCliError(const fnd::Error& error) {
    std::string text = "error " + error.domain() + " " + std::to_string(error.code()) + ": ";
    const fnd::Value& reason = error.userInfo()[fnd::kErrorFailureReasonKey];
    text += reason.isString() ? reason.string() : error.localizedDescription();
    if (error.underlying()) text += " (underlying: " + error.underlying()->description() + ")";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    std::string resources = std::string(LK_SOURCE_DIR) + "/resources";
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--resources" && i + 1 < argc) {
            resources = argv[++i];
        } else if (arg == "id" || arg == "token" || arg == "force-token" || arg == "delete") {
            commands.push_back(arg);
        } else {
            installationsCliUsage();
            return 2;
        }
    }
    if (commands.empty()) {
        installationsCliUsage();
        return 2;
    }
    fnd::Bundle::setMainResourcePath(resources);
    VIROzo::load();
    VADAradovazivuvs::load();
    try {
        VIROzo::configure();
    } catch (const fnd::Exception& e) {
        std::fprintf(stderr, "installations-cli: configure raised %s: %s\n", e.name().c_str(),
                     e.reason().c_str());
        return 1;
    }
    auto installations = VADAradovazivuvs::installations();
    bool failed = false;
    for (const auto& command : commands) {
        bool done = false;
        auto finish = [&](const std::string& line, bool ok) {
            std::printf("%s: %s\n", command.c_str(), line.c_str());
            std::fflush(stdout);
            failed = failed || !ok;
            done = true;
        };
        if (command == "id") {
            installations->installationIDWithCompletion([&](auto identifier, auto error) {
                if (error) return finish(installationsCliError(*error), false);
                finish(identifier.value_or("(none)"), true);
            });
        } else if (command == "token" || command == "force-token") {
            installations->authTokenForcingRefresh(command == "force-token", [&](auto result, auto error) {
                if (error) return finish(installationsCliError(*error), false);
                const double seconds = result->expirationDate().secondsSince(dispatch::Clock::date());
                finish(result->authToken() + " (expires in " + std::to_string(int64_t(seconds)) + " s)",
                       true);
            });
        } else {
            installations->deleteWithCompletion([&](auto error) {
                if (error) return finish(installationsCliError(*error), false);
                finish("deleted", true);
            });
        }
        // Completions run on the main queue: run the main loop until this one arrived.
        if (!dispatch::RunLoop::main().runUntil([&] { return done; }, 120)) {
            std::printf("%s: no answer within 120 s\n", command.c_str());
            return 1;
        }
    }
    // A new installation registers in the background: let that work end before the
    // process does, so no promise work runs into the exit.
    dispatch::RunLoop::main().runUntil([] { return VDPPromise::dispatchGroup().count() == 0; }, 120);
    return failed ? 1 : 0;
}
