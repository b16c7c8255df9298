#pragma once
// Exporter — export and sharing: the export button renders the stretch between loop in
// and loop out (the whole song while no loop points are set) at the current speed, pitch
// and audio mode into a file in the export directory, offline on a global queue while a
// progress alert with "Cancel" is shown, then offers the file: "Open In..." (another
// program), "Email" (the mail composer, when mail can be sent) or a folder (the document
// picker, which never overwrites a file there).
//
// The file is 16-bit PCM WAVE when the "useUncompressedExport" default is on, else AAC in
// MPEG-4 audio (.m4a), 44,100 Hz stereo, named from the song title and a suffix naming
// what applies of excerpt, speed, pitch and audio mode (getExportFileName).
//
// A caller may rely on:
// - while the render runs the live output is silent; afterwards — finished, cancelled or
//   failed — the position, the loop points and switch and the rate are exactly what they
//   were when the render started (the screen's playhead follows the render meanwhile);
// - a song still being decoded is waited for, block by block: the file never holds
//   silence in place of audio the decoder had not reached yet;
// - a cancelled or failed export leaves no file behind and is never reported as done; a
//   failure (a full disk, a writer error, a song that could not be decoded) shows an
//   alert saying why;
// - an empty or reversed loop span never divides by zero (the render falls back to 5 s).
//
// Main thread only, except saveForExportToURL, which runs on a global queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/ui/DocumentInteraction.h"
#include "platform/ui/DocumentMenu.h"
#include "platform/ui/DocumentPicker.h"
#include "platform/ui/MailComposer.h"

namespace ui {
class AlertController;
class ProgressView;
}  // namespace ui
class AppDirectories;
class AlertSink;
class PlayerPresenter;
class PlayerScreenAccess;
class SpeedPitch;
class Transport;
struct PlayerState;

class Exporter : public ui::DocumentMenuDelegate,
                 public ui::DocumentInteractionDelegate,
                 public ui::MailComposerDelegate,
                 public ui::DocumentPickerDelegate,
                 public std::enable_shared_from_this<Exporter> {
public:
    static constexpr uint64_t kSpaceReserve = 20971520;  // 20 MiB beyond the estimate
    static constexpr double kBigAttachmentMiB = 10.0;
    static constexpr double kOpenInDelay = 0.2;  // seconds
    static constexpr const char* kProgressTitle = "Saving for Export...";
    static constexpr const char* kOpenInTitle = "Open In...";
    static constexpr const char* kEmailTitle = "Email";
    static constexpr const char* kOpenInImage = "share_export_icon";
    static constexpr const char* kEmailImage = "email_export_icon";
    static constexpr const char* kFailedTitle = "Export failed";

    // What an export reads and changes besides the screen `vc` it presents its alerts and
    // menus on: the speed and pitch, the audio mode, the play state and the directories.
    struct Collaborators {
        const PlayerState& state;
        SpeedPitch& speedPitch;
        Transport& transport;
        AppDirectories& directories;
    };
    Exporter(PlayerPresenter& presenter, AlertSink& alerts, PlayerScreenAccess& screen, Collaborators c)
        : presenter_(presenter),
          alerts_(alerts),
          screenAccess_(screen),
          state_(c.state), speedPitch_(c.speedPitch), transport_(c.transport), directories_(c.directories) {}
    ~Exporter() override;

    // --- starting, the render and its end
    // Stops playback; checks the free space, then initiateSaveForExport.
    void onExport();
    // Empties the export directory, shows the progress alert and starts the render.
    void initiateSaveForExport();
    // The progress alert's "Cancel".
    void onExportCancel();
    // The offline render into the file at `url` (global queue).
    void saveForExportToURL(const fnd::URL& url);
    // Dismisses the progress alert, then shows the export menu.
    void onSaveForExportComplete(const fnd::URL& url);

    // --- sharing
    void onShowExportMenu(const fnd::URL& url);
    void onShowOpenInMenu(const fnd::URL& url);
    void createEmailMessageWithAttachment(const fnd::URL& url);

    // --- estimates and names
    float estimateExportDuration() const;
    uint64_t estimateExportFileSize() const;
    std::string getExportFileName() const;
    std::string getExportMimeType() const;
    // The name rules on plain values: positions in 1/256 frame, speed in percent, pitch
    // in cents, the song's length in frames.
    static std::string exportFileName(const std::string& title, int64_t loopIn, int64_t loopOut,
                                      int64_t songFrames, int speedPercent, int pitchCents, int audioMode,
                                      bool uncompressed);
    static float exportDuration(int speedPercent, int64_t loopIn, int64_t loopOut);

    // --- what tests and the screen look at
    bool isExporting() const {
        std::lock_guard lock(jobMutex_);
        return job_ != nullptr;
    }
    ui::AlertController* progressAlert() const { return progressAlert_.get(); }
    ui::ProgressView* progressView() const { return progressView_.get(); }
    const std::shared_ptr<ui::DocumentMenu>& exportMenu() const { return exportMenu_; }
    const std::shared_ptr<ui::DocumentInteraction>& openInController() const { return openIn_; }
    const std::shared_ptr<ui::DocumentPicker>& documentPicker() const { return picker_; }
    const std::shared_ptr<ui::MailComposer>& mailComposer() const { return composer_; }
    // The URL of the last finished export (nullopt before the first).
    const std::optional<fnd::URL>& lastExportURL() const { return lastExport_; }
    // Called on the render's thread after each block with its number (tests hold the
    // render at a chosen block with it).
    using BlockHook = std::function<void(int32_t block)>;
    void setBlockHook(BlockHook hook) { blockHook_ = std::move(hook); }

    // ui::DocumentMenuDelegate
    void documentMenuDidPickDocumentPicker(ui::DocumentMenu&,
                                           std::shared_ptr<ui::DocumentPicker> picker) override;
    // ui::MailComposerDelegate
    void mailComposerDidFinish(ui::MailComposer&, ui::MailComposeResult result,
                               const std::optional<fnd::Error>& error) override;
    // ui::DocumentPickerDelegate
    void documentPickerDidPick(ui::DocumentPicker&, const std::vector<std::string>& urls) override;
    void documentPickerWasCancelled(ui::DocumentPicker&) override;
    // ui::DocumentInteractionDelegate
    void didEndSending(ui::DocumentInteraction&, const std::string& application,
                       const fnd::Status& status) override;

private:
    struct Job;
    // The render of `job` (a global queue); reports to the exporter through `weak`.
    static void render(const std::shared_ptr<Job>& job, const std::weak_ptr<Exporter>& weak);
    void showProgressAlert(const std::string& fileName);
    void onSaveForExportFailed(const fnd::Error& error);
    void finishJob();
    double mebibytesOf(const std::string& path, bool* known) const;

    PlayerPresenter& presenter_;
    AlertSink& alerts_;
    PlayerScreenAccess& screenAccess_;
    const PlayerState& state_;
    SpeedPitch& speedPitch_;
    Transport& transport_;
    AppDirectories& directories_;
    // Written on the main thread; the render's queue reads it once, under the mutex.
    mutable std::mutex jobMutex_;
    std::shared_ptr<Job> job_;
    std::shared_ptr<ui::AlertController> progressAlert_;
    std::shared_ptr<ui::ProgressView> progressView_;
    std::shared_ptr<ui::DocumentMenu> exportMenu_;
    std::shared_ptr<ui::DocumentInteraction> openIn_;
    std::shared_ptr<ui::DocumentPicker> picker_;
    std::shared_ptr<ui::MailComposer> composer_;
    std::optional<fnd::URL> lastExport_;
    BlockHook blockHook_;
};
