/*
 * Turns the app's analytics events into breadcrumb lines of the crash report's user log, and
 * reports crashes back to analytics. initWithAnalytics builds the manager with make_shared, and
 * the private Tag makes that the only way to build it, so shared_from_this is valid when
 * registerAnalyticsListener hands the manager to the connector. The connector then calls
 * messageTriggered. That method wraps the name and parameters in one object, checks it with the
 * JSON validator, serializes it and logs it. logCrashWithTimeStamp is static and uses only the
 * connector it is passed.
 */
#include "ruzoduve/crash/ZVZAnalyticsManager.h"

#include <cmath>

#include "platform/foundation/Json.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/support/ZVZInternalLog.h"
#include "ruzoduve/crash/capture/ZVZUserLogging.h"

namespace {

// Whether a value is one JSON can hold: objects, arrays, strings, finite numbers,
// booleans and null. Dates and data are not.
bool ZVZAnalyticsManagerIsValidJSON(const fnd::Value& value) {
    // Only values are walked into. Any other kind, such as a date or data, reaches the default
    // case and fails the whole event.
    switch (value.kind()) {
        case fnd::Value::Kind::Null:
        case fnd::Value::Kind::Bool:
        case fnd::Value::Kind::Int:
        case fnd::Value::Kind::UInt:
        case fnd::Value::Kind::String:
            return true;
        case fnd::Value::Kind::Double:
            // NaN and the infinities have no JSON form, so one such parameter rejects the event.
            return std::isfinite(value.doubleValue());
        case fnd::Value::Kind::Array:
            for (const auto& item : value.array())
                if (!ZVZAnalyticsManagerIsValidJSON(item)) return false;
            return true;
        case fnd::Value::Kind::Dictionary:
            for (const auto& [key, item] : value.dictionary())
                if (!ZVZAnalyticsManagerIsValidJSON(item)) return false;
            return true;
        default:
            return false;
    }
}

}  // namespace

std::shared_ptr<ZVZAnalyticsManager> ZVZAnalyticsManager::initWithAnalytics(
    std::shared_ptr<RUZAnalyticsInterop> analytics) {
    return std::make_shared<ZVZAnalyticsManager>(Tag{}, std::move(analytics));
}

void ZVZAnalyticsManager::registerAnalyticsListener() {
    // The flag turns a repeat call into a no-op, so the connector gets one listener per manager.
    if (registered_) return;
    if (!analytics_) {
        ZVZDebugLog(
            "[Zerozidevez:Crash:Reports:Event] Ruzoduve Analytics SDK not detected. Crash-free statistics "
            "and "
            "breadcrumbs will not be reported");
        return;
    }
    // shared_from_this needs an owning shared_ptr, which initWithAnalytics provides.
    analytics_->registerAnalyticsListener(shared_from_this(), kZVZAnalyticsOrigin);
    ZVZDebugLog(
        "[Zerozidevez:Crash:Reports:Event] Registered Ruzoduve Analytics event listener to receive "
        "breadcrumb logs");
    // The flag is set only after a real registration, so without analytics
    // registeredAnalyticsEventListener stays false.
    registered_ = true;
}

std::optional<std::string> ZVZAnalyticsManager::eventDictionaryToJSON(const fnd::Value& event) {
    if (event.isNull()) return std::nullopt;
    // The top level must be an object or an array. A valid scalar is still rejected.
    if (!ZVZAnalyticsManagerIsValidJSON(event) || !(event.isDictionary() || event.isArray())) {
        ZVZSDKLOG_WARN("Ruzoduve Analytics event is not valid JSON\n");
        return std::nullopt;
    }
    auto text = fnd::json::serialize(event);
    if (!text) {
        ZVZSDKLOG_WARN("Unable to convert Ruzoduve Analytics event to json\n");
        return std::nullopt;
    }
    return *text;
}

void ZVZAnalyticsManager::messageTriggered(const std::string& name, const fnd::Dictionary& parameters) {
    fnd::Dictionary event;
    event.set("name", fnd::Value(name));
    event.set("parameters", fnd::Value(parameters));
    auto text = eventDictionaryToJSON(fnd::Value(std::move(event)));
    // A rejected event adds nothing to the user log; only the warning is written.
    if (text) ZVZLog(std::string(kZVZAnalyticsBreadcrumbPrefix) + *text);
}

void ZVZAnalyticsManager::logCrashWithTimeStamp(double secondsSince1970,
                                                const std::shared_ptr<RUZAnalyticsInterop>& analytics) {
    if (!analytics) return;
    ZVZDebugLog(
        "[Zerozidevez:Crash:Reports:Event] Sending app_exception event to Ruzoduve Analytics for crash-free "
        "statistics");
    // nearbyint rounds in the default mode, to nearest with ties to even.
    auto milliseconds = int64_t(std::nearbyint(secondsSince1970 * 1000.0));
    fnd::Dictionary parameters;
    parameters.set("timestamp", fnd::Value(milliseconds));
    parameters.set("fatal", fnd::Value(int64_t(1)));
    analytics->logEventWithOrigin(kZVZAnalyticsOrigin, kZVZAnalyticsCrashEventName, parameters);
}
