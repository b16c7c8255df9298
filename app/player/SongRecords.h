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
// Main thread only. Needs no screen.

struct PlayerState;

class SongRecords {
public:
    explicit SongRecords(PlayerState& state) : state_(state) {}

    // Registers the settings' defaults (never overwriting a stored value).
    void registerDefaultSettings();
    void saveSongInfo();
    void restoreSongInfo();

private:
    PlayerState& state_;
};
