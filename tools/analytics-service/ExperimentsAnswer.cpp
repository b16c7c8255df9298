/*
 * Reads the experiments text into snapshots and SDK statuses, turns them into an
 * ExperimentResponse message, and renders requests and responses as indented text for printing.
 * experimentsFromText works in two passes: lines are first parsed into plain local structs, then
 * each snapshot is written as a VZAPBSnapshot message, and only in this second pass are flag
 * values converted to their kinds. ServedExperiments::response then wraps the stored snapshots and
 * statuses into the response message. The two describe functions only read messages and never
 * change them.
 */
#include "tools/analytics-service/ExperimentsAnswer.h"

#include <sstream>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAFlagValue.h"
#include "analytics/messages/VZAPBAppProperty.h"
#include "analytics/messages/VZAPBClientProperty.h"
#include "analytics/messages/VZAPBCustomProperty.h"
#include "analytics/messages/VZAPBExperiment.h"
#include "analytics/messages/VZAPBSdkResponse.h"

namespace analytics_service {

namespace {

struct ExperimentsAnswerBuilding {
    VZAPBSnapshot* snapshot = nullptr;
    std::vector<std::pair<VZAPBExperiment, std::vector<VZAPBFlag>>>* experiments = nullptr;
};

// A missing string field reads as empty text, so the printed forms show nothing for it instead of
// failing.
std::string ExperimentsAnswerText(const NANOMessageBase* message, int slot) {
    return NanoGetString(message, slot).value_or("");
}

// Indents a snapshot by two spaces, its experiments by four and its flags by six, so that it nests
// under an "sdk_response" line when printed from describeExperimentResponse.
std::string ExperimentsAnswerSnapshot(const VZAPBSnapshot& snapshot) {
    std::ostringstream out;
    out << "  snapshot " << ExperimentsAnswerText(&snapshot, VZAPBSlot::Snapshot::kSdkName) << "\n";
    for (const auto& experiment :
         NanoGetMessageArray<VZAPBExperiment>(&snapshot, VZAPBSlot::Snapshot::kExperiments)) {
        out << "    experiment " << NanoGetInt32(experiment.get(), VZAPBSlot::Experiment::kExperimentId)
            << "\n";
        for (const auto& flag :
             NanoGetMessageArray<VZAPBFlag>(experiment.get(), VZAPBSlot::Experiment::kFlags))
            out << "      flag " << ExperimentsAnswerText(flag.get(), VZAPBSlot::Flag::kName) << " = "
                << VZAFlagValue(flag.get()).description() << "\n";
    }
    return out.str();
}

}  // namespace

// Each stored snapshot is copied into a new shared message for the array, and one SdkResponse is
// built for each status, in the order of `statuses`.
VZAPBExperimentResponse ServedExperiments::response() const {
    VZAPBExperimentResponse response;
    NanoObjectArray list;
    for (const auto& snapshot : snapshots) list.emplace_back(std::make_shared<VZAPBSnapshot>(snapshot));
    NanoSetArray(&response, VZAPBSlot::ExperimentResponse::kSnapshots, list);
    NanoObjectArray sdkResponses;
    for (const auto& status : statuses) {
        auto sdk = std::make_shared<VZAPBSdkResponse>();
        NanoSetString(sdk.get(), VZAPBSlot::SdkResponse::kSdkName, fnd::Value(status.sdkName));
        // The unsigned status is stored in the int32 error-code field; describeExperimentResponse
        // converts it back to uint32_t, so the printed code matches the one written.
        NanoSetInt32(sdk.get(), VZAPBSlot::SdkResponse::kErrorCode, int32_t(status.status));
        // Only statuses built from sdk_snapshot lines carry a snapshot; those from status lines
        // leave the field unset.
        if (status.snapshot) NanoSetMessage(sdk.get(), VZAPBSlot::SdkResponse::kSnapshot, &*status.snapshot);
        sdkResponses.emplace_back(std::move(sdk));
    }
    NanoSetArray(&response, VZAPBSlot::ExperimentResponse::kSdkResponses, sdkResponses);
    return response;
}

std::optional<ServedExperiments> experimentsFromText(const std::string& text, std::string* problem) {
    // Snapshots are assembled in plain form first, then written as messages.
    struct Flag {
        std::string name, kind, value;
    };
    struct Experiment {
        int32_t id = 0;
        std::vector<Flag> flags;
    };
    struct Snapshot {
        std::string name;
        bool insideSdkResponse = false;
        std::vector<Experiment> experiments;
    };
    std::vector<Snapshot> snapshots;
    ServedExperiments served;
    std::istringstream lines(text);
    std::string line;
    // Counts every line read, including blank and comment-only ones, so messages point at the line
    // as it appears in the file.
    int number = 0;
    auto fail = [&](const std::string& why) -> std::optional<ServedExperiments> {
        if (problem) *problem = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(lines, line)) {
        ++number;
        // Everything from the first "#" onward is dropped, so a string flag value cannot contain
        // "#".
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (word == "snapshot" || word == "sdk_snapshot") {
            Snapshot snapshot;
            snapshot.insideSdkResponse = word == "sdk_snapshot";
            // Both snapshot kinds are appended to the same list in file order; they are told apart
            // only in the second pass through insideSdkResponse.
            if (!(words >> snapshot.name)) return fail("a snapshot needs an SDK name");
            snapshots.push_back(std::move(snapshot));
        } else if (word == "experiment") {
            Experiment experiment;
            // An experiment always attaches to the most recent snapshot, and a flag to that
            // snapshot's most recent experiment, so the order of lines decides ownership.
            if (snapshots.empty()) return fail("an experiment needs a snapshot before it");
            if (!(words >> experiment.id)) return fail("an experiment needs a number");
            snapshots.back().experiments.push_back(experiment);
        } else if (word == "flag") {
            Flag flag;
            if (snapshots.empty() || snapshots.back().experiments.empty())
                return fail("a flag needs an experiment before it");
            // After the name and kind, the rest of the line with leading whitespace skipped
            // becomes the value, so string values may contain spaces and may be empty.
            if (!(words >> flag.name >> flag.kind)) return fail("a flag needs a name and a kind");
            std::getline(words >> std::ws, flag.value);
            if (flag.kind != "int" && flag.kind != "double" && flag.kind != "string" && flag.kind != "bool")
                return fail("a flag's kind is int, double, string or bool");
            snapshots.back().experiments.back().flags.push_back(std::move(flag));
        } else if (word == "status") {
            ServedExperiments::SdkStatus status;
            if (!(words >> status.sdkName >> status.status))
                return fail("a status needs an SDK name and a code");
            // Statuses from status lines are stored here, while sdk_snapshot entries are appended
            // only after the loop, so the status lines always come first in the response.
            served.statuses.push_back(std::move(status));
        } else {
            return fail("unknown item \"" + word + "\"");
        }
    }
    // This second pass runs only when every line parsed; a flag value that does not convert still
    // fails the whole text.
    for (const auto& snapshot : snapshots) {
        VZAPBSnapshot message;
        NanoSetString(&message, VZAPBSlot::Snapshot::kSdkName, fnd::Value(snapshot.name));
        NanoObjectArray experiments;
        for (const auto& experiment : snapshot.experiments) {
            auto e = std::make_shared<VZAPBExperiment>();
            NanoSetInt32(e.get(), VZAPBSlot::Experiment::kExperimentId, experiment.id);
            NanoObjectArray flags;
            for (const auto& flag : experiment.flags) {
                namespace slot = VZAPBSlot::Flag;
                auto f = std::make_shared<VZAPBFlag>();
                NanoSetString(f.get(), slot::kName, fnd::Value(flag.name));
                // stoll and stod throw on text with no leading number or on one out of range; both
                // exceptions are caught below. They ignore trailing text, so an int flag written
                // as "3.5" stores 3. A bool is true only for "1" or "true", and anything else
                // stores false.
                try {
                    if (flag.kind == "int")
                        NanoSetInt64(f.get(), slot::kIntValue, std::stoll(flag.value));
                    else if (flag.kind == "double")
                        NanoSetDouble(f.get(), slot::kDoubleValue, std::stod(flag.value));
                    else if (flag.kind == "bool")
                        NanoSetBool(f.get(), slot::kBoolValue, flag.value == "1" || flag.value == "true");
                    else
                        NanoSetString(f.get(), slot::kStringValue, fnd::Value(flag.value));
                } catch (const std::exception&) {
                    return fail("flag " + flag.name + ": \"" + flag.value + "\" is no " + flag.kind);
                }
                flags.emplace_back(std::move(f));
            }
            NanoSetArray(e.get(), VZAPBSlot::Experiment::kFlags, flags);
            experiments.emplace_back(std::move(e));
        }
        NanoSetArray(&message, VZAPBSlot::Snapshot::kExperiments, experiments);
        // An sdk_snapshot becomes a status with code 0 that carries the built snapshot, while a
        // plain snapshot goes to `snapshots`.
        if (snapshot.insideSdkResponse)
            served.statuses.push_back({snapshot.name, 0, message});
        else
            served.snapshots.push_back(std::move(message));
    }
    return served;
}

// Prints the app properties on one line, if present, then one line for each client property
// followed by its custom key=value pairs, indented a further two spaces.
std::string describeExperimentRequest(const VZAPBExperimentRequest& request) {
    std::ostringstream out;
    if (auto app = NanoGetMessage<VZAPBAppProperty>(&request, VZAPBSlot::ExperimentRequest::kAppProperty)) {
        namespace slot = VZAPBSlot::AppProperty;
        // The from-app-store flag is streamed as a bool without boolalpha, so it prints as 0 or 1.
        out << "  app platform=" << ExperimentsAnswerText(app.get(), slot::kPlatform)
            << " os=" << ExperimentsAnswerText(app.get(), slot::kOsVersion)
            << " model=" << ExperimentsAnswerText(app.get(), slot::kDeviceModel)
            << " language=" << ExperimentsAnswerText(app.get(), slot::kLanguage)
            << " bundle=" << ExperimentsAnswerText(app.get(), slot::kBundleId)
            << " app_store=" << NanoGetBool(app.get(), slot::kFromAppStore)
            << " version=" << NanoGetInt64(app.get(), slot::kSdkVersion) << "\n";
    }
    for (const auto& client : NanoGetMessageArray<VZAPBClientProperty>(
             &request, VZAPBSlot::ExperimentRequest::kClientProperties)) {
        namespace slot = VZAPBSlot::ClientProperty;
        out << "  client " << ExperimentsAnswerText(client.get(), slot::kName)
            << " key=" << ExperimentsAnswerText(client.get(), slot::kDiversionId)
            << " version=" << NanoGetInt64(client.get(), slot::kVersion);
        // app_id is printed only when the field is set, so an absent ID can be told apart from an
        // empty one.
        if (NanoHasField(client.get(), slot::kAppId))
            out << " app_id=" << ExperimentsAnswerText(client.get(), slot::kAppId);
        out << "\n";
        for (const auto& property :
             NanoGetMessageArray<VZAPBCustomProperty>(client.get(), slot::kCustomProperties))
            out << "    " << ExperimentsAnswerText(property.get(), VZAPBSlot::CustomProperty::kKey) << "="
                << ExperimentsAnswerText(property.get(), VZAPBSlot::CustomProperty::kValue) << "\n";
    }
    return out.str();
}

// Prints the top-level snapshots first, then each SDK response with its status and any snapshot it
// carries, mirroring the two places a snapshot can appear.
std::string describeExperimentResponse(const VZAPBExperimentResponse& response) {
    std::string out;
    for (const auto& snapshot :
         NanoGetMessageArray<VZAPBSnapshot>(&response, VZAPBSlot::ExperimentResponse::kSnapshots))
        out += ExperimentsAnswerSnapshot(*snapshot);
    for (const auto& sdk :
         NanoGetMessageArray<VZAPBSdkResponse>(&response, VZAPBSlot::ExperimentResponse::kSdkResponses)) {
        out += "  sdk_response " + ExperimentsAnswerText(sdk.get(), VZAPBSlot::SdkResponse::kSdkName) +
               " status=" +
               std::to_string(uint32_t(NanoGetInt32(sdk.get(), VZAPBSlot::SdkResponse::kErrorCode))) + "\n";
        if (auto snapshot = NanoGetMessage<VZAPBSnapshot>(sdk.get(), VZAPBSlot::SdkResponse::kSnapshot))
            out += ExperimentsAnswerSnapshot(*snapshot);
    }
    return out;
}

}  // namespace analytics_service
