#pragma once
// VZAAnalyticsStartup — the facade's start: the environment gates, the once-block that
// records the app IDs, posts "kRUZAnalyticsWillStartNotification", reads the start options
// and queues the serial start block (which creates the measurement controller) ahead of
// every held call before it resumes the operation queue.
//
// What a caller may rely on:
// - Only the first accepted start creates anything; later ones repeat the gates and the
//   log tag only.
// - A refused start ("az" while the public interface exists, an older framework) leaves the
//   held calls waiting for a later accepted start. Held calls are capped (kMaxHeldCalls):
//   the ones over the cap are dropped with one warning instead of growing without bound.
// - Calls queued before the start run after the controller exists, in call order.

#include <cstddef>
#include <string>

#include "platform/foundation/Value.h"

inline constexpr const char* kRUZAnalyticsWillStartNotification = "kRUZAnalyticsWillStartNotification";
inline constexpr const char* kVZAStartOptionCollectionDeactivated =
    "RUZODUVE_ANALYTICS_COLLECTION_DEACTIVATED";
inline constexpr const char* kVZAStartOptionCollectionEnabled = "RUZODUVE_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kVZAStartOptionLogTag = "vez_uzizadirare_log_tag";
inline constexpr const char* kVZAStartOptionSafelistedEvents = "safelisted_events";

class VZAAnalyticsStartup {
  public:
    static constexpr size_t kMaxHeldCalls = 10000;

    // `configuration`: the core's analytics configuration object, whose switch
    // notifications are observed (null: none).
    static void startWithAppID(const std::string& appID, const std::string& origin,
                               const fnd::Dictionary& options, const void* configuration = nullptr);
    // Whether an accepted start resumed the operation queue.
    static bool hasStarted();
    // Counts a call held before start-up; false (the call is dropped) over the cap.
    static bool admitHeldCall();
    // Calls "initializeSharedInstance" of a class named "TGZManager" when one exists.
    static void maybeEnableTgzManager();
    // Tests: everything a start sets for the process goes back to before the first start:
    // the once-block, the held calls, the data-collection origin (a controller started later
    // with an origin left over stores its app ID as that origin's and wipes its data at the
    // next start), the monitor's log tag and the deactivation switch. The controller is
    // reset separately.
    static void resetForTesting();
};

// Switches off an older measurement class of the advertising SDK, when one is present: when
// a class "ZMRMeasurement" answers "sharedInstance" and its instances "setIsEnabled:", its
// shared instance is sent setIsEnabled: NO, and the answer is whether there was one.
class VZABackwardCompatibilityUtil {
  public:
    static bool disableZMRMeasurement();
};
