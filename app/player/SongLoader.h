#pragma once
// SongLoader — the road from a chosen song to the engine playing it.
//
// Every source (a music-library item, a file handed over or picked, pasted audio, a
// video, a demo song) ends up as a SongInfoStruct plus a URL and passes one loader:
// it checks that the song can be read, saves the outgoing song's record, stops and
// resets the player, shows the new song's description, and converts the song's audio
// into "AVAssetExport.caf" in the import directory in the background (passthrough; one
// retry as AAC when that fails). The finished file is opened in the decoded-audio cache,
// whose decoder fills the waveform while the song already plays; the song's record
// brings back its position, loop, markers, speed and pitch, and the song is remembered
// as the one to reload at the next launch.
//
// What a caller may rely on:
// - a song that cannot be read (missing, empty, a directory, not audio, protected) is
//   refused before anything changes: the current song plays on and keeps its record;
// - only the newest conversion counts: a completion that belongs to an earlier load is
//   ignored;
// - a song that cannot be opened after its conversion (too little disk, undecodable)
//   ends in an alert and the empty screen, never in a title without a song;
// - when the conversion fails for good, the previous song comes back when it can.
//
// Main thread only, except the pasted-data write and the conversion itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "platform/media/Time.h"
#include "platform/ui/Image.h"

namespace media {
class Asset;
class ExportSession;
}  // namespace media
class AppDirectories;
class DisplaySwitches;
class AlertSink;
class NowPlayingUpdates;
class PlayerPresenter;
class PlayerScreenAccess;
class PlayerScreenControls;
class SongRecords;
class SpeedPitch;
class Transport;
class VideoPane;
struct PlayerState;

// The description of one song, built by each source from a blank struct and passed by
// value to the loader.
struct SongInfoStruct {
    uint64_t persistentID = 0;  // 0 = none
    std::string title, album, artist;
    int64_t tempo = 0;  // beats per minute, 0 = not given
    int64_t trackNumber = 0, trackCount = 0, discNumber = 0, discCount = 0;
    ui::ImagePtr artwork;
    bool flag = false;
};

class SongLoader : public std::enable_shared_from_this<SongLoader> {
public:
    static constexpr const char* kConvertedFileName = "AVAssetExport.caf";
    static constexpr const char* kPastedFileName = "paste.m4a";
    // Decoded audio costs 4 bytes a frame; 20 MiB stay free; at most 3 hours load.
    static constexpr uint64_t kDiskReserve = 20971520;
    static constexpr int64_t kMaxFrames = 476280000;
    static constexpr int64_t kMinFrames = 441001;
    static constexpr int64_t kMaxLoopOut = 121927680000;

    // The features a load goes through. The song is shown on `screen` (its labels) through
    // `controls` (the empty state, the album image, the loop switch); what the screen
    // presents is taken away through `presenter` when a song comes; failures go to `alerts`.
    struct Collaborators {
        PlayerState& state;
        SongRecords& records;
        Transport& transport;
        SpeedPitch& speedPitch;
        DisplaySwitches& displaySwitches;
        AppDirectories& directories;
        VideoPane& videoPane;
        NowPlayingUpdates& nowPlaying;
    };
    SongLoader(PlayerScreenAccess& screen, PlayerScreenControls& controls, PlayerPresenter& presenter,
               AlertSink& alerts, Collaborators c)
        : screenAccess_(screen),
          controls_(controls),
          presenter_(presenter),
          alerts_(alerts),
          state_(c.state),
          records_(c.records),
          transport_(c.transport),
          speedPitch_(c.speedPitch),
          displaySwitches_(c.displaySwitches),
          directories_(c.directories),
          videoPane_(c.videoPane),
          nowPlaying_(c.nowPlaying) {}
    ~SongLoader();

    bool loadMediaItemFromID(std::optional<uint64_t> persistentID, bool showFailureReason);
    bool loadExternalSong(const std::optional<fnd::URL>& url, bool moveToImportDirectory,
                          const std::optional<std::string>& newFilename, bool showFailureReason);
    // Writes the bytes to "paste.m4a" in the import directory off the main thread, then
    // loads that file with the metadata's "title" and "artist" as defaults.
    void loadSongFromData(fnd::Data data, fnd::Dictionary metadata);
    void getSongInfo(const fnd::URL& url, SongInfoStruct& songInfo);
    void getRemainingSongInfo(SongInfoStruct& songInfo, const fnd::URL& url);
    bool isSongExportable(const fnd::URL& url, bool showFailureReason);
    bool loadSongWithOptionalExport(const fnd::URL& url, SongInfoStruct songInfo, bool showFailureReason);
    // The continuation of `session`'s conversion (main thread); `previousID` is the song
    // that was loaded before it.
    void onExportComplete(const std::shared_ptr<media::ExportSession>& session, std::optional<uint64_t> previousID);
    void loadAudioFile(const fnd::URL& url);
    // At launch: the song loaded last, by its library ID or else by its file in the
    // import directory when that file's ID still matches.
    void reloadLastSong();

    const std::shared_ptr<media::ExportSession>& exportSession() const { return exportSession_; }
    bool hasVideo() const;
    int32_t timeScale() const { return timeScale_; }
    media::Time seekTolerance() const { return seekTolerance_; }

private:
    struct PreviousSong {
        std::optional<uint64_t> id;
        std::optional<fnd::URL> url;  // the file a file song was loaded from
        std::optional<std::string> lastSongFilename;
    };
    std::shared_ptr<media::Asset> assetFor(const fnd::URL& url);
    void startConversion(const std::shared_ptr<media::Asset>& asset, bool asM4A, std::optional<uint64_t> previousID);
    void setUpVideo(const std::shared_ptr<media::Asset>& asset);
    void bringBackPreviousSong(std::optional<uint64_t> previousID);
    // After a song could not be opened: no song, the empty screen.
    void showNoSong();
    void alert(const std::string& titleKey, const std::string& messageKey);

    PlayerScreenAccess& screenAccess_;
    PlayerScreenControls& controls_;
    PlayerPresenter& presenter_;
    AlertSink& alerts_;
    PlayerState& state_;
    SongRecords& records_;
    Transport& transport_;
    SpeedPitch& speedPitch_;
    DisplaySwitches& displaySwitches_;
    AppDirectories& directories_;
    VideoPane& videoPane_;
    NowPlayingUpdates& nowPlaying_;
    std::shared_ptr<media::ExportSession> exportSession_;
    std::optional<fnd::URL> currentURL_;  // the file the current song was loaded from
    PreviousSong previous_;
    bool restoringPrevious_ = false;
    std::shared_ptr<media::Asset> asset_;  // the last file asked about, and its identity
    std::string assetKey_;  // the next load brings the previous song back
    int32_t timeScale_ = 1;
    media::Time seekTolerance_;
};
