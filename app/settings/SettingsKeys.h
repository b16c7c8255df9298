#pragma once
// The app's settings: the user-defaults keys and the values registered for them at every
// start (a value the user stored always wins over the registered one). Booleans are
// stored as numbers.

#include "platform/foundation/Value.h"

namespace settings {

// Written once, at the first launch: the app's short version then.
inline constexpr const char* kFirstLaunchedVersion = "firstLaunchedVersion";
// The last loaded song: its persistent ID (unsigned 64-bit) and its file's name.
inline constexpr const char* kLastSongID = "lastSongID";
inline constexpr const char* kLastSongFilename = "lastSongFilename";
// The title and artist the last pasted audio came with (a dictionary of strings): a pasted
// song's identity is made from them, so the launch reload needs them to know it again.
inline constexpr const char* kLastPastedSongMetadata = "lastPastedSongMetadata";
// Display switches.
inline constexpr const char* kShowKeyboard = "showKeyboard";
inline constexpr const char* kShowVolumeControl = "KEY_SHOW_VOLUME_CONTROL";
inline constexpr const char* kShowVideo = "showVideo";
inline constexpr const char* kShowBPM = "showBPM";
inline constexpr const char* kShowTrackNumber = "showTrackNumber";
inline constexpr const char* kShowHighPrecisionTime = "showHighPrecisionTime";
inline constexpr const char* kDisableIdleTimer = "disableIdleTimer";
// The audio mode (an integer AudioMode).
inline constexpr const char* kAudioMode = "audioMode";
// Import and export.
inline constexpr const char* kUseUncompressedExport = "useUncompressedExport";
inline constexpr const char* kShowDemoImport = "showDemoImport";
inline constexpr const char* kShowDRMImport = "showDRMImport";
// What a song's record brings back when the song is opened again.
inline constexpr const char* kPersistPlayPos = "persistPlayPos";
inline constexpr const char* kPersistLastSong = "persistLastSong";
inline constexpr const char* kPersistLoop = "persistLoop";
inline constexpr const char* kPersistMarkers = "persistMarkers";
inline constexpr const char* kPersistSpeed = "persistSpeed";
inline constexpr const char* kPersistPitch = "persistPitch";
// Transport.
inline constexpr const char* kPlayPauseOnWaveTap = "playPauseOnWaveTap";
inline constexpr const char* kAllowTrackSwitch = "allowTrackSwitch";
inline constexpr const char* kLimitJumpTime = "limitJumpTime";
inline constexpr const char* kAutoEnableLoop = "autoEnableLoop";
inline constexpr const char* kAutoReturnOnStop = "autoReturnOnStop";

// Keys of one song's record (stored under the song's persistent ID as a decimal string).
inline constexpr const char* kSongDate = "date";
inline constexpr const char* kSongPlayPos = "playPos";
inline constexpr const char* kSongLoopEnabled = "loopEnabled";
inline constexpr const char* kSongLoopIn = "loopIn";
inline constexpr const char* kSongLoopOut = "loopOut";
inline constexpr const char* kSongSpeed = "speed";
inline constexpr const char* kSongPitchShiftCents = "pitchShiftCents";
inline constexpr const char* kSongPitchShiftSemitones = "pitchShift";  // earlier versions
inline constexpr const char* kSongMarkers = "markers";

// The registered values, in table order. Keys without one ("firstLaunchedVersion",
// "lastSongID", "lastSongFilename", "showDemoImport") are absent.
fnd::Dictionary registeredDefaults();

}  // namespace settings
