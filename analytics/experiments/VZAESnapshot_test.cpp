/*
 * Tests VZAESnapshot against wire messages built field by field. Each table case encodes a
 * snapshot message to bytes, decodes it and converts it, then checks the logged codes, the SDK
 * name, the experiment IDs in order, and the value chosen for one flag name. It also checks that
 * the snapshot's own wire form reads back to identical bytes. Further tests cover copy times under
 * a virtual clock, adding flags by experiment ID, and the rejection of non-numeric experiment IDs.
 */
#include "analytics/experiments/VZAESnapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAFlagValue.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

// A Flag message; each optional value field is set when given.
struct VZAESnapshotTestFlag {
    // Every field defaults to absent, so brace lists fill fields by position: {"b", {}, {}, 2.5}
    // sets only the name and the double.
    VZAESnapshotTestFlag(std::optional<std::string> name = std::nullopt,
                         std::optional<int64_t> intValue = std::nullopt,
                         std::optional<std::string> stringValue = std::nullopt,
                         std::optional<double> doubleValue = std::nullopt,
                         std::optional<bool> boolValue = std::nullopt)
        : name(std::move(name)),
          intValue(intValue),
          stringValue(std::move(stringValue)),
          doubleValue(doubleValue),
          boolValue(boolValue) {}

    std::optional<std::string> name;
    std::optional<int64_t> intValue;
    std::optional<std::string> stringValue;
    std::optional<double> doubleValue;
    std::optional<bool> boolValue;

    // A field left absent stays unset in the message, which lets cases build flags with no name or
    // no value.
    std::shared_ptr<VZAPBFlag> message() const {
        namespace slot = VZAPBSlot::Flag;
        auto flag = std::make_shared<VZAPBFlag>();
        if (name) NanoSetString(flag.get(), slot::kName, fnd::Value(*name));
        if (intValue) NanoSetInt64(flag.get(), slot::kIntValue, *intValue);
        if (stringValue) NanoSetString(flag.get(), slot::kStringValue, fnd::Value(*stringValue));
        if (doubleValue) NanoSetDouble(flag.get(), slot::kDoubleValue, *doubleValue);
        if (boolValue) NanoSetBool(flag.get(), slot::kBoolValue, *boolValue);
        return flag;
    }
};

struct VZAESnapshotTestExperiment {
    // An absent ID leaves the experiment ID field unset. The table expects such an experiment to
    // read back with ID 0.
    std::optional<int32_t> id;
    std::vector<VZAESnapshotTestFlag> flags;
};

VZAPBSnapshot VZAESnapshotTestMessage(const std::optional<std::string>& name,
                                      const std::vector<VZAESnapshotTestExperiment>& experiments) {
    VZAPBSnapshot snapshot;
    if (name) NanoSetString(&snapshot, VZAPBSlot::Snapshot::kSdkName, fnd::Value(*name));
    NanoObjectArray array;
    for (const auto& experiment : experiments) {
        auto message = std::make_shared<VZAPBExperiment>();
        if (experiment.id) NanoSetInt32(message.get(), VZAPBSlot::Experiment::kExperimentId, *experiment.id);
        NanoObjectArray flags;
        for (const auto& flag : experiment.flags) flags.emplace_back(flag.message());
        // The flags array is set even when it is empty.
        NanoSetArray(message.get(), VZAPBSlot::Experiment::kFlags, flags);
        array.emplace_back(std::move(message));
    }
    NanoSetArray(&snapshot, VZAPBSlot::Snapshot::kExperiments, array);
    return snapshot;
}

TEST(VZAESnapshot, WireFormsAndWhichFlagWins) {
    struct Case {
        const char* what;
        std::optional<std::string> sdkName;
        std::vector<VZAESnapshotTestExperiment> experiments;
        bool makesSnapshot;
        std::vector<int64_t> experimentIDs;
        const char* flagName;
        fnd::Value expected;  // the flag's value; null: no such flag
        int64_t loggedCode;   // 0: nothing logged
    };
    // The cases pin the precedence VZAFlagValue applies when a flag holds several values: int64
    // over string, and string over bool. They also show that later duplicates of a flag name or an
    // experiment ID replace earlier ones, and that nameless flags and SDK names are dropped with
    // their codes.
    const Case cases[] = {
        {"an int64 and a double",
         "sdk",
         {{7, {{"a", 5}, {"b", {}, {}, 2.5}}}},
         true,
         {7},
         "b",
         fnd::Value(2.5),
         0},
        {"a later flag of a name wins",
         "sdk",
         {{7, {{"a", 1}, {"a", 2}}}},
         true,
         {7},
         "a",
         fnd::Value(int64_t(2)),
         0},
        {"a later experiment of an ID wins",
         "sdk",
         {{7, {{"a", 1}}}, {7, {{"b", 3}}}},
         true,
         {7},
         "a",
         fnd::Value(),
         0},
        {"int64 before string", "sdk", {{3, {{"a", 9, "nine"}}}}, true, {3}, "a", fnd::Value(int64_t(9)), 0},
        {"string before bool",
         "sdk",
         {{3, {{"a", {}, "on", {}, true}}}},
         true,
         {3},
         "a",
         fnd::Value("on"),
         0},
        {"bool alone", "sdk", {{3, {{"a", {}, {}, {}, false}}}}, true, {3}, "a", fnd::Value(false), 0},
        {"a flag without value", "sdk", {{3, {{"a"}}}}, true, {3}, "a", fnd::Value(), 0},
        {"a nameless flag is left out",
         "sdk",
         {{4, {{std::nullopt, 1}, {"b", 2}}}},
         true,
         {4},
         "b",
         fnd::Value(int64_t(2)),
         870006},
        {"an absent ID is the launched experiment",
         "sdk",
         {{std::nullopt, {{"a", 1}}}},
         true,
         {0},
         "a",
         fnd::Value(int64_t(1)),
         0},
        {"no experiments", "sdk", {}, true, {}, "a", fnd::Value(), 0},
        {"a nameless SDK gives nothing",
         std::nullopt,
         {{1, {{"a", 1}}}},
         false,
         {},
         "a",
         fnd::Value(),
         840000},
        {"an empty SDK name gives nothing", "", {{1, {{"a", 1}}}}, false, {}, "a", fnd::Value(), 840000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture per case, so codes logged in one case never leak into the next.
        VZAMonitorCapture capture;
        const VZAPBSnapshot message = VZAESnapshotTestMessage(c.sdkName, c.experiments);
        // Through the bytes, as the service and the database hand it over.
        auto bytes = message.protoBuffer();
        ASSERT_TRUE(bytes);
        auto decoded = VZAPBSnapshot::withBuffer(&*bytes);
        ASSERT_TRUE(decoded);
        auto snapshot = VZAESnapshot::withProtobuf(*decoded);
        // A case with a code only needs that code among those logged. A case with 0 needs nothing
        // logged at all.
        if (c.loggedCode)
            EXPECT_TRUE(capture.containsCode(c.loggedCode));
        else
            EXPECT_TRUE(capture.codes().empty());
        ASSERT_EQ(c.makesSnapshot, snapshot.has_value());
        if (!snapshot) continue;
        // Only cases that make a snapshot get here, and each of them has a name.
        EXPECT_EQ(*c.sdkName, snapshot->SDKName());
        std::vector<int64_t> ids;
        for (const auto& experiment : snapshot->experiments()) ids.push_back(experiment.experimentID());
        EXPECT_EQ(c.experimentIDs, ids);
        // A null flag pointer turns into a null Value, which is how the "no such flag" cases
        // compare.
        EXPECT_EQ(c.expected, VZAFlagValue(snapshot->flagByName(c.flagName)));
        // Our own wire form reads back to the same snapshot.
        const auto ours = snapshot->proto().protoBuffer();
        ASSERT_TRUE(ours);
        auto again = VZAESnapshot::withProtobuf(*VZAPBSnapshot::withBuffer(&*ours));
        ASSERT_TRUE(again);
        // Compares the two wire forms byte for byte.
        EXPECT_EQ(*snapshot->proto().protoBuffer(), *again->proto().protoBuffer());
    }
}

TEST(VZAESnapshot, ACopyTakesTheTimeOfCopyingAndIsNotManuallyActivated) {
    // The dispatch clock reads this date, so create and copy stamp times the test controls.
    dispatch::VirtualClock clock(1000.0, fnd::Date::fromUnix(1'700'000'000.0));
    auto experiment =
        VZAEExperiment::create(fnd::Value(int64_t(5)), {*VZAESnapshotTestFlag{"a", 1}.message()});
    ASSERT_TRUE(experiment);
    auto snapshot = VZAESnapshot::create("sdk", {*experiment});
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(1'700'000'000.0, snapshot->timestamp());
    EXPECT_FALSE(snapshot->manuallyActivated());
    // Both are set to non-defaults so the copy shows it takes neither of them.
    snapshot->setManuallyActivated(true);
    snapshot->setTimestamp(5);
    // 60 seconds later, the copy's time must be 1'700'000'000 + 60.
    clock.advance(60);
    const VZAESnapshot copy = snapshot->copy();
    EXPECT_EQ(1'700'000'060.0, copy.timestamp());
    EXPECT_FALSE(copy.manuallyActivated());
    // The wire forms are equal, because neither the time nor manual activation is part of them.
    EXPECT_EQ(*snapshot->proto().protoBuffer(), *copy.proto().protoBuffer());
}

TEST(VZAESnapshot, AddingFlagsCreatesOrExtendsTheExperimentOfAnID) {
    auto snapshot = VZAESnapshot::create("sdk", {});
    ASSERT_TRUE(snapshot);
    snapshot->addFlags({*VZAESnapshotTestFlag{"a", 1}.message(), *VZAESnapshotTestFlag{"b", 2}.message()}, 9);
    // This flag has the same ID and name as an earlier one: experiment 9 keeps two flags, and "a"
    // now reads 3.
    snapshot->addFlag(*VZAESnapshotTestFlag{"a", 3}.message(), 9);
    snapshot->addFlag(*VZAESnapshotTestFlag{"c", 4}.message(), 2);
    // IDs 2 and 9 exist. experiments() returns them in ascending order, so index 1 is experiment
    // 9.
    ASSERT_EQ(2u, snapshot->experiments().size());
    EXPECT_EQ(fnd::Value(int64_t(3)), VZAFlagValue(snapshot->flagByName("a")));
    EXPECT_EQ(2u, snapshot->experiments()[1].flags().size());
    VZAMonitorCapture capture;
    // An empty name logs 870007 once per experiment searched, which is twice here, and finds
    // nothing.
    EXPECT_EQ(nullptr, snapshot->flagByName(""));
    const auto codes = capture.codes();
    EXPECT_EQ(2, std::count(codes.begin(), codes.end(), 870007));
}

TEST(VZAESnapshot, ExperimentIDsMustBeNumbers) {
    VZAMonitorCapture capture;
    EXPECT_FALSE(VZAEExperiment::create(fnd::Value(), {}));
    EXPECT_FALSE(VZAEExperiment::create(fnd::Value("7"), {}));
    // A null ID logs 870000 and a string ID logs 870001, in that order.
    EXPECT_EQ((std::vector<int64_t>{870000, 870001}), capture.codes());
}

}  // namespace
