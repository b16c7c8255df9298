/*
 * Loads a song into the player from the media library, from a file, or from pasted bytes. Each
 * source fills a SongInfoStruct with tags, artwork and an ID. loadSongWithOptionalExport then
 * stops the engine, moves that information into PlayerState and the labels, and starts an
 * asynchronous export into a converted file in the import directory. onExportComplete opens that
 * file in the engine's cache through loadAudioFile, restores the song's record and hands speed and
 * pitch to SpeedPitch. A failed passthrough export is retried as M4A; if that fails too, the
 * previous song or the empty screen comes back. The current file's asset is reused across these
 * steps, and every asynchronous completion reaches the loader on the main queue through a weak
 * pointer.
 */
#include "app/player/SongLoader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "app/player/AlertSink.h"
#include "app/player/AppDirectories.h"
#include "app/player/DisplaySwitches.h"
#include "app/player/NowPlayingUpdates.h"
#include "app/player/PlayerPresenter.h"
#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenControls.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerState.h"
#include "app/player/SongRecords.h"
#include "app/player/SpeedPitch.h"
#include "app/player/Transport.h"
#include "app/player/VideoPane.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/LarkspanNavigator.h"
#include "app/views/LocalizedString.h"
#include "app/views/VideoView.h"
#include "app/views/WaveformView.h"
#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "platform/audio/AudioFileMetadata.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/StableHash.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/media/Asset.h"
#include "platform/media/Artwork.h"
#include "platform/media/ExportSession.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/MetadataItem.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"

namespace {

// The leading integer of a tag's text ("120", "7", " 12 bpm"); 0 when there is none.
int64_t leadingInteger(const std::string& text) {
    // strtoll skips leading blanks and stops at the first non-digit: " 12 bpm" gives 12, "bpm"
    // gives 0.
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::optional<std::string> infoText(const fnd::Value& info, const char* key) {
    const fnd::Value& v = info[key];
    // A value that is not a string, a number for instance, counts as absent, so the caller's
    // default stays.
    if (!v.isString()) return std::nullopt;
    return v.string();
}

// A blank song description with the pasted metadata's "title" and "artist" (each may be
// absent) as defaults the file's own tags replace.
SongInfoStruct SongLoaderPastedInfo(const fnd::Dictionary& metadata) {
    SongInfoStruct info;
    // Each field is set only when the key is present and holds a string; otherwise it stays empty,
    // so the file's tags or its name decide it later.
    if (const fnd::Value* title = metadata.find("title"); title && title->isString()) info.title = title->string();
    if (const fnd::Value* artist = metadata.find("artist"); artist && artist->isString()) info.artist = artist->string();
    return info;
}

ui::ImagePtr imageFromBytes(const fnd::Data& bytes) {
    if (bytes.empty()) return nullptr;
    // An image that fails to decode gives nullptr, which callers treat the same as no artwork.
    auto image = ui::Image::fromData(bytes);
    return image.ok() ? *image : nullptr;
}

}  // namespace

SongLoader::~SongLoader() {
    // Only an export still running is cancelled; its completion would find no loader anyway, since
    // callbacks hold weak pointers.
    if (exportSession_ && exportSession_->status() == media::ExportStatus::Exporting) exportSession_->cancelExport();
}

bool SongLoader::hasVideo() const { return state_.hasVideo; }

std::shared_ptr<media::Asset> SongLoader::assetFor(const fnd::URL& url) {
    // Reading a long song's container takes a while (hours of MPEG-4 sample tables); the
    // steps of one load ask about the same file, so its asset is kept while the file is
    // the same one (same inode, size and modification time).
    std::string key;
    struct stat st {};
    // The key exists only for a file URL that stat can read. Anything else leaves the key empty,
    // and an empty key never reuses the cached asset.
    if (url.isFileURL() && ::stat(url.path().c_str(), &st) == 0)
        key = url.path() + "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
              std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // A new asset is made when the file is not a readable local one, when its inode, size or
    // modification time differ, or when none is cached yet.
    if (key.empty() || key != assetKey_ || !asset_) {
        asset_ = media::Asset::make(url);
        assetKey_ = key;
    }
    return asset_;
}

void SongLoader::alert(const std::string& titleKey, const std::string& messageKey) {
    alerts_.showAlert(LocalizedString(titleKey), LocalizedString(messageKey));
}

// ------------------------------------------------------------------ sources

bool SongLoader::loadMediaItemFromID(std::optional<uint64_t> persistentID, bool showFailureReason) {
    // Zero is treated like a missing ID: there is nothing to look up.
    if (!persistentID || *persistentID == 0) return false;
    std::shared_ptr<media::MediaLibrary> library = media::MediaLibrary::defaultLibrary();
    std::vector<media::MediaItemPtr> items = library ? library->itemsWithPersistentID(*persistentID)
                                                     : std::vector<media::MediaItemPtr>{};
    if (items.empty()) return false;

    // The empty-screen view is hidden as soon as the library has an item for the ID, before its
    // URL is checked.
    controls_.hideZerocase();
    const media::MediaItem& item = *items.front();
    std::optional<fnd::URL> songURL = item.assetURL();
    if (!songURL) {
        fnd::log(fnd::LogLevel::Notice, "songURL is nil");
        if (showFailureReason)
            alert("SONG_INACCESSIBLE_TITLE",
                  item.isCloudItem() ? "SONG_INACCESSIBLE_MESSAGE_CLOUD" : "SONG_INACCESSIBLE_MESSAGE_OTHER");
        return false;
    }

    SongInfoStruct info;
    info.title = item.title;
    info.album = item.albumTitle;
    // A track without its own artist takes the album artist, so compilations still show a name.
    info.artist = !item.artist.empty() ? item.artist : item.albumArtist;
    info.tempo = item.beatsPerMinute;
    info.trackNumber = item.albumTrackNumber;
    info.trackCount = item.albumTrackCount;
    info.discNumber = item.discNumber;
    info.discCount = item.discCount;
    std::shared_ptr<media::Artwork> artwork = item.artwork();
    // The full-size artwork goes into PlayerState; the description gets a copy sized to the songs
    // button for the screen.
    state_.artwork = artwork ? artwork->image() : nullptr;
    if (artwork) info.artwork = artwork->imageWithSize(screenAccess_.screen().songsButton->bounds().size);
    info.persistentID = *persistentID;
    return loadSongWithOptionalExport(*songURL, info, showFailureReason);
}

bool SongLoader::loadExternalSong(const std::optional<fnd::URL>& url, bool moveToImportDirectory,
                                  const std::optional<std::string>& newFilename, bool showFailureReason) {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    // The file must be a local file URL that exists; anything else fails before the screen is
    // touched.
    if (!url || !url->isFileURL() || !fm.fileExists(url->path())) {
        fnd::log(fnd::LogLevel::Notice, "loadExternalSong: songURL is nil or not reachable. Giving up.");
        fnd::logf(fnd::LogLevel::Notice, "songURL: %s", url ? url->string().c_str() : "(null)");
        // A file the user chose that has gone is said so, not passed over in silence.
        if (showFailureReason) alert("SONG_CANT_BE_LOADED_TITLE", "SONG_CANT_BE_LOADED_SONG_MISSING");
        return false;
    }
    fnd::URL songURL = *url;
    if (moveToImportDirectory) {
        std::optional<fnd::URL> moved = directories_.moveToImportDirectory(songURL, newFilename);
        if (!moved || !fm.fileExists(moved->path())) {
            fnd::log(fnd::LogLevel::Notice, "loadExternalSong: songURL not reachable in import directory. Giving up.");
            fnd::logf(fnd::LogLevel::Notice, "songURL: %s", moved ? moved->string().c_str() : "(null)");
            if (showFailureReason) alert("SONG_CANT_BE_LOADED_TITLE", "SONG_CANT_BE_LOADED_SONG_MISSING");
            return false;
        }
        songURL = *moved;
    }
    // Remembered before hiding, so only a screen that was empty before gets the empty view back
    // when the load is refused.
    const bool wasEmpty = controls_.isZerocaseShown();
    controls_.hideZerocase();
    if (presenter_.presented()) presenter_.dismissPresented(true);
    SongInfoStruct info;
    getSongInfo(songURL, info);
    bool loaded = loadSongWithOptionalExport(songURL, info, showFailureReason);
    // A refused song leaves the screen as it was.
    if (!loaded && wasEmpty) controls_.showZerocase();
    return loaded;
}

void SongLoader::loadSongFromData(fnd::Data data, fnd::Dictionary metadata) {
    std::string path = directories_.getImportDirectory() + "/" + kPastedFileName;
    std::weak_ptr<SongLoader> weak = weak_from_this();
    // The bytes move into a shared_ptr that both queue hops capture, so the pasted data is not
    // held twice.
    auto bytes = std::make_shared<fnd::Data>(std::move(data));
    // The file is written on a background queue and the load continues on the main queue. A loader
    // destroyed in between does nothing.
    dispatch::Queue::global().async([weak, path, bytes, metadata = std::move(metadata)] {
        fnd::Status written = fnd::FileManager::defaultManager().writeFile(path, *bytes, true);
        dispatch::Queue::main().async([weak, path, written, metadata] {
            auto self = weak.lock();
            if (!self) return;
            if (!written.ok()) {
                fnd::logf(fnd::LogLevel::Error, "loadSongFromData: cannot write %s: %s", path.c_str(),
                          written.error().localizedDescription().c_str());
                self->alert("SONG_CANT_BE_LOADED_TITLE", "SONG_PASTE_WRITE_FAILED_MESSAGE");
                return;
            }
            const bool wasEmpty = self->controls_.isZerocaseShown();
            self->controls_.hideZerocase();
            if (self->presenter_.presented()) self->presenter_.dismissPresented(true);
            SongInfoStruct info = SongLoaderPastedInfo(metadata);
            // Only a non-empty title and artist are stored. reloadLastSong rebuilds the same
            // description from them, and therefore the same ID.
            fnd::Dictionary kept;
            if (!info.title.empty()) kept.set("title", info.title);
            if (!info.artist.empty()) kept.set("artist", info.artist);
            fnd::UserDefaults::standard().setObject(settings::kLastPastedSongMetadata, std::move(kept));
            fnd::URL url = fnd::URL::fileURL(path, false);
            self->getSongInfo(url, info);
            if (!self->loadSongWithOptionalExport(url, info, true) && wasEmpty) self->controls_.showZerocase();
        });
    });
}

// ------------------------------------------------------------------ song information

void SongLoader::getSongInfo(const fnd::URL& url, SongInfoStruct& songInfo) {
    uint64_t byteCount = 0;
    auto file = audio::AudioFileMetadata::open(url);
    if (file.ok()) {
        audio::AudioFileMetadata& meta = **file;
        const fnd::Value& info = meta.infoDictionary();
        // Without an info dictionary, no tags are read and byteCount stays 0, which then feeds the
        // ID.
        bool hasInfo = info.isDictionary() && !info.dictionary().empty();
        if (hasInfo) {
            if (auto v = infoText(info, audio::kInfoArtist)) songInfo.artist = *v;
            if (auto v = infoText(info, audio::kInfoTitle)) songInfo.title = *v;
            if (auto v = infoText(info, audio::kInfoAlbum)) songInfo.album = *v;
            if (auto v = infoText(info, audio::kInfoTempo)) songInfo.tempo = leadingInteger(*v);
            if (auto v = infoText(info, audio::kInfoTrackNumber)) {
                // "7/12" gives track 7 of 12; "7" gives track 7 and leaves the count as it was.
                size_t slash = v->find('/');
                songInfo.trackNumber = leadingInteger(v->substr(0, slash));
                if (slash != std::string::npos) songInfo.trackCount = leadingInteger(v->substr(slash + 1));
            }
            byteCount = meta.audioDataByteCount().value_or(0);
        }
        // Artwork embedded in the audio file comes first. The asset's common metadata is searched
        // only when there is none.
        if (const auto& art = meta.albumArtwork()) songInfo.artwork = imageFromBytes(*art);

        auto asset = assetFor(url);
        if (!songInfo.artwork) {
            auto items = media::MetadataItem::itemsFromArray(asset->commonMetadata(), media::commonkey::artwork,
                                                             media::keyspace::common);
            for (const media::MetadataItem& item : items) {
                // Only the itunes and id3 key spaces are tried; the itunes one may hold its bytes
                // in value or dataValue. The loop stops at the first image that decodes.
                if (item.keySpace == media::keyspace::itunes) {
                    songInfo.artwork = imageFromBytes(item.value.isData() ? item.value.data() : item.dataValue);
                } else if (item.keySpace == media::keyspace::id3) {
                    songInfo.artwork = imageFromBytes(item.dataValue);
                } else {
                    continue;
                }
                if (songInfo.artwork) break;
            }
        }
        getRemainingSongInfo(songInfo, url);
        // PlayerState's artwork is replaced only when an image was found; otherwise it keeps what
        // the caller set.
        if (songInfo.artwork) state_.artwork = songInfo.artwork;
    }
    // An untagged "Song.mp3" is titled "Song".
    if (songInfo.title.empty()) songInfo.title = url.deletingPathExtension().lastPathComponent();
    // The ID is the audio byte count plus hashes of artist, title and album, adding with unsigned
    // wrap-around. The same file with the same tags gives the same ID on every launch, and
    // reloadLastSong relies on that.
    songInfo.persistentID = byteCount + fnd::stableHash(songInfo.artist) + fnd::stableHash(songInfo.title) +
                            fnd::stableHash(songInfo.album);
}

// Fills only fields still empty, so values read earlier from the file's own tags or from pasted
// metadata win.
void SongLoader::getRemainingSongInfo(SongInfoStruct& songInfo, const fnd::URL& url) {
    auto asset = assetFor(url);
    for (const media::MetadataItem& item : asset->commonMetadata()) {
        if (item.commonKey == media::commonkey::title) {
            if (songInfo.title.empty()) songInfo.title = item.stringValue();
        } else if (item.commonKey == media::commonkey::albumName) {
            if (songInfo.album.empty()) songInfo.album = item.stringValue();
        } else if (item.commonKey == media::commonkey::artist) {
            if (songInfo.artist.empty()) songInfo.artist = item.stringValue();
        } else if (item.commonKey == media::commonkey::artwork) {
            if (!songInfo.artwork) songInfo.artwork = imageFromBytes(item.value.isData() ? item.value.data() : item.dataValue);
        }
    }
}

bool SongLoader::isSongExportable(const fnd::URL& url, bool showFailureReason) {
    auto asset = assetFor(url);
    // A missing asset is treated like protected content: it is refused with the same alert.
    if (!asset || asset->hasProtectedContent()) {
        fnd::log(fnd::LogLevel::Notice, "song has DRM!!");
        if (showFailureReason) alert("SONG_HAS_DRM_TITLE", "SONG_HAS_DRM_MESSAGE");
        return false;
    }
    if (asset->isExportable()) return true;
    fnd::log(fnd::LogLevel::Notice, "Asset is not exportable. Maybe no longer exists in iPod library? Give up!");
    fnd::logf(fnd::LogLevel::Notice, "songURL: %s", url.string().c_str());
    if (showFailureReason) {
        // A file that is there but holds no audio we can read is told apart from one
        // that has gone.
        bool exists = url.isFileURL() && fnd::FileManager::defaultManager().fileExists(url.path());
        // A video without a sound track says so: the picture alone has nothing to practise with.
        bool silentVideo = exists && asset->isReadable() && asset->tracks(media::MediaType::Audio).empty() &&
                           !asset->tracks(media::MediaType::Video).empty();
        // Which message is shown: a video with no audio track gets the no-audio text, an existing
        // file the unreadable text, and otherwise the file is reported missing.
        alert("SONG_CANT_BE_LOADED_TITLE", silentVideo ? "SONG_CANT_BE_LOADED_NO_AUDIO"
                                           : exists    ? "SONG_CANT_BE_LOADED_UNREADABLE"
                                                       : "SONG_CANT_BE_LOADED_SONG_MISSING");
    }
    return false;
}

// ------------------------------------------------------------------ the loader

bool SongLoader::loadSongWithOptionalExport(const fnd::URL& url, SongInfoStruct songInfo, bool showFailureReason) {
    fnd::logf(fnd::LogLevel::Notice, "loadSongWithOptionalExport %s", url.string().c_str());
    // The check comes first, so a refused song leaves the current song, the engine and the screen
    // as they were.
    if (!isSongExportable(url, showFailureReason)) return false;

    // The outgoing song's record is saved while PlayerState still describes it.
    records_.saveSongInfo();

    EngineState& engine = EngineState::shared();
    // The engine is stopped, marked as having no song, and its cache closed before the new file
    // arrives. This also makes the ticker stop drawing the old waveform.
    transport_.setPlayState(0);
    engine.rate.store(0.0f);
    engine.songLoaded.store(false);
    if (engine.cache) engine.cache->close();

    controls_.resetControls();

    PlayerState& state = state_;
    std::optional<uint64_t> previousID = state.persistentID;
    // restoringPrevious_ is set only by bringBackPreviousSong.
    if (restoringPrevious_) {
        // The song coming back after a failed conversion has nothing to fall back on: a
        // second failure ends in the empty screen instead of going back and forth.
        restoringPrevious_ = false;
        previousID.reset();
        previous_ = PreviousSong{};
    } else {
        // Keeps the outgoing song's ID, URL and file name, so a failed conversion of the new song
        // can bring it back.
        previous_ = PreviousSong{state.persistentID, currentURL_,
                                 fnd::UserDefaults::standard().stringForKey(settings::kLastSongFilename)};
    }
    state.persistentID = songInfo.persistentID;
    records_.holdUntilRestored();
    state.artist = songInfo.artist;
    state.title = songInfo.title;
    state.album = songInfo.album;
    state.originalBPM = songInfo.tempo;
    // Artwork already put in PlayerState by loadMediaItemFromID or getSongInfo stays; it is
    // cleared only when this song has none.
    if (!songInfo.artwork) state.artwork = nullptr;
    currentURL_ = url;

    nowPlaying_.updateNowPlayingInfoCenter();
    displaySwitches_.updateTrackNumber(songInfo.trackNumber, songInfo.trackCount, songInfo.discNumber,
                                            songInfo.discCount);
    controls_.setAlbumImage(songInfo.artwork);
    speedPitch_.updateBPMLabel();

    PlayerScreenView& s = screenAccess_.screen();
    s.artistLabel->setText(songInfo.artist);
    s.artistLabel->setAccessibilityLabel(songInfo.artist);
    s.titleLabel->setText(songInfo.title);
    s.titleLabel->setAccessibilityLabel(songInfo.title);
    // With no artist, the title is centred on its own.
    controls_.centerTitleLabel(songInfo.artist.empty());

    // A conversion still running for the earlier song is stopped. Its completion is also ignored,
    // because startConversion replaces exportSession_.
    if (exportSession_ && exportSession_->status() == media::ExportStatus::Exporting) {
        fnd::log(fnd::LogLevel::Notice, "Cancelling previous export");
        exportSession_->cancelExport();
    }

    // Stored now so that both reloadLastSong and a later bringBackPreviousSong can find the file
    // by name.
    fnd::UserDefaults::standard().setString(settings::kLastSongFilename, url.lastPathComponent());

    auto asset = assetFor(url);
    (void)fnd::FileManager::defaultManager().removeItem(directories_.getImportDirectory() + "/" +
                                                        kConvertedFileName);
    // Starts with a passthrough export; onExportComplete falls back to M4A only if this fails.
    startConversion(asset, false, previousID);
    setUpVideo(asset);
    return true;
}

void SongLoader::startConversion(const std::shared_ptr<media::Asset>& asset, bool asM4A,
                                 std::optional<uint64_t> previousID) {
    fnd::LaunchTrace::mark("song-conversion-started");
    // Passthrough writes a CoreAudio file; the fallback encodes to M4A.
    auto session = media::ExportSession::make(asset, asM4A ? media::Preset::AppleM4A : media::Preset::Passthrough);
    session->setOutputFileType(asM4A ? media::FileType::AppleM4A : media::FileType::CoreAudio);
    session->setOutputURL(fnd::URL::fileURL(directories_.getImportDirectory() + "/" + kConvertedFileName, false));
    exportSession_ = session;
    std::weak_ptr<SongLoader> weak = weak_from_this();
    // The completion may arrive off the main thread, so it hops to the main queue. previousID
    // travels along, so that the M4A retry and a final failure still know which song to bring
    // back.
    session->exportAsynchronously([weak, previousID](std::shared_ptr<media::ExportSession> done) {
        dispatch::Queue::main().async([weak, done, previousID] {
            if (auto self = weak.lock()) self->onExportComplete(done, previousID);
        });
    });
}

void SongLoader::setUpVideo(const std::shared_ptr<media::Asset>& asset) {
    PlayerState& state = state_;
    state.hasVideo = false;
    timeScale_ = 1;
    seekTolerance_ = media::Time::zero();
    videoPane_.clear();
    if (!fnd::UserDefaults::standard().boolForKey(settings::kShowVideo)) return;
    std::vector<media::AssetTrack> tracks = asset->tracks(media::MediaType::Video);
    if (tracks.empty()) return;
    state.hasVideo = true;
    media::Time duration = asset->duration();
    fnd::logf(fnd::LogLevel::Notice, "videoDurSecs: %lf", duration.seconds());
    // The scale is doubled until it reaches at least 100. Examples: 600 stays 600; 25 goes 50 then
    // 100; an invalid or too small timescale starts at 1 and ends at 128.
    int32_t scale = duration.isValid() && duration.timescale >= 2 ? duration.timescale : 1;
    while (scale < 100) scale *= 2;
    timeScale_ = scale;
    media::Time frame = tracks.back().minFrameDuration();
    // The seek tolerance is half the track's shortest frame duration, or zero when that is not
    // known.
    seekTolerance_ = frame.isValid() ? frame.multipliedBy(0.5) : media::Time::zero();
    videoPane_.show(asset);
}

// ------------------------------------------------------------------ the conversion's end

void SongLoader::onExportComplete(const std::shared_ptr<media::ExportSession>& session,
                                  std::optional<uint64_t> previousID) {
    // A conversion that a newer load replaced has nothing more to say.
    if (!session || session != exportSession_) {
        // A stale or empty session is logged and dropped.
        fnd::log(fnd::LogLevel::Notice, "onExportComplete: not the current export, ignored");
        return;
    }
    switch (session->status()) {
        case media::ExportStatus::Completed:
            fnd::LaunchTrace::mark("song-converted");
            loadAudioFile(*session->outputURL());
            break;
        case media::ExportStatus::Failed:
            // A passthrough failure retries the same asset as M4A and keeps previousID. Only a
            // failed M4A export alerts and falls back.
            if (session->preset() == media::Preset::Passthrough) {
                startConversion(session->asset(), true, previousID);
                break;
            } else {
                std::optional<fnd::Error> error = session->error();
                session->cancelExport();
                exportSession_.reset();
                std::string reason = error ? error->localizedDescription() : std::string("(null)");
                alerts_.showAlert(
                    "Load failed",
                    fnd::format("Try another song, or try resyncing your device with your Mac or PC. Error: "
                                "AVAssetExportSessionStatusFailed: %s",
                                reason.c_str()));
                // Falls back to the song that was playing before this load, if there was one, or
                // else to the empty screen.
                bringBackPreviousSong(previousID);
            }
            break;
        case media::ExportStatus::Cancelled:
            // A cancelled export only forgets its session; whoever cancelled it has already moved
            // on.
            exportSession_.reset();
            break;
        default:
            // Any other status is cancelled and dropped too.
            session->cancelExport();
            exportSession_.reset();
            break;
    }
}

void SongLoader::bringBackPreviousSong(std::optional<uint64_t> previousID) {
    PreviousSong previous = previous_;
    restoringPrevious_ = true;
    // The flag is set first, so the reload inside clears its own previousID and a second failure
    // ends on the empty screen instead of alternating between two songs. Failure reasons stay
    // silent.
    bool back = previousID && loadMediaItemFromID(previousID, false);
    // A previous file song is still in the import directory (cleaning only follows a song
    // that opened): load it again under its own name.
    if (!back && previous.url && previous.id && previous.id == previousID) {
        if (previous.lastSongFilename)
            fnd::UserDefaults::standard().setString(settings::kLastSongFilename, *previous.lastSongFilename);
        back = loadExternalSong(previous.url, false, std::nullopt, false);
    }
    restoringPrevious_ = false;
    // showNoSong runs only when neither the library nor the file brought the previous song back.
    if (!back) showNoSong();
}

void SongLoader::showNoSong() {
    PlayerState& state = state_;
    // Clearing the ID also stops the next load from remembering this empty state as a song to come
    // back to.
    state.persistentID.reset();
    state.title.clear();
    state.artist.clear();
    state.album.clear();
    state.artwork = nullptr;
    state.originalBPM = 0;
    currentURL_.reset();
    PlayerScreenView& s = screenAccess_.screen();
    s.artistLabel->setText("");
    s.artistLabel->setAccessibilityLabel("");
    s.titleLabel->setAccessibilityLabel("");
    controls_.setAlbumImage(nullptr);
    displaySwitches_.updateTrackNumber(0, 0, 0, 0);
    speedPitch_.updateBPMLabel();
    controls_.showZerocase();
    // The title label shows the empty screen's prompt, set after showZerocase has run.
    s.titleLabel->setText("Import File");
    nowPlaying_.updateNowPlayingInfoCenter();
}

// ------------------------------------------------------------------ opening the converted file

void SongLoader::loadAudioFile(const fnd::URL& url) {
    EngineState& engine = EngineState::shared();
    uint64_t freeBytes = directories_.getFreeDiskspace();
    // The budget is a quarter of the space above kDiskReserve, capped at kMaxFrames; free space
    // below the reserve gives 0. For example, 400 above the reserve gives 100.
    uint64_t budget = freeBytes >= kDiskReserve ? (freeBytes - kDiskReserve) / 4 : 0;
    budget = std::min<uint64_t>(budget, uint64_t(kMaxFrames));
    if (budget < uint64_t(kMinFrames)) {
        fnd::log(fnd::LogLevel::Notice, "Not enough disk space to load audio file at all!");
        exportSession_.reset();
        showNoSong();
        alert("DISK_SPACE_WARNING_TITLE", "SONG_NOT_ENOUGH_SPACE_MESSAGE");
        return;
    }
    // Without a cache there is nothing to open: the song stays unloaded and no alert is shown.
    if (!engine.cache) return;
    fnd::Result<int32_t> opened = engine.cache->open(url.path(), int32_t(budget));
    if (!opened.ok()) {
        fnd::logf(fnd::LogLevel::Error, "loadAudioFile: cannot open %s: %s", url.string().c_str(),
                  opened.error().localizedDescription().c_str());
        showNoSong();
        alert("SONG_CANT_BE_LOADED_TITLE", "SONG_CANT_BE_LOADED_UNREADABLE");
        return;
    }
    const int64_t frames = *opened;
    fnd::logf(fnd::LogLevel::Notice, "loadAudioFile: opened %s, %lld frames", url.string().c_str(),
              static_cast<long long>(frames));

    engine.playPos.store(0);
    // The loop out-point starts at the song's end in 1/256 frame: 1000 frames give 256000, capped
    // at kMaxLoopOut.
    engine.loopOut.store(std::min(frames * 256, kMaxLoopOut));
    engine.loopIn.store(0);
    engine.loopEnabled.store(false);
    PlayerState& state = state_;
    // Speed and pitch go back to their defaults first, so restoreSongInfo can overwrite them with
    // the song's stored values.
    state.speed = 100;
    state.pitchShift = 0;

    records_.restoreSongInfo();

    PlayerScreenView& s = screenAccess_.screen();
    const Envelope& overview = engine.cache->overviewEnvelope();
    s.navigator->setOverviewData(overview.maxValues(), overview.points());
    s.navigator->setDuration(int32_t(frames));
    const Envelope& waveform = engine.cache->waveformEnvelope();
    s.waveformView->setEnvelopeMax(waveform.maxValues(), waveform.minValues(), waveform.points());
    s.waveformView->setDuration(frames * 256);
    s.waveformView->setPlayPos(engine.playPos.load());

    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    // The ID is stored only when the song has one; reloadLastSong needs both this and the file
    // name.
    if (state.persistentID) defaults.setObject(settings::kLastSongID, fnd::Value(*state.persistentID));
    records_.saveSongInfo();
    // The import directories are cleared only now that the song has opened. Until then the
    // previous file stays there for bringBackPreviousSong.
    directories_.clearImportDirectories();
    // Set last, so the ticker sees envelopes, loop points and duration already in place when it
    // starts drawing the new song.
    engine.songLoaded.store(true);
    fnd::LaunchTrace::mark("song-opened");

    std::weak_ptr<SongLoader> weak = weak_from_this();
    // Deferred to a later turn of the main queue. Passing speed and pitch through SpeedPitch
    // brings the engine's values in line with PlayerState after the restore.
    dispatch::Queue::main().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        PlayerState& st = self->state_;
        PlayerScreenView& screen = self->screenAccess_.screen();
        screen.songInfoGroup->setAccessibilityLabel(
            fnd::format("%s, %s, %s", st.title.c_str(), st.artist.c_str(), st.album.c_str()));
        ui::View* focused = ui::Accessibility::focusedElement();
        // The new song is announced only when focus is on a seek button, presumably the one that
        // changed the track.
        if (focused && (focused == screen.rewindButton.get() || focused == screen.fastFwdButton.get()))
            ui::Accessibility::postAnnouncement(screen.songInfoGroup->accessibilityLabel());
        EngineState& e = EngineState::shared();
        self->controls_.setLoopState(e.loopEnabled.load());
        self->speedPitch_.setSpeed(st.speed);
        self->speedPitch_.setPitchShift(st.pitchShift);
    });
}

// ------------------------------------------------------------------ the launch reload

void SongLoader::reloadLastSong() {
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    fnd::Value storedID = defaults.objectForKey(settings::kLastSongID);
    std::optional<std::string> filename = defaults.stringForKey(settings::kLastSongFilename);
    // Both the ID and the file name are needed; without either, the empty screen is shown.
    if (!storedID.isNumber() || !filename) {
        controls_.showZerocase();
        return;
    }
    uint64_t id = storedID.unsignedValue();
    // The library is tried first; a library song's ID is its persistent ID, so it is found
    // directly.
    if (loadMediaItemFromID(id, false)) {
        controls_.hideZerocase();
        return;
    }
    fnd::URL url = fnd::URL::fileURL(directories_.getImportDirectory() + "/" + *filename, false);
    // Pasted audio is known by the title and artist it came with, as when it was pasted.
    const bool pasted = *filename == kPastedFileName;
    SongInfoStruct info = pasted ? SongLoaderPastedInfo(defaults.dictionaryForKey(settings::kLastPastedSongMetadata)
                                                            .value_or(fnd::Dictionary{}))
                                 : SongInfoStruct{};
    getSongInfo(url, info);
    bool loaded = false;
    // The file is accepted only when its derived ID equals the stored one. A replaced or retagged
    // file gives another ID and is not loaded.
    if (info.persistentID == id) {
        // Pasted audio already sits in the import directory under its fixed name, so it loads
        // directly. Other files go through loadExternalSong, which checks that they exist.
        if (pasted) {
            controls_.hideZerocase();
            loaded = loadSongWithOptionalExport(url, info, false);
        } else {
            loaded = loadExternalSong(url, false, std::nullopt, false);
        }
    }
    // A song that cannot come back (its file purged or replaced) leaves the empty screen,
    // not a screen without a song and without the invitation to pick one.
    if (!loaded) controls_.showZerocase();
}
