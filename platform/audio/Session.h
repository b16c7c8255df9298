#pragma once
// audio::Session — the process's audio session: category and options, activation,
// the IO buffer duration that output units ask their device for, record permission,
// and the route-change and interruption notifications.
//
// Notifications carry a user-info dictionary with the keys below and are delivered
// synchronously, on the thread that posts them, to every observer in the order added.
// The platform posts them when the device changes; tests post them directly.

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace audio {

class Session {
public:
    static Session& shared();

    enum class Category { Ambient, SoloAmbient, Playback, Record, PlayAndRecord, MultiRoute };
    static constexpr uint32_t optionMixWithOthers = 0x1;
    static constexpr uint32_t optionDuckOthers = 0x2;
    static constexpr uint32_t optionAllowBluetooth = 0x4;
    static constexpr uint32_t optionDefaultToSpeaker = 0x8;

    enum class InterruptionType : int64_t { Ended = 0, Began = 1 };
    static constexpr uint32_t interruptionOptionShouldResume = 0x1;
    enum class RouteChangeReason : int64_t {
        Unknown = 0,
        NewDeviceAvailable = 1,
        OldDeviceUnavailable = 2,
        CategoryChange = 3,
        Override = 4,
        WakeFromSleep = 6,
        NoSuitableRouteForCategory = 7,
        RouteConfigurationChange = 8,
    };
    enum class RecordPermission { Undetermined, Denied, Granted };

    // User-info keys of the notifications (integer values).
    static constexpr const char* interruptionTypeKey = "interruptionType";
    static constexpr const char* interruptionOptionKey = "interruptionOption";
    static constexpr const char* routeChangeReasonKey = "routeChangeReason";

    // Category options other than the four above are refused with an error.
    bool setCategory(Category category, uint32_t options = 0, fnd::Error* error = nullptr);
    Category category() const;
    uint32_t categoryOptions() const;

    bool setActive(bool active, fnd::Error* error = nullptr);
    bool isActive() const;

    // Seconds of audio per device request. The preferred value (default 1024 frames at
    // 44,100 Hz) is what output units started afterwards ask for; it is refused outside
    // 0.5 ms to 0.5 s.
    bool setPreferredIOBufferDuration(double seconds, fnd::Error* error = nullptr);
    double preferredIOBufferDuration() const;
    double ioBufferDuration() const { return preferredIOBufferDuration(); }

    // The rate output units and their input run at (default 44,100 Hz): the preferred one,
    // from 8 kHz to 192 kHz. A change is announced as a route change (configuration).
    bool setPreferredSampleRate(double rate, fnd::Error* error = nullptr);
    double preferredSampleRate() const;
    double sampleRate() const { return preferredSampleRate(); }
    // Seconds between sound at the input and its delivery, and between a render and the
    // sound at the output: the device buffers one IO buffer each way.
    double inputLatency() const { return ioBufferDuration(); }
    double outputLatency() const { return ioBufferDuration(); }

    // The microphone: the user's choice on the app's privacy settings page when there is
    // one (fnd::PrivacyChoices), else the answer given when asked.
    RecordPermission recordPermission() const;
    // Answers at once with the stored answer; an undetermined permission is answered
    // with the value set by setRecordPermissionAnswer() (default: granted) and stored.
    void requestRecordPermission(const std::function<void(bool granted)>& done);
    void setRecordPermissionAnswer(bool granted);

    using Observer = std::function<void(const fnd::Dictionary& userInfo)>;
    using Token = uint64_t;
    Token addInterruptionObserver(Observer observer);
    Token addRouteChangeObserver(Observer observer);
    void removeObserver(Token token);

    void postInterruption(InterruptionType type, uint32_t options = 0);
    void postRouteChange(RouteChangeReason reason);

    // Back to the state at start-up (tests).
    void reset();

private:
    struct Entry {
        Token token;
        bool interruption;
        Observer observer;
    };
    void post(bool interruption, const fnd::Dictionary& info);

    mutable std::mutex mutex_;
    Category category_ = Category::SoloAmbient;
    uint32_t options_ = 0;
    bool active_ = false;
    double preferredIO_ = 1024.0 / 44100.0;
    double preferredRate_ = 44100.0;
    // The user's choice on the app's privacy settings page stands over the answer given
    // at the prompt; taken in when it changes.
    void takeInPrivacyChoiceLocked() const;
    mutable RecordPermission permission_ = RecordPermission::Undetermined;
    mutable bool choiceChecked_ = false;
    mutable uint64_t choicesSeen_ = 0;
    bool permissionAnswer_ = true;
    Token nextToken_ = 1;
    std::vector<Entry> observers_;
};

}  // namespace audio
