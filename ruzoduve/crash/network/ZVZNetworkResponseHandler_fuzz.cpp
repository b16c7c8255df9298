// Fuzz target: the response fields the settings service controls — status, Content-Type,
// Retry-After, X-Request-Id — through the response handler and the back-off. The input is
// two status bytes, then the three header values separated by NUL bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ruzoduve/crash/network/ZVZNetworkResponseHandler.h"
#include "ruzoduve/crash/network/ZVZRIRNetworkClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    net::Response response;
    response.statusCode = int(data[0]) << 8 | data[1];
    std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string fields[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = rest.find('\0', at);
        fields[i] = rest.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    response.headers.set("Content-Type", fields[0]);
    response.headers.set("Retry-After", fields[1]);
    response.headers.set("X-Request-Id", fields[2]);
    net::Request request;
    request.headers.set("Accept", "application/json");
    request.headers.set("Accept-Charset", "utf-8");
    int calls = 0;
    ZVZNetworkResponseHandler::handleCompletedResponse(response, request, std::nullopt,
                                                       [&](bool, std::optional<fnd::Error>) { ++calls; });
    if (calls != 1) abort();
    double retry = ZVZNetworkResponseHandler::retryValueForResponse(response);
    if (std::isnan(retry) || retry < 0) abort();
    static auto client = ZVZRIRNetworkClient::init();
    for (int tries = 0; tries < 4; ++tries) {
        double delay = client->computeDelayForResponse(response, tries);
        if (std::isnan(delay) || delay < 1.79) abort();
    }
    return 0;
}
