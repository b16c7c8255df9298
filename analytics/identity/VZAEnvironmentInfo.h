#pragma once
// VZAEnvironmentInfo — the device facts every raw event carries: model, OS version,
// preferred language and the local time zone's offset.
//
// What a caller may rely on: one shared instance; the model is read once (an empty model
// logs 14000 then); everything else is read at each call. Any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class VZAEnvironmentInfo {
  public:
    static VZAEnvironmentInfo& sharedInstance();

    std::string deviceModel();
    std::string deviceOSVersion() const;
    // The first preferred language in lower case ("en-us"); nullopt (and 14001) without one.
    std::optional<std::string> userDefaultLanguage() const;
    // The local offset from UTC in whole minutes, truncated toward zero.
    int32_t timeZoneOffsetMinutes() const;
    static int32_t timeZoneOffsetMinutesFromSeconds(int secondsFromGMT);

    // Forgets the model read (tests).
    void resetForTesting();

  private:
    std::mutex mutex_;
    std::optional<std::string> deviceModel_;
};
