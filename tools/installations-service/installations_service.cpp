// installations-service — the installations stand-in as a program, for trying the SDK by
// hand: it prints its address, then every request with its headers, body, answer and the
// problems its checks found; with --jsonl each request is also appended as one JSON line.
//
//   installations-service [--port N] [--jsonl FILE] [--api-key KEY] [--bundle-id ID]
//                         [--project ID] [--expires-in TEXT] [--answer OP=ANSWER]...
//
// OP is register, token or delete; ANSWER is a status with optional extras, consumed in
// order: "500", "200,zid=<zid>", "200,expiresIn=3600", "200,omit=refreshToken",
// "200,malformed", "503,delay=2". It runs until interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/installations-service/InstallationsService.h"

namespace {

volatile std::sig_atomic_t installationsServiceStop = 0;

void installationsServiceUsage() {
    std::fprintf(stderr,
                 "usage: installations-service [--port N] [--jsonl FILE] [--api-key KEY] [--bundle-id ID]\n"
                 "                             [--project ID] [--expires-in TEXT] [--answer OP=ANSWER]...\n");
}

}  // namespace

int main(int argc, char** argv) {
    standin::InstallationsService::Options options;
    options.log = stdout;
    std::vector<std::pair<standin::InstallationsService::Operation, standin::InstallationsService::Scripted>>
        answers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                installationsServiceUsage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = std::atoi(next().c_str());
        } else if (arg == "--jsonl") {
            options.jsonLinesPath = next();
        } else if (arg == "--api-key") {
            options.apiKey = next();
        } else if (arg == "--bundle-id") {
            options.bundleID = next();
        } else if (arg == "--project") {
            options.projectID = next();
        } else if (arg == "--expires-in") {
            options.expiresIn = next();
        } else if (arg == "--answer") {
            const std::string answerText = next();
            const auto eq = answerText.find('=');
            auto op = standin::InstallationsService::operationNamed(answerText.substr(0, eq));
            auto scripted = eq == std::string::npos
                                ? std::nullopt
                                : standin::InstallationsService::parseScripted(answerText.substr(eq + 1));
            if (!op || !scripted) {
                std::fprintf(stderr, "installations-service: bad answer %s\n", answerText.c_str());
                return 2;
            }
            answers.emplace_back(*op, *scripted);
        } else {
            installationsServiceUsage();
            return 2;
        }
    }
    std::signal(SIGINT, [](int) { installationsServiceStop = 1; });
    std::signal(SIGTERM, [](int) { installationsServiceStop = 1; });
    standin::InstallationsService service(options);
    if (service.port() <= 0) {
        std::fprintf(stderr, "installations-service: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    for (auto& [op, scripted] : answers) service.script(op, scripted);
    std::printf("installations-service %s\n", service.baseURL().c_str());
    std::fflush(stdout);
    while (!installationsServiceStop) {
        struct timespec t {
            0, 100'000'000
        };
        nanosleep(&t, nullptr);
    }
    service.stop();
    return 0;
}
