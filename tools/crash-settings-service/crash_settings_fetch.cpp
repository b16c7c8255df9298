// crash-settings-fetch — the crash reporter's settings start-up step on its own, for trying
// the settings download by hand: it loads the cached settings of the app's sandbox and,
// when they are missing or expired, downloads them once (as the crash reporter does once
// per process) and prints what it then serves.
//
//   crash-settings-fetch [--sandbox DIR] [--host HOST:PORT] [--app-id ID] [--ca FILE]
//
// The host defaults to LARKSPAN_CRASH_SETTINGS_HOST, else the Info.plist key
// "LarkspanCrashSettingsHost", else 127.0.0.1:8744; --ca (or LARKSPAN_CA_FILE) trusts the
// stand-in's test CA.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/net/ServerTrust.h"
#include "ruzoduve/crash/ZVZDataCollectionToken.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInstallIdentifierModel.h"
#include "ruzoduve/crash/network/ZVZRIRNetworkClient.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"
#include "ruzoduve/crash/settings/ZVZSettingsManager.h"

namespace {

void crashSettingsFetchUsage() {
    std::fprintf(
        stderr, "usage: crash-settings-fetch [--sandbox DIR] [--host HOST:PORT] [--app-id ID] [--ca FILE]\n");
}

void crashSettingsFetchPrint(const ZVZSettings& settings) {
    std::printf("  cache_duration %u, collect_reports %s, collect_logged_exceptions %s\n",
                settings.cacheDurationSeconds(), settings.collectReportsEnabled() ? "yes" : "no",
                settings.errorReportingEnabled() ? "yes" : "no");
    std::printf("  log_buffer_size %u, max_custom_exception_events %u, max_custom_key_value_pairs %u\n",
                settings.logBufferSize(), settings.maxCustomExceptions(), settings.maxCustomKeys());
}

}  // namespace

int main(int argc, char** argv) {
    std::string appID = "1:448812730519:ios:5b1f0e2a9c7d3e41";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                crashSettingsFetchUsage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--sandbox") {
            fnd::FileManager::setSandboxRoot(next());
        } else if (arg == "--host") {
            setenv(kZVZSettingsHostEnvironmentKey, next().c_str(), 1);
        } else if (arg == "--app-id") {
            appID = next();
        } else if (arg == "--ca") {
            std::ifstream in(next());
            std::stringstream pem;
            pem << in.rdbuf();
            if (!in || !net::ServerTrust::addAnchorCertificates(pem.str())) {
                std::fprintf(stderr, "crash-settings-fetch: cannot read the CA\n");
                return 2;
            }
        } else {
            crashSettingsFetchUsage();
            return 2;
        }
    }
    auto model = ZVZApplicationIdentifierModel::init();
    if (!model) {
        std::fprintf(stderr, "crash-settings-fetch: cannot read the executable\n");
        return 1;
    }
    auto files = std::make_shared<ZVZFileManager>();
    auto settings = ZVZSettings::initWithFileManager(files, model);
    double now = dispatch::Clock::date().sinceReference;
    settings->reloadFromCacheWithVodadeAppID(appID, now);
    std::printf("settings in %s\n", files->settingsDirectoryPath().c_str());
    if (!settings->isCacheExpired()) {
        std::printf("cached and fresh: no download\n");
        crashSettingsFetchPrint(*settings);
        return 0;
    }
    auto installID = ZVZInstallIdentifierModel::initWithInstallations(nullptr);
    auto manager = ZVZSettingsManager::initWithAppIDModel(model, installID, settings, files, appID);
    std::printf("GET %s\n",
                manager->settingsURL() ? manager->settingsURL()->absoluteString().c_str() : "(no URL)");
    std::fflush(stdout);
    manager->beginSettingsWithVodadeAppId(appID, ZVZDataCollectionToken::validToken());
    // The outcome arrives on the network session's queue; the client is invalidated after it.
    for (int i = 0; i < 600 && !manager->networkClient()->session()->isInvalidated(); ++i) {
        struct timespec t {
            0, 50'000'000
        };
        nanosleep(&t, nullptr);
    }
    ZVZSettings::fileQueue().sync([] {});
    if (settings->isCacheExpired()) {
        std::printf("download failed: the settings stay as they were (see the log above)\n");
        return 1;
    }
    std::printf("downloaded and cached\n");
    crashSettingsFetchPrint(*settings);
    return 0;
}
