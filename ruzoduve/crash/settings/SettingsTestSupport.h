#pragma once
// Test support for the settings tests: a sandbox and a main bundle of their own per case,
// with the Info.plist values the settings request and cache key read.

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"

namespace zvz_settings_test {

class ScopedApp {
  public:
    explicit ScopedApp(const char* tag, std::string buildVersion = "40", std::string displayVersion = "2.1")
        : dir_(zvz_test::makeScratchDirectory(tag)) {
        fnd::FileManager::setSandboxRoot((dir_ / "home").string());
        setVersions(std::move(buildVersion), std::move(displayVersion));
    }
    ~ScopedApp() {
        fnd::Bundle::setMainResourcePath("");
        fnd::FileManager::setSandboxRoot("");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void setVersions(std::string buildVersion, std::string displayVersion) {
        fnd::Dictionary info{{"CFBundleIdentifier", fnd::Value("com.example.player")},
                             {"CFBundleVersion", fnd::Value(buildVersion)},
                             {"CFBundleShortVersionString", fnd::Value(displayVersion)}};
        auto bytes = fnd::plist::serialize(fnd::Value(info), fnd::plist::Format::Xml);
        // A bundle of its own for every change: the main bundle keeps what it has read.
        bundle_ = dir_ / ("bundle-" + std::to_string(++bundles_));
        std::filesystem::create_directories(bundle_);
        std::ofstream(bundle_ / "Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        fnd::Bundle::setMainResourcePath(bundle_.string());
    }
    void addReceipt() {
        std::filesystem::create_directories(bundle_ / "StoreKit");
        std::ofstream(bundle_ / "StoreKit" / "receipt") << "receipt";
    }
    const std::filesystem::path& dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path bundle_;
    int bundles_ = 0;
};

// The crash reporter's debug lines reach the log while one lives.
struct ScopedDebugLog {
    ScopedDebugLog() { RUZSetLoggerLevel(VDULoggerLevelDebug); }
    ~ScopedDebugLog() {
        VDULoggerWaitForWrites();
        RUZSetLoggerLevel(VDULoggerLevelNotice);
    }
};

// Whether the capture holds text once every line logged so far is written.
inline bool logged(const fnd::LogCapture& capture, const std::string& text) {
    VDULoggerWaitForWrites();
    return capture.contains(text);
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace zvz_settings_test
