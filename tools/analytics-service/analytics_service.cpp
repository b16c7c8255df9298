// analytics-service — the analytics services stand-in as a program, for trying the SDK by
// hand: it prints its address, then every request, each uploaded bundle decoded.
//
//   analytics-service [--port N] [--tls DIR] [--config FILE] [--experiments FILE] [--deeplink JSON]
//                     [--script PATH=STATUS[,STATUS…]]...
//
// --port defaults to 8750 (the library's default base); --tls serves HTTPS and writes the
// test CA and leaf into DIR; --config serves the text configuration of FILE (see
// AnalyticsService.h); --experiments serves the snapshots and statuses of FILE (see
// ExperimentsAnswer.h); a scripted STATUS is a number or "drop". It runs until interrupted.
// Point the app at it with LARKSPAN_ANALYTICS_URL, LARKSPAN_ANALYTICS_CONFIG_URL and
// LARKSPAN_AD_ATTRIBUTION_URL when it does not run on the default port.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/analytics-service/AnalyticsService.h"

namespace {

volatile std::sig_atomic_t analyticsServiceStop = 0;

void analyticsServiceUsage() {
    std::fprintf(stderr,
                 "usage: analytics-service [--port N] [--tls DIR] [--config FILE] [--experiments FILE]\n"
                 "                         [--deeplink JSON]\n"
                 "                         [--script PATH=STATUS[,STATUS...]]...\n");
}

}  // namespace

int main(int argc, char** argv) {
    analytics_service::Service::Options options;
    options.print = stdout;
    options.port = 8750;
    std::string tlsDirectory, configPath, experimentsPath, deepLink;
    std::vector<std::pair<std::string, std::vector<analytics_service::Scripted>>> scripts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                analyticsServiceUsage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") {
            options.port = std::atoi(next().c_str());
        } else if (arg == "--tls") {
            options.tls = true;
            tlsDirectory = next();
        } else if (arg == "--config") {
            configPath = next();
        } else if (arg == "--experiments") {
            experimentsPath = next();
        } else if (arg == "--deeplink") {
            deepLink = next();
        } else if (arg == "--script") {
            const std::string text = next();
            const auto eq = text.find('=');
            if (eq == std::string::npos) {
                analyticsServiceUsage();
                return 2;
            }
            std::vector<analytics_service::Scripted> replies;
            std::istringstream items(text.substr(eq + 1));
            std::string item;
            while (std::getline(items, item, ',')) {
                analytics_service::Scripted reply;
                if (item == "drop")
                    reply.drop = true;
                else
                    reply.status = std::atoi(item.c_str());
                replies.push_back(reply);
            }
            scripts.emplace_back(text.substr(0, eq), std::move(replies));
        } else {
            analyticsServiceUsage();
            return 2;
        }
    }
    analytics_service::Service service(options);
    if (service.port() <= 0) {
        std::fprintf(stderr, "analytics-service: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    if (!tlsDirectory.empty() && !service.certificates().writeTo(tlsDirectory)) {
        std::fprintf(stderr, "analytics-service: cannot write the certificates to %s\n",
                     tlsDirectory.c_str());
        return 1;
    }
    if (!configPath.empty()) {
        std::ifstream file(configPath);
        std::stringstream text;
        text << file.rdbuf();
        std::string problem;
        auto config = analytics_service::configFromText(text.str(), &problem);
        if (!file || !config) {
            std::fprintf(stderr, "analytics-service: %s: %s\n", configPath.c_str(),
                         file ? problem.c_str() : "cannot read");
            return 1;
        }
        service.serveConfig(config);
    }
    if (!experimentsPath.empty()) {
        std::ifstream file(experimentsPath);
        std::stringstream text;
        text << file.rdbuf();
        std::string problem;
        auto experiments = analytics_service::experimentsFromText(text.str(), &problem);
        if (!file || !experiments) {
            std::fprintf(stderr, "analytics-service: %s: %s\n", experimentsPath.c_str(),
                         file ? problem.c_str() : "cannot read");
            return 1;
        }
        service.serveExperiments(std::move(*experiments));
    }
    if (!deepLink.empty()) service.setDeepLinkAnswer(deepLink);
    for (auto& [path, replies] : scripts) service.script(path, replies);
    std::signal(SIGINT, [](int) { analyticsServiceStop = 1; });
    std::signal(SIGTERM, [](int) { analyticsServiceStop = 1; });
    std::printf("analytics-service listening on %s\n", service.baseURL().c_str());
    std::fflush(stdout);
    while (!analyticsServiceStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.stop();
    return 0;
}
