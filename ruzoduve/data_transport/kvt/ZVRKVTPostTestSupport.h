#pragma once
// Test support: one telemetry upload POST as the uploader sends it (the target's
// User-Agent, a content type, the API key when given), sent through an ephemeral session
// whose completions run on the main queue, waited for on the virtual clock.

#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/URL.h"
#include "platform/net/Session.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTUploadOperation.h"
#include "ruzoduve/utilities/VDUAPIKeyHeader.h"

inline net::Request ZVRKVTTestUploadRequest(const std::string& url, int64_t userAgentTarget,
                                            const std::string& contentType,
                                            const std::optional<std::string>& apiKey, const fnd::Data& body) {
    net::Request request(*fnd::URL::parse(url));
    request.method = "POST";
    request.headers.set("User-Agent", ZVRKVTUploadOperation::userAgentForTarget(userAgentTarget));
    request.headers.set("Content-Type", contentType);
    if (apiKey) request.headers.set(kVDUAPIKeyHeaderName, *apiKey);
    request.body = body;
    return request;
}

// The answer's status (-1 when the request failed without one); nullopt when nothing came
// within `seconds` real seconds.
inline std::optional<int> ZVRKVTTestPostStatus(dispatch::VirtualClock& clock, const net::Request& request,
                                               double seconds = 10) {
    int status = 0;
    bool done = false;
    // Completions on the main queue, which the clock's waits run.
    auto session = net::Session::make(net::SessionConfiguration::ephemeralConfiguration(), nullptr,
                                      dispatch::Queue::main());
    session
        ->dataTask(
            request,
            [&](std::optional<fnd::Data>, std::optional<net::Response> response, std::optional<fnd::Error>) {
                status = response ? response->statusCode : -1;
                done = true;
            })
        ->resume();
    const bool answered = clock.runUntil([&] { return done; }, seconds);
    session->finishTasksAndInvalidate();
    if (!answered) return std::nullopt;
    return status;
}
