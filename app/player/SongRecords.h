#pragma once
// SongRecords — the settings' registered defaults and the per-song record.
//
// Each song with a persistent ID has one record in the standard user defaults, under
// the ID's decimal text: the date, play position, loop, speed, pitch and markers.
// save() writes the current song's record from the engine and the shared player state;
// restore() brings back what the "persist" switches allow. A record is outside input
// (the defaults file can be edited): values out of range are brought into range, keys
// a record lacks leave what the loader reset.
//
// Between the moment a new song becomes the current one and the moment its record has
// been restored (the conversion runs in between, seconds for a long song), the engine and
// the player state hold the reset values, not the song's: saving then would overwrite the
// song's record with them (a quit during a launch reload would lose the position, loop,
// markers, speed and pitch). The loader calls holdUntilRestored() when it switches songs;
// saveSongInfo() leaves the record alone until restoreSongInfo() has run.
//
// Main thread only. Needs no screen.

struct PlayerState;

class SongRecords {
public:
    explicit SongRecords(PlayerState& state) : state_(state) {}

    // Registers the settings' defaults (never overwriting a stored value).
    void registerDefaultSettings();
    void saveSongInfo();
    void restoreSongInfo();
    // The current song is being replaced: its record is not written again until restored.
    void holdUntilRestored() { held_ = true; }
    bool held() const { return held_; }

private:
    PlayerState& state_;
    bool held_ = false;
};
