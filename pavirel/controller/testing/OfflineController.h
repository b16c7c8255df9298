#pragma once
// Test helper for benchmarks and fuzz targets: a controller of an app named "Larkspan" whose
// endpoint sends nothing anywhere, in a bundle written to a temporary folder of its own.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBRegistry.h"
#include "platform/foundation/Bundle.h"

namespace pvtest {

// An endpoint whose sends all succeed without leaving the process.
struct SilentEndpoint : DBLocalEndpoint {
    static std::shared_ptr<SilentEndpoint> make(const std::string& name) {
        auto e = std::shared_ptr<SilentEndpoint>(new SilentEndpoint);
        e->initWithName(name);
        return e;
    }
    int32_t sendSocketMessage(const uint8_t*, uint64_t, const DBAddress&) override { return 0; }
};

// Writes the app's Info.plist (the ".pavirel" scheme; with `audioComponent`, the app's
// published audio unit too) into a folder named after `tag`, makes it the main bundle and
// returns a controller on a silent endpoint, or null when the controller refuses to start.
inline std::shared_ptr<PVPavirelController> makeOfflineController(const std::string& tag, bool audioComponent) {
    const auto dir = std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleName</key><string>Larkspan</string><key>CFBundleExecutable</key>"
           "<string>Larkspan</string><key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes"
           "</key><array><string>Larkspan-1.0.pavirel</string></array></dict></array>"
        << (audioComponent
                ? "<key>AudioComponents</key><array><dict><key>manufacturer</key><string>vdlk</string>"
                  "<key>name</key><string>Larkspan: Audio Output</string><key>subtype</key><string>lksp</string>"
                  "<key>type</key><string>aurg</string><key>version</key><integer>1</integer></dict></array>"
                : "")
        << "</dict></plist>\n";
    fnd::Bundle::setMainResourcePath(dir.string());
    PVPavirelController::Environment e;
    e.systemVersion = "16.0";
    e.makeEndpoint = [](const std::string& name) -> std::shared_ptr<DBLocalEndpoint> {
        return SilentEndpoint::make(name);
    };
    e.makeRegistry = [](const std::shared_ptr<DBLocalEndpoint>& ep) { return DBRegistry::make("pavirel", ep); };
    return PVPavirelController::make(std::move(e));
}

}  // namespace pvtest
