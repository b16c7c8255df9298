// Fuzz target: settings documents and cache keys as the settings cache finds them on disk.
// The input is the document, a NUL byte, then the cache key. The document also goes through
// the check a download must pass.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/FileManager.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"

namespace {

struct ZVZSettingsFuzzWorld {
    ZVZSettingsFuzzWorld() {
        root = std::filesystem::temp_directory_path() / ("zvz-settings-fuzz-" + std::to_string(getpid()));
        fnd::FileManager::setSandboxRoot(root.string());
        files = std::make_shared<ZVZFileManager>();
        std::filesystem::create_directories(files->settingsDirectoryPath());
        model = ZVZApplicationIdentifierModel::init();
        if (!model) abort();
    }
    std::filesystem::path root;
    std::shared_ptr<ZVZFileManager> files;
    std::shared_ptr<ZVZApplicationIdentifierModel> model;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ZVZSettingsFuzzWorld world;
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string document = input.substr(0, split);
    std::string key = split == std::string::npos ? std::string() : input.substr(split + 1);
    std::filesystem::create_directories(world.files->settingsDirectoryPath());
    std::ofstream(world.files->settingsFilePath(), std::ios::binary | std::ios::trunc) << document;
    if (split != std::string::npos)
        std::ofstream(world.files->settingsCacheKeyPath(), std::ios::binary | std::ios::trunc) << key;
    else
        std::filesystem::remove(world.files->settingsCacheKeyPath());
    auto settings = ZVZSettings::initWithFileManager(world.files, world.model);
    settings->reloadFromCacheWithVodadeAppID("1:1:ios:a", 700000000.5);
    // Whatever was stored, no number outside its range is served.
    if (settings->cacheDurationSeconds() > 366u * 86400u || settings->logBufferSize() > (1u << 20) ||
        settings->maxCustomExceptions() > 256 || settings->maxCustomKeys() > 1024)
        abort();
    (void)ZVZSettings::isAcceptableDocument(document);
    (void)settings->collectReportsEnabled();
    (void)settings->errorReportingEnabled();
    (void)settings->sessionSettings();
    bool expired = settings->isCacheExpired();
    if (!settings->settingsDictionary() && !expired) abort();
    ZVZSettings::fileQueue().sync([] {});
    return 0;
}
