/*
 * Builds the table of values registered for the settings keys at each start. The display,
 * import/export, persistence and transport switches are booleans, and the audio mode is the
 * integer 0. Any key not set here has no registered value.
 */
#include "app/settings/SettingsKeys.h"

namespace settings {

fnd::Dictionary registeredDefaults() {
    fnd::Dictionary d;
    d.set(kShowKeyboard, false);
    d.set(kShowVolumeControl, false);
    d.set(kShowVideo, true);
    d.set(kShowBPM, false);
    d.set(kShowTrackNumber, false);
    d.set(kShowHighPrecisionTime, true);
    d.set(kDisableIdleTimer, false);
    // The int64_t cast keeps the audio mode an integer entry rather than a boolean one.
    d.set(kAudioMode, int64_t(0));
    d.set(kUseUncompressedExport, false);
    d.set(kShowDRMImport, true);
    d.set(kPersistPlayPos, true);
    d.set(kPersistLastSong, true);
    d.set(kPersistLoop, true);
    d.set(kPersistMarkers, true);
    d.set(kPersistSpeed, true);
    d.set(kPersistPitch, true);
    d.set(kPlayPauseOnWaveTap, true);
    d.set(kAllowTrackSwitch, false);
    d.set(kLimitJumpTime, false);
    d.set(kAutoEnableLoop, true);
    d.set(kAutoReturnOnStop, false);
    return d;
}

}  // namespace settings
