#pragma once
// VZABundleBuilder — turns stored raw events into bundles for upload, one bundle per call
// and one database transaction each: the oldest group of raw events sharing a metadata
// record, the configuration's rejections, the day's conversion and real-time limits, the
// per-name aggregate rows, session counts and engagement properties ("_lte", "_se"),
// sampling, the audience results and the bundle's own fields (indexes, previous times,
// monitoring sample, configuration version, app ID). The bundle is queued gzip-compressed
// and the raw events it consumed are deleted.
//
// What a caller may rely on:
// - bundleRawEvents() either makes all of its changes or none (a failed step rolls the
//   transaction back; the next call starts again from the same group). It answers true
//   when a group was consumed: a bundle was queued, or a group that sampling emptied was
//   deleted. A group whose events were all rejected is deleted but answers false, and so
//   does an empty database.
// - A group is the run of the oldest fingerprint's raw events in row-ID order that stops
//   at the configured event count, at a change of clock hour, at a gap in row IDs or at
//   the size limit. Its first row always joins it, so an event that alone reaches the size
//   limit becomes a bundle of its own instead of blocking every later bundle.
// - A bundle's start and end (fields 5 and 6) come from all raw events of its group, also
//   the rejected ones.
// - Engagement sums saturate at the int64 limits instead of wrapping.
// - Worker queue only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/engine/VZAEventSampler.h"
#include "analytics/engine/VZAPipelineSettings.h"
#include "analytics/messages/VZAPBAudienceLeafFilterResult.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/messages/VZAPBUserAttribute.h"
#include "analytics/model/VZARawEventData.h"
#include "analytics/model/VZAUserAttribute.h"
#include "analytics/store/VZADailyCounts.h"
#include "analytics/store/VZAEventAggregates.h"

class VZADatabase;
class VZAPersistedConfig;

// What bundling asks of the controller's other collaborators. Every member may be left
// empty; the comment says what an empty one means.
struct VZABundleHooks {
    // The app's identifier for field 14 (identity's app ID, else the main bundle's
    // identifier). Empty: the main bundle's identifier.
    std::function<std::string()> appID;
    // The experiments in force (field 45). Empty: none.
    std::function<std::vector<int64_t>()> experimentIDs;
    // The app runs from a sandbox receipt. Empty: the environment check.
    std::function<bool()> isSandboxReceipt;
    // The App Store receipt is validated for this app. Empty: false.
    std::function<bool()> isAppStoreReceiptValidated;
    // Stores an engagement user property (the controller's user-property path). Empty:
    // written straight to the database.
    std::function<bool(const VZAUserAttribute&)> setUserProperty;

    // The on-device audience evaluator. Empty members: no audiences.
    // A new timestamp cache for one bundle.
    std::function<void()> beginAudienceEvaluation;
    std::function<void()> clearSessionScopedResults;
    // A user property, with the bundle's cache and evaluation time, or (session start)
    // with neither. False fails the step.
    std::function<bool(const VZAPBUserAttribute&, std::optional<double> evaluationTime, bool useCache)>
        evaluateUserProperty;
    std::function<bool(const VZAEvent&, const VZAEventAggregates&)> evaluateEvent;
    // The results to send; nullopt when they cannot be read.
    std::function<std::optional<std::vector<VZAPBAudienceLeafFilterResult>>()> resultsForBundling;
};

class VZABundleBuilder {
  public:
    using RawEvents = std::vector<std::shared_ptr<const VZARawEventData>>;

    VZABundleBuilder(VZADatabase& database, std::shared_ptr<VZAPersistedConfig> persistedConfig,
                     VZAPipelineSettings settings, VZABundleHooks hooks = {},
                     VZAEventSampler::RandomSource random = {});

    // Whether the event counts against the daily real-time limit, both when it is written and
    // when it is bundled: never in debug mode, and never "_iap", "_f" or "_fx".
    static bool isSubjectToRealtimeLimit(const VZAEvent& event);

    // Makes at most one bundle; true when a group was consumed.
    bool bundleRawEvents();
    // Called after a group was consumed (the upload's suspension ends there).
    void setGroupConsumedHandler(std::function<void()> handler) { groupConsumed_ = std::move(handler); }

    // --- The steps, in the order bundleRawEvents() runs them.
    // The group of one fingerprint; nullopt on an inconsistent read.
    std::optional<RawEvents> rawEventsWithMetadataFingerprint(int64_t fingerprint);
    // The events to bundle (empty when all were rejected; the group is then deleted);
    // nullopt on failure.
    std::optional<std::vector<VZAEvent>> processRawEvents(const RawEvents& rawEvents, int64_t fingerprint);
    // True when they changed the counters.
    bool checkConversion(VZAEvent& event, VZADailyCounts& dailyCounts);
    bool checkRealtime(VZAEvent& event, VZADailyCounts& dailyCounts);
    VZAEvent internalEventFromPublicEvent(const VZAEvent& event) const;
    VZAEvent validatePurchaseEvent(const VZAEvent& event) const;
    // Session counts and engagement properties; an early stop skips the rest of the step
    // but not the bundle.
    void evaluationTimeFromRawEvents(const RawEvents& rawEvents, VZAPBMeasurementBundle& bundle);
    bool updateUserEngagement(int64_t milliseconds, VZAPBMeasurementBundle& bundle, bool sessionScoped);
    std::optional<std::vector<VZAEvent>> eventsAfterUpdatingEventAggregates(
        const std::vector<VZAEvent>& events);
    bool updateAppMetadataForBundle(VZAPBMeasurementBundle& bundle, double start, double end);
    void addBundleMetadataIntoBundle(VZAPBMeasurementBundle& bundle, double start, double end);

    VZAEventSampler& sampler() { return sampler_; }

  private:
    // One bundle inside the transaction; false rolls it back.
    bool bundleInTransaction(bool& consumed);
    int32_t today() const;

    VZADatabase& database_;
    std::shared_ptr<VZAPersistedConfig> persistedConfig_;
    VZAPipelineSettings settings_;
    VZABundleHooks hooks_;
    VZAEventSampler sampler_;
    std::function<void()> groupConsumed_;
};

// Deletes every raw event of the fingerprint up to the row ID, then the fingerprint's
// metadata record when no raw event refers to it any more; false on failure (logged).
bool VZADeleteBundledRawEvents(VZADatabase& database, int64_t maxRowID, int64_t fingerprint);
