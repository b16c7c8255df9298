/*
 * Saves and restores a per-song playback record in the standard user defaults, keyed by the song's
 * persistent ID as decimal text. saveSongInfo reads the shared EngineState and the player state
 * into one dictionary. restoreSongInfo writes back only the fields whose persist switch is on and
 * which the record contains, clamping integers, then clamps the loop to the song. The held_ flag
 * links the two: while it is set, saving skips the record but still synchronizes, and restoring
 * clears it even when no record exists.
 */
#include "app/player/SongRecords.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "app/player/PlayerState.h"
#include "app/settings/SettingsKeys.h"
#include "engine/EngineState.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// Clamps in 64 bits before narrowing, so a huge stored value becomes lo or hi instead of wrapping;
// for example, 5000 in the range -1000..1000 gives 1000.
int clampedInt(const fnd::Value& v, int lo, int hi) { return int(std::clamp<int64_t>(v.integerValue(), lo, hi)); }

}  // namespace

void SongRecords::registerDefaultSettings() {
    fnd::UserDefaults::registerDefaults(settings::registeredDefaults());
    fnd::UserDefaults::standard().synchronize();
}

void SongRecords::saveSongInfo() {
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    // With no ID, a zero ID or a held record, nothing is written, but the synchronize below still
    // runs.
    if (state_.persistentID && *state_.persistentID != 0 && !held_) {
        EngineState& engine = EngineState::shared();
        fnd::Dictionary record;
        record.set(settings::kSongDate, dispatch::Clock::date());
        // Positions are stored as the engine's value divided by 256; restore turns them back with
        // positionFromFrames.
        record.set(settings::kSongPlayPos, double(engine.playPos.load()) / 256.0);
        record.set(settings::kSongLoopEnabled, engine.loopEnabled.load());
        record.set(settings::kSongLoopIn, double(engine.loopIn.load()) / 256.0);
        record.set(settings::kSongLoopOut, double(engine.loopOut.load()) / 256.0);
        record.set(settings::kSongSpeed, int64_t(state_.speed));
        record.set(settings::kSongPitchShiftCents, int64_t(state_.pitchShift));
        fnd::Array markers;
        for (int64_t m : *state_.markers) markers.emplace_back(double(m) / 256.0);
        record.set(settings::kSongMarkers, std::move(markers));
        // setObject replaces the whole record, so keys from an older record are dropped.
        defaults.setObject(std::to_string(*state_.persistentID), std::move(record));
    }
    defaults.synchronize();
}

void SongRecords::restoreSongInfo() {
    // From here on the engine and the state are the song's (restored, or the loader's
    // defaults for a song without a record).
    held_ = false;
    // held_ is already cleared here, so a song without an ID or a record stays saveable later.
    if (!state_.persistentID || *state_.persistentID == 0) return;
    fnd::UserDefaults& defaults = fnd::UserDefaults::standard();
    std::optional<fnd::Dictionary> found = defaults.dictionaryForKey(std::to_string(*state_.persistentID));
    if (!found) return;
    const fnd::Dictionary& record = *found;
    EngineState& engine = EngineState::shared();

    // A key the record lacks leaves what the loader reset (the start, 100 %, no pitch):
    // an incomplete record never restores a speed of 0 or jumps to a made-up position.
    if (defaults.boolForKey(settings::kPersistPlayPos) && record.contains(settings::kSongPlayPos))
        engine.playPos.store(EngineState::positionFromFrames(record[settings::kSongPlayPos].doubleValue()));
    if (defaults.boolForKey(settings::kPersistSpeed) && record.contains(settings::kSongSpeed))
        state_.speed = clampedInt(record[settings::kSongSpeed], -1000, 1000);
    if (defaults.boolForKey(settings::kPersistPitch)) {
        // Cents win over semitones; a semitone-only record is clamped to ±36 and scaled, so 5
        // becomes 500 cents.
        if (record.contains(settings::kSongPitchShiftCents))
            state_.pitchShift = clampedInt(record[settings::kSongPitchShiftCents], -3600, 3600);
        else if (record.contains(settings::kSongPitchShiftSemitones))
            state_.pitchShift = clampedInt(record[settings::kSongPitchShiftSemitones], -36, 36) * 100;
    }
    // Loop in and out are restored only when the record also has the enabled key.
    if (defaults.boolForKey(settings::kPersistLoop) && record.contains(settings::kSongLoopEnabled)) {
        engine.loopEnabled.store(record[settings::kSongLoopEnabled].boolValue());
        if (record.contains(settings::kSongLoopIn))
            engine.loopIn.store(EngineState::positionFromFrames(record[settings::kSongLoopIn].doubleValue()));
        if (record.contains(settings::kSongLoopOut))
            engine.loopOut.store(EngineState::positionFromFrames(record[settings::kSongLoopOut].doubleValue()));
    }
    if (defaults.boolForKey(settings::kPersistMarkers)) {
        // With the switch on, the list is emptied even when the record has no markers key.
        state_.markers->clear();
        if (const fnd::Value* markers = record.find(settings::kSongMarkers))
            for (const fnd::Value& m : markers->array())
                state_.markers->push_back(EngineState::positionFromFrames(m.doubleValue()));
    }

    // The loop always ends up inside the song, restored or not.
    const int64_t songEnd = engine.songEnd();
    // In is clamped to 0..songEnd, out to in..songEnd; for example, songEnd 1000, in -5 and out
    // 2000 give 0 and 1000.
    int64_t in = std::min(std::max<int64_t>(engine.loopIn.load(), 0), songEnd);
    int64_t out = std::min(std::max(engine.loopOut.load(), in), songEnd);
    engine.loopIn.store(in);
    engine.loopOut.store(out);
}
