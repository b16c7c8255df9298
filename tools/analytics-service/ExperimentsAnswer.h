#pragma once
// The analytics services stand-in's experiments path, POST "/sdk-exp": what it serves
// (snapshots and per-SDK statuses written as text), the gzip-compressed ExperimentResponse
// it answers, and the readable forms of requests and answers it prints.
//
// The text, one item a line ("#" starts a comment):
//   snapshot vez_uzizadirare          a snapshot in "snapshots" (field 1)
//   sdk_snapshot vez_uzizadirare      a snapshot inside an SdkResponse (field 2)
//   experiment 4                      an experiment of the last snapshot
//   flag NAME int|double|string|bool VALUE   a flag of the last experiment
//   status SDK CODE                   an SdkResponse with that status and no snapshot

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/VZAPBExperimentRequest.h"
#include "analytics/messages/VZAPBExperimentResponse.h"
#include "analytics/messages/VZAPBSnapshot.h"

namespace analytics_service {

struct ServedExperiments {
    std::vector<VZAPBSnapshot> snapshots;
    struct SdkStatus {
        std::string sdkName;
        uint32_t status = 0;
        std::optional<VZAPBSnapshot> snapshot;
    };
    std::vector<SdkStatus> statuses;

    VZAPBExperimentResponse response() const;
};

// Nothing when a line is not understood (`problem` says which).
std::optional<ServedExperiments> experimentsFromText(const std::string& text, std::string* problem = nullptr);

std::string describeExperimentRequest(const VZAPBExperimentRequest& request);
std::string describeExperimentResponse(const VZAPBExperimentResponse& response);

}  // namespace analytics_service
