// LarkspanViewController: the settings, the per-song record, the remote controls, the
// display and engine switches, and the app's own directories.

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/views/KeyboardView.h"
#include "engine/EngineState.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Label.h"
#include "platform/ui/Switch.h"

namespace {

// A stored position in frames back to the engine's 1/256 frame, truncated. A record is
// outside input: a value the engine cannot hold (not a number, or beyond 64 bits) is
// brought into range instead of overflowing.
int64_t positionFromFrames(double frames) {
    // Converts frames to the engine's 1/256-frame units. For example, 1.5 frames becomes 384.
    double units = frames * 256.0;
    // A NaN value cannot be cast to an integer, so it falls back to position 0.
    if (std::isnan(units)) return 0;
    // 9.2e18 lies just below the int64 limit of about 9.223e18, so the cast below stays defined.
    // Larger magnitudes saturate at the matching limit instead of overflowing.
    if (units >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (units <= -9.2e18) return std::numeric_limits<int64_t>::min();
    // The cast truncates toward zero, so 2.9 units becomes 2 and -2.9 becomes -2.
    return int64_t(units);
}

// Reads the stored value as a 64-bit integer and clamps it before narrowing to int, so an
// out-of-range record cannot wrap. For example, 5000 clamped to -1000..1000 gives 1000.
int clampedInt(const fnd::Value& v, int lo, int hi) {
    return int(std::clamp<int64_t>(v.integerValue(), lo, hi));
}

// These subdirectory names sit under the caches directory, as appDirectory builds them.
constexpr const char* kImportDirectoryName = "LarkspanImport";
constexpr const char* kExportDirectoryName = "LarkspanExport";

}  // namespace

// ------------------------------------------------------------------ settings

void LarkspanViewController::registerDefaultSettings() {
    // Registered defaults answer reads of any key the user has never set, so the per-song switches
    // read by restoreSongInfo have a value from the first launch.
    fnd::UserDefaults::registerDefaults(settings::registeredDefaults());
    fnd::UserDefaults::standard().synchronize();
}

// Writes a record only for a known, nonzero song ID. Positions are stored as frames, the inverse
// of positionFromFrames; a playPos of 25600 is saved as 100.0.
void LarkspanViewController::saveSongInfo() {
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    if (m_persistentID && *m_persistentID != 0) {
        EngineState& engine = EngineState::shared();
        fnd::Dictionary record;
        record.set(settings::kSongDate, dispatch::Clock::date());
        record.set(settings::kSongPlayPos, double(engine.playPos.load()) / 256.0);
        record.set(settings::kSongLoopEnabled, engine.loopEnabled.load());
        record.set(settings::kSongLoopIn, double(engine.loopIn.load()) / 256.0);
        record.set(settings::kSongLoopOut, double(engine.loopOut.load()) / 256.0);
        record.set(settings::kSongSpeed, int64_t(m_speed));
        record.set(settings::kSongPitchShiftCents, int64_t(m_pitchShift));
        fnd::Array markers;
        // Markers keep their stored order, and each is divided by 256 into frames like the other
        // positions.
        for (int64_t m : *m_markers) markers.emplace_back(double(m) / 256.0);
        record.set(settings::kSongMarkers, std::move(markers));
        // The key is the ID as a decimal string, so saving the same song again replaces its
        // earlier record.
        defaults.setObject(std::to_string(*m_persistentID), std::move(record));
    }
    // Synchronizes even when no record was written, for example when no song is loaded.
    defaults.synchronize();
}

// Does nothing without a nonzero ID or a stored record. Each field is restored only when its
// persist switch is on.
void LarkspanViewController::restoreSongInfo() {
    if (!m_persistentID || *m_persistentID == 0) return;
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    std::optional<fnd::Dictionary> found = defaults.dictionaryForKey(std::to_string(*m_persistentID));
    if (!found) return;
    const fnd::Dictionary& record = *found;
    EngineState& engine = EngineState::shared();

    // A key the record lacks leaves what the loader reset (the start, 100 %, no pitch):
    // an incomplete record never restores a speed of 0 or jumps to a made-up position.
    if (defaults.boolForKey(settings::kPersistPlayPos) && record.contains(settings::kSongPlayPos))
        engine.playPos.store(positionFromFrames(record[settings::kSongPlayPos].doubleValue()));
    // Clamps the restored speed to -1000..1000 percent.
    if (defaults.boolForKey(settings::kPersistSpeed) && record.contains(settings::kSongSpeed))
        m_speed = clampedInt(record[settings::kSongSpeed], -1000, 1000);
    // A cents value takes precedence. Otherwise a semitone value is clamped to ±36 and multiplied
    // by 100, so 3 semitones becomes 300 cents, within the same ±3600 range.
    if (defaults.boolForKey(settings::kPersistPitch)) {
        if (record.contains(settings::kSongPitchShiftCents))
            m_pitchShift = clampedInt(record[settings::kSongPitchShiftCents], -3600, 3600);
        else if (record.contains(settings::kSongPitchShiftSemitones))
            m_pitchShift = clampedInt(record[settings::kSongPitchShiftSemitones], -36, 36) * 100;
    }
    // Loop points are restored only when the record holds the enabled flag. The in and out points
    // are each taken only if present.
    if (defaults.boolForKey(settings::kPersistLoop) && record.contains(settings::kSongLoopEnabled)) {
        engine.loopEnabled.store(record[settings::kSongLoopEnabled].boolValue());
        if (record.contains(settings::kSongLoopIn))
            engine.loopIn.store(positionFromFrames(record[settings::kSongLoopIn].doubleValue()));
        if (record.contains(settings::kSongLoopOut))
            engine.loopOut.store(positionFromFrames(record[settings::kSongLoopOut].doubleValue()));
    }
    // The markers are cleared whenever this switch is on, so a record without markers leaves an
    // empty list.
    if (defaults.boolForKey(settings::kPersistMarkers)) {
        m_markers->clear();
        if (const fnd::Value* markers = record.find(settings::kSongMarkers))
            for (const fnd::Value& m : markers->array()) m_markers->push_back(positionFromFrames(m.doubleValue()));
    }

    // The loop always ends up inside the song, restored or not.
    const int64_t songEnd = engine.songEnd();
    // Clamps in to 0..songEnd and out to in..songEnd. For example, in -5, out 100 and songEnd 50
    // give in 0 and out 50.
    int64_t in = std::min(std::max<int64_t>(engine.loopIn.load(), 0), songEnd);
    int64_t out = std::min(std::max(engine.loopOut.load(), in), songEnd);
    engine.loopIn.store(in);
    engine.loopOut.store(out);
}

// ------------------------------------------------------------------ remote controls

void LarkspanViewController::remoteControlReceivedWithNotification(const fnd::Notification& notification) {
    // Maps the subtype posted by the application delegate. Both end-seeking subtypes, 107 and 109,
    // share one handler.
    switch (notification.userInfo[kEventSubtypeKey].integerValue()) {
        case 100: onPlay(); break;
        case 101: onPause(); break;
        case 102: onStop(); break;
        case 103: onTogglePlayPause(); break;
        // Next and previous track are accepted but do nothing here.
        case 104:
        case 105:
            // Next and previous track jump between snap points and album tracks; they come
            // with the transport's jumps and the music library.
            break;
        case 106: onBeginSeekingBackward(); break;
        case 107: onEndSeekingBackwardOrForward(); break;
        case 108: onBeginSeekingForward(); break;
        case 109: onEndSeekingBackwardOrForward(); break;
        // An unrecognised subtype is only logged; the play state is left as it is.
        default: fnd::log(fnd::LogLevel::Notice, "Unknown remote control event subtype"); break;
    }
}

// The event's interval is in seconds, multiplied by 44100 frames per second. For example, 15 s
// becomes 661500 frames, which is 169344000 units. The result never goes below the start.
media::RemoteCommandStatus LarkspanViewController::skipBackwardEvent(const media::RemoteCommandEvent& event) {
    EngineState& engine = EngineState::shared();
    int64_t step = positionFromFrames(event.interval * 44100.0);
    engine.playPos.store(std::max<int64_t>(0, engine.playPos.load() - step));
    return media::RemoteCommandStatus::Success;
}

media::RemoteCommandStatus LarkspanViewController::skipForwardEvent(const media::RemoteCommandEvent& event) {
    EngineState& engine = EngineState::shared();
    int64_t step = positionFromFrames(event.interval * 44100.0);
    int64_t pos = engine.playPos.load();
    int64_t end = engine.songEnd();
    // Comparing the step with the remaining distance avoids overflowing pos + step. A skip past
    // the end lands exactly on songEnd.
    engine.playPos.store(step > end - pos ? end : pos + step);
    return media::RemoteCommandStatus::Success;
}

// ------------------------------------------------------------------ display switches

void LarkspanViewController::showKeyboard(bool show) {
    // The keyboard changes only when its visibility actually differs from the request. Its height
    // is 130 points on a pad and 60 elsewhere; hiding sets it to 0.
    if (show && m_keyboardView->isHidden()) {
        m_keyboardView->setHidden(false);
        bool pad = fnd::Device::current().userInterfaceIdiom() == fnd::UserInterfaceIdiom::Pad;
        screen_->setKeyboardHeight(pad ? 130 : 60);
    } else if (!show && !m_keyboardView->isHidden()) {
        m_keyboardView->setHidden(true);
        screen_->setKeyboardHeight(0);
    }
    screen_->waveformContainer->setNeedsDisplay();
    m_keyboardView->setNeedsDisplay();
    // The vocoder's analysis is wanted only while the keyboard is visible. This step is skipped
    // when no vocoder exists.
    if (auto& vocoder = EngineState::shared().vocoder) vocoder->setAnalysisWanted(!m_keyboardView->isHidden());
}

// Sets the height (32 points or 0) and lays out before the container's hidden flag changes.
void LarkspanViewController::showVolumeControl(bool show) {
    screen_->setVolumeControlHeight(show ? 32 : 0);
    screen_->layoutIfNeeded();
    screen_->volumeControlContainer->setHidden(!show);
}

void LarkspanViewController::showBPM(bool show) {
    // Returns early when the label is already in the requested state.
    if (m_bpmLabel->isHidden() == !show) return;
    m_bpmLabel->setHidden(!show);
}

void LarkspanViewController::showTrackNumber(bool show) {
    if (m_trackNumberLabel->isHidden() == !show) return;
    m_trackNumberLabel->setHidden(!show);
}

// The engine reads this atomic flag, and the change is logged.
void LarkspanViewController::onTransientLockChange(ui::Switch& sender) {
    EngineState::shared().useTransientLock.store(sender.isOn());
    fnd::logf(fnd::LogLevel::Notice, "onTransientLockChange %s", sender.isOn() ? "ON" : "OFF");
}

void LarkspanViewController::onAutoBypassChange(ui::Switch& sender) {
    EngineState::shared().useAutoBypass.store(sender.isOn());
    fnd::logf(fnd::LogLevel::Notice, "onAutoBypassChange %s", sender.isOn() ? "ON" : "OFF");
}

// ------------------------------------------------------------------ files

namespace {
// This function-local static starts empty. Empty means the file system is queried, as
// getFreeDiskspace shows.
std::function<fnd::Result<uint64_t>()>& freeSpaceSource() {
    static std::function<fnd::Result<uint64_t>()> source;
    return source;
}
}  // namespace

void LarkspanViewController::setFreeSpaceSource(std::function<fnd::Result<uint64_t>()> source) {
    freeSpaceSource() = std::move(source);
}

// The free space comes from the test source when one is set, otherwise from the volume holding the
// documents directory.
uint64_t LarkspanViewController::getFreeDiskspace() {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string documents = fm.documentsDirectory();
    fnd::Result<uint64_t> free = freeSpaceSource() ? freeSpaceSource()() : fm.freeSpace(documents);
    if (!free.ok()) {
        fnd::logf(fnd::LogLevel::Error, "getFreeDiskspace. Error Obtaining System Memory Info: Domain = %s, Code = %ld",
                  free.error().domain().c_str(), long(free.error().code()));
        // A failed query reports the largest possible value, so it reads as unlimited space rather
        // than none.
        return std::numeric_limits<uint64_t>::max();
    }
    fnd::Result<uint64_t> total = fm.totalSpace(documents);
    // Shifting right by 20 converts bytes to megabytes: 1073741824 becomes 1024. A failed total
    // query logs 0 but does not stop the result.
    fnd::logf(fnd::LogLevel::Notice, "Memory Capacity of %llu MB with %llu MB Free memory available.",
              static_cast<unsigned long long>((total.ok() ? *total : 0) >> 20),
              static_cast<unsigned long long>(*free >> 20));
    return *free;
}

namespace {

// Builds the path under the caches directory and creates it when it is missing. A creation failure
// is only logged, and the path is returned either way.
std::string appDirectory(const char* name, const char* method) {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string path = fm.cachesDirectory() + "/" + name;
    if (!fm.fileExists(path)) {
        if (auto st = fm.createDirectory(path, true); !st.ok())
            fnd::logf(fnd::LogLevel::Error, "%s: createDirectoryAtPath error %s while creating %s", method,
                      st.error().localizedDescription().c_str(), path.c_str());
    }
    return path;
}

}  // namespace

std::string LarkspanViewController::getImportDirectory() { return appDirectory(kImportDirectoryName, "getImportDirectory"); }

std::string LarkspanViewController::getExportDirectory() { return appDirectory(kExportDirectoryName, "getExportDirectory"); }

// If the directory cannot be listed, nothing is removed. Each entry's removal result is ignored,
// so one failure does not stop the rest.
void LarkspanViewController::clearExportDirectory() {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string dir = getExportDirectory();
    auto entries = fm.contentsOfDirectory(dir);
    if (!entries.ok()) return;
    for (const std::string& name : *entries) (void)fm.removeItem(dir + "/" + name);
}

// Removes two fixed file names from the documents directory. Their results are ignored, so files
// that are already gone cause no error.
void LarkspanViewController::deleteLegacyFiles() {
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string documents = fm.documentsDirectory();
    (void)fm.removeItem(documents + "/exported.caf");
    (void)fm.removeItem(documents + "/saved.m4a");
}
