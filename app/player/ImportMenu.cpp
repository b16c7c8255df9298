/*
 * Runs the songs button's import menu and everything it opens: the music library picker, the video
 * library and file browsers, and the camera recorder. Every finished pick goes to one of the song
 * loader's loaders. A tap shows the menu, and a long press skips straight to the music library.
 * Menu entries are deferred through the main queue, and each library opener first asks for access
 * through openWhenGranted. Pickers and the recorder stay in members until their delegate callbacks
 * release them. Tip counters and the save-after-import flag are state shared across these calls,
 * and every callback reaches the object through weak_from_this, so it must be owned by a
 * shared_ptr before installControls runs.
 */
#include "app/player/ImportMenu.h"

#include <limits>

#include "app/access/AccessPopupViewController.h"
#include "app/access/LibrariesAccessController.h"
#include "app/access/PhotoLibraryService.h"
#include "app/player/AlertSink.h"
#include "app/player/AppDirectories.h"
#include "app/player/PlayerPresenter.h"
#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerState.h"
#include "app/player/SongLoader.h"
#include "app/player/DemoSongs.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/Transport.h"
#include "app/player/WeakAction.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/LocalizedString.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/PhotoLibrary.h"
#include "platform/ui/Button.h"
#include "platform/ui/Control.h"
#include "platform/ui/LongPressGestureRecognizer.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/Touch.h"

namespace {

bool onPad() {
    return fnd::Device::current().userInterfaceIdiom() == fnd::UserInterfaceIdiom::Pad;
}

// A track's place on its album: disc + track / 1000, compared in single precision.
float albumKey(const media::MediaItem& item) {
    // Disc outweighs track only while track numbers stay below 1000: disc 1 track 3 gives 1.003,
    // disc 2 track 1 gives 2.001, and two songs with the same disc and track get equal keys.
    return float(double(item.discNumber) + double(item.albumTrackNumber) * 0.001);
}

}  // namespace

// The delayed call holds only a weak pointer, so it never keeps the menu alive and is dropped if
// the menu is destroyed first.
void ImportMenu::later(double seconds, void (ImportMenu::*method)()) {
    dispatch::Queue::main().after(seconds, [weak = weak_from_this(), method] {
        if (auto self = weak.lock()) ((*self).*method)();
    });
}

void ImportMenu::installControls() {
    PlayerScreenView& s = screenAccess_.screen();
    std::weak_ptr<ImportMenu> weak = weak_from_this();
    // Captures weak rather than shared, so the button's target does not keep the menu alive.
    s.songsButton->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->onChooseSong();
    });
    s.songsButton->addGestureRecognizer(
        std::make_shared<ui::LongPressGestureRecognizer>(weakAction(shared_from_this(), &ImportMenu::onChooseSongLongPress)));
    // The song's title and artist in the header choose a song as the songs button does.
    struct HeaderGestures : ui::GestureRecognizerDelegate {
        // Walks from the touched view up through its superviews and refuses the touch if any of
        // them is a Control, so a button inside the header (the tools button) gets its own tap
        // instead of opening the menu.
        bool shouldReceiveTouch(ui::GestureRecognizer&, const ui::Touch& touch) override {
            for (ui::View* v = touch.view(); v; v = v->superview())
                if (dynamic_cast<ui::Control*>(v)) return false;
            return true;
        }
    };
    // Kept in a member so that both header recognizers can share this one delegate for the menu's
    // lifetime.
    headerGestures_ = std::make_shared<HeaderGestures>();
    auto headerTap = std::make_shared<ui::TapGestureRecognizer>(weakAction(shared_from_this(), &ImportMenu::onChooseSong));
    auto headerHold =
        std::make_shared<ui::LongPressGestureRecognizer>(weakAction(shared_from_this(), &ImportMenu::onChooseSongLongPress));
    for (const auto& recognizer : {std::shared_ptr<ui::GestureRecognizer>(headerTap),
                                   std::shared_ptr<ui::GestureRecognizer>(headerHold)}) {
        recognizer->setDelegate(headerGestures_);
        s.headerView->addGestureRecognizer(recognizer);
    }
    // Returns 0 once the menu is gone, which the transport reads the same as "no neighbouring
    // track".
    transport_.setNextMediaItemSource([weak](std::optional<uint64_t> id, bool reverse) -> uint64_t {
        auto self = weak.lock();
        return self ? self->getNextMediaItem(id, reverse) : 0;
    });
}

// ------------------------------------------------------------------ the menu

void ImportMenu::onChooseSong() {
    onShowImportMenu();
}

void ImportMenu::onChooseSongLongPress(ui::GestureRecognizer& recognizer) {
    // Every long-press callback resets the run of menu trips, even those after Began, because
    // using the shortcut makes the tip pointless.
    numMusicLibraryImportsWithoutLongPress_ = 0;
    // The recognizer reports each state change, so only Began opens the library, and one hold
    // opens it once.
    if (recognizer.state() != ui::GestureRecognizer::State::Began) return;
    tipShownLongPressMusicLibraryShortcut_ = true;
    onImportFromMusicLibrary();
}

void ImportMenu::onShowImportMenu() {
    fnd::log(fnd::LogLevel::Notice, "onShowImportMenu");
    showImportMenuWithICloudDocuments();
}

void ImportMenu::showImportMenuWithICloudDocuments() {
    // An import-mode menu for audio, video and audiovisual files; choosing its browse entry calls
    // documentMenuDidPickDocumentPicker on this object.
    auto menu = std::make_shared<ui::DocumentMenu>(
        std::vector<std::string>{"public.audio", "public.video", "public.audiovisual-content"},
        ui::DocumentPicker::Mode::Import);
    menu->setDocumentDelegate(std::static_pointer_cast<ui::DocumentMenuDelegate>(shared_from_this()));
    std::weak_ptr<ImportMenu> weak = weak_from_this();
    // Each option is added with Order::First and so goes above the earlier ones: added as Take a
    // Video, Video Library, Music Library, they read Music Library, Video Library, Take a Video
    // from the top.
    auto option = [&](const char* title, const char* image, std::function<void(ImportMenu&)> picked) {
        menu->addOption(title, ui::Image::named(image), ui::ActionMenu::Order::First, [weak, picked] {
            if (auto self = weak.lock()) picked(*self);
        });
    };
    option(kTakeVideoTitle, "TakeVideoButtonIcon", [](ImportMenu& self) {
        self.numMusicLibraryImportsWithoutLongPress_ = 0;
        // Set before camera access is even asked, so that the finished recording is saved; every
        // ending without a recording clears it again.
        self.shouldSaveVideoAfterImport_ = true;
        self.later(kMenuDelay, &ImportMenu::onOpenCamera);
    });
    option(kVideoLibraryTitle, "video_import_icon", [](ImportMenu& self) {
        self.numMusicLibraryImportsWithoutLongPress_ = 0;
        self.later(kMenuDelay, &ImportMenu::onImportFromVideoLibrary);
    });
    option(kMusicLibraryTitle, "music_import_icon", [](ImportMenu& self) {
        // Only this entry increments the count; the other entries, file browsing, demo entries and
        // a long press all reset it to 0, so it counts consecutive menu trips to the music
        // library.
        dispatch::Queue::main().after(kMenuDelay, [weak = self.weak_from_this()] {
            auto me = weak.lock();
            if (!me) return;
            ++me->numMusicLibraryImportsWithoutLongPress_;
            me->onImportFromMusicLibrary();
        });
    });
    demoSongs_.addImportMenuOptions(*menu, [weak] {
        if (auto self = weak.lock()) self->numMusicLibraryImportsWithoutLongPress_ = 0;
    });
    // Anchors the menu's popover to the songs button.
    menu->popoverPresentation().sourceView = screenAccess_.screen().songsButton;
    menu_ = menu;
    presenter_.present(menu, true);
}

void ImportMenu::documentMenuDidPickDocumentPicker(ui::DocumentMenu&,
                                                   std::shared_ptr<ui::DocumentPicker> picker) {
    if (!picker) return;
    // An import-mode browse breaks the run of music library trips.
    if (picker->mode() == ui::DocumentPicker::Mode::Import) numMusicLibraryImportsWithoutLongPress_ = 0;
    fnd::logf(fnd::LogLevel::Notice, "didPickDocumentPicker %s", picker->directory().c_str());
    picker->setDelegate(std::static_pointer_cast<ui::DocumentPickerDelegate>(shared_from_this()));
    // Held so the picker callbacks can tell the files picker from videoPicker_ by identity.
    filesPicker_ = picker;
    presenter_.present(picker, true);
}

void ImportMenu::documentPickerDidPick(ui::DocumentPicker& picker, const std::vector<std::string>& urls) {
    // One delegate serves both document pickers; the video library's picker is matched by identity
    // and takes the image-picker path.
    if (&picker == videoPicker_.get()) {
        videoPicker_.reset();
        std::optional<fnd::URL> url;
        // With no URLs the URL stays empty, so imagePickerDidFinishPicking loads nothing and only
        // clears the save flag.
        if (!urls.empty()) url = fnd::URL::parse(urls.front());
        // The library's name of the video is the name of the file it was copied from.
        imagePickerDidFinishPicking(
            url, url ? std::optional<std::string>(url->lastPathComponent()) : std::nullopt);
        return;
    }
    if (&picker == filesPicker_.get()) filesPicker_.reset();
    for (const std::string& url : urls)
        fnd::logf(fnd::LogLevel::Notice, "didPickDocumentAtURL %s", url.c_str());
    // Only the first URL is loaded; picks in other modes are just logged.
    if (urls.empty() || picker.mode() != ui::DocumentPicker::Mode::Import) return;
    loader_.loadExternalSong(fnd::URL::parse(urls.front()), true, std::nullopt, true);
}

void ImportMenu::documentPickerWasCancelled(ui::DocumentPicker& picker) {
    // Cancelling the video library also drops the save flag, while the files picker is only
    // released.
    if (&picker == videoPicker_.get()) {
        videoPicker_.reset();
        imagePickerDidCancel();
    } else if (&picker == filesPicker_.get()) {
        filesPicker_.reset();
    }
}

void ImportMenu::openWhenGranted(void (*request)(std::function<void(bool)>), void (ImportMenu::*open)(),
                                 std::shared_ptr<AccessPopupInfo> (*deniedInfo)()) {
    // If the menu is destroyed before access is answered, the answer is ignored.
    request([weak = weak_from_this(), open, deniedInfo](bool granted) {
        auto self = weak.lock();
        if (!self) return;
        if (granted)
            ((*self).*open)();
        else
            self->presentAccessPopupWithInfo(deniedInfo());
    });
}

void ImportMenu::presentAccessPopupWithInfo(std::shared_ptr<AccessPopupInfo> info) {
    presenter_.present(AccessPopupViewController::accessPopupWithInfo(std::move(info)), true);
}

// ------------------------------------------------------------------ music library

void ImportMenu::onImportFromMusicLibrary() {
    openWhenGranted(&LibrariesAccessController::requestAccessToMusicLibraryWithCompletion,
                    &ImportMenu::openMusicLibrary, &AccessPopupInfo::musicLibraryAccessDeniedInfo);
}

void ImportMenu::openMusicLibrary() {
    // The picker is built once and reused until releasePicker drops it; the DRM setting is reread
    // on every visit, so changing it takes effect on the next one.
    if (!musicPicker_) {
        musicPicker_ = std::make_shared<media::MediaPickerController>(media::MediaLibrary::defaultLibrary());
        musicPicker_->setMediaTypes(media::MediaTypeAnyAudio);
        musicPicker_->setShowsCloudItems(false);
        musicPicker_->setDelegate(std::static_pointer_cast<media::MediaPickerDelegate>(shared_from_this()));
    }
    musicPicker_->setShowsItemsWithProtectedAssets(
        fnd::UserDefaults::standard().boolForKey(settings::kShowDRMImport));
    if (onPad()) {
        musicPicker_->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        musicPicker_->setPreferredContentSize(kPadSheetSize);
    }
    // The picker appears kPickerDelay (0.3 s) later. musicPicker_ is checked again because
    // releasePicker may have cleared it in the meantime.
    dispatch::Queue::main().after(kPickerDelay, [weak = weak_from_this()] {
        if (auto self = weak.lock(); self && self->musicPicker_)
            self->presenter_.present(self->musicPicker_, true);
    });
}

void ImportMenu::didPickMediaItems(media::MediaPickerController&,
                                   const std::vector<media::MediaItemPtr>& items) {
    bool longPressTipShown = false;
    // This check runs before the empty-pick test. The fifth consecutive menu trip (kTipThreshold)
    // shows the tip unless it was already shown or a long press marked it.
    if (numMusicLibraryImportsWithoutLongPress_ >= kTipThreshold && !tipShownLongPressMusicLibraryShortcut_) {
        alerts_.showTip("Music Library Shortcut",
            "Tip: Press and hold the Songs button at the top-left corner of the screen to bypass the menu "
            "of import options and go directly to the Music Library.");
        tipShownLongPressMusicLibraryShortcut_ = true;
        // Keeps both tips from appearing on one pick; the swipe tip then waits for a later pick
        // while its count keeps growing.
        longPressTipShown = true;
    }
    if (items.empty() || !items.front()) return;
    uint64_t id = items.front()->persistentID;
    // Once the swipe tip has been shown, the album count is no longer kept.
    if (!state_.tipShownSwipeTrackChange) {
        // Compared with the song playing before this pick loads. For example, starting with no
        // song, picks One, Three, Song Two, One, Three count 1 to 5. The fifth pick is taken by
        // the long-press tip, so a sixth pick from that album (count 6) shows the swipe tip.
        if (mediaItemsOnSameAlbum(id, state_.persistentID)) {
            ++numPickedFromSameAlbum_;
            fnd::logf(fnd::LogLevel::Notice, "numPickedFromSameAlbum: %d", numPickedFromSameAlbum_);
            if (!longPressTipShown && numPickedFromSameAlbum_ >= kTipThreshold) {
                alerts_.showTip("Track Change Shortcut",
                    "Tip: Swipe left/right in the song info area at the top of the screen to go to the "
                    "next/previous track on albums in the Music Library.");
                state_.tipShownSwipeTrackChange = true;
            }
        } else {
            // A pick from another album starts a new run that counts this pick.
            numPickedFromSameAlbum_ = 1;
        }
    }
    loader_.loadMediaItemFromID(id, true);
}

void ImportMenu::didCancel(media::MediaPickerController&) {
    fnd::log(fnd::LogLevel::Notice, "mediaPickerDidCancel:");
}

// Scans the album for the nearest key beyond the current one, with c holding the best key so far.
// The strict comparisons skip keys equal to the current one and keep the first of equal
// candidates. From One (1.001) forward, Song Two and Song Two B both give 1.002 and the first one
// seen wins; from Song Two B forward the answer is Three (1.003).
uint64_t ImportMenu::getNextMediaItem(std::optional<uint64_t> persistentID, bool reverse) const {
    uint64_t result = 0;
    auto library = media::MediaLibrary::defaultLibrary();
    if (!library || !persistentID) return result;
    media::MediaItemPtr item = library->itemWithPersistentID(*persistentID);
    if (!item) return result;
    const float b = albumKey(*item);
    float c = reverse ? 0.0f : std::numeric_limits<float>::max();
    for (const media::MediaItemPtr& other : library->itemsWithAlbumPersistentID(item->albumPersistentID)) {
        const float g = albumKey(*other);
        if (reverse ? (g < b && g > c) : (g > b && g < c)) {
            result = other->persistentID;
            c = g;
        }
    }
    return result;
}

// nullopt when there is no library, no ID, or no item with that ID.
std::optional<uint64_t> ImportMenu::getAlbumPersistenIDForItem(std::optional<uint64_t> persistentID) const {
    auto library = media::MediaLibrary::defaultLibrary();
    if (!library || !persistentID) return std::nullopt;
    media::MediaItemPtr item = library->itemWithPersistentID(*persistentID);
    if (!item) return std::nullopt;
    return item->albumPersistentID;
}

bool ImportMenu::mediaItemsOnSameAlbum(std::optional<uint64_t> a, std::optional<uint64_t> b) const {
    std::optional<uint64_t> albumA = getAlbumPersistenIDForItem(a);
    std::optional<uint64_t> albumB = getAlbumPersistenIDForItem(b);
    // Two unknown items are never counted as sharing an album.
    return albumA && albumB && *albumA == *albumB;
}

// ------------------------------------------------------------------ camera and video library

void ImportMenu::onOpenCamera() {
    LibrariesAccessController::requestAccessToVideoCameraWithCompletion(
        [weak = weak_from_this()](bool camera, bool microphone) {
            auto self = weak.lock();
            if (!self) return;
            // Only camera and microphone together open the recorder.
            if (camera && microphone) return self->openVideoCamera();
            // No recording follows, so nothing is to be saved.
            self->shouldSaveVideoAfterImport_ = false;
            self->presentAccessPopupWithInfo(camera ? AccessPopupInfo::micAccessDeniedInfo()
                                                    : AccessPopupInfo::cameraAccessDeniedInfo());
        });
}

void ImportMenu::openVideoCamera() {
    std::optional<media::CaptureDevice> device = media::CaptureDevice::defaultDevice();
    // A missing device is turned into the same CannotOpen error as a device that fails to open, so
    // both end in the same alert.
    fnd::Result<std::shared_ptr<media::CaptureSession>> session =
        device ? media::CaptureSession::open(*device)
               : fnd::Error(media::kCaptureErrorDomain, int64_t(media::CaptureError::CannotOpen), "no camera");
    if (!session.ok()) {
        fnd::logf(fnd::LogLevel::Notice, "openVideoCamera: %s", session.error().localizedDescription().c_str());
        shouldSaveVideoAfterImport_ = false;
        alerts_.showTip(LocalizedString("CAMERA_UNAVAILABLE_TITLE"),
                    LocalizedString("CAMERA_UNAVAILABLE_MESSAGE"));
        return;
    }
    auto recorder = std::make_shared<media::VideoRecorderController>(session.value());
    recorder->setDelegate(std::static_pointer_cast<media::VideoRecorderDelegate>(shared_from_this()));
    // Held until didFinishRecording or didCancel releases it.
    videoRecorder_ = recorder;
    presenter_.present(recorder, true);
}

void ImportMenu::didFinishRecording(media::VideoRecorderController&, const std::string& moviePath) {
    // The save flag is still set at this point, so the import below also saves the recording.
    videoRecorder_.reset();
    imagePickerDidFinishPicking(fnd::URL::fileURL(moviePath), std::nullopt);
}

void ImportMenu::didCancel(media::VideoRecorderController&) {
    videoRecorder_.reset();
    imagePickerDidCancel();
}

void ImportMenu::onImportFromVideoLibrary() {
    fnd::log(fnd::LogLevel::Notice, "onImportFromVideoLibrary");
    openWhenGranted(&LibrariesAccessController::requestAccessToPhotosWithCompletion,
                    &ImportMenu::openVideoLibrary, &AccessPopupInfo::photosAccessDeniedInfo);
}

void ImportMenu::openVideoLibrary() {
    // The video library is an import-mode document picker opened in the photo library's videos
    // folder; its pick returns through documentPickerDidPick.
    auto picker =
        ui::DocumentPicker::forOpening(media::PhotoLibrary::videoTypes(), ui::DocumentPicker::Mode::Import);
    picker->showDirectory(media::PhotoLibrary::videosDirectory());
    picker->setDelegate(std::static_pointer_cast<ui::DocumentPickerDelegate>(shared_from_this()));
    if (onPad()) {
        picker->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        picker->setPreferredContentSize(kPadSheetSize);
    }
    videoPicker_ = picker;
    presenter_.present(picker, true);
}

void ImportMenu::imagePickerDidFinishPicking(const std::optional<fnd::URL>& mediaURL,
                                             const std::optional<std::string>& libraryFilename) {
    if (mediaURL) {
        loader_.loadExternalSong(mediaURL, true, libraryFilename, true);
        if (shouldSaveVideoAfterImport_) {
            // The import moved the recording into the import directory.
            std::string name = libraryFilename && !libraryFilename->empty() ? *libraryFilename
                                                                            : mediaURL->lastPathComponent();
            // The saved file is the import directory plus the name: the library filename when it
            // is non-empty, otherwise the URL's last path component, so a recorded "Video 1.mp4"
            // is saved from importDirectory/Video 1.mp4.
            PhotoLibraryService::addVideo(
                fnd::URL::fileURL(directories_.getImportDirectory() + "/" + name));
        }
    }
    // Cleared on every path, including when there is no URL, so one recording is saved at most
    // once and a later library pick is never saved.
    shouldSaveVideoAfterImport_ = false;
}

void ImportMenu::imagePickerDidCancel() {
    fnd::log(fnd::LogLevel::Notice, "imagePickerControllerDidCancel");
    shouldSaveVideoAfterImport_ = false;
}
