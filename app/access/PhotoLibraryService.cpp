/*
 * Copies a recorded video into the photo library. addVideo checks that the file is a readable
 * video, asks for photo access, exports the video into a temporary MPEG-4 file in Documents, saves
 * that file to the library under the recording's name, then removes the temporary file. Each step
 * continues inside the previous step's callback. Every path ends in exactly one call to done,
 * including rejection and failure. All saves share one temporary path, and each export first
 * deletes whatever is at that path.
 */
#include "app/access/PhotoLibraryService.h"

#include <filesystem>
#include <system_error>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/media/Asset.h"
#include "platform/media/ExportSession.h"
#include "platform/media/PhotoLibrary.h"

namespace fs = std::filesystem;
using media::AccessAuthorization;

fnd::URL PhotoLibraryService::temporaryURL() {
    return fnd::URL::fileURL(fnd::FileManager::defaultManager().documentsDirectory() + "/" + kTemporaryName);
}

void PhotoLibraryService::addVideo(const fnd::URL& url, std::function<void()> done) {
    // Wraps done so it can be called even when it is empty, and so every exit path below can end
    // with a single return finish().
    auto finish = [done] {
        if (done) done();
    };
    std::shared_ptr<media::Asset> asset = media::Asset::make(url);
    // Only a readable video goes on.
    if (!asset || !asset->isReadable() || asset->tracks(media::MediaType::Video).empty()) return finish();
    // Saved under the recording's own name, as the MPEG-4 movie it is made into.
    std::string name = fs::path(url.path()).stem().string() + ".mp4";
    media::PhotoLibrary::authorization().request([asset, finish, name](AccessAuthorization::Status status) {
        // On refusal no temporary file has been made yet, so there is nothing to remove.
        if (status != AccessAuthorization::Status::Authorized) return finish();
        exportAssetToMP4(asset, [finish, name](std::optional<fnd::URL> out, std::optional<fnd::Error> error) {
            if (!out || error) {
                // A failed export reports its URL, and the partly written file is removed. A
                // cancelled export reports no URL, so nothing is removed.
                if (out) removeTemporaryCreatedItemAtURL(*out);
                return finish();
            }
            fnd::URL saved = *out;
            saveMP4Video(
                saved,
                [saved, finish] {
                    // The temporary file is removed only after saveMP4Video's completion, because
                    // the save reads from that file.
                    removeTemporaryCreatedItemAtURL(saved);
                    finish();
                },
                name);
        });
    });
}

void PhotoLibraryService::exportAssetToMP4(
    const std::shared_ptr<media::Asset>& asset,
    std::function<void(std::optional<fnd::URL>, std::optional<fnd::Error>)> completion) {
    fnd::URL out = temporaryURL();
    // Clears a file left at the shared temporary path, so the export session can write its output
    // there.
    removeTemporaryCreatedItemAtURL(out);
    auto session = media::ExportSession::make(asset, media::Preset::Passthrough);
    session->setOutputFileType(media::FileType::MPEG4);
    session->setOutputURL(out);
    session->exportAsynchronously([out, completion = std::move(completion)](std::shared_ptr<media::ExportSession> done) {
        // Completed and failed both pass out the URL so the caller can clean it up. Every other
        // status passes neither a URL nor an error.
        switch (done->status()) {
            case media::ExportStatus::Completed:
                return completion(out, std::nullopt);
            case media::ExportStatus::Failed:
                return completion(out, done->error());
            default:
                return completion(std::nullopt, std::nullopt);
        }
    });
}

void PhotoLibraryService::saveMP4Video(const fnd::URL& url, std::function<void()> completion,
                                       std::string name) {
    // The library save runs on the global queue. The completion runs on that same queue whether or
    // not the save worked, and a failure only goes to the log.
    dispatch::Queue::global().async([url, completion = std::move(completion), name = std::move(name)] {
        fnd::Result<std::string> saved = media::PhotoLibrary::saveVideo(url.path(), name);
        if (!saved.ok()) fnd::logf(fnd::LogLevel::Notice, "%s", saved.error().localizedDescription().c_str());
        if (completion) completion();
    });
}

void PhotoLibraryService::removeTemporaryCreatedItemAtURL(const fnd::URL& url) {
    std::error_code ec;
    // A file that does not exist is a no-op. Errors from exists() and remove() are written to ec
    // and never thrown.
    if (!fs::exists(url.path(), ec)) return;
    fs::remove(url.path(), ec);
    if (ec) fnd::logf(fnd::LogLevel::Notice, "%s", ec.message().c_str());
}
