#pragma once
// ImportMenu — where a new song comes from: the songs button's menu and everything it
// opens. A tap on the songs button shows the menu (top to bottom: the demo entries while
// "showDemoImport" is on, "Music Library", "Video Library", "Take a Video", then the
// files browser); a long press goes straight to the music library.
//
// Each library is asked for access first; a refusal shows the matching access popup and
// opens nothing. The music library's picker lists the library by album; the video
// library is the videos folder; "Take a Video" opens the recording view on the first
// camera, or, on a machine without one (or with one that does not open), ends in an alert
// saying so. Every pick ends in one of the song loader's loaders.
//
// Also here: the next or previous track of the current song's album (the transport's
// track buttons and swipes ask for it), and two tips, each shown at most once per run:
// the long-press shortcut after five menu trips to the music library in a row, and the
// swipe after five picks in a row from the current song's album.
//
// A recorded video is saved to the photo library after its import. The flag that asks
// for that is cleared whenever no recording can follow (access refused, no camera,
// recording cancelled), so a
// later video-library pick is never saved as if recorded.
//
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/URL.h"
#include "platform/media/MediaPickerController.h"
#include "platform/media/VideoRecorderController.h"
#include "platform/ui/DocumentMenu.h"
#include "platform/ui/DocumentPicker.h"

namespace ui {
class GestureRecognizer;
}
class AccessPopupInfo;
class AppDirectories;
class DemoSongs;
class AlertSink;
class PlayerPresenter;
class PlayerScreenAccess;
class SongLoader;
class Transport;
struct PlayerState;

class ImportMenu : public ui::DocumentMenuDelegate,
                   public ui::DocumentPickerDelegate,
                   public media::MediaPickerDelegate,
                   public media::VideoRecorderDelegate,
                   public std::enable_shared_from_this<ImportMenu> {
  public:
    static constexpr double kMenuDelay = 0.1;
    static constexpr double kPickerDelay = 0.3;
    static constexpr ui::Size kPadSheetSize{700, 700};
    static constexpr int kTipThreshold = 5;
    static constexpr const char* kTakeVideoTitle = "Take a Video";
    static constexpr const char* kVideoLibraryTitle = "Video Library";
    static constexpr const char* kMusicLibraryTitle = "Music Library";

    // Where a picked song goes and what the menu and the album tracks need besides the
    // screen it presents on, tells the user on and anchors the menu to.
    struct Collaborators {
        PlayerState& state;
        SongLoader& loader;
        Transport& transport;
        AppDirectories& directories;
        DemoSongs& demoSongs;
    };
    ImportMenu(PlayerPresenter& presenter, AlertSink& alerts, PlayerScreenAccess& screen, Collaborators c)
        : presenter_(presenter),
          alerts_(alerts),
          screenAccess_(screen),
          state_(c.state),
          loader_(c.loader),
          transport_(c.transport),
          directories_(c.directories),
          demoSongs_(c.demoSongs) {}

    // Binds the songs button (tap and long press) and gives the transport its source of
    // neighbouring album tracks.
    void installControls();

    void onChooseSong();
    void onChooseSongLongPress(ui::GestureRecognizer& recognizer);
    void onShowImportMenu();
    void showImportMenuWithICloudDocuments();
    void onImportFromMusicLibrary();
    void openMusicLibrary();
    void onOpenCamera();
    void openVideoCamera();
    void onImportFromVideoLibrary();
    void openVideoLibrary();
    void presentAccessPopupWithInfo(std::shared_ptr<AccessPopupInfo> info);

    // The persistent ID of the next (or, with `reverse`, previous) track on the album of
    // `persistentID` by disc and track number; 0 when there is none.
    uint64_t getNextMediaItem(std::optional<uint64_t> persistentID, bool reverse) const;
    std::optional<uint64_t> getAlbumPersistenIDForItem(std::optional<uint64_t> persistentID) const;
    bool mediaItemsOnSameAlbum(std::optional<uint64_t> a, std::optional<uint64_t> b) const;

    // What an image picker (camera or video library) hands back: the movie's file and,
    // for a library video, its name in the library.
    void imagePickerDidFinishPicking(const std::optional<fnd::URL>& mediaURL,
                                     const std::optional<std::string>& libraryFilename);
    void imagePickerDidCancel();

    // What is shown now (nullptr when none), and the tips' state.
    const std::shared_ptr<ui::DocumentMenu>& menu() const { return menu_; }
    const std::shared_ptr<media::MediaPickerController>& musicPicker() const { return musicPicker_; }
    // Lets go of the music library's picker (a memory warning): the next visit makes it
    // again. One on screen stays there until it closes.
    void releasePicker() { musicPicker_.reset(); }
    const std::shared_ptr<ui::DocumentPicker>& videoPicker() const { return videoPicker_; }
    const std::shared_ptr<media::VideoRecorderController>& videoRecorder() const { return videoRecorder_; }
    bool shouldSaveVideoAfterImport() const { return shouldSaveVideoAfterImport_; }
    int numMusicLibraryImportsWithoutLongPress() const { return numMusicLibraryImportsWithoutLongPress_; }
    bool tipShownLongPressMusicLibraryShortcut() const { return tipShownLongPressMusicLibraryShortcut_; }
    int numPickedFromSameAlbum() const { return numPickedFromSameAlbum_; }

    // ui::DocumentMenuDelegate
    void documentMenuDidPickDocumentPicker(ui::DocumentMenu&,
                                           std::shared_ptr<ui::DocumentPicker> picker) override;
    // ui::DocumentPickerDelegate
    void documentPickerDidPick(ui::DocumentPicker& picker, const std::vector<std::string>& urls) override;
    void documentPickerWasCancelled(ui::DocumentPicker& picker) override;
    // media::MediaPickerDelegate
    void didPickMediaItems(media::MediaPickerController&,
                           const std::vector<media::MediaItemPtr>& items) override;
    void didCancel(media::MediaPickerController&) override;
    // media::VideoRecorderDelegate
    void didFinishRecording(media::VideoRecorderController&, const std::string& moviePath) override;
    void didCancel(media::VideoRecorderController&) override;

  private:
    void later(double seconds, void (ImportMenu::*method)());
    // Asks for access; granted opens, refused shows the popup of `deniedInfo`.
    void openWhenGranted(void (*request)(std::function<void(bool)>), void (ImportMenu::*open)(),
                         std::shared_ptr<AccessPopupInfo> (*deniedInfo)());

    PlayerPresenter& presenter_;
    AlertSink& alerts_;
    PlayerScreenAccess& screenAccess_;
    PlayerState& state_;
    SongLoader& loader_;
    Transport& transport_;
    AppDirectories& directories_;
    DemoSongs& demoSongs_;
    // Keeps the header's tap and long press off the buttons that lie in the header (they
    // answer their own touches).
    std::shared_ptr<ui::GestureRecognizerDelegate> headerGestures_;
    std::shared_ptr<ui::DocumentMenu> menu_;
    std::shared_ptr<ui::DocumentPicker> filesPicker_;
    std::shared_ptr<ui::DocumentPicker> videoPicker_;
    std::shared_ptr<media::MediaPickerController> musicPicker_;
    std::shared_ptr<media::VideoRecorderController> videoRecorder_;
    int numMusicLibraryImportsWithoutLongPress_ = 0;
    bool tipShownLongPressMusicLibraryShortcut_ = false;
    int numPickedFromSameAlbum_ = 0;
    bool shouldSaveVideoAfterImport_ = false;
};
