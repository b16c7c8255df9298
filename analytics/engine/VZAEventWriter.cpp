/*
 * Carries one event from the worker queue into storage. markAndWriteEventOnWorkerQueue drops
 * blacklisted events, refreshes identifiers and marks purchases as conversions. It then runs one
 * database transaction: the lifetime value, shouldProcessEvent against the day's counters,
 * isRealtimeEvent, the counters' write-back and, for a kept event, writeEvent. writeEvent ensures
 * the name's aggregate row, stores the metadata record and inserts the raw event under the
 * record's fingerprint. A false from any step rolls the transaction back, and after a committed
 * "_f" the keychain's "_pfo" count is raised.
 */
#include "analytics/engine/VZAEventWriter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZABundleBuilder.h"
#include "analytics/engine/VZAEventMetadataRecord.h"
#include "analytics/engine/VZAFacadeCalls.h"
#include "analytics/engine/VZAMeasurement.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/engine/VZAUserPropertyKeeper.h"
#include "analytics/identity/VZAIdentity.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventConfig.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/model/VZAEventParameterRules.h"
#include "analytics/model/VZAKeychainWrapper.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/purchases/VZALifetimeValueRecorder.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/Bundle.h"

namespace {

// An absent parameter yields an empty context rather than failing the log call.
VZALogContext VZAEventWriterParameter(const VZAEvent& event, std::string_view name) {
    const VZAObject* object = event.parameters().find(name);
    if (!object) return VZALogContext();
    return VZALogContext(VZAObjectPlain(*object));
}

}  // namespace

void VZAEventWriter::markAndWriteEventOnWorkerQueue(VZAEvent& event) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
    auto& monitor = *VZAMonitor::shared();
    auto* database = measurement_.database();
    // Without a database the event is dropped silently, before anything is logged.
    if (!database) return;
    monitor.logWithLevel(7, 23051, "Logging event: origin, name, params", event.origin(),
                         VZADebugEventName(event.name()), VZADebugParameters(event.parameters()));
    // Computed before any step changes the event; it drives the public-events cap and the
    // distinct-name limit.
    const bool isPublic = VZAIsCustomName(event.name());
    // A blacklisted event returns before identifiers are refreshed or any counter moves.
    if (isEventBlacklisted(event)) return;
    if (auto& identity = measurement_.identity()) identity->updateIdentifiers();
    // Set before isRealtimeEvent reads the conversion flag, so a purchase name alone counts as a
    // conversion there.
    if (VZAIsPurchaseEventName(event.name())) event.setConversion(true);

    bool firstOpenWritten = false;
    // Each return false rolls the whole transaction back; return true commits, including for an
    // event shouldProcessEvent refused.
    const bool committed = database->performTransaction([&] {
        if (!updateLifetimeValueWithEvent(event)) return false;
        fnd::Error error;
        auto counts = database->eventCounters().dailyCounts(&error);
        if (!counts) {
            monitor.logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error", error);
            return false;
        }
        // shouldProcessEvent changes counts in memory, and isRealtimeEvent reads the same counts.
        // Both run even for a refused event, so its real-time and debug flags may still change.
        const bool keep = shouldProcessEvent(event, *counts, isPublic);
        const bool realtime = isRealtimeEvent(event, *counts);
        // Counters are stored before the keep decision is acted on, so a refused event's
        // increments are committed.
        if (!database->eventCounters().updateDailyCounts(*counts, &error)) {
            monitor.logWithLevel(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
                                 VZADebugEventName(event.name()), error);
            return false;
        }
        if (!keep) return true;
        if (!writeEvent(event, isPublic, realtime)) return false;
        // Set only after writeEvent succeeded; a failed commit is covered by checking committed
        // below.
        firstOpenWritten = event.name() == "_f";
        return true;
    });
    // The device's first-open count follows what was committed, never a rolled-back "_f".
    if (committed && firstOpenWritten) raiseFirstOpenCount();
}

bool VZAEventWriter::isEventBlacklisted(const VZAEvent& event) {
    auto& config = *VZARemoteConfig::running();
    if (!config.isEventBlacklisted(event.name())) return false;
    const bool internalSwitch = config.blacklistInternal();
    const bool publicSwitch = config.blacklistPublic();
    VZAMonitor::shared()->logWithLevel(5, 23052, "Rejected event. Event name",
                                       VZADebugEventName(event.name()));
    // Error event 11 is logged only when neither blacklist switch is set and the name is not
    // itself an error event, so an error event refused here never produces another.
    if (!internalSwitch && !publicSwitch && !VZAIsErrorEventName(event.name()))
        VZAFacadeCalls::shared().logErrorEventWithValue(11, fnd::Value(event.name()), 40, nullptr);
    return true;
}

bool VZAEventWriter::updateLifetimeValueWithEvent(const VZAEvent& event) {
    // Non-purchase events pass; a failed recording rolls back the transaction, so the event is not
    // written.
    if (!VZALifetimeValueRecorder::isPurchaseEvent(event)) return true;
    if (VZALifetimeValueRecorder::recordLifetimeValueToDatabase(*measurement_.database(), event)) return true;
    VZAMonitor::shared()->logWithLevel(
        1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
        VZADebugEventName(event.name()), VZAEventWriterParameter(event, "currency"),
        VZAEventWriterParameter(event, "value"));
    return false;
}

bool VZAEventWriter::shouldProcessEvent(const VZAEvent& event, VZADailyCounts& counts, bool isPublicEvent) {
    auto& monitor = *VZAMonitor::shared();
    auto& config = *VZARemoteConfig::running();
    const int32_t today = measurement_.database()->eventCounters().currentDay();
    // Counters from an earlier day are reset to today before any cap is checked.
    if (counts.day() != today) counts.resetWithNewDay(today);
    const bool isError = VZAIsErrorEventName(event.name());
    // Example: an event with one array parameter of 3 items counts as 4; the clamp holds a huge
    // total at INT32_MAX.
    const int64_t n = 1 + static_cast<int64_t>(VZACountArrayParameters(event.parameters()));
    const int32_t count = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
    // Conversions are counted once, when bundling decides whether an event keeps its flag.
    auto countEvent = [&] {
        if (isError)
            counts.incrementErrorEventsCountForCurrentDay(today);
        else
            counts.incrementCountsForCurrentDay(today, isPublicEvent, false, count);
    };

    const int64_t maxEvents = config.maxEventsPerDay();
    // The all-events cap is checked first and applies to every event. allOver is how far past the
    // cap the counter already is, and the log fires at 0, 1000, 2000 over: with a cap of 100,000,
    // a counter of 101,000 logs and 100,500 does not. The refused event is still counted.
    const int64_t allOver = int64_t(counts.allEventsCount()) - maxEvents;
    if (allOver >= 0) {
        if (allOver % 1000 == 0)
            monitor.logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit",
                                 VZADebugEventName(event.name()), maxEvents);
        countEvent();
        return false;
    }
    const int64_t maxErrors = config.maxErrorEventsPerDay();
    // Error events over their own cap grow the error count, decrement the all-events count and are
    // refused, with the same every-1000th log rule.
    if (isError && int64_t(counts.errorEventsCount()) - maxErrors >= 0) {
        if ((int64_t(counts.errorEventsCount()) - maxErrors) % 1000 == 0)
            monitor.logWithLevel(1, 23056, "Too many error events logged. Error code, limit",
                                 VZAEventWriterParameter(event, "_err"), maxErrors);
        counts.incrementErrorEventsCountForCurrentDay(today);
        counts.decrementAllEventsCount();
        return false;
    }
    const int64_t maxPublic = config.maxPublicEventsPerDay();
    // Public names over their cap also log error event 16 and add to the public counts while
    // decrementing the all-events count.
    if (isPublicEvent && int64_t(counts.publicEventsCount()) - maxPublic >= 0) {
        if ((int64_t(counts.publicEventsCount()) - maxPublic) % 1000 == 0)
            monitor.logWithLevel(1, 23057, "Data loss. Too many public events logged. Name, limit",
                                 VZADebugEventName(event.name()), maxPublic);
        VZAFacadeCalls::shared().logErrorEvent(16);
        counts.incrementCountsForCurrentDay(today, true, false, count);
        counts.decrementAllEventsCount();
        return false;
    }
    // Only an event under every cap is counted this way and kept.
    countEvent();
    return true;
}

bool VZAEventWriter::isRealtimeEvent(VZAEvent& event, const VZADailyCounts& counts) {
    auto& config = *VZARemoteConfig::running();
    const bool subject = VZABundleBuilder::isSubjectToRealtimeLimit(event);
    bool conversion = event.isConversion();
    if (!conversion) {
        auto entry = config.eventConfigWithName(event.name());
        conversion = entry && NanoGetBool(entry.get(), VZAPBSlot::EventConfig::kCustomConversion);
    }
    const int64_t maxRealtime = config.maxRealtimeEventCountPerDay();
    const bool budgetLeft = counts.realtimeCount() < maxRealtime;
    // Real time needs a conversion, flagged on the event or marked custom conversion in its
    // configuration, plus either budget left or an event the real-time limit doesn't cover.
    // Example: a covered conversion with realtimeCount 10 and a limit of 10 is not real time.
    const bool realtime = conversion && (budgetLeft || !subject);
    // An event already flagged real time loses the flag when the limit covers it and the budget is
    // spent.
    if (event.isRealtime() && subject && !budgetLeft) {
        event.setRealtime(false);
        VZAMonitor::shared()->logWithLevel(
            4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
            VZADebugEventName(event.name()), VZADebugParameters(event.parameters()));
    }
    // Runs after the budget check, so debug mode makes the result true even when no budget is
    // left.
    maybeAddDebugAndRealtimeParameters(event);
    return realtime || event.isRealtime();
}

void VZAEventWriter::maybeAddDebugAndRealtimeParameters(VZAEvent& event) {
    auto& monitor = *VZAMonitor::shared();
    if (!monitor.isDebugModeEnabled()) return;
    event.setRealtime(true);
    event.setDebug(true);
    monitor.logWithLevel(
        7, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
        VZADebugEventName(event.name()), VZADebugParameters(event.parameters()));
}

bool VZAEventWriter::writeEvent(const VZAEvent& event, bool isPublicEvent, bool isRealtime) {
    auto& monitor = *VZAMonitor::shared();
    auto& database = *measurement_.database();
    fnd::Error error;
    auto aggregates = database.eventCounters().eventAggregatesWithName(event.name(), &error);
    // An absent row comes back with an empty error domain; a domain set means the query failed.
    if (!aggregates && !error.domain().empty()) {
        monitor.logWithLevel(1, 23063, "Cannot query event aggregates. Name, error",
                             VZADebugEventName(event.name()), error);
        return false;
    }
    if (!aggregates) {
        // Only a new public name counts against the distinct-name limit. Example: with a limit of
        // 500 and a stored public count of 500, the new name is refused (23065, error event 8),
        // and the whole transaction, counters included, rolls back.
        if (isPublicEvent) {
            auto publicCount = database.eventCounters().publicEventCount(&error);
            if (!publicCount) {
                monitor.logWithLevel(1, 23064, "Cannot query event count. Error", error);
                return false;
            }
            if (*publicCount >= VZARemoteConfig::running()->maxEventNameCardinality()) {
                monitor.logWithLevel(1, 23065, "Cannot set event. Reached limit on set events. Name",
                                     VZADebugEventName(event.name()));
                VZAFacadeCalls::shared().logErrorEvent(8);
                return false;
            }
        }
        // A new name gets an all-zero aggregate row before its raw event is stored.
        auto fresh = VZAEventAggregates::make(event.name(), 0, 0, 0, 0);
        if (!fresh || !database.eventCounters().updateEventAggregates(*fresh, &error)) {
            monitor.logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error", error);
            return false;
        }
    }
    auto& identity = measurement_.identity();
    // Set before the user properties are read, so this event's record carries the property.
    if (identity && identity->shouldSetLastAdvertisingIDResetUserProperty())
        measurement_.userProperties().setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
    auto attributes = database.userProperties().userAttributesIncludingInternal(true, &error);
    if (!attributes) {
        monitor.logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error", error);
        return false;
    }
    auto record = measurement_.createRawEventMetadataWithUserAttributes(*attributes);
    if (!record) return false;
    auto persisted = measurement_.persistedConfig();
    const bool carriesAdvertisingID =
        NanoHasField(record.get(), VZAPBSlot::MeasurementBundle::kResettableDeviceId);
    // A "_f" written without a resettable device ID sets the unmatched flag. The next write whose
    // record carries one, whatever its name, clears the flag and schedules "_fx".
    if (!carriesAdvertisingID) {
        if (event.name() == "_f") persisted->setUnmatchedFirstOpenWithoutIDFA(true);
    } else if (persisted->unmatchedFirstOpenWithoutIDFA()) {
        logFirstOpenConsentedEvent(event.timestamp());
    }
    // Stored only when no equal record exists, so events with identical metadata share one record.
    if (!database.insertIfNotExistsRawEventMetadata(*record, &error)) {
        monitor.logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error", error);
        return false;
    }
    // Raw events over the limit are deleted before this one is inserted; a non-zero count is
    // logged but doesn't fail the write.
    auto deleted = database.deleteRawEventsOverAbsoluteLimit(&error);
    if (!deleted) {
        monitor.logWithLevel(1, 23069, "Data loss. Unable to check raw event storage limit. Error", error);
        return false;
    }
    if (*deleted != 0)
        monitor.logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count", *deleted);
    // Computed from the record just stored, so the raw event is filed under it.
    const int64_t fingerprint = VZAEventMetadataRecord::fingerprint(*record);
    if (!database.insertRawEvent(event, fingerprint, isRealtime, &error)) {
        monitor.logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", error);
        return false;
    }
    monitor.logWithLevel(7, 23072, "Event logged. Event name, event params", VZADebugEventName(event.name()),
                         VZADebugParameters(event.parameters()));
    return true;
}

void VZAEventWriter::logFirstOpenConsentedEvent(double timestamp) {
    // Cleared at once, before the scheduled block runs, so later writes in the meantime don't
    // schedule a second "_fx".
    measurement_.persistedConfig()->setUnmatchedFirstOpenWithoutIDFA(false);
    // The block runs later on the worker queue and sends "_fx" through the full write path, with
    // origin "auto", real time and the triggering event's timestamp.
    measurement_.scheduleOnWorkerQueue("VZAMeasurement:890", [timestamp](VZAMeasurement& m) {
        auto event = VZAEvent::make("auto", false, "_fx", timestamp, 0, {});
        if (!event) return;
        event->setRealtime(true);
        m.writeEventOnWorkerQueue(std::move(*event));
    });
}

int64_t VZAEventWriter::firstOpenCount(const std::optional<std::string>& stored) {
    if (!stored) return 0;
    errno = 0;
    char* end = nullptr;
    // strtoll skips leading spaces and stops at the first non-digit: "7" and " 7x" read 7, while
    // "abc" and "0" read 0. A value past the range comes back as LLONG_MAX.
    const long long parsed = std::strtoll(stored->c_str(), &end, 10);
    if (end == stored->c_str() || parsed < 1) return 0;
    return parsed;  // a count past the range reads as the largest
}

std::string VZAEventWriter::nextFirstOpenCount(const std::optional<std::string>& stored) {
    const int64_t count = firstOpenCount(stored);
    // Examples: nullopt gives "1" and "41" gives "42"; INT64_MAX is returned as it is, so the
    // addition never overflows.
    return std::to_string(count == INT64_MAX ? count : count + 1);
}

void VZAEventWriter::raiseFirstOpenCount() {
    const std::string bundleID = fnd::Bundle::main().bundleIdentifier();
    // Read, then write, of the keychain entry keyed by "_pfo" and the main bundle identifier; a
    // missing or unreadable value restarts the count at 1.
    auto stored = VZAKeychainWrapper::keychainValueWithIdentifier("_pfo", bundleID);
    VZAKeychainWrapper::upsertKeychainValue(nextFirstOpenCount(stored), "_pfo", bundleID);
}
