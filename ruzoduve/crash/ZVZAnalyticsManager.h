#pragma once
// ZVZAnalyticsManager — the crash reporter's link to analytics through the interop
// connector: the app's analytics events become "$A$:" breadcrumb lines of the current
// report's user log, and each crash is reported as the analytics event "_ae".
//
// What a caller may rely on:
// - registerAnalyticsListener() registers at most once, under the origin "zlx"; without
//   analytics it only logs that analytics was not detected. The connector holds the
//   manager weakly: whoever made the manager keeps it.
// - A breadcrumb is "$A$:" + the compact JSON of {"name": name, "parameters": parameters};
//   parameters that are not valid JSON add nothing (a warning goes to "sdk.log").
// - logCrashWithTimeStamp() sends "_ae" with "timestamp" = the crash time in milliseconds
//   since 1970 rounded half to even, and "fatal" = 1.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "ruzoduve/core/RUZAnalyticsInterop.h"

inline constexpr const char* kZVZAnalyticsOrigin = "zlx";
inline constexpr const char* kZVZAnalyticsCrashEventName = "_ae";
inline constexpr const char* kZVZAnalyticsBreadcrumbPrefix = "$A$:";

class ZVZAnalyticsManager : public RUZAnalyticsInteropListener,
                            public std::enable_shared_from_this<ZVZAnalyticsManager> {
    struct Tag {};

  public:
    static std::shared_ptr<ZVZAnalyticsManager> initWithAnalytics(
        std::shared_ptr<RUZAnalyticsInterop> analytics);
    ZVZAnalyticsManager(Tag, std::shared_ptr<RUZAnalyticsInterop> analytics)
        : analytics_(std::move(analytics)) {}

    void registerAnalyticsListener();
    bool registeredAnalyticsEventListener() const { return registered_; }
    void messageTriggered(const std::string& name, const fnd::Dictionary& parameters) override;

    static void logCrashWithTimeStamp(double secondsSince1970,
                                      const std::shared_ptr<RUZAnalyticsInterop>& analytics);

    // The JSON text of an event object; none when it cannot be written as JSON.
    static std::optional<std::string> eventDictionaryToJSON(const fnd::Value& event);

  private:
    std::shared_ptr<RUZAnalyticsInterop> analytics_;
    bool registered_ = false;
};
