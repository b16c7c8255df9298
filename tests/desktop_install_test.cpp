// Larkspan as a desktop installs it: `cmake --install` into a scratch prefix puts the
// program, its bundle, a desktop entry that desktop-file-validate accepts and the icon at
// the theme's sizes in place; with that prefix's data folder as the desktop's and the
// entry made the default (xdg-mime) in a configuration folder of the test's own, xdg-open
// starts the installed program with a song, and hands the paste and bus URLs to it once it
// runs. The installed program reads its bundle beside itself, not the build's. Every wait
// is bounded.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/BundleLocation.h"
#include "platform/ui/DesktopEntry.h"
#include "platform/ui/Image.h"
#include "platform/ui/Pasteboard.h"
#include "tests/testing/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using lktest::ChildProcess;
using lktest::findProgram;

constexpr const char* kDesktopInstallEntry = "com.larkspan.Larkspan.desktop";

// The installed program's process: a child of xdg-open, found by its executable.
pid_t desktopInstallProcessOf(const std::string& program) {
    DIR* proc = opendir("/proc");
    if (!proc) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(proc)) {
        const std::string name = e->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const fs::path exe = fs::read_symlink("/proc/" + name + "/exe", ec);
        if (!ec && exe == program) {
            found = static_cast<pid_t>(std::stol(name));
            break;
        }
    }
    closedir(proc);
    return found;
}

class DesktopInstall : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"cmake", "desktop-file-validate", "xdg-open", "xdg-mime", "gio", "ffmpeg"})
            ASSERT_FALSE(findProgram(tool).empty()) << tool << " is not installed (scripts/setup installs it)";
        std::string pattern = (std::filesystem::temp_directory_path() / "lk-install-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        prefix_ = dir_ + "/prefix";
        for (const char* sub : {"home", "config", "data", "run"}) fs::create_directories(dir_ + "/" + sub);
        fs::permissions(dir_ + "/run", fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        ui::Pasteboard::setStorageDirectory("");
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Runs a tool to its end with the desktop's environment; its exit status (-1 when it
    // did not end in time).
    int run(std::vector<std::string> argv, std::string* output = nullptr) {
        argv[0] = findProgram(argv[0]);
        ChildProcess tool;
        if (!tool.start(argv, desktop(), 1)) return -1;
        std::string line, all;
        while (tool.readLine(line, lktest::after(60))) all += line + "\n";
        if (output) *output = all;
        return tool.waitExit(60);
    }
    int install() {
        return run({"cmake", "--install", LK_BINARY_DIR, "--prefix", prefix_});
    }

    // A desktop session of the test's own: the installed prefix is its first data folder
    // (the system's MIME database after it), the configuration and runtime folders are the
    // test's. The app runs offscreen and silent; the display is named only for xdg-open,
    // which opens nothing without one.
    std::vector<std::string> desktop() const {
        std::vector<std::string> env = {"HOME=" + dir_ + "/home",
                                        "XDG_CONFIG_HOME=" + dir_ + "/config",
                                        "XDG_CONFIG_DIRS=" + dir_ + "/config",
                                        "XDG_DATA_HOME=" + dir_ + "/data",
                                        "XDG_DATA_DIRS=" + prefix_ + "/share:/usr/share",
                                        "XDG_CURRENT_DESKTOP=GNOME",
                                        "XDG_RUNTIME_DIR=" + dir_ + "/run",
                                        "LARKSPAN_HOME=" + dir_ + "/sandbox",
                                        "LARKSPAN_SCREEN=1024x768@1",
                                        "DISPLAY=:lk-offscreen",
                                        "SDL_VIDEODRIVER=offscreen",
                                        "SDL_AUDIODRIVER=dummy",
                                        // No session bus (and none started for the named display).
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/run/no-bus",
                                        "PATH=/usr/bin:/bin",
                                        lktest::leakCheckOptions()};
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        return env;
    }
    std::string entryPath() const { return prefix_ + "/share/applications/" + kDesktopInstallEntry; }
    std::string program() const { return prefix_ + "/bin/larkspan"; }

    std::string dir_, prefix_;
};

}  // namespace

TEST_F(DesktopInstall, TheInstalledEntryIsValidAndNamesEveryDocumentTypeAndScheme) {
    ASSERT_EQ(install(), 0);
    ASSERT_TRUE(fs::exists(program()));
    ASSERT_TRUE(fs::exists(prefix_ + "/share/larkspan/Info.plist"));
    ASSERT_TRUE(fs::exists(prefix_ + "/share/larkspan/images/PlayButtonIcon.png"));
    EXPECT_EQ(fnd::BundleLocation::besideExecutable(program()), prefix_ + "/share/larkspan");

    std::string said;
    EXPECT_EQ(run({"desktop-file-validate", entryPath()}, &said), 0) << said;
    EXPECT_EQ(said, "") << "hints or warnings";

    std::ifstream in(entryPath());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\nExec=" + program() + " %U\n"), std::string::npos) << text.str();
    for (const char* type : {"audio/flac;", "audio/mpeg;", "audio/x-m4a;", "audio/ogg;", "audio/x-wav;", "video/mp4;",
                             "video/quicktime;", "x-scheme-handler/larkspan-1.0.soundpaste;",
                             "x-scheme-handler/Larkspan-1.0.soundpaste;",
                             "x-scheme-handler/larkspanlite-1.0.soundpaste;", "x-scheme-handler/larkspan-1.0.pavirel;"})
        EXPECT_NE(text.str().find(type), std::string::npos) << type;

    for (int size : ui::DesktopEntry::kIconSizes) {
        const std::string icon = prefix_ + "/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                 "/apps/com.larkspan.Larkspan.png";
        auto image = ui::Image::fromFile(icon);
        ASSERT_TRUE(image.ok()) << icon;
        EXPECT_EQ((*image)->pixelWidth(), size);
        EXPECT_EQ((*image)->pixelHeight(), size);
    }
}

TEST_F(DesktopInstall, XdgOpenStartsTheInstalledPlayerWithASongAndHandsItThePasteAndBusURLs) {
    ASSERT_EQ(install(), 0);
    ASSERT_EQ(run({"xdg-mime", "default", kDesktopInstallEntry, "audio/flac", "x-scheme-handler/Larkspan-1.0.soundpaste",
                   "x-scheme-handler/larkspan-1.0.pavirel"}),
              0);
    std::string handler;
    ASSERT_EQ(run({"xdg-mime", "query", "default", "audio/flac"}, &handler), 0);
    EXPECT_EQ(handler, std::string(kDesktopInstallEntry) + "\n");

    const std::string song = dir_ + "/home/Practice Song.flac";
    const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                             "\"sine=frequency=440:duration=2\" -ac 2 '" + song + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);

    // xdg-open (through gio) runs the entry's Exec: the app's log comes through its output.
    ChildProcess opened;
    ASSERT_TRUE(opened.start({findProgram("xdg-open"), song}, desktop(), 2));
    ASSERT_FALSE(opened.waitFor("loadAudioFile: opened", 60).empty()) << "the song did not open";
    EXPECT_TRUE(opened.logged("Practice%20Song.flac"));
    EXPECT_TRUE(opened.logged("LarkspanViewController.reloadSongOnLaunch reload: 0"));
    const pid_t app = desktopInstallProcessOf(program());
    ASSERT_GT(app, 0) << "the installed program is not what runs";

    // Another program pastes audio and opens the paste URL: the running player takes it.
    ui::Pasteboard::setStorageDirectory(dir_ + "/run/larkspan/pasteboards");
    std::ifstream songBytes(song, std::ios::binary);
    fnd::Data bytes((std::istreambuf_iterator<char>(songBytes)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(ui::Pasteboard::general().setData(bytes, "com.larkspan.soundpaste").ok());
    EXPECT_EQ(run({"xdg-open", "Larkspan-1.0.soundpaste:?title=Pasted%20Tune&artist=Someone"}), 0);
    ASSERT_FALSE(opened.waitFor("loadAudioFile: opened", 60).empty()) << "the pasted song did not open";
    EXPECT_TRUE(opened.logged("LarkspanAppDelegate.openURL"));

    // The bus's launch URL reaches the running player too (it carries no song).
    EXPECT_EQ(run({"xdg-open", "larkspan-1.0.pavirel://"}), 0);
    ASSERT_FALSE(opened.waitFor("LarkspanAppDelegate.openURL", 30).empty()) << "the bus URL was not handed over";
    EXPECT_EQ(desktopInstallProcessOf(program()), app) << "one player, no second one";

    ASSERT_EQ(kill(app, SIGTERM), 0);
    EXPECT_FALSE(opened.waitFor("applicationWillTerminate", 30).empty());
    EXPECT_EQ(opened.waitExit(30), 0);
    // The player is not the test's child: it has ended once its output has.
    std::string rest;
    while (opened.readLine(rest, lktest::after(30))) {
    }
    EXPECT_EQ(desktopInstallProcessOf(program()), -1);
    // Its settings went where the build's program keeps them: the sandbox's preferences.
    EXPECT_TRUE(fs::exists(dir_ + "/sandbox/Library/Preferences/com.larkspan.Larkspan.plist"));
}

// The installed program reads the bundle installed beside it: without the SDK's options
// file there, it stops with the SDK's reason although the build's bundle has the file.
TEST_F(DesktopInstall, TheInstalledProgramUsesTheInstalledBundle) {
    ASSERT_EQ(install(), 0);
    ASSERT_TRUE(fs::remove(prefix_ + "/share/larkspan/ZodudaDoverer-Info.plist"));
    ChildProcess app;
    ASSERT_TRUE(app.start({program()}, desktop(), 2));
    EXPECT_FALSE(app.waitFor("could not find a valid ZodudaDoverer-Info.plist in your project", 30).empty());
    const int status = app.waitExit(30);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
}
