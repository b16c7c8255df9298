/*
 * Turns the next group of raw events that share a metadata fingerprint into one measurement
 * bundle, inside a single database transaction, and queues it for upload. bundleInTransaction
 * reads the fingerprint and picks a run of rows through rawEventsWithMetadataFingerprint.
 * processRawEvents then filters and renames the events and applies the daily conversion and
 * real-time limits. Next come engagement properties, event aggregates and optional sampling, then
 * the bundle's timing, app metadata and extra fields. Finally the bundle is inserted and the
 * consumed rows are removed by VZADeleteBundledRawEvents. Optional hooks supply audience
 * evaluation, user-property writes, receipt checks, experiment IDs and the app ID; each hook is
 * skipped when unset.
 */
#include "analytics/engine/VZABundleBuilder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/config/VZARemoteConfig.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/engine/VZAScheduler.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZAConsentSettingsUtil.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZADebugNames.h"
#include "analytics/model/VZANameTables.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/Bundle.h"

namespace {

namespace bundleSlot = VZAPBSlot::MeasurementBundle;

// A default error (empty domain, code 0) means no error. This lets callers tell a lookup that
// found nothing apart from one that failed.
bool VZABundleBuilderHasError(const fnd::Error& error) {
    return !error.domain().empty() || error.code() != 0;
}

// Truncates toward zero: 1.2345 s gives 1234 ms and -0.0019 s gives -1 ms. Non-finite input gives
// 0, and values beyond about ±9.2e18 ms saturate to the int64 limits.
int64_t VZABundleBuilderMillis(double seconds) {
    const double millis = std::trunc(seconds * 1000.0);
    if (!std::isfinite(millis)) return 0;
    if (millis >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (millis <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(millis);
}

// Whole seconds since 1970 divided by 3,600, in 64 bits (32-bit seconds end in 2038).
int64_t VZABundleBuilderHour(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return std::numeric_limits<int64_t>::min();
    // Truncating division groups times that lie on either side of zero: -1 s and 1 s both give
    // hour 0. Non-finite or huge seconds all give INT64_MIN.
    return int64_t(seconds) / 3600;
}

int64_t VZABundleBuilderSaturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    // When the add overflows, a and b share a sign, so the sign of b picks the limit. INT64_MAX +
    // 5 gives INT64_MAX.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

std::string VZABundleBuilderAlias(const std::string& name) {
    // Linear scan in which the first matching public name wins. An empty result means the event
    // has no alias.
    for (const auto& [publicName, shortName] : VZAEventNameAliases())
        if (publicName == name) return shortName;
    return {};
}

// The name is the one the transaction decides "public" by.
bool VZABundleBuilderIsPublicName(const std::string& name) {
    // An empty name is not public, and a leading underscore marks an internal name.
    return !name.empty() && name.front() != '_';
}

}  // namespace

bool VZABundleBuilder::isSubjectToRealtimeLimit(const VZAEvent& event) {
    // In debug mode no event counts against the real-time limit, and "_iap", "_f" and "_fx" are
    // exempt in every mode.
    if (VZAMonitor::shared()->isDebugModeEnabled()) return false;
    const auto& name = event.name();
    return name != "_iap" && name != "_f" && name != "_fx";
}

VZABundleBuilder::VZABundleBuilder(VZADatabase& database, std::shared_ptr<VZAPersistedConfig> persistedConfig,
                                   VZAPipelineSettings settings, VZABundleHooks hooks,
                                   VZAEventSampler::RandomSource random)
    : database_(database),
      persistedConfig_(std::move(persistedConfig)),
      settings_(settings),
      hooks_(std::move(hooks)),
      sampler_(database, settings, std::move(random)) {}

int32_t VZABundleBuilder::today() const {
    // This day number is the key that daily counts are checked and reset against.
    return database_.eventCounters().currentDay();
}

bool VZABundleBuilder::bundleRawEvents() {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
    bool consumed = false;
    // consumed is set inside the transaction body. groupConsumed_ runs only after
    // performTransaction reports success and rows were actually bundled.
    const bool committed = database_.performTransaction([&] { return bundleInTransaction(consumed); });
    if (!committed) return false;
    if (consumed && groupConsumed_) groupConsumed_();
    return consumed;
}

bool VZABundleBuilder::bundleInTransaction(bool& consumed) {
    const auto& monitor = VZAMonitor::shared();
    fnd::Error error;
    auto fingerprint = database_.nextMetadataFingerprintToProcess(&error);
    if (!fingerprint) {
        // No fingerprint and no error means there are no raw events. Returning true ends the pass
        // with nothing bundled.
        if (!VZABundleBuilderHasError(error)) return true;  // no raw events
        monitor->logWithLevel(1, 23095, "Unable to fetch next event metadata. Error", error);
        return false;
    }
    auto rawEvents = rawEventsWithMetadataFingerprint(*fingerprint);
    if (!rawEvents) return false;
    if (rawEvents->empty()) return true;

    // The bundle starts from the metadata stored for this fingerprint, including its user
    // attributes, which later steps read and patch.
    auto bundle = database_.queryRawEventsMetadata(*fingerprint, &error);
    if (!bundle) {
        monitor->logWithLevel(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                              *fingerprint, error);
        return false;
    }
    // processRawEvents may delete every row of the run and return an empty list. In that case no
    // bundle is built.
    auto events = processRawEvents(*rawEvents, *fingerprint);
    if (!events) return false;
    if (events->empty()) return true;

    // Runs before the aggregates so engagement properties are already updated in the bundle. Its
    // failures are only logged and do not stop bundling.
    evaluationTimeFromRawEvents(*rawEvents, *bundle);

    // Audience evaluation is opened before eventsAfterUpdatingEventAggregates calls evaluateEvent
    // for each event.
    if (hooks_.beginAudienceEvaluation) hooks_.beginAudienceEvaluation();
    auto aggregated = eventsAfterUpdatingEventAggregates(*events);
    if (!aggregated) return false;

    std::vector<std::unique_ptr<VZAPBEvent>> protos;
    // Events that produce no proto are left out of the bundle without a log.
    for (const auto& event : *aggregated)
        if (auto proto = event.protoEvent()) protos.push_back(std::move(proto));
    // Sampling is skipped in debug mode. An empty result with no error is treated as every event
    // being sampled away.
    if (settings_.isEventSamplingEnabled() && !monitor->isDebugModeEnabled()) {
        fnd::Error samplingError;
        auto sampled = sampler_.sampleEvents(std::move(protos), &samplingError);
        if (!sampled && VZABundleBuilderHasError(samplingError)) return false;
        protos = sampled ? std::move(*sampled) : std::vector<std::unique_ptr<VZAPBEvent>>{};
    }
    // The accepted rows have consecutive row IDs, so the last row carries the highest row ID of
    // the run. Deletion is bounded by it.
    const int64_t lastRowID = rawEvents->back()->rowID();
    // When sampling leaves nothing, the raw rows are still deleted and counted as consumed, with
    // no bundle inserted.
    if (protos.empty()) {
        monitor->logWithLevel(5, 23159, "No events left after sampling. Dropping bundle");
        if (!VZADeleteBundledRawEvents(database_, lastRowID, *fingerprint)) return false;
        consumed = true;
        return true;
    }

    NanoObjectArray eventArray;
    for (auto& proto : protos) eventArray.emplace_back(std::shared_ptr<NANOMessageBase>(std::move(proto)));
    NanoSetArray(bundle.get(), bundleSlot::kEvents, eventArray);
    // The span covers all raw rows, including rejected ones. Timestamps 100.5, 99.0 and 101.2 give
    // start 99.0 and end 101.2.
    double start = std::numeric_limits<double>::infinity();
    double end = -std::numeric_limits<double>::infinity();
    for (const auto& raw : *rawEvents) {
        start = std::min(start, raw->rawEvent()->timestamp());
        end = std::max(end, raw->rawEvent()->timestamp());
    }

    if (!updateAppMetadataForBundle(*bundle, start, end)) return false;

    // User properties are re-evaluated against the bundle start time. The first refusal fails the
    // whole transaction.
    if (hooks_.evaluateUserProperty) {
        for (const auto& attribute :
             NanoGetMessageArray<VZAPBUserAttribute>(bundle.get(), bundleSlot::kUserAttributes)) {
            if (!hooks_.evaluateUserProperty(*attribute, start, true)) return false;
        }
    }
    if (hooks_.resultsForBundling) {
        auto results = hooks_.resultsForBundling();
        // No results means the read failed. An empty list only leaves the results slot unset.
        if (!results) {
            monitor->logWithLevel(1, 23113, "Unable to read audience evaluation results");
            return false;
        }
        if (!results->empty()) {
            NanoObjectArray resultArray;
            for (auto& result : *results)
                resultArray.emplace_back(std::make_shared<VZAPBAudienceLeafFilterResult>(std::move(result)));
            NanoSetArray(bundle.get(), bundleSlot::kAudienceEvaluationResults, resultArray);
        }
    }

    addBundleMetadataIntoBundle(*bundle, start, end);

    // The bundle is queued as real-time when any event kept its real-time flag after the
    // daily-limit checks.
    const bool isRealtime =
        std::any_of(aggregated->begin(), aggregated->end(), [](const VZAEvent& e) { return e.isRealtime(); });
    if (!database_.insertBundle(*bundle, isRealtime, &error)) {
        monitor->logWithLevel(1, 23115, "Unable to insert bundle. Error", error);
        return false;
    }
    if (settings_.isConsentSettingsEnabled())
        monitor->logWithLevel(8, 23221, VZAConsentSettingsUtil::description());
    monitor->logWithLevel(7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
                          int64_t(NanoGetInt32(bundle.get(), bundleSlot::kBundleSequenceIndex)),
                          NanoGetInt64(bundle.get(), bundleSlot::kEndTimestampMillis));
    // Raw rows are deleted only after the insert succeeds. A failure here returns false from the
    // same transaction as the insert.
    if (!VZADeleteBundledRawEvents(database_, lastRowID, *fingerprint)) return false;
    consumed = true;
    return true;
}

std::optional<VZABundleBuilder::RawEvents> VZABundleBuilder::rawEventsWithMetadataFingerprint(
    int64_t fingerprint) {
    const auto& monitor = VZAMonitor::shared();
    const int64_t maxEvents = settings_.uploadMaxEventsPerBundle();
    const int64_t maxSize = settings_.uploadMaxSizeLimitBytes();
    int64_t firstHour = 0;
    int64_t previousRowID = 0;
    int64_t size = 0;
    // Accepts a row only while the index is below maxEvents, the row shares the first row's hour,
    // its row ID follows the last accepted one, and the running size stays below maxSize. Because
    // previousRowID advances only on accepted rows, the accepted rows form one consecutive run.
    // For example, with maxSize 1000 and sizes 400, 500 and 200, the first two join (900) and the
    // third is refused (1100 ≥ 1000).
    auto filter = [&](size_t index, const VZASqlRow& row) {
        const auto* rowIDValue = VZASqlColumn(row, "rowid");
        const auto* timestampValue = VZASqlColumn(row, "timestamp");
        const auto* dataValue = VZASqlColumn(row, "data");
        const auto rowIDRead = rowIDValue ? VZASqlInt64(*rowIDValue) : std::nullopt;
        const auto timestampRead = timestampValue ? VZASqlDouble(*timestampValue) : std::nullopt;
        const fnd::Data* data = dataValue ? VZASqlBlob(*dataValue) : nullptr;
        // A row with a missing or unreadable column is refused with a warning rather than failing
        // the pass.
        if (!rowIDRead.has_value() || !timestampRead.has_value() || !data) {
            monitor->logWithLevel(4, 23096, "Failed to filter raw event. Error",
                                  std::string("Raw event row is missing its row ID, timestamp or data"));
            return false;
        }
        const int64_t rowID = rowIDRead.value_or(0);
        const double timestamp = timestampRead.value_or(0);
        const int64_t hour = VZABundleBuilderHour(timestamp);
        const int64_t eventSize = int64_t(data->size());
        if (index == 0) {
            // The first row always joins: a group that could never hold its first event
            // would block every later bundle.
            firstHour = hour;
            previousRowID = rowID;
            size = eventSize;
            return true;
        }
        if (int64_t(index) >= maxEvents) return false;
        if (hour != firstHour || rowID != previousRowID + 1) return false;
        if (size + eventSize >= maxSize) return false;
        size += eventSize;
        previousRowID = rowID;
        return true;
    };
    fnd::Error error;
    auto events = database_.rawEvents(fingerprint, &error, filter);
    // A fingerprint was just found, so a failed read here is logged as inconsistent state.
    if (!events) {
        monitor->logWithLevel(1, 23097, "Inconsistent state, raw event is expected. Error", error);
        return std::nullopt;
    }
    return events;
}

std::optional<std::vector<VZAEvent>> VZABundleBuilder::processRawEvents(const RawEvents& rawEvents,
                                                                        int64_t fingerprint) {
    const auto& monitor = VZAMonitor::shared();
    std::vector<VZAEvent> accepted;
    // First pass: drops blacklisted events and redundant engagement events, keeping events in row
    // order.
    for (const auto& raw : rawEvents) {
        const VZAEvent& event = *raw->rawEvent();
        const std::string alias = VZABundleBuilderAlias(event.name());
        // An aliased public event becomes internal at bundling: with internal events
        // blacklisted and public ones not, it passes as the public event it was logged as.
        const bool aliasPasses = !alias.empty() && settings_.config()->blacklistInternal() &&
                                 !settings_.config()->blacklistPublic();
        // Blacklisting is checked under both the logged name and its alias.
        if (!aliasPasses) {
            if (settings_.isEventBlacklisted(event.name()) ||
                (!alias.empty() && settings_.isEventBlacklisted(alias))) {
                monitor->logWithLevel(4, 23099, "Rejected event. Event name",
                                      VZADebugEventName(event.name()));
                continue;
            }
            // With removal enabled, an "_e" event whose "_fr" is the integer 1 is dropped. "_fr"
            // set to 0 or to a non-integer keeps the event.
            if (settings_.redundantEngagementRemovalEnabled() && event.name() == "_e") {
                const VZAValue* repeated = event.parameters().value("_fr");
                if (repeated && repeated->isInt64() && repeated->int64Value() == 1) continue;
            }
        }
        accepted.push_back(event);
    }
    // If all events are rejected, the raw rows are deleted here and an empty list is returned, so
    // the caller builds no bundle.
    if (accepted.empty()) {
        const bool deleted = VZADeleteBundledRawEvents(database_, rawEvents.back()->rowID(), fingerprint);
        monitor->logWithLevel(4, 23100, "Rejected all events.");
        if (!deleted) return std::nullopt;
        return accepted;
    }

    fnd::Error error;
    auto counts = database_.eventCounters().dailyCounts(&error);
    if (!counts) {
        monitor->logWithLevel(1, 23101, "Failed to query daily event counts. Error", error);
        return std::nullopt;
    }
    // Counts stored for an earlier day are reset, so the daily limits restart each day.
    if (counts->day() != today()) counts->resetWithNewDay(today());
    // The counts are written back only when a conversion or real-time check actually incremented
    // them.
    bool changed = false;
    std::vector<VZAEvent> result;
    result.reserve(accepted.size());
    for (const auto& original : accepted) {
        // Renaming happens first, so the conversion, real-time and purchase checks all see the
        // alias name.
        VZAEvent event = internalEventFromPublicEvent(original);
        changed |= checkConversion(event, *counts);
        changed |= checkRealtime(event, *counts);
        result.push_back(validatePurchaseEvent(event));
    }
    if (changed && !database_.eventCounters().updateDailyCounts(*counts, &error)) {
        monitor->logWithLevel(2, 23106, "Failed to update daily event counts. Name, error", error);
        return std::nullopt;
    }
    return result;
}

VZAEvent VZABundleBuilder::internalEventFromPublicEvent(const VZAEvent& event) const {
    const std::string alias = VZABundleBuilderAlias(event.name());
    // The renamed event keeps the origin, both timestamps and the parameters. If make fails, the
    // original event is kept.
    if (alias.empty()) return event;
    auto renamed = VZAEvent::make(event.origin(), false, alias, event.timestamp(), event.previousTimestamp(),
                                  event.parameters());
    return renamed ? *renamed : event;
}

bool VZABundleBuilder::checkConversion(VZAEvent& event, VZADailyCounts& dailyCounts) {
    // An event configured as a custom conversion becomes a conversion here. Only public-named
    // conversions count against the daily limit.
    if (settings_.isEventCustomConversion(event.name())) event.setConversion(true);
    if (!event.isConversion() || !VZABundleBuilderIsPublicName(event.name())) return false;
    const int32_t limit = settings_.maxConversionsPerDay();
    // With a limit of 10, a tenth conversion (count 9) is counted. An eleventh (count 10) loses
    // its conversion flag, and the method returns false.
    if (dailyCounts.conversionsCount() < limit) {
        dailyCounts.incrementCountsForCurrentDay(today(), false, true);
        dailyCounts.decrementAllEventsCount();
        return true;
    }
    event.setConversion(false);
    VZAMonitor::shared()->logWithLevel(
        3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
        VZADebugEventName(event.name()), int64_t(limit));
    return false;
}

bool VZABundleBuilder::checkRealtime(VZAEvent& event, VZADailyCounts& dailyCounts) {
    // Conversions are handled like real-time events here, so a conversion under the limit is
    // marked real-time and counted.
    if (!event.isRealtime() && !event.isConversion()) return false;
    const auto& monitor = VZAMonitor::shared();
    if (!isSubjectToRealtimeLimit(event)) {
        // Exempt events are marked real-time without touching the counts, so the method returns
        // false for them.
        event.setRealtime(true);
        monitor->logWithLevel(
            7, 23105,
            "Event is not subject to real-time event count daily limit. Marking an event as "
            "real-time. Event name, parameters",
            VZADebugEventName(event.name()), VZADebugParameters(event.parameters()));
        return false;
    }
    // With a limit of 100 and a count of 99, the event is marked and the count becomes 100. The
    // next event is then over the limit and loses its real-time flag.
    if (dailyCounts.realtimeCount() < settings_.maxRealtimeEventCountPerDay()) {
        dailyCounts.incrementRealtimeCountsForCurrentDay(today());
        event.setRealtime(true);
        monitor->logWithLevel(
            7, 23103,
            "Event is under real-time event count daily limit. Marking the event as real-time. "
            "Event name, parameters",
            VZADebugEventName(event.name()), VZADebugParameters(event.parameters()));
        return true;
    }
    event.setRealtime(false);
    monitor->logWithLevel(
        4, 23104,
        "Number of real-time events is over the real-time event count daily limit. Event is "
        "no longer real-time. Event name, parameters",
        VZADebugEventName(event.name()), VZADebugParameters(event.parameters()));
    return false;
}

VZAEvent VZABundleBuilder::validatePurchaseEvent(const VZAEvent& event) const {
    if (event.name() != "_iap") return event;
    VZAParameters parameters = event.parameters();
    // The sandbox hook takes precedence over VZAAEU::isASRS(). "sandbox" is added only when true,
    // while "validated" is always set, to 0 when no validation hook exists.
    const bool sandbox = hooks_.isSandboxReceipt ? hooks_.isSandboxReceipt() : VZAAEU::isASRS();
    if (sandbox) parameters.set("sandbox", VZAValue(int64_t(1)));
    const bool validated = hooks_.isAppStoreReceiptValidated && hooks_.isAppStoreReceiptValidated();
    parameters.set("validated", VZAValue(int64_t(validated ? 1 : 0)));
    auto tagged = event.copyWithParameters(parameters);
    // If the copy fails, the untagged purchase event is kept.
    return tagged ? *tagged : event;
}

void VZABundleBuilder::evaluationTimeFromRawEvents(const RawEvents& rawEvents,
                                                   VZAPBMeasurementBundle& bundle) {
    const auto& monitor = VZAMonitor::shared();
    // A "_s" event anywhere in the run starts a session. Session results are cleared, user
    // properties are re-evaluated without a timestamp, and session counts are cleared.
    const bool sessionStart = std::any_of(rawEvents.begin(), rawEvents.end(),
                                          [](const auto& raw) { return raw->rawEvent()->name() == "_s"; });
    if (sessionStart) {
        if (hooks_.clearSessionScopedResults) hooks_.clearSessionScopedResults();
        if (hooks_.evaluateUserProperty) {
            for (const auto& attribute :
                 NanoGetMessageArray<VZAPBUserAttribute>(&bundle, bundleSlot::kUserAttributes)) {
                if (!hooks_.evaluateUserProperty(*attribute, std::nullopt, false)) return;
            }
        }
        fnd::Error error;
        if (!database_.eventCounters().clearCurrentSessionCounts(&error)) {
            monitor->logWithLevel(1, 23185, "Failed to clear event session counts. Error", error);
            return;
        }
    }
    // Sums the integer "_et" values of all raw rows, skipping any row that has "_fr" at all. For
    // example, 1500, 2500 and a third row with "_fr" give 4000 ms.
    int64_t engagement = 0;
    for (const auto& raw : rawEvents) {
        const auto& parameters = raw->rawEvent()->parameters();
        const VZAValue* time = parameters.value("_et");
        if (!time || !time->isInt64() || parameters.contains("_fr")) continue;
        engagement = VZABundleBuilderSaturatingAdd(engagement, time->int64Value());
    }
    // The lifetime total "_lte" is updated first. Any early return here leaves the session total
    // "_se" untouched.
    if (!updateUserEngagement(engagement, bundle, false)) return;
    if (sessionStart) {
        fnd::Error error;
        // On a session start "_se" is deleted first, so session engagement restarts from this
        // run's total.
        if (!database_.userProperties().deleteUserAttributeWithName("_se", &error)) {
            monitor->logWithLevel(
                1, 23188, "Unable to delete session engagement property on session start. Error", error);
            return;
        }
    }
    updateUserEngagement(engagement, bundle, true);
}

bool VZABundleBuilder::updateUserEngagement(int64_t milliseconds, VZAPBMeasurementBundle& bundle,
                                            bool sessionScoped) {
    VZAScheduler::checkOnBackgroundThreadWithMethodName("updateUserEngagement");
    const auto& monitor = VZAMonitor::shared();
    // Negative time is refused. Zero succeeds without reading or writing anything.
    if (milliseconds < 0) {
        monitor->logWithLevel(2, 23186, "User engagement time is negative.");
        return false;
    }
    if (milliseconds == 0) return true;
    const std::string name = sessionScoped ? "_se" : "_lte";
    fnd::Error error;
    auto stored = database_.userProperties().userAttributeWithName(name, &error);
    if (!stored && VZABundleBuilderHasError(error)) {
        monitor->logWithLevel(1, 23187, "Failed to query for user engagement user property. Name, error",
                              name, error);
        return false;
    }
    int64_t total = milliseconds;
    // The time is added to a stored integer value and replaces any other stored value. For
    // example, 10000 stored plus 4000 gives 14000.
    if (stored && stored->value().isInt64())
        total = VZABundleBuilderSaturatingAdd(stored->value().int64Value(), milliseconds);
    const double now = VZADatabase::now();
    auto attribute = VZAUserAttribute::make("auto", name, VZAValue(total), now);
    if (!attribute) return false;
    // The setUserProperty hook replaces the direct database write when it is set.
    const bool written = hooks_.setUserProperty
                             ? hooks_.setUserProperty(*attribute)
                             : database_.userProperties().updateUserAttribute(*attribute, &error);
    if (!written) return false;

    namespace attributeSlot = VZAPBSlot::UserAttribute;
    auto attributes = NanoGetArray(&bundle, bundleSlot::kUserAttributes, &VZAPBUserAttribute::wrapperClass);
    // When the bundle has no user-attribute array, only the stored property changes.
    if (!attributes) return true;
    bool found = false;
    // Every attribute with this name gets the new total and set time. When none exists, the new
    // attribute is appended.
    for (auto& element : *attributes) {
        auto* message = std::get_if<std::shared_ptr<NANOMessageBase>>(&element);
        if (!message || NanoGetString(message->get(), attributeSlot::kName).value_or("") != name) continue;
        NanoSetInt64(message->get(), attributeSlot::kIntValue, total);
        NanoSetInt64(message->get(), attributeSlot::kSetTimestampMillis, VZABundleBuilderMillis(now));
        found = true;
    }
    if (!found) attributes->emplace_back(std::shared_ptr<NANOMessageBase>(attribute->protoUserAttribute()));
    NanoSetArray(&bundle, bundleSlot::kUserAttributes, *attributes);
    return true;
}

std::optional<std::vector<VZAEvent>> VZABundleBuilder::eventsAfterUpdatingEventAggregates(
    const std::vector<VZAEvent>& events) {
    const auto& monitor = VZAMonitor::shared();
    std::vector<VZAEvent> result;
    result.reserve(events.size());
    for (const auto& event : events) {
        fnd::Error error;
        // Events are processed in order and each row is written before the next event. Two "_e"
        // events at 10 s and 12 s in one run therefore get the stored last-fire time and 10 s as
        // their previous timestamps.
        auto row = database_.eventCounters().eventAggregatesWithName(event.name(), &error);
        if (!row && VZABundleBuilderHasError(error)) {
            monitor->logWithLevel(1, 23107, "Failed to query event aggregates. Name, error",
                                  VZADebugEventName(event.name()), error);
            return std::nullopt;
        }
        std::optional<VZAEvent> next;
        if (row) {
            next = event.copyWithPreviousTimestamp(row->lastFireTimestamp());
            row->incrementCurrentBundleCount();
            row->incrementLifetimeCount();
            row->incrementCurrentSessionCount();
            row->setLastFireTimestamp(event.timestamp());
        } else {
            // A first occurrence starts with bundle, lifetime and session counts of 1 and its own
            // timestamp. No previous timestamp is attached.
            row = VZAEventAggregates::make(event.name(), 1, 1, 1, event.timestamp());
        }
        if (!next) next = event;
        if (!row || !database_.eventCounters().updateEventAggregates(*row, &error)) {
            monitor->logWithLevel(1, 23108, "Failed to update event aggregates. Error", error);
            return std::nullopt;
        }
        // If evaluateEvent refuses any event, the whole bundle is abandoned.
        if (hooks_.evaluateEvent && !hooks_.evaluateEvent(*next, *row)) return std::nullopt;
        result.push_back(std::move(*next));
    }
    return result;
}

bool VZABundleBuilder::updateAppMetadataForBundle(VZAPBMeasurementBundle& bundle, double start, double end) {
    const auto& monitor = VZAMonitor::shared();
    fnd::Error error;
    auto metadata = database_.queryAppMetadata(&error);
    if (!metadata) {
        monitor->logWithLevel(1, 23111, "Unable to fetch app metadata for bundling events. Error", error);
        return false;
    }
    const int64_t previousEnd = VZABundleBuilderMillis(metadata->lastBundleEndTimestamp());
    const int64_t previousStart = VZABundleBuilderMillis(metadata->lastBundleStartTimestamp());
    // Previous-bundle times are set only when positive. A missing start falls back to the previous
    // end.
    if (previousEnd > 0) NanoSetInt64(&bundle, bundleSlot::kPreviousBundleEndTimestampMillis, previousEnd);
    if (previousStart > 0)
        NanoSetInt64(&bundle, bundleSlot::kPreviousBundleStartTimestampMillis, previousStart);
    else if (previousEnd > 0)
        NanoSetInt64(&bundle, bundleSlot::kPreviousBundleStartTimestampMillis, previousEnd);
    // The index advances before it is copied into the bundle, so a stored index of 41 yields
    // bundle 42. Times stay in seconds in the metadata and in milliseconds in the bundle.
    metadata->incrementLastBundleIndex();
    metadata->setLastBundleStartTimestamp(start);
    metadata->setLastBundleEndTimestamp(end);
    NanoSetInt32(&bundle, bundleSlot::kBundleSequenceIndex, metadata->lastBundleIndex());
    if (!database_.updateAppMetadata(*metadata, &error)) {
        monitor->logWithLevel(1, 23112, "Unable to update the app metadata. Error", error);
        return false;
    }
    return true;
}

void VZABundleBuilder::addBundleMetadataIntoBundle(VZAPBMeasurementBundle& bundle, double start, double end) {
    if (hooks_.experimentIDs) {
        auto ids = hooks_.experimentIDs();
        // An empty ID list leaves the experiment slot unset.
        if (!ids.empty()) {
            NanoObjectArray array;
            for (int64_t id : ids) array.emplace_back(fnd::Value(id));
            NanoSetArray(&bundle, bundleSlot::kExperimentIds, array);
        }
    }
    if (persistedConfig_) {
        auto sample = VZAMonitor::shared()->monitoringDataForDispatchWithSamplePeriod(
            settings_.monitoringSamplePeriod(), persistedConfig_->lastMonitorDataSampledTimestamp());
        // The last-sampled time advances only when monitoring data is actually attached.
        if (sample && !sample->empty()) {
            NanoSetString(&bundle, bundleSlot::kMonitoringData, fnd::Value(*sample));
            persistedConfig_->setLastMonitorDataSampledTimestamp(VZADatabase::now());
        }
    }
    const int64_t version = settings_.version();
    // A negative config version is left out of the bundle.
    if (version >= 0) NanoSetInt64(&bundle, bundleSlot::kConfigVersion, version);
    // An app ID already present in the stored metadata wins. Otherwise the hook's value is used,
    // then the main bundle identifier.
    if (NanoGetString(&bundle, bundleSlot::kAppId).value_or("").empty()) {
        std::string appID = hooks_.appID ? hooks_.appID() : std::string();
        if (appID.empty()) appID = fnd::Bundle::main().bundleIdentifier();
        NanoSetString(&bundle, bundleSlot::kAppId, fnd::Value(appID));
    }
    NanoSetInt64(&bundle, bundleSlot::kStartTimestampMillis, VZABundleBuilderMillis(start));
    NanoSetInt64(&bundle, bundleSlot::kEndTimestampMillis, VZABundleBuilderMillis(end));
}

// Deletes this fingerprint's raw rows bounded by maxRowID. The metadata is removed only once no
// raw row with the fingerprint remains, so a group split over several bundles keeps its metadata
// until the last one.
bool VZADeleteBundledRawEvents(VZADatabase& database, int64_t maxRowID, int64_t fingerprint) {
    const auto& monitor = VZAMonitor::shared();
    fnd::Error error;
    if (!database.deleteRawEvents(maxRowID, fingerprint, &error)) {
        monitor->logWithLevel(1, 23119, "Unable to delete raw events. RowID, error", maxRowID, error);
        return false;
    }
    auto remaining = database.containsRawEvent(fingerprint, &error);
    if (!remaining) {
        monitor->logWithLevel(1, 23120, "Unable to query existence of raw event. Metadata, error",
                              fingerprint, error);
        return false;
    }
    if (!*remaining && !database.deleteRawEventMetadata(fingerprint, &error)) {
        monitor->logWithLevel(1, 23121, "Unable to delete raw event metadata. Metadata, error", fingerprint,
                              error);
        return false;
    }
    return true;
}
