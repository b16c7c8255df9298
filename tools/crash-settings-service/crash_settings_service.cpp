// crash-settings-service — the crash settings stand-in as a program, for trying the crash
// reporter's settings download by hand. It writes the test CA it made (which clients
// trust through LARKSPAN_CA_FILE), prints its host, then every request with its headers
// in the order they came; with --jsonl each request is also appended as one JSON line.
//
//   crash-settings-service [--port N] [--settings FILE] [--ca FILE] [--jsonl FILE]
//                          [--answer ANSWER]...
//
// ANSWER replaces the next answer, in order: "503", "503,retry-after=30",
// "200,type=text/html", "200,drop", "200,body={...}" (the body runs to the end).
// Without --settings it serves the built-in defaults. It runs until interrupted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "tools/crash-settings-service/CrashSettingsService.h"

namespace {

volatile std::sig_atomic_t crashSettingsServiceStop = 0;

void crashSettingsServiceUsage() {
    std::fprintf(stderr,
                 "usage: crash-settings-service [--port N] [--settings FILE] [--ca FILE] [--jsonl FILE]\n"
                 "                              [--answer ANSWER]...\n");
}

}  // namespace

int main(int argc, char** argv) {
    standin::CrashSettingsService::Options options;
    options.log = stdout;
    std::string caPath = "crash-settings-ca.pem";
    std::vector<standin::CrashSettingsService::Scripted> answers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                crashSettingsServiceUsage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = std::atoi(next().c_str());
        } else if (arg == "--settings") {
            options.settingsPath = next();
        } else if (arg == "--ca") {
            caPath = next();
        } else if (arg == "--jsonl") {
            options.jsonLinesPath = next();
        } else if (arg == "--answer") {
            std::string text = next();
            auto scripted = standin::CrashSettingsService::parseScripted(text);
            if (!scripted) {
                std::fprintf(stderr, "crash-settings-service: bad answer %s\n", text.c_str());
                return 2;
            }
            answers.push_back(*scripted);
        } else {
            crashSettingsServiceUsage();
            return 2;
        }
    }
    std::signal(SIGINT, [](int) { crashSettingsServiceStop = 1; });
    std::signal(SIGTERM, [](int) { crashSettingsServiceStop = 1; });
    standin::CrashSettingsService service(options);
    if (service.port() <= 0) {
        std::fprintf(stderr, "crash-settings-service: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    if (!(std::ofstream(caPath) << service.certificates().ca.certificatePem)) {
        std::fprintf(stderr, "crash-settings-service: cannot write %s\n", caPath.c_str());
        return 1;
    }
    for (auto& answer : answers) service.script(answer);
    std::printf("crash-settings-service %s (CA in %s)\n", service.host().c_str(), caPath.c_str());
    std::fflush(stdout);
    while (!crashSettingsServiceStop) {
        struct timespec t {
            0, 100'000'000
        };
        nanosleep(&t, nullptr);
    }
    service.stop();
    return 0;
}
