// telemetry-collector: the stand-in telemetry upload service as a program. Prints its base
// URL, then every upload it receives, until interrupted.
//
//   telemetry-collector [--tls] [--port N] [--json FILE] [--ca-out FILE] [--reports DIR]
//                       [--script TARGET=STEP[;STEP...]]...
//
// Crash reports (target 1002) are decoded and summarised; with --reports each report's
// files are written to DIR/report-NNNN/.
//
// A STEP is a status followed by comma-separated options: wait=MS (a response wait),
// gzip (the response body gzipped), retry-after=TEXT, location=URL, delay=SECONDS, drop.
// Example: --script 1001=503,retry-after=120;200,wait=3600000
// With --tls the leaf comes from a fresh test CA written to --ca-out; clients trust it with
// LARKSPAN_CA_FILE.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/telemetry-collector/TelemetryCollector.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) parts.push_back(part);
    return parts;
}

bool parseStep(const std::string& text, telemetry::Step& step) {
    auto options = split(text, ',');
    if (options.empty()) return false;
    char* end = nullptr;
    step.status = int(std::strtol(options[0].c_str(), &end, 10));
    if (!end || *end || step.status < 100 || step.status > 599) return false;
    for (size_t i = 1; i < options.size(); ++i) {
        const auto& o = options[i];
        const auto eq = o.find('=');
        const std::string name = o.substr(0, eq), value = eq == std::string::npos ? "" : o.substr(eq + 1);
        if (name == "wait")
            step.waitMillis = std::strtoll(value.c_str(), nullptr, 10);
        else if (name == "gzip")
            step.gzipBody = true;
        else if (name == "retry-after")
            step.retryAfter = value;
        else if (name == "location")
            step.location = value;
        else if (name == "delay")
            step.delay = std::strtod(value.c_str(), nullptr);
        else if (name == "drop")
            step.drop = true;
        else
            return false;
    }
    return true;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: telemetry-collector [--tls] [--port N] [--json FILE] [--ca-out FILE] [--reports DIR] "
        "[--script TARGET=STEP[;STEP...]]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    telemetry::Collector::Options options;
    options.print = stdout;
    std::string caOut;
    std::vector<std::pair<int64_t, std::vector<telemetry::Step>>> scripts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--tls") {
            options.tls = true;
        } else if (a == "--port") {
            const char* v = next();
            if (!v) return usage();
            options.port = std::atoi(v);
        } else if (a == "--json") {
            const char* v = next();
            if (!v) return usage();
            options.jsonLinesPath = v;
        } else if (a == "--reports") {
            const char* v = next();
            if (!v) return usage();
            options.reportsDirectory = v;
        } else if (a == "--ca-out") {
            const char* v = next();
            if (!v) return usage();
            caOut = v;
        } else if (a == "--script") {
            const char* v = next();
            if (!v) return usage();
            std::string s = v;
            const auto eq = s.find('=');
            if (eq == std::string::npos) return usage();
            std::vector<telemetry::Step> steps;
            for (const auto& t : split(s.substr(eq + 1), ';')) {
                telemetry::Step step;
                if (!parseStep(t, step)) return usage();
                steps.push_back(step);
            }
            scripts.emplace_back(std::strtoll(s.substr(0, eq).c_str(), nullptr, 10), std::move(steps));
        } else {
            return usage();
        }
    }
    telemetry::Collector collector(options);
    if (collector.port() <= 0) {
        std::fprintf(stderr, "telemetry-collector: cannot listen on 127.0.0.1\n");
        return 1;
    }
    for (auto& [target, steps] : scripts) collector.script(target, steps);
    if (!caOut.empty()) {
        std::ofstream out(caOut);
        out << collector.certificates().ca.certificatePem;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("telemetry-collector listening on %s\n", collector.baseURL().c_str());
    for (int64_t t : {1000, 1001, 1002, 1003})
        std::printf("  target %lld: %s\n", (long long)t, collector.urlForTarget(t).c_str());
    std::fflush(stdout);
    while (!stopRequested) ::usleep(100'000);
    collector.stop();
    return 0;
}
