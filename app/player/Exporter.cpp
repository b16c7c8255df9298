/*
 * Renders the current song, with its loop, speed and pitch, to a file in the export directory and
 * then offers it for sharing. onExport checks for a song and enough free space;
 * initiateSaveForExport names the file, copies the live engine state into a Job, shows a progress
 * alert and starts render on a global queue. render writes blocks through ExportFileWriter, posts
 * progress to the main queue and posts the outcome back, where finishJob restores the copied state
 * before the failure alert, the silent cancel or the export menu. The menu leads to a document
 * picker, an open-in menu or a mail composer, with the Exporter as each one's delegate.
 */
#include "app/player/Exporter.h"

#include <algorithm>
#include <cmath>

#include "app/player/AlertSink.h"
#include "app/player/AppDirectories.h"
#include "app/player/PlayerPresenter.h"
#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerState.h"
#include "app/player/SpeedPitch.h"
#include "app/player/ValueStrings.h"
#include "app/player/Transport.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/Theme.h"
#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "engine/ExportFileWriter.h"
#include "engine/ExportRender.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Utf8.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/ProgressView.h"

namespace {

// Bytes per MB in every size shown to the user.
constexpr double kExportMiB = 1048576.0;
constexpr int64_t kShortExportSpan = 44100;  // position units (1/256 frame): about 172 frames
// The longest file name the file systems we write to take, in bytes.
constexpr size_t kMaxExportNameBytes = 255;

// Read on every use, so a change of the setting applies to the next estimate, name and MIME type.
bool exportIsUncompressed() {
    return fnd::UserDefaults::standard().boolForKey(settings::kUseUncompressedExport);
}

// The content of the progress alert: the bar, across the alert's width.
class ExportProgressContent : public ui::ViewController {
public:
    explicit ExportProgressContent(std::shared_ptr<ui::ProgressView> bar) : bar_(std::move(bar)) {
        // A wide, thin area that holds only the bar.
        setPreferredContentSize({240, 4});
    }
    void loadView() override { setView(bar_); }

private:
    std::shared_ptr<ui::ProgressView> bar_;
};

}  // namespace

// One export: what the render thread and the main thread share.
struct Exporter::Job {
    explicit Job(fnd::URL u) : url(std::move(u)) {}
    fnd::URL url;
    bool uncompressed = false;
    // Set on the main thread by Cancel or the destructor, read by the render thread.
    std::atomic<bool> cancelled{false};
    std::atomic<float> progress{0.0f};
    // True while a progress update is queued on the main queue.
    std::atomic<bool> progressPosted{false};
    // The live state the export hands back exactly.
    int64_t playPos = 0, loopIn = 0, loopOut = 0;
    bool loopEnabled = false;
    float rate = 0.0f;
    // finishJob compares it with the cache's generation to tell whether the same song is still
    // loaded.
    uint32_t song = 0;  // the cache's generation: which song this is an export of
    // Copied at the start, so changing blockHook_ during an export does not affect it.
    BlockHook hook;     // the test hook as it was when the export started
};

Exporter::~Exporter() {
    // The render holds its own reference to the job, so the flag still reaches a render that
    // outlives this Exporter.
    if (job_) job_->cancelled.store(true);
}

// ------------------------------------------------------------------ estimates and names

float Exporter::exportDuration(int speedPercent, int64_t loopIn, int64_t loopOut) {
    // A speed in percent becomes a rate factor: 100 gives 1.0, 80 gives 0.8.
    return ExportRender::estimateDuration(float(speedPercent) * 0.01f, loopIn, loopOut);
}

float Exporter::estimateExportDuration() const {
    const EngineState& e = EngineState::shared();
    return exportDuration(state_.speed, e.loopIn.load(), e.loopOut.load());
}

uint64_t Exporter::estimateExportFileSize() const {
    // At 60 seconds the estimate is 60 × 1411200 × 0.125 = 10,584,000 bytes uncompressed and 60 ×
    // 130000 × 0.125 = 975,000 bytes compressed.
    const float bitsPerSecond = exportIsUncompressed() ? 1411200.0f : 130000.0f;
    const float bytes = estimateExportDuration() * bitsPerSecond * 0.125f;
    // A duration of zero or less gives a size of 0.
    const uint64_t size = bytes > 0 ? uint64_t(bytes) : 0;
    fnd::logf(fnd::LogLevel::Notice, "estimateExportFileSize %lld", static_cast<long long>(size));
    return size;
}

std::string Exporter::exportFileName(const std::string& title, int64_t loopIn, int64_t loopOut,
                                     int64_t songFrames, int speedPercent, int pitchCents, int audioMode,
                                     bool uncompressed) {
    std::string name;
    // The listed characters are dropped, not replaced: "AC/DC: Live?" becomes "ACDC Live".
    for (char c : title) {
        switch (c) {
            case '/':
            case ':':
            case '\\':
            case '?':
            case '*':
            case '>':
            case '<':
            case '"':
            case '|':
            case '\0':
                break;
            default:
                name.push_back(c);
        }
    }
    // A leading dot would hide the file from file choosers and folder listings.
    name.erase(0, std::min(name.find_first_not_of(". "), name.size()));
    if (name.empty()) name = "Exported";

    const int64_t span = loopOut - loopIn;
    // Uses the span's magnitude, so a loop whose out point lies before its in point is measured
    // the same way.
    const bool shortSpan = (span < 0 ? -span : span) < kShortExportSpan;
    std::string suffix;
    auto add = [&](const std::string& item) {
        if (!suffix.empty()) suffix += ", ";
        suffix += item;
    };
    // An excerpt is a span that is not short and starts after the beginning or ends before the
    // song's last frame. Loop 0 to 441000 × 256 in a 441000-frame song gives no "excerpt".
    if (span >= kShortExportSpan && (loopIn > 0 || songFrames > (loopOut >> 8))) add("excerpt");
    // A short span always names a speed, passing 0 instead of the set percent.
    if (speedPercent != 100 || shortSpan) add(ValueStrings::getSpeedString(shortSpan ? 0 : speedPercent));
    if (pitchCents != 0) add(ValueStrings::getPitchString(pitchCents));
    // Mode 0 and indexes past the name list add nothing; a named mode is lowercased.
    if (audioMode > 0 && audioMode < int(AudioModeNames().size())) {
        std::string mode = AudioModeNames()[size_t(audioMode)];
        std::transform(mode.begin(), mode.end(), mode.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        add(mode);
    }
    const std::string extension = uncompressed ? ".wav" : ".m4a";
    // Long titles are cut so that the whole name, suffix and extension, fits a file name.
    const std::string tail = (suffix.empty() ? "" : " (" + suffix + ")") + extension;
    // When the tail takes 20 bytes, the name is cut to at most 235, for 255 in all; a tail longer
    // than 239 bytes still leaves 16 bytes of name.
    if (name.size() + tail.size() > kMaxExportNameBytes)
        name = std::string(fnd::utf8::prefix(name, kMaxExportNameBytes - std::min(tail.size(), kMaxExportNameBytes - 16)));
    return name + tail;
}

std::string Exporter::getExportFileName() const {
    const EngineState& e = EngineState::shared();
    // Without a cache the song counts as zero frames, so only loopIn can make the span an excerpt.
    const int64_t frames = e.cache ? e.cache->songFrames() : 0;
    return exportFileName(state_.title, e.loopIn.load(), e.loopOut.load(), frames, state_.speed,
                          state_.pitchShift, speedPitch_.getAudioMode(), exportIsUncompressed());
}

std::string Exporter::getExportMimeType() const {
    return exportIsUncompressed() ? "audio/wav" : "audio/mp4";
}

// ------------------------------------------------------------------ starting

void Exporter::onExport() {
    if (job_) return;  // one export at a time; its alert covers the screen anyway
    if (!EngineState::shared().songLoaded.load()) {
        fnd::log(fnd::LogLevel::Notice, "onExport: no song to export");
        return;
    }
    // Playback state is set to 0 before the space check, even when the check then refuses.
    transport_.setPlayState(0);
    // For a 60-second WAV, 10,584,000 bytes plus kSpaceReserve must be free.
    const uint64_t needed = estimateExportFileSize() + kSpaceReserve;
    if (directories_.getFreeDiskspace() < needed) {
        alerts_.showAlert("Not enough free space", "Need more space to export to file");
        return;
    }
    initiateSaveForExport();
}

void Exporter::initiateSaveForExport() {
    // Guarded again because this is also reachable without onExport.
    if (job_) return;
    // The previous export is removed before the new name is built and written.
    directories_.clearExportDirectory();
    const std::string name = getExportFileName();
    const fnd::URL url = fnd::URL::fileURL(directories_.getExportDirectory() + "/" + name);
    fnd::logf(fnd::LogLevel::Notice, "initiateSaveForExport exportPath:%s", url.path().c_str());

    auto job = std::make_shared<Job>(url);
    job->uncompressed = exportIsUncompressed();
    EngineState& e = EngineState::shared();
    // The live state is copied so finishJob can put it back once the render has moved it.
    job->playPos = e.playPos.load();
    job->loopIn = e.loopIn.load();
    job->loopOut = e.loopOut.load();
    job->loopEnabled = e.loopEnabled.load();
    job->rate = e.rate.load();
    job->song = e.cache ? e.cache->generation() : 0;
    job->hook = blockHook_;
    {
        // Set under the mutex that saveForExportToURL reads job_ under.
        std::lock_guard lock(jobMutex_);
        job_ = job;
    }

    showProgressAlert(name);
    std::weak_ptr<Exporter> weak = weak_from_this();
    // The render holds the job, not the exporter: once the screen goes, nothing of it is
    // reached from the render's completion.
    dispatch::Queue::global().async([weak, job] { render(job, weak); });
}

void Exporter::showProgressAlert(const std::string& fileName) {
    // Never less than 0.1 MB is shown; 10,584,000 bytes shows as 10.1 MB and gets the warning
    // sign, being over 10.
    float mb = std::max(0.1f, float(estimateExportFileSize()) / float(kExportMiB));
    std::string message = fnd::format("%s\nEstimated size: %0.1f MB", fileName.c_str(), double(mb));
    if (mb > 10.0f) message += " \u26A0\uFE0E";
    progressAlert_ =
        std::make_shared<ui::AlertController>(kProgressTitle, message, ui::AlertController::Style::Alert);
    std::weak_ptr<Exporter> weak = weak_from_this();
    progressAlert_->addAction("Cancel", ui::AlertAction::Style::Cancel, [weak](ui::AlertAction&) {
        if (auto self = weak.lock()) self->onExportCancel();
    });
    progressView_ = std::make_shared<ui::ProgressView>();
    progressAlert_->setContentViewController(std::make_shared<ExportProgressContent>(progressView_));
    presenter_.present(progressAlert_, true);
}

void Exporter::onExportCancel() {
    fnd::log(fnd::LogLevel::Notice, "onExportCancel");
    // Only the flag is set; the render notices it, and its completion on the main queue removes
    // the file and dismisses the alert.
    if (job_) job_->cancelled.store(true);
}

// ------------------------------------------------------------------ the render

void Exporter::saveForExportToURL(const fnd::URL& url) {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(jobMutex_);
        job = job_;
    }
    // Renders on the caller's thread, and only for the current job's URL; any other URL is
    // ignored.
    if (job && job->url == url) render(job, weak_from_this());
}

void Exporter::render(const std::shared_ptr<Job>& job, const std::weak_ptr<Exporter>& weak) {
    const fnd::URL& url = job->url;
    const BlockHook& hook = job->hook;
    EngineState& engine = EngineState::shared();

    ExportFileWriter writer;
    // If the file cannot be created, nothing is rendered and status carries the error to the
    // outcome below.
    fnd::Status status =
        writer.create(url.path(), EngineState::kSampleRate, EngineState::kChannels, EngineState::kBlockFrames,
                      job->uncompressed ? audio::AudioFileType::Wave : audio::AudioFileType::M4a);
    ExportRender::Result result;
    if (status) {
        int32_t blockIndex = 0;
        result = ExportRender::run(
            engine,
            [&](const float* block, int32_t frames) {
                // A failed write leaves its error in status and returns false to
                // ExportRender::run; the outcome below reports it.
                status = writer.write(block, frames);
                // The hook receives each block's index, counting from 0.
                if (hook) hook(blockIndex);
                ++blockIndex;
                return status.ok();
            },
            &job->cancelled,
            [&](float progress) {
                // One update in flight at a time: the main queue is never flooded.
                job->progress.store(progress);
                // exchange returns the old flag: if an update is already queued, it will read the
                // newest progress stored above, so no second one is posted.
                if (job->progressPosted.exchange(true)) return;
                dispatch::Queue::main().async([weak, job] {
                    // Cleared before the progress is read, so a store made after this point queues
                    // a new update.
                    job->progressPosted.store(false);
                    auto self = weak.lock();
                    // Only the exporter's current job may move the bar.
                    if (self && self->job_ == job && self->progressView_)
                        self->progressView_->setProgress(job->progress.load());
                });
            });
        fnd::log(fnd::LogLevel::Notice, "Done generating");
    }

    std::optional<fnd::Error> failure;
    // Outcomes are checked in order: a writer error, then a song error, then cancellation, and
    // only then is the file closed, whose own error also counts as a failure.
    if (!status) {
        failure = status.error();
        writer.cancel();
    } else if (result.songError) {
        failure = *result.songError;
        writer.cancel();
    } else if (result.cancelled || job->cancelled.load()) {
        writer.cancel();
    } else if (fnd::Status closed = writer.close(); !closed) {
        failure = closed.error();
    }
    // Nothing of a cancelled or failed export stays behind.
    const bool done = !failure && !job->cancelled.load();
    // The file is removed on the render thread; a cancel arriving after this point is handled
    // again on the main queue.
    if (!done) (void)fnd::FileManager::defaultManager().removeItem(url.path());

    dispatch::Queue::main().async([weak, job, done, failure, url] {
        auto self = weak.lock();
        // A completion from an earlier job, or after the Exporter is gone, does nothing.
        if (!self || self->job_ != job) return;
        // The copied state is restored before any alert or menu, whatever the outcome.
        self->finishJob();
        if (failure) return self->onSaveForExportFailed(*failure);
        if (!done || job->cancelled.load()) {
            // Cancelled, possibly after the last block: the file goes, the menu does not open.
            (void)fnd::FileManager::defaultManager().removeItem(url.path());
            // Dismisses only while the progress alert is still what is presented.
            if (self->progressAlert_ && self->presenter_.presented() == self->progressAlert_.get())
                self->presenter_.dismissPresented(true);
            self->progressAlert_.reset();
            return;
        }
        self->onSaveForExportComplete(url);
    });
}

void Exporter::finishJob() {
    std::shared_ptr<Job> job;
    {
        std::lock_guard lock(jobMutex_);
        // job_ is left empty whether or not the move already did so.
        job = std::move(job_);
        job_.reset();
    }
    if (!job) return;
    // Exactly the live state the export started from (the render moved the position and
    // a remote command may have touched the transport meanwhile).
    EngineState& e = EngineState::shared();
    // A song opened meanwhile keeps its own position and loop.
    if (!e.cache || e.cache->generation() != job->song) return;
    // Loop, position and rate go back to the values copied at the start of the export.
    e.loopIn.store(job->loopIn);
    e.loopOut.store(job->loopOut);
    e.loopEnabled.store(job->loopEnabled);
    e.playPos.store(job->playPos);
    e.rate.store(job->rate);
}

void Exporter::onSaveForExportFailed(const fnd::Error& error) {
    fnd::logf(fnd::LogLevel::Error, "Export failed: %s", error.localizedDescription().c_str());
    std::weak_ptr<Exporter> weak = weak_from_this();
    auto alertFailure = [weak, message = error.localizedDescription()] {
        if (auto self = weak.lock()) self->alerts_.showAlert(kFailedTitle, message);
    };
    // progressAlert_ is emptied in every case, before the failure alert shows.
    auto alert = std::move(progressAlert_);
    // The failure alert waits until the progress alert is dismissed, or shows at once if that
    // alert is not on screen.
    if (alert && presenter_.presented() == alert.get())
        presenter_.dismissPresented(true, alertFailure);
    else
        alertFailure();
}

void Exporter::onSaveForExportComplete(const fnd::URL& url) {
    // Remembers the finished file before the menu opens.
    lastExport_ = url;
    std::weak_ptr<Exporter> weak = weak_from_this();
    auto showMenu = [weak, url] {
        if (auto self = weak.lock()) self->onShowExportMenu(url);
    };
    auto alert = std::move(progressAlert_);
    if (alert && presenter_.presented() == alert.get())
        presenter_.dismissPresented(true, showMenu);
    else
        showMenu();
}

// ------------------------------------------------------------------ sharing

double Exporter::mebibytesOf(const std::string& path, bool* known) const {
    auto attrs = fnd::FileManager::defaultManager().attributesOfItem(path);
    *known = attrs.ok();
    // 5,242,880 bytes give 5.0.
    return attrs.ok() ? double(attrs->size) / kExportMiB : 0.0;
}

void Exporter::onShowExportMenu(const fnd::URL& url) {
    fnd::log(fnd::LogLevel::Notice, "onShowExportMenu");
    auto menu =
        std::make_shared<ui::DocumentMenu>(url.absoluteString(), ui::DocumentPicker::Mode::ExportToService);
    std::weak_ptr<Exporter> weak = weak_from_this();
    menu->addOption(kOpenInTitle, ui::Image::named(kOpenInImage), ui::ActionMenu::Order::First, [weak, url] {
        if (auto self = weak.lock()) self->onShowOpenInMenu(url);
    });
    bool known = false;
    const double mb = mebibytesOf(url.path(), &known);
    // Three titles: without a size when it is unknown, with the size below kBigAttachmentMiB, and
    // with the size and a warning sign from there up.
    std::string emailTitle = !known ? std::string(kEmailTitle)
                             : mb < kBigAttachmentMiB
                                 ? fnd::format("%s [%.1f MB]", kEmailTitle, mb)
                                 : fnd::format("%s [%.1f MB \u26A0\uFE0E]", kEmailTitle, mb);
    menu->addOption(emailTitle, ui::Image::named(kEmailImage), ui::ActionMenu::Order::First, [weak, url] {
        if (auto self = weak.lock()) self->createEmailMessageWithAttachment(url);
    });
    // shared_from_this requires the Exporter to be owned by a shared_ptr; the same object serves
    // as each delegate.
    menu->setDocumentDelegate(std::static_pointer_cast<ui::DocumentMenuDelegate>(shared_from_this()));
    auto& button = screenAccess_.screen().exportButton;
    menu->setModalPresentationStyle(ui::ModalPresentationStyle::Popover);
    // The popover points at the export button.
    menu->popoverPresentation().sourceView = button;
    menu->popoverPresentation().sourceRect = button->bounds();
    // The menu is kept in exportMenu_ while it is shown.
    exportMenu_ = menu;
    presenter_.present(menu, true);
}

void Exporter::documentMenuDidPickDocumentPicker(ui::DocumentMenu&,
                                                 std::shared_ptr<ui::DocumentPicker> picker) {
    // Kept in picker_, and answered by this Exporter's delegate methods.
    picker_ = picker;
    picker->setDelegate(std::static_pointer_cast<ui::DocumentPickerDelegate>(shared_from_this()));
    presenter_.present(picker, true);
}

void Exporter::documentPickerDidPick(ui::DocumentPicker&, const std::vector<std::string>& urls) {
    // Only logged: nothing else follows a successful export to a service.
    for (const std::string& u : urls) fnd::logf(fnd::LogLevel::Notice, "Exported to %s", u.c_str());
}

void Exporter::documentPickerWasCancelled(ui::DocumentPicker&) {
    fnd::log(fnd::LogLevel::Notice, "documentPickerWasCancelled");
}

void Exporter::onShowOpenInMenu(const fnd::URL& url) {
    // Kept in openIn_ so the delayed block below can still present it.
    openIn_ = ui::DocumentInteraction::forURL(url.absoluteString());
    openIn_->setDelegate(std::static_pointer_cast<ui::DocumentInteractionDelegate>(shared_from_this()));
    std::weak_ptr<Exporter> weak = weak_from_this();
    // Presented after kOpenInDelay; if the Exporter or openIn_ is gone by then, nothing shows.
    dispatch::Queue::main().after(kOpenInDelay, [weak] {
        auto self = weak.lock();
        if (!self || !self->openIn_) return;
        auto& button = self->screenAccess_.screen().exportButton;
        if (!self->openIn_->presentOptionsMenu(button->bounds(), *button, true))
            fnd::log(fnd::LogLevel::Error, "onShowOpenInMenu: the file cannot be offered");
    });
}

void Exporter::didEndSending(ui::DocumentInteraction&, const std::string& application,
                             const fnd::Status& status) {
    // A failure is shown to the user; a success is only logged.
    if (!status)
        alerts_.showAlert("Could not open the file", status.error().localizedDescription());
    else
        fnd::logf(fnd::LogLevel::Notice, "Opened the export with %s", application.c_str());
}

void Exporter::createEmailMessageWithAttachment(const fnd::URL& url) {
    // Without a mail account, the size check and the file read are skipped.
    if (!ui::MailComposer::canSendMail()) {
        alerts_.showAlert("No Email Account",
                               "To use email export, you must have an email account set up on your device.");
        return;
    }
    bool known = false;
    double mb = mebibytesOf(url.path(), &known);
    // When the file's size cannot be read, the estimate stands in.
    if (!known) mb = double(estimateExportFileSize()) / kExportMiB;
    // Larger attachments are refused with advice that depends on the export format.
    if (mb > kBigAttachmentMiB) {
        std::string message =
            fnd::format("The attached audio file is ~%.1f MB, a bit big for an email attachment.", mb) +
            (exportIsUncompressed()
                 ? " Consider using compressed output rather than WAV, or using the Document "
                   "Picker for export."
                 : " Consider using the Document Picker to export.");
        alerts_.showAlert("Attachment is Big!", message);
        return;
    }
    // The whole file is read into memory to be attached.
    auto data = fnd::FileManager::defaultManager().contentsOfFile(url.path());
    if (!data) {
        alerts_.showAlert("Could not attach the file", data.error().localizedDescription());
        return;
    }
    auto composer = std::make_shared<ui::MailComposer>();
    composer->setDelegate(std::static_pointer_cast<ui::MailComposerDelegate>(shared_from_this()));
    const std::string fileName = url.lastPathComponent();
    // The subject is the file name without its extension.
    composer->setSubject(url.deletingPathExtension().lastPathComponent());
    composer->setMessageBody("", true);
    composer->addAttachment(std::move(*data), getExportMimeType(), fileName);
    // The bytes travel with the message now.
    (void)fnd::FileManager::defaultManager().removeItem(url.path());
    // A popover over the screen on a pad; elsewhere the composer is presented as it comes.
    if (fnd::Device::current().userInterfaceIdiom() == fnd::UserInterfaceIdiom::Pad) {
        composer->setModalPresentationStyle(ui::ModalPresentationStyle::Popover);
        auto view = screenAccess_.rootView();
        composer->popoverPresentation().sourceView = view;
        composer->popoverPresentation().sourceRect = view->frame();
        composer->popoverPresentation().permittedArrowDirections = ui::PopoverArrowNone;
        // On a pad the composer is 540 by 620 points, centred over the root view with no arrow.
        composer->setPreferredContentSize({540, 620});
    }
    // Kept in composer_ until mailComposerDidFinish.
    composer_ = composer;
    presenter_.present(composer, true);
}

void Exporter::mailComposerDidFinish(ui::MailComposer& composer, ui::MailComposeResult result,
                                     const std::optional<fnd::Error>& error) {
    fnd::log(fnd::LogLevel::Notice, "mailComposeController didFinishWithResult");
    if (result == ui::MailComposeResult::Failed && error)
        fnd::logf(fnd::LogLevel::Error, "Mail failed: %s", error->localizedDescription().c_str());
    // Dismissed only if it is still presented; composer_ is released either way.
    if (composer.presentingViewController()) composer.dismissViewController(true);
    composer_.reset();
}
