#pragma once
// ValueStrings — the texts of the player's values: speed and pitch as shown on the screen
// and in the overlay ("1.25 x", "-3.00 st"), and speed, pitch and time as
// VoiceOver speaks them.

#include <string>

class ValueStrings {
  public:
    // "%.2f x" of percent / 100.
    static std::string getSpeedString(int percent);
    // "%.2f" of cents / 100 and the localized pitch unit.
    static std::string getPitchString(int cents);
    // "125 percent", with the speed label in front when `verbose`.
    static std::string getVOSpeedString(int percent, bool verbose);
    // Whole semitones without decimals, singular for exactly one; the pitch label in
    // front when `verbose`.
    static std::string getVOPitchString(int cents, bool verbose);
    // A position in 1/256 frame as "m minutes s seconds", with hours from one hour on.
    static std::string getVOTimeString(double position, bool verbose);
};
