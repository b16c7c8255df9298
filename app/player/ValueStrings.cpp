/*
 * Formats speed (percent) and pitch (cents) with two decimals for the screen, and speed, pitch and
 * time as spoken text with localized units; every function is static and keeps no state.
 */
#include "app/player/ValueStrings.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "app/views/LocalizedString.h"
#include "platform/foundation/Log.h"

std::string ValueStrings::getSpeedString(int percent) {
    return fnd::format("%.2f x", percent / 100.0);
}

std::string ValueStrings::getPitchString(int cents) {
    return fnd::format("%.2f %s", cents / 100.0, LocalizedString("PITCH_UNITS").c_str());
}

std::string ValueStrings::getVOSpeedString(int percent, bool verbose) {
    std::string units = LocalizedString("VO_SPEED_UNITS_PERCENT");
    if (verbose)
        return fnd::format("%s, %d %s", LocalizedString("VO_SPEED_LABEL").c_str(), percent, units.c_str());
    return fnd::format("%d %s", percent, units.c_str());
}

std::string ValueStrings::getVOPitchString(int cents, bool verbose) {
    std::string prefix =
        verbose ? fnd::format("%s, ", LocalizedString("VO_PITCH_LABEL").c_str()) : std::string();
    // Singular only for exactly plus or minus 100 cents, so -100 gives one semitone and 200 gives
    // the plural.
    std::string unit = LocalizedString(std::abs(cents) == 100 ? "VO_PITCH_UNITS_SEMITONE_SINGULAR"
                                                              : "VO_PITCH_UNITS_SEMITONE_PLURAL");
    // Cents off a whole semitone keep two decimals (-250 gives -2.50), while whole semitones drop
    // them (-300 gives -3).
    if (cents % 100 != 0) return prefix + fnd::format("%.2f %s", cents / 100.0, unit.c_str());
    return prefix + fnd::format("%d %s", cents / 100, unit.c_str());
}

std::string ValueStrings::getVOTimeString(double position, bool) {
    // The position becomes hundredths of a second: /256 for frames, /44100 for seconds, *100,
    // truncated. Example: 3725 s gives 372500, so 1 hour, 372500 / 6000 % 60 = 2 minutes, 3725 %
    // 60 = 5 seconds.
    int64_t h = int64_t(std::trunc(position / 256.0 * 100.0 / 44100.0));
    int64_t hours = h / 360000, minutes = h / 6000 % 60, seconds = h / 100 % 60;
    const char* minuteWord = minutes == 1 ? "minute" : "minutes";
    const char* secondWord = seconds == 1 ? "second" : "seconds";
    if (hours < 1) return fnd::format("%d %s %d %s", int(minutes), minuteWord, int(seconds), secondWord);
    return fnd::format("%d %s %d %s %d %s", int(hours), hours == 1 ? "hour" : "hours", int(minutes),
                       minuteWord, int(seconds), secondWord);
}
