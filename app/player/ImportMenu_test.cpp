// The import menu on the offscreen player: its entries, the music library's picker and
// album neighbours over a generated music folder, the access popups, the video library
// over a videos folder, the camera (FFmpeg's generated sources where a camera and a
// microphone would be) and the camera that is not there, and the tips.

#include "app/player/ImportMenu.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "app/access/AccessPopupViewController.h"
#include "app/access/LibrariesAccessController.h"
#include "app/access/PhotoLibraryService.h"
#include "app/settings/SettingsKeys.h"
#include "app/settings/ToolsViewController.h"
#include "app/testing/AppFixture.h"
#include "app/views/LocalizedString.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PrivacyChoices.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/Asset.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/MoviePlayback.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/media/PrivacySettingsViewController.h"
#include "platform/media/TrimBar.h"
#include "platform/media/VideoRecorderController.h"
#include "platform/media/testing/MusicFolderFixtures.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableViewCell.h"
#include "platform/ui/UserDirectories.h"

namespace fs = std::filesystem;
using media::AccessAuthorization;
using media::MediaLibrary;

namespace {

struct Track {
    const char* file;
    const char* title;
    const char* album;
    const char* track;
    const char* disc;
};

// Two albums; on the first, two songs share disc 1 track 2.
const Track kTracks[] = {
    {"Light/01 One.m4a", "One", "First Light", "1", "1/2"},
    {"Light/02 Song Two.m4a", "Song Two", "First Light", "2", "1/2"},
    {"Light/02b Song Two B.m4a", "Song Two B", "First Light", "2", "1/2"},
    {"Light/03 Three.m4a", "Three", "First Light", "3", "1/2"},
    {"Light/2-01 Disc Two One.m4a", "Disc Two One", "First Light", "1", "2/2"},
    {"Dusk/01 Evening.m4a", "Evening", "Dusk", "1", "1/1"},
    {"Dusk/02 Night.m4a", "Night", "Dusk", "2", "1/1"},
};

class ImportMenuTest : public apptest::AppFixture {
  protected:
    static void SetUpTestSuite() {
        music_ = new apptest::TempDirectory();
        for (const Track& t : kTracks)
            ASSERT_TRUE(media::testing::makeSong(music_->file(t.file),
                                                 {{"title", t.title},
                                                  {"album", t.album},
                                                  {"artist", "Ensemble"},
                                                  {"track", t.track},
                                                  {"disc", t.disc}},
                                                 false, 1.0));
        ASSERT_TRUE(
            media::testing::makeVideo(music_->file("home/Videos/Holiday.mp4"), {{"title", "Holiday"}}, 1.0));
        ASSERT_TRUE(media::testing::makeSong(music_->file("home/Videos/NotAVideo.mp4"), {{"title", "Tone"}}));
    }
    static void TearDownTestSuite() {
        delete music_;
        music_ = nullptr;
    }

    void SetUp() override {
        AppFixture::SetUp();
        ::setenv("LARKSPAN_MUSIC_DIR", music_->path().c_str(), 1);
        ui::UserDirectories::setHomeOverride(music_->file("home"));
        MediaLibrary::resetAuthorizationForTesting();
        media::PhotoLibrary::authorization().resetForTesting();
        media::CaptureDevice::videoAuthorization().resetForTesting();
        // No camera unless a test brings one (whatever this machine has).
        media::CaptureDevice::setDevicesForTesting(std::vector<media::CaptureDevice>{});
        launch();
        library = MediaLibrary::defaultLibrary();
        ASSERT_TRUE(library);
        ASSERT_TRUE(library->scan().ok());
        clock.runUntilIdle();
    }

    void TearDown() override {
        AppFixture::TearDown();
        ::unsetenv("LARKSPAN_MUSIC_DIR");
        ui::UserDirectories::setHomeOverride("");
        MediaLibrary::resetAuthorizationForTesting();
        media::PhotoLibrary::authorization().resetForTesting();
        media::CaptureDevice::videoAuthorization().resetForTesting();
        media::CaptureDevice::setDevicesForTesting(std::nullopt);
        std::error_code ec;
        fs::remove_all(music_->file("home/Videos saved"), ec);
    }

    uint64_t idOf(const char* title) {
        for (const media::MediaAlbum& album : library->albums())
            for (const media::MediaItemPtr& item : album.items)
                if (item->title == title) return item->persistentID;
        ADD_FAILURE() << "no song " << title;
        return 0;
    }

    ImportMenu& menu() { return controller().importMenu(); }
    // Lets time pass in small steps, so that work posted to the main queue on the way
    // (access answers) and the delays it starts run within it.
    void passTime(double seconds) {
        for (double t = 0; t < seconds; t += 0.05) clock.advance(0.05);
    }
    ui::ViewController* presented() { return controller().presentedViewController(); }
    ui::AlertController* presentedAlert() { return dynamic_cast<ui::AlertController*>(presented()); }
    void dismissPresented() {
        if (presented()) controller().dismissViewController(false);
        clock.runUntilIdle();
    }

    // Taps the songs button and answers the menu's titles, top to bottom.
    std::vector<std::string> openMenuByTouch() {
        screen().layoutIfNeeded();
        input.tap(*screen().songsButton);
        clock.advance(0.5);
        std::vector<std::string> titles;
        auto* shown = dynamic_cast<ui::DocumentMenu*>(presented());
        if (!shown) return titles;
        for (size_t i = 0; shown->rowForOption(i); ++i)
            titles.push_back(shown->rowForOption(i)->accessibilityLabel());
        return titles;
    }

    void tapMenuEntry(const std::string& title) {
        auto* shown = dynamic_cast<ui::DocumentMenu*>(presented());
        ASSERT_NE(shown, nullptr);
        for (size_t i = 0; shown->rowForOption(i); ++i) {
            if (shown->rowForOption(i)->accessibilityLabel() != title) continue;
            input.tap(*shown->rowForOption(i));
            // The menu closes, the entry runs, access is answered, the picker comes up.
            passTime(1.5);
            return;
        }
        ADD_FAILURE() << "no entry " << title;
    }

    // Taps a song's row in the music library's picker.
    void tapSong(const char* title) {
        auto* picker = dynamic_cast<media::MediaPickerController*>(presented());
        ASSERT_NE(picker, nullptr) << (presented() ? typeid(*presented()).name() : "nothing presented");
        auto ip = picker->indexPathForItem(idOf(title));
        ASSERT_TRUE(ip) << title;
        picker->tableView()->scrollToRow(*ip, ui::TableView::ScrollPosition::None, false);
        picker->view()->layoutIfNeeded();
        ui::TableViewCell* cell = picker->tableView()->cellForRow(*ip);
        ASSERT_NE(cell, nullptr);
        input.tap(*cell);
        passTime(1.0);
    }

    // Taps a file's row in a file picker.
    void tapFile(ui::DocumentPicker& picker, const std::string& name) {
        auto ip = picker.indexPathForName(name);
        ASSERT_TRUE(ip) << name;
        picker.view()->layoutIfNeeded();
        ui::TableViewCell* cell = picker.tableView()->cellForRow(*ip);
        ASSERT_NE(cell, nullptr) << name;
        input.tap(*cell);
        passTime(1.0);
    }

    // From the menu to the music library and a song, all by touches.
    void pickThroughMenu(const char* title) {
        openMenuByTouch();
        tapMenuEntry(ImportMenu::kMusicLibraryTitle);
        tapSong(title);
        finishLoading();
    }

    // A camera of generated pictures and a tone, paced as a device is, through the same
    // capture as a V4L2 camera.
    static media::CaptureDevice generatedCamera() {
        media::CaptureDevice camera;
        camera.name = "Generated camera";
        // Ten pictures a second: a generated source, unlike a camera, never drops a picture
        // its reader is late for, so on a starved machine (sanitizers, a loaded CI) pictures
        // queue up behind the reader and reach a recording only once it has caught up.
        camera.video = {"lavfi", "testsrc2=size=320x240:rate=10,realtime"};
        camera.microphones = {{"lavfi", "sine=frequency=440:sample_rate=48000,arealtime"}};
        return camera;
    }

    // "Take a Video" from the menu with the generated camera: the recording view, once it
    // shows the camera's first picture.
    media::VideoRecorderController* openRecorder() {
        media::CaptureDevice::setDevicesForTesting(std::vector<media::CaptureDevice>{generatedCamera()});
        openMenuByTouch();
        tapMenuEntry(ImportMenu::kTakeVideoTitle);
        auto* recorder = dynamic_cast<media::VideoRecorderController*>(presented());
        if (!recorder) {
            ADD_FAILURE() << "no recording view";
            return nullptr;
        }
        EXPECT_EQ(recorder, menu().videoRecorder().get());
        EXPECT_TRUE(clock.runUntil([&] { return recorder->preview()->image() != nullptr; }, 30));
        return recorder;
    }

    // Records by touch until the take is `seconds` long, then stops and waits for the movie.
    void recordTake(media::VideoRecorderController& recorder, double seconds) {
        recorder.view()->layoutIfNeeded();
        input.tap(*recorder.recordButton());
        ASSERT_EQ(recorder.state(), media::VideoRecorderController::State::Recording);
        ASSERT_TRUE(clock.runUntil([&] { return recorder.session()->recordedDuration() >= seconds; }, 120));
        clock.runUntilIdle();  // the shown length follows the pictures
        if (!recordingShot_.empty()) writeScreenshot(recordingShot_);
        input.tap(*recorder.recordButton());
        ASSERT_TRUE(clock.runUntil(
            [&] { return recorder.state() == media::VideoRecorderController::State::Review; }, 60));
    }

    static void writeScreenshot(const std::string& name) {
        fs::create_directories(std::string(LK_BINARY_DIR) + "/screenshots");
        ASSERT_TRUE(ui::Application::shared()
                        .screenshot()
                        ->writePNG(std::string(LK_BINARY_DIR) + "/screenshots/" + name)
                        .ok());
    }

    // The movies waiting in the sandbox's temporary folder.
    static std::vector<std::string> moviesInTemporaryFolder() {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fnd::FileManager::defaultManager().temporaryDirectory(), ec))
            if (e.path().extension() == ".mp4") found.push_back(e.path().filename().string());
        return found;
    }

    static apptest::TempDirectory* music_;
    std::shared_ptr<MediaLibrary> library;
    std::string recordingShot_;
    ui::InputSimulator input{&clock};
};

apptest::TempDirectory* ImportMenuTest::music_ = nullptr;

}  // namespace

TEST_F(ImportMenuTest, MenuEntriesInTheirOrderFollowTheDemoSetting) {
    const std::string browse = ui::DocumentMenu::kBrowseTitle;
    struct Case {
        bool demos;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {true,
         {"Load Demo Music", "Load Demo Video", "Music Library", "Video Library", "Take a Video", browse}},
        {false, {"Music Library", "Video Library", "Take a Video", browse}},
    };
    for (const Case& c : cases) {
        defaults().setBool(settings::kShowDemoImport, c.demos);
        EXPECT_EQ(openMenuByTouch(), c.titles) << c.demos;
        if (c.demos) {
            ASSERT_EQ(menu().menu()->popoverPresentation().sourceView.lock(), screen().songsButton);
            fs::create_directories(std::string(LK_BINARY_DIR) + "/screenshots");
            ASSERT_TRUE(ui::Application::shared()
                            .screenshot()
                            ->writePNG(std::string(LK_BINARY_DIR) + "/screenshots/import-menu.png")
                            .ok());
        }
        dismissPresented();
    }
}

TEST_F(ImportMenuTest, SongPickedInTheMusicLibraryByTouchLoads) {
    defaults().setBool(settings::kShowDemoImport, false);
    pickThroughMenu("Three");
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(controller().persistentID(), idOf("Three"));
    EXPECT_EQ(screen().titleLabel->text(), "Three");
    EXPECT_EQ(presented(), nullptr);
    EXPECT_EQ(menu().numMusicLibraryImportsWithoutLongPress(), 1);

    // The long press goes straight to the library, and resets the count.
    input.pressAndHold(ui::InputSimulator::centerOf(*screen().songsButton), 1.0);
    passTime(ImportMenu::kPickerDelay + 0.5);
    ASSERT_NE(dynamic_cast<media::MediaPickerController*>(presented()), nullptr);
    EXPECT_EQ(menu().numMusicLibraryImportsWithoutLongPress(), 0);
    EXPECT_TRUE(menu().tipShownLongPressMusicLibraryShortcut());
    tapSong("Evening");
    finishLoading();
    EXPECT_EQ(controller().persistentID(), idOf("Evening"));

    // Cancel closes the picker and loads nothing.
    controller().openMusicLibrary();
    passTime(ImportMenu::kPickerDelay + 0.5);
    ASSERT_NE(presented(), nullptr);
    menu().musicPicker()->cancel();
    clock.advance(0.5);
    EXPECT_EQ(presented(), nullptr);
    EXPECT_EQ(controller().persistentID(), idOf("Evening"));

    // A memory warning lets go of the picker; the next visit makes a new one that works.
    ASSERT_NE(menu().musicPicker(), nullptr);
    ui::Application::shared().simulateMemoryWarning();
    clock.runUntilIdle();
    EXPECT_EQ(menu().musicPicker(), nullptr);
    controller().openMusicLibrary();
    passTime(ImportMenu::kPickerDelay + 0.5);
    ASSERT_NE(menu().musicPicker(), nullptr);
    tapSong("Three");
    finishLoading();
    EXPECT_EQ(controller().persistentID(), idOf("Three"));
}

// The song's title and artist in the header choose a song as the songs button does: a tap
// opens the menu, a hold goes to the music library. The buttons in the header keep their
// own touches.
TEST_F(ImportMenuTest, TheHeadersTitleAreaOpensTheMenuOrTheLibraryAndItsButtonsKeepTheirTouches) {
    defaults().setBool(settings::kShowDemoImport, false);
    screen().layoutIfNeeded();
    input.tap(*screen().titleLabel);
    clock.advance(0.5);
    EXPECT_NE(dynamic_cast<ui::DocumentMenu*>(presented()), nullptr);
    dismissPresented();

    input.pressAndHold(ui::InputSimulator::centerOf(*screen().artistLabel), 1.0);
    passTime(ImportMenu::kPickerDelay + 0.5);
    EXPECT_NE(dynamic_cast<media::MediaPickerController*>(presented()), nullptr);
    EXPECT_TRUE(menu().tipShownLongPressMusicLibraryShortcut());
    dismissPresented();

    // The settings button lies in the header: it opens the settings, not the menu.
    input.tap(*screen().toolsButton);
    clock.advance(0.5);
    EXPECT_NE(dynamic_cast<ToolsViewController*>(presented()), nullptr);
    dismissPresented();
    // The songs button opens the menu once.
    EXPECT_EQ(openMenuByTouch().empty(), false);
    dismissPresented();
    EXPECT_EQ(presented(), nullptr);
}

TEST_F(ImportMenuTest, FileBrowsedFromTheMenuIsImportedAndLoaded) {
    defaults().setBool(settings::kShowDemoImport, false);
    openMenuByTouch();
    tapMenuEntry(ui::DocumentMenu::kBrowseTitle);
    auto* picker = dynamic_cast<ui::DocumentPicker*>(presented());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->mode(), ui::DocumentPicker::Mode::Import);
    ASSERT_TRUE(picker->showDirectory(music_->file("Dusk")));
    tapFile(*picker, "02 Night.m4a");
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_EQ(screen().titleLabel->text(), "Night");
    EXPECT_EQ(presented(), nullptr);
    // The picked copy was moved into the import directory; the user's file stays.
    EXPECT_TRUE(fs::exists(controller().getImportDirectory() + "/02 Night.m4a"));
    EXPECT_TRUE(fs::exists(music_->file("Dusk/02 Night.m4a")));
}

TEST_F(ImportMenuTest, NeighbouringTracksOfTheAlbum) {
    struct Case {
        const char* from;
        bool reverse;
        const char* expected;  // nullptr: none
    };
    const Case cases[] = {
        {"One", false, "Song Two"},  // of two equal places the first in album order
        {"Song Two", false, "Three"},     {"Song Two B", false, "Three"}, {"Three", false, "Disc Two One"},
        {"Disc Two One", false, nullptr}, {"One", true, nullptr},         {"Three", true, "Song Two"},
        {"Disc Two One", true, "Three"},  {"Evening", false, "Night"},    {"Night", true, "Evening"},
        {"Night", false, nullptr},
    };
    for (const Case& c : cases) {
        uint64_t expected = c.expected ? idOf(c.expected) : 0;
        EXPECT_EQ(controller().getNextMediaItem(idOf(c.from), c.reverse), expected)
            << c.from << (c.reverse ? " back" : " forward");
    }
    EXPECT_EQ(controller().getNextMediaItem(std::nullopt, false), 0u);
    EXPECT_EQ(controller().getNextMediaItem(12345, false), 0u);
    EXPECT_EQ(controller().getAlbumPersistenIDForItem(12345), std::nullopt);
    EXPECT_TRUE(controller().mediaItemsOnSameAlbum(idOf("One"), idOf("Three")));
    EXPECT_FALSE(controller().mediaItemsOnSameAlbum(idOf("One"), idOf("Night")));
    EXPECT_FALSE(controller().mediaItemsOnSameAlbum(idOf("One"), std::nullopt));
}

TEST_F(ImportMenuTest, SwipesOnTheSongGroupGoToTheAlbumsNeighbours) {
    ASSERT_TRUE(controller().loadMediaItemFromID(idOf("Song Two"), true));
    finishLoading();
    controller().hideZerocase();
    screen().layoutIfNeeded();
    ui::Point c = ui::InputSimulator::centerOf(*screen().headerView);
    struct Step {
        double dx;
        const char* now;
    };
    const Step steps[] = {{-120, "Three"}, {-120, "Disc Two One"}, {-120, "Disc Two One"}, {120, "Three"}};
    for (const Step& step : steps) {
        input.drag(c, {c.x + step.dx, c.y}, 0.15, 5);
        finishLoading();
        EXPECT_EQ(controller().persistentID(), idOf(step.now)) << step.now;
        dismissPresented();
    }
}

TEST_F(ImportMenuTest, RefusedAccessShowsItsPopupAndOpensNothing) {
    struct Case {
        const char* entry;
        std::function<void()> refuse;
        const char* titleKey;
    };
    const Case cases[] = {
        {ImportMenu::kMusicLibraryTitle,
         [] { MediaLibrary::setAuthorizationForTesting(MediaLibrary::AuthorizationStatus::Denied); },
         "ACCESS_DENIED_TO_MUSIC_LIBRARY"},
        {ImportMenu::kMusicLibraryTitle,  // asked now, and the user says no
         [] {
             MediaLibrary::setAuthorizationForTesting(MediaLibrary::AuthorizationStatus::NotDetermined,
                                                      MediaLibrary::AuthorizationStatus::Denied);
         },
         "ACCESS_DENIED_TO_MUSIC_LIBRARY"},
        {ImportMenu::kVideoLibraryTitle,
         [] { media::PhotoLibrary::authorization().setForTesting(AccessAuthorization::Status::Denied); },
         "ACCESS_DENIED_TO_PHOTOS"},
        {ImportMenu::kTakeVideoTitle,
         [] {
             media::CaptureDevice::videoAuthorization().setForTesting(AccessAuthorization::Status::Denied);
         },
         "ACCESS_DENIED_TO_CAMERA"},
        {ImportMenu::kTakeVideoTitle, [] { audio::Session::shared().setRecordPermissionAnswer(false); },
         "ACCESS_DENIED_TO_MIC"},
    };
    defaults().setBool(settings::kShowDemoImport, false);
    for (const Case& c : cases) {
        c.refuse();
        openMenuByTouch();
        tapMenuEntry(c.entry);
        passTime(ImportMenu::kPickerDelay + 0.5);
        auto* popup = dynamic_cast<AccessPopupViewController*>(presented());
        ASSERT_NE(popup, nullptr) << c.titleKey;
        EXPECT_EQ(popup->titleLabel->text(), LocalizedString(c.titleKey));
        EXPECT_EQ(popup->messageLabel->text(), LocalizedString("ACCESS_DENIED_MESSAGE"));
        EXPECT_TRUE(popup->imageView->image()) << c.titleKey;
        if (std::string(c.titleKey) == "ACCESS_DENIED_TO_MIC") {
            // The folder may not be there yet when this test runs first.
            fs::create_directories(std::string(LK_BINARY_DIR) + "/screenshots");
            ASSERT_TRUE(ui::Application::shared()
                            .screenshot()
                            ->writePNG(std::string(LK_BINARY_DIR) + "/screenshots/access-popup.png")
                            .ok());
        }
        // Nothing recorded follows, so nothing is to be saved.
        EXPECT_FALSE(menu().shouldSaveVideoAfterImport()) << c.titleKey;
        // Settings opens the app's privacy page over the popup, which stays up for the
        // user's return; Cancel closes it.
        input.tap(*popup->settingsButton);
        clock.advance(0.5);
        EXPECT_EQ(presented(), popup);
        auto* page = dynamic_cast<media::PrivacySettingsViewController*>(popup->presentedViewController());
        ASSERT_NE(page, nullptr) << c.titleKey;
        page->onDone();
        clock.advance(0.5);
        EXPECT_EQ(popup->presentedViewController(), nullptr);
        EXPECT_EQ(presented(), popup);
        input.tap(*popup->cancelButton);
        clock.advance(0.5);
        EXPECT_EQ(presented(), nullptr) << c.titleKey;
        MediaLibrary::resetAuthorizationForTesting();
        media::PhotoLibrary::authorization().resetForTesting();
        media::CaptureDevice::videoAuthorization().resetForTesting();
        audio::Session::shared().reset();
    }
    EXPECT_FALSE(engine().songLoaded.load());
}

// A refusal is undone where the popup's Settings leads: the privacy page's switch for that
// access, flipped by touch, grants it (stored, so it holds at the next launch), and the
// same menu entry then opens its library or the camera without a popup.
TEST_F(ImportMenuTest, RefusedAccessIsGrantedAgainOnTheSettingsPageThePopupLeadsTo) {
    using Service = fnd::PrivacyChoices::Service;
    struct Case {
        const char* entry;
        std::function<void()> refuse;
        Service service;
        std::function<bool(ui::ViewController*)> opened;
    };
    auto isRecorder = [](ui::ViewController* v) { return dynamic_cast<media::VideoRecorderController*>(v) != nullptr; };
    const Case cases[] = {
        {ImportMenu::kMusicLibraryTitle,  // asked, and the user says no
         [] {
             MediaLibrary::setAuthorizationForTesting(MediaLibrary::AuthorizationStatus::NotDetermined,
                                                      MediaLibrary::AuthorizationStatus::Denied);
         },
         Service::MusicLibrary,
         [](ui::ViewController* v) { return dynamic_cast<media::MediaPickerController*>(v) != nullptr; }},
        {ImportMenu::kVideoLibraryTitle,
         [] { media::PhotoLibrary::authorization().setForTesting(AccessAuthorization::Status::Denied); },
         Service::Photos, [](ui::ViewController* v) { return dynamic_cast<ui::DocumentPicker*>(v) != nullptr; }},
        {ImportMenu::kTakeVideoTitle,
         [] {
             media::CaptureDevice::videoAuthorization().setForTesting(AccessAuthorization::Status::NotDetermined,
                                                                     AccessAuthorization::Status::Denied);
         },
         Service::Camera, isRecorder},
        {ImportMenu::kTakeVideoTitle,  // switched off on the page before
         [] { fnd::PrivacyChoices::setChoice(Service::Microphone, false); }, Service::Microphone, isRecorder},
    };
    defaults().setBool(settings::kShowDemoImport, false);
    media::CaptureDevice::setDevicesForTesting(std::vector<media::CaptureDevice>{generatedCamera()});
    for (const Case& c : cases) {
        SCOPED_TRACE(fnd::PrivacyChoices::key(c.service));
        c.refuse();
        openMenuByTouch();
        tapMenuEntry(c.entry);
        passTime(ImportMenu::kPickerDelay + 0.5);
        auto* popup = dynamic_cast<AccessPopupViewController*>(presented());
        ASSERT_NE(popup, nullptr);
        input.tap(*popup->settingsButton);
        clock.advance(0.5);
        auto* page = dynamic_cast<media::PrivacySettingsViewController*>(popup->presentedViewController());
        ASSERT_NE(page, nullptr);
        page->view()->layoutIfNeeded();
        ui::Switch* toggle = page->switchFor(c.service);
        ASSERT_NE(toggle, nullptr);
        EXPECT_FALSE(toggle->isOn()) << "the page shows the refusal";
        if (c.service == Service::Camera) {
            writeScreenshot("privacy-settings.png");
            // What the other rows show: granted, since nothing else was refused.
            EXPECT_TRUE(page->switchFor(Service::Photos)->isOn());
        }
        input.tap(*toggle);
        EXPECT_TRUE(toggle->isOn());
        EXPECT_EQ(fnd::PrivacyChoices::choice(c.service), std::optional<bool>(true));
        page->onDone();
        clock.advance(0.5);
        input.tap(*popup->cancelButton);
        clock.advance(0.5);
        ASSERT_EQ(presented(), nullptr);

        // The same entry now opens what it leads to, without asking.
        openMenuByTouch();
        tapMenuEntry(c.entry);
        passTime(ImportMenu::kPickerDelay + 0.5);
        ui::ViewController* shown = presented();
        EXPECT_TRUE(c.opened(shown)) << (shown ? typeid(*shown).name() : "nothing presented");
        if (auto* recorder = dynamic_cast<media::VideoRecorderController*>(presented())) {
            input.tap(*recorder->cancelButton());
            passTime(1.0);
        }
        dismissPresented();
        EXPECT_EQ(presented(), nullptr);
    }
    // The choices are the user's, kept on disk for the next launch.
    fnd::UserDefaults stored(fnd::PrivacyChoices::kSuiteName);
    for (Service service : {Service::MusicLibrary, Service::Photos, Service::Camera, Service::Microphone})
        EXPECT_TRUE(stored.boolForKey(fnd::PrivacyChoices::key(service)));
    audio::Session::shared().reset();
}

TEST_F(ImportMenuTest, CameraIsReportedUnavailable) {
    defaults().setBool(settings::kShowDemoImport, false);
    struct Case {
        const char* name;
        std::vector<media::CaptureDevice> devices;
    };
    media::CaptureDevice busy = generatedCamera();
    busy.video = {"video4linux2", "/dev/lk-no-such-camera"};
    const Case cases[] = {{"no camera", {}}, {"a camera that does not open", {busy}}};
    for (const Case& c : cases) {
        media::CaptureDevice::setDevicesForTesting(c.devices);
        openMenuByTouch();
        tapMenuEntry(ImportMenu::kTakeVideoTitle);
        clock.advance(0.5);
        ui::AlertController* alert = presentedAlert();
        ASSERT_NE(alert, nullptr) << c.name;
        EXPECT_EQ(alert->title(), LocalizedString("CAMERA_UNAVAILABLE_TITLE")) << c.name;
        EXPECT_FALSE(menu().shouldSaveVideoAfterImport()) << c.name;
        EXPECT_EQ(menu().videoRecorder(), nullptr);
        dismissPresented();
    }
}

TEST_F(ImportMenuTest, TakeAVideoRecordsFromTheCameraThenLoadsAndSavesTheRecording) {
    defaults().setBool(settings::kShowDemoImport, false);
    media::VideoRecorderController* recorder = openRecorder();
    ASSERT_NE(recorder, nullptr);
    EXPECT_TRUE(menu().shouldSaveVideoAfterImport());
    EXPECT_EQ(recorder->durationLabel()->text(), "00:00:00");
    EXPECT_FALSE(recorder->recordButton()->isHidden());
    EXPECT_TRUE(recorder->useButton()->isHidden());

    recordingShot_ = "video-recorder.png";
    recordTake(*recorder, 1.2);
    EXPECT_NE(recorder->durationLabel()->text(), "00:00:00");
    EXPECT_TRUE(recorder->recordButton()->isHidden());
    EXPECT_FALSE(recorder->retakeButton()->isHidden());
    EXPECT_FALSE(recorder->useButton()->isHidden());
    const std::string movie = recorder->moviePath();
    const std::string name = fs::path(movie).filename().string();
    EXPECT_EQ(fs::path(movie).parent_path(), fs::path(fnd::FileManager::defaultManager().temporaryDirectory()));
    EXPECT_EQ(name.rfind("Video ", 0), 0u) << name;
    EXPECT_TRUE(fs::exists(movie));
    recorder->view()->layoutIfNeeded();
    writeScreenshot("video-recorder-review.png");

    // Use Video: the view closes, the recording is moved in and loaded as a video song,
    // then saved to the videos folder as an MPEG-4 movie.
    input.tap(*recorder->useButton());
    passTime(1.0);
    EXPECT_EQ(presented(), nullptr);
    EXPECT_EQ(menu().videoRecorder(), nullptr);
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_TRUE(controller().state().hasVideo);
    EXPECT_FALSE(menu().shouldSaveVideoAfterImport());
    const std::string imported = controller().getImportDirectory() + "/" + name;
    EXPECT_TRUE(fs::exists(imported));
    EXPECT_FALSE(fs::exists(movie));
    auto asset = media::Asset::make(fnd::URL::fileURL(imported));
    ASSERT_TRUE(asset && asset->isReadable());
    EXPECT_EQ(asset->tracks(media::MediaType::Video).size(), 1u);
    EXPECT_EQ(asset->tracks(media::MediaType::Audio).size(), 1u);
    EXPECT_GE(asset->duration().seconds(), 1.15);
    const std::string saved = music_->file("home/Videos/" + name);
    for (int i = 0; i < 200 && !fs::exists(saved); ++i) clock.runUntilIdle();
    EXPECT_TRUE(fs::exists(saved));
    EXPECT_FALSE(fs::exists(PhotoLibraryService::temporaryURL().path()));
    fs::remove(saved);
}

// The review plays the take (its sound reaches the output, the picture follows the
// sound), the trim bar's handles dragged by touch keep a part of it, and Use Video cuts the
// movie to that part before it is loaded and saved.
TEST_F(ImportMenuTest, TakeAVideoIsReviewedPlayingAndTrimmedBeforeItIsUsed) {
    defaults().setBool(settings::kShowDemoImport, false);
    media::VideoRecorderController* recorder = openRecorder();
    ASSERT_NE(recorder, nullptr);
    recordTake(*recorder, 3.2);
    ASSERT_NE(recorder->playback(), nullptr);
    media::MoviePlayback& playback = *recorder->playback();
    const double length = playback.duration();
    EXPECT_GE(length, 3.1);
    EXPECT_TRUE(playback.isPlaying()) << "the review starts playing";
    EXPECT_FALSE(recorder->trimBar()->isHidden());
    EXPECT_EQ(recorder->playButton()->accessibilityLabel(), media::VideoRecorderController::kPauseLabel);

    // One second of the take's sound, as the device takes it: the generated camera's tone.
    audio::ManualDriver* device = audio::ManualDriver::of(*playback.unit());
    ASSERT_NE(device, nullptr);
    std::vector<float> sound = device->pull(44100);
    int crossings = 0;
    double energy = 0;
    for (size_t i = 2 * 22050; i + 2 < sound.size(); i += 2) {
        crossings += sound[i] < 0 && sound[i + 2] >= 0;
        energy += double(sound[i]) * sound[i];
    }
    EXPECT_NEAR(crossings, 220, 6) << "440 Hz over the second half second";
    EXPECT_GT(std::sqrt(energy / 22050), 0.05);
    EXPECT_NEAR(playback.currentTime(), 1.0, 1e-9);
    // The picture follows: at the review's next tick the player is asked for the picture
    // at one second, and the tick after shows it.
    clock.advance(0.05);
    ASSERT_TRUE(clock.runUntil(
        [&] { return std::abs(playback.pictures().currentFrame().time - 1.0) <= 0.11; }, 30))
        << playback.pictures().currentFrame().time;
    clock.advance(0.05);
    EXPECT_EQ(recorder->preview()->image(), playback.pictures().currentFrame().image);
    recorder->view()->layoutIfNeeded();
    writeScreenshot("video-recorder-review-playing.png");

    // Keep 1.0 s to 2.5 s: each handle dragged by touch (the finger on the handle).
    media::TrimBar& bar = *recorder->trimBar();
    recorder->view()->layoutIfNeeded();
    auto at = [&](double seconds, double side) {
        return bar.convertPointTo({bar.xForTime(seconds) + side * media::TrimBar::kHandleWidth / 2, bar.bounds().midY()},
                                  nullptr);
    };
    input.drag(at(0, -1), at(1.0, -1));
    input.drag(at(length, 1), at(2.5, 1));
    clock.runUntilIdle();
    EXPECT_NEAR(bar.start(), 1.0, 0.05);
    EXPECT_NEAR(bar.end(), 2.5, 0.05);
    EXPECT_TRUE(bar.isTrimmed());
    EXPECT_FALSE(playback.isPlaying()) << "dragging pauses";
    EXPECT_EQ(recorder->durationLabel()->text(), "00:00:01");
    writeScreenshot("video-recorder-trim.png");
    const double kept = bar.end() - bar.start();

    // Play plays the part kept and stops at its end.
    input.tap(*recorder->playButton());
    EXPECT_TRUE(playback.isPlaying());
    EXPECT_NEAR(playback.currentTime(), bar.start(), 1e-3);
    device = audio::ManualDriver::of(*playback.unit());
    ASSERT_NE(device, nullptr);
    device->pull(uint32_t(44100 * kept) + 4096);
    EXPECT_FALSE(playback.isPlaying());
    EXPECT_NEAR(playback.currentTime(), bar.end(), 1e-3);

    const std::string name = fs::path(recorder->moviePath()).filename().string();
    input.tap(*recorder->useButton());
    ASSERT_TRUE(clock.runUntil([&] { return !recorder->isTrimming(); }, 120));
    passTime(1.0);
    ASSERT_EQ(presented(), nullptr) << "trimmed, then closed";
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    const std::string imported = controller().getImportDirectory() + "/" + name;
    ASSERT_TRUE(fs::exists(imported)) << "the cut keeps the take's name";
    auto asset = media::Asset::make(fnd::URL::fileURL(imported));
    ASSERT_TRUE(asset && asset->isReadable());
    EXPECT_EQ(asset->tracks(media::MediaType::Video).size(), 1u);
    EXPECT_EQ(asset->tracks(media::MediaType::Audio).size(), 1u);
    EXPECT_NEAR(asset->duration().seconds(), kept, 0.15);
    EXPECT_NEAR(double(engine().cache->songFrames()), std::max(kept, 10.0) * 44100, 44100 * 0.15);
    const std::string saved = music_->file("home/Videos/" + name);
    for (int i = 0; i < 200 && !fs::exists(saved); ++i) clock.runUntilIdle();
    ASSERT_TRUE(fs::exists(saved));
    EXPECT_NEAR(media::Asset::make(fnd::URL::fileURL(saved))->duration().seconds(), kept, 0.15);
    fs::remove(saved);
    EXPECT_TRUE(moviesInTemporaryFolder().empty());
}

TEST_F(ImportMenuTest, RetakeAndCancelLeaveNoRecordingBehind) {
    defaults().setBool(settings::kShowDemoImport, false);
    media::VideoRecorderController* recorder = openRecorder();
    ASSERT_NE(recorder, nullptr);
    recordTake(*recorder, 0.4);
    const std::string first = recorder->moviePath();
    EXPECT_TRUE(fs::exists(first));
    input.tap(*recorder->retakeButton());
    EXPECT_EQ(recorder->state(), media::VideoRecorderController::State::Live);
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(recorder->durationLabel()->text(), "00:00:00");

    // Cancel in the middle of the second take.
    recorder->view()->layoutIfNeeded();
    input.tap(*recorder->recordButton());
    ASSERT_EQ(recorder->state(), media::VideoRecorderController::State::Recording);
    ASSERT_TRUE(clock.runUntil([&] { return recorder->session()->recordedDuration() >= 0.3; }, 120));
    EXPECT_EQ(moviesInTemporaryFolder().size(), 1u);
    input.tap(*recorder->cancelButton());
    passTime(1.0);
    EXPECT_EQ(presented(), nullptr);
    EXPECT_EQ(menu().videoRecorder(), nullptr);
    EXPECT_FALSE(menu().shouldSaveVideoAfterImport());
    EXPECT_TRUE(moviesInTemporaryFolder().empty());
    EXPECT_FALSE(engine().songLoaded.load());
    std::vector<std::string> videos;
    for (const auto& e : fs::directory_iterator(music_->file("home/Videos")))
        videos.push_back(e.path().filename().string());
    std::sort(videos.begin(), videos.end());
    EXPECT_EQ(videos, (std::vector<std::string>{"Holiday.mp4", "NotAVideo.mp4"}));
}

TEST_F(ImportMenuTest, VideoPickedFromTheVideosFolderLoadsItsAudioAndIsNotSavedAgain) {
    defaults().setBool(settings::kShowDemoImport, false);
    // "Take a Video" refused, then a library video: the library video is not saved.
    media::CaptureDevice::videoAuthorization().setForTesting(AccessAuthorization::Status::Denied);
    openMenuByTouch();
    tapMenuEntry(ImportMenu::kTakeVideoTitle);
    clock.advance(0.5);
    dismissPresented();

    openMenuByTouch();
    tapMenuEntry(ImportMenu::kVideoLibraryTitle);
    ui::DocumentPicker* picker = menu().videoPicker().get();
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(presented(), picker);
    EXPECT_EQ(picker->directory(), music_->file("home/Videos"));
    tapFile(*picker, "Holiday.mp4");
    finishLoading();
    ASSERT_TRUE(engine().songLoaded.load());
    EXPECT_TRUE(controller().state().hasVideo);
    EXPECT_TRUE(fs::exists(controller().getImportDirectory() + "/Holiday.mp4"));
    EXPECT_TRUE(fs::exists(music_->file("home/Videos/Holiday.mp4")));  // the library's file stays
    EXPECT_FALSE(fs::exists(music_->file("home/Videos/Holiday 2.mp4")));
}

TEST_F(ImportMenuTest, RecordedVideoIsImportedThenSavedToTheVideosFolder) {
    defaults().setBool(settings::kShowDemoImport, false);
    // Without a recording to follow ("Take a Video" on a desktop without a camera), a
    // picked movie is imported and not saved.
    std::string first = sandbox + "/first.mp4";
    fs::copy_file(music_->file("home/Videos/Holiday.mp4"), first);
    openMenuByTouch();
    tapMenuEntry(ImportMenu::kTakeVideoTitle);
    dismissPresented();
    menu().imagePickerDidFinishPicking(fnd::URL::fileURL(first), std::nullopt);
    finishLoading();
    EXPECT_TRUE(engine().songLoaded.load());
    EXPECT_FALSE(fs::exists(music_->file("home/Videos/first.mp4")));

    // A recording handed back while "Take a Video" asked for a save: imported, then saved
    // once, and the flag is down again.
    std::string take = sandbox + "/take.mp4";
    fs::copy_file(music_->file("home/Videos/Holiday.mp4"), take);
    openMenuByTouch();
    auto* shown = dynamic_cast<ui::DocumentMenu*>(presented());
    ASSERT_NE(shown, nullptr);
    for (size_t i = 0; i < shown->options().size(); ++i)
        if (shown->options()[i].title == ImportMenu::kTakeVideoTitle) shown->options()[i].handler();
    EXPECT_TRUE(menu().shouldSaveVideoAfterImport());
    menu().imagePickerDidFinishPicking(fnd::URL::fileURL(take), std::nullopt);
    EXPECT_FALSE(menu().shouldSaveVideoAfterImport());
    finishLoading();
    for (int i = 0; i < 50 && !fs::exists(music_->file("home/Videos/take.mp4")); ++i) clock.runUntilIdle();
    EXPECT_TRUE(fs::exists(music_->file("home/Videos/take.mp4")));
    EXPECT_TRUE(fs::exists(controller().getImportDirectory() + "/take.mp4"));
    EXPECT_FALSE(fs::exists(PhotoLibraryService::temporaryURL().path()));
    fs::remove(music_->file("home/Videos/take.mp4"));
}

TEST_F(ImportMenuTest, PhotoLibraryServiceSavesReadableVideosOnly) {
    // A recording in another container (Matroska) is saved as an MPEG-4 movie, its sound
    // and picture copied.
    const std::string matroska = sandbox + "/Concert.mkv";
    ASSERT_TRUE(media::testing::makeVideo(matroska, {{"title", "Concert"}}, 1.0));
    struct Case {
        std::string source;
        AccessAuthorization::Status access;
        const char* saved;  // nullptr: nothing saved
    };
    const Case cases[] = {
        {music_->file("home/Videos/Holiday.mp4"), AccessAuthorization::Status::Authorized, "Holiday 2.mp4"},
        {music_->file("home/Videos/Holiday.mp4"), AccessAuthorization::Status::Denied, nullptr},
        {music_->file("home/Videos/NotAVideo.mp4"), AccessAuthorization::Status::Authorized, nullptr},
        {matroska, AccessAuthorization::Status::Authorized, "Concert.mp4"},
    };
    for (const Case& c : cases) {
        media::PhotoLibrary::authorization().setForTesting(c.access);
        ASSERT_TRUE(fnd::FileManager::defaultManager()
                        .writeFile(PhotoLibraryService::temporaryURL().path(), fnd::Data{}, true)
                        .ok());
        bool done = false;
        PhotoLibraryService::addVideo(fnd::URL::fileURL(c.source), [&] { done = true; });
        for (int i = 0; i < 200 && !done; ++i) clock.runUntilIdle();
        EXPECT_TRUE(done) << c.source;
        if (c.saved) {
            const std::string saved = music_->file(std::string("home/Videos/") + c.saved);
            ASSERT_TRUE(fs::exists(saved)) << c.source;
            EXPECT_FALSE(fs::exists(PhotoLibraryService::temporaryURL().path()));
            // An MPEG-4 movie (its first box is "ftyp") with the source's picture and sound.
            std::ifstream in(saved, std::ios::binary);
            char head[8] = {};
            in.read(head, 8);
            EXPECT_EQ(std::string(head + 4, 4), "ftyp") << c.source;
            auto copy = media::Asset::make(fnd::URL::fileURL(saved));
            ASSERT_TRUE(copy && copy->isReadable()) << c.source;
            EXPECT_EQ(copy->tracks(media::MediaType::Video).size(), 1u) << c.source;
            EXPECT_EQ(copy->tracks(media::MediaType::Audio).size(), 1u) << c.source;
            EXPECT_NEAR(copy->duration().seconds(), 1.0, 0.1) << c.source;
            fs::remove(saved);
        }
        EXPECT_FALSE(fs::exists(music_->file("home/Videos/Holiday 3.mp4")));
        EXPECT_FALSE(fs::exists(music_->file("home/Videos/NotAVideo 2.mp4")));
    }
}

TEST_F(ImportMenuTest, AccessAnswersComeLaterOnTheMainQueue) {
    struct Case {
        MediaLibrary::AuthorizationStatus status;
        bool expected;
    };
    for (const Case& c : {Case{MediaLibrary::AuthorizationStatus::Authorized, true},
                          Case{MediaLibrary::AuthorizationStatus::Restricted, false}}) {
        MediaLibrary::setAuthorizationForTesting(c.status);
        std::optional<bool> answer;
        LibrariesAccessController::requestAccessToMusicLibraryWithCompletion(
            [&](bool granted) { answer = granted; });
        EXPECT_FALSE(answer);  // never within the call
        clock.runUntilIdle();
        EXPECT_EQ(answer, c.expected);
    }
    // A refused camera answers (NO, NO) without asking for the microphone.
    media::CaptureDevice::videoAuthorization().setForTesting(AccessAuthorization::Status::Denied);
    std::optional<std::pair<bool, bool>> both;
    LibrariesAccessController::requestAccessToVideoCameraWithCompletion([&](bool cam, bool mic) {
        both = {cam, mic};
    });
    clock.runUntilIdle();
    EXPECT_EQ(both, std::make_pair(false, false));
    EXPECT_EQ(audio::Session::shared().recordPermission(), audio::Session::RecordPermission::Undetermined);
}

TEST_F(ImportMenuTest, LongPressTipOnTheFifthMenuTripAndSwipeTipOnTheFifthAlbumPick) {
    defaults().setBool(settings::kShowDemoImport, false);
    const char* picks[] = {"One", "Three", "Song Two", "One", "Three"};
    for (int i = 0; i < 5; ++i) {
        pickThroughMenu(picks[i]);
        ui::AlertController* alert = presentedAlert();
        if (i < 4) {
            EXPECT_EQ(alert, nullptr) << i;
        } else {
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->title(), "Music Library Shortcut");
        }
        dismissPresented();
    }
    EXPECT_TRUE(menu().tipShownLongPressMusicLibraryShortcut());
    // Picks 2..5 were from the current song's album (the first started the count at 1),
    // but the long-press tip took the fifth pick: the swipe tip waits for the next.
    EXPECT_EQ(menu().numPickedFromSameAlbum(), 5);
    EXPECT_FALSE(controller().tipShownSwipeTrackChangeFlag());
    pickThroughMenu("Disc Two One");
    ui::AlertController* alert = presentedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Track Change Shortcut");
    EXPECT_TRUE(controller().tipShownSwipeTrackChangeFlag());
    dismissPresented();
    // Each tip once per run.
    pickThroughMenu("One");
    EXPECT_EQ(presentedAlert(), nullptr);
}
