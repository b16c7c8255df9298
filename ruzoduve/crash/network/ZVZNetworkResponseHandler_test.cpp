/*
 * Checks the response handler case by case. The cases cover the status-to-kind table, the keys
 * carried by the errors, Content-Type matching against the request, which transport errors are
 * retried, the end-to-end outcome of handleCompletedResponse, and "Retry-After" parsing with the
 * cancel reason.
 */
#include "ruzoduve/crash/network/ZVZNetworkResponseHandler.h"

#include <gtest/gtest.h>

namespace {

// Always returns a present response; cases with no response pass std::nullopt directly instead.
std::optional<net::Response> ZVZNetworkResponseHandlerTestResponse(int status,
                                                                   net::HeaderFields headers = {}) {
    net::Response response;
    response.statusCode = status;
    response.headers = std::move(headers);
    return response;
}

// The neighbours 203, 302, 402, 405, 409, 432 and 600 fall to kind 1, showing that only the exact
// listed statuses are classified. 600 lies just above the 500 to 599 band.
TEST(ZVZNetworkResponseHandlerTest, KindsOfStatuses) {
    struct Case {
        int status;
        int64_t kind;
    } cases[] = {{200, 0}, {201, 0}, {202, 0}, {204, 0}, {304, 0}, {203, 1}, {302, 1}, {402, 1},
                 {405, 1}, {409, 1}, {432, 1}, {600, 1}, {400, 2}, {401, 2}, {403, 2}, {404, 2},
                 {406, 2}, {410, 2}, {411, 2}, {413, 2}, {419, 2}, {422, 2}, {431, 2}, {408, 3},
                 {500, 3}, {503, 3}, {599, 3}, {420, 4}, {429, 4}};
    for (const auto& c : cases) {
        int calls = 0;
        ZVZNetworkResponseHandler::clientResponseType(ZVZNetworkResponseHandlerTestResponse(c.status),
                                                      [&](int64_t kind, int64_t status) {
                                                          ++calls;
                                                          EXPECT_EQ(kind, c.kind) << c.status;
                                                          EXPECT_EQ(status, c.status);
                                                      });
        // Counting calls guards that the handler runs exactly once for every status.
        EXPECT_EQ(calls, 1);
    }
    // With no response the status reported is 0 and the kind is unexpected.
    ZVZNetworkResponseHandler::clientResponseType(std::nullopt, [](int64_t kind, int64_t status) {
        EXPECT_EQ(kind, 1);
        EXPECT_EQ(status, 0);
    });
}

// The response carries no Content-Type, so content_type must read as an empty string, not be
// absent. Kinds 3 and 4 both map to the retry code -1.
TEST(ZVZNetworkResponseHandlerTest, ErrorsCarryTheResponseKeys) {
    auto response = ZVZNetworkResponseHandlerTestResponse(404, {{"X-Request-Id", "r-9"}});
    EXPECT_FALSE(ZVZNetworkResponseHandler::errorForResponse(response, 0, 200));
    auto error = ZVZNetworkResponseHandler::errorForResponse(response, 2, 404);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "ZVZNetworkError");
    EXPECT_EQ(error->code(), -5);
    EXPECT_EQ(error->userInfo()["type"].integerValue(), 2);
    EXPECT_EQ(error->userInfo()["status_code"].integerValue(), 404);
    EXPECT_EQ(error->userInfo()["request_id"].string(), "r-9");
    EXPECT_EQ(error->userInfo()["content_type"].string(), "");
    EXPECT_EQ(ZVZNetworkResponseHandler::errorForResponse(response, 1, 302)->code(), -4);
    EXPECT_EQ(ZVZNetworkResponseHandler::errorForResponse(response, 3, 503)->code(), -1);
    EXPECT_EQ(ZVZNetworkResponseHandler::errorForResponse(response, 4, 429)->code(), -1);
}

// The case without a space, "application/json;charset=utf-8", fails because the separator is not
// found and the whole string is compared with Accept. "UTF-8" against "utf-8" passes because case
// is ignored. A missing Accept-Charset lets any charset through.
TEST(ZVZNetworkResponseHandlerTest, ContentTypeAgainstTheRequest) {
    struct Case {
        std::optional<std::string> accept, charset, contentType;
        bool matches;
    } cases[] = {
        {std::nullopt, std::nullopt, "text/html", true},
        {"application/json", "utf-8", std::nullopt, false},
        {"application/json", "utf-8", "application/json", true},
        {"application/json", "utf-8", "Application/JSON", true},
        {"application/json", "utf-8", "application/json; charset=UTF-8", true},
        {"application/json", "utf-8", "application/json;charset=utf-8", false},
        {"application/json", "utf-8", "application/json; charset=latin1", false},
        {"application/json", std::nullopt, "application/json; charset=latin1", true},
        {"application/json", "utf-8", "text/html", false},
    };
    for (const auto& c : cases) {
        net::Request request;
        if (c.accept) request.headers.set("Accept", *c.accept);
        if (c.charset) request.headers.set("Accept-Charset", *c.charset);
        net::HeaderFields headers;
        if (c.contentType) headers.set("Content-Type", *c.contentType);
        EXPECT_EQ(ZVZNetworkResponseHandler::contentTypeForResponse(
                      ZVZNetworkResponseHandlerTestResponse(200, headers), request),
                  c.matches)
            << c.contentType.value_or("(none)");
    }
}

// -1 is retried because it is neither listed nor inside the rejected range; the same code in
// another domain (-1001 under "other") is never retried.
TEST(ZVZNetworkResponseHandlerTest, RetryableTransportErrors) {
    int64_t notRetried[] = {-999,  -1000, -1002, -1007, -1010, -1012, -1013, -1022, -995, -1100,
                            -1101, -1103, -1200, -1201, -1202, -1203, -1204, -1205, -1206};
    int64_t retried[] = {-1001, -1003, -1004, -1005, -1009, -1102, -1011, -1};
    for (int64_t code : notRetried)
        EXPECT_FALSE(ZVZNetworkResponseHandler::retryableURLError(fnd::Error(net::kURLErrorDomain, code)))
            << code;
    for (int64_t code : retried)
        EXPECT_TRUE(ZVZNetworkResponseHandler::retryableURLError(fnd::Error(net::kURLErrorDomain, code)))
            << code;
    EXPECT_FALSE(ZVZNetworkResponseHandler::retryableURLError(fnd::Error("other", -1001)));
}

// The request sets Accept but no Accept-Charset, so only the media type is compared. The 200 with
// text/html shows that a mismatch keeps status_code 200 while reporting -4 without retry.
TEST(ZVZNetworkResponseHandlerTest, CompletedResponses) {
    net::Request request;
    request.headers.set("Accept", "application/json");
    struct Case {
        int status;
        const char* contentType;
        bool retry;
        std::optional<int64_t> code;
    } cases[] = {{200, "application/json", false, std::nullopt},
                 {200, "text/html", false, -4},
                 {404, "application/json", false, -5},
                 {302, "application/json", false, -4},
                 {503, "application/json", true, -1},
                 {429, "application/json", true, -1}};
    for (const auto& c : cases) {
        int calls = 0;
        ZVZNetworkResponseHandler::handleCompletedResponse(
            ZVZNetworkResponseHandlerTestResponse(c.status, {{"Content-Type", c.contentType}}), request,
            std::nullopt, [&](bool retry, std::optional<fnd::Error> error) {
                ++calls;
                EXPECT_EQ(retry, c.retry) << c.status;
                EXPECT_EQ(error ? std::optional(error->code()) : std::nullopt, c.code) << c.status;
                if (error) {
                    EXPECT_EQ(error->userInfo()["status_code"].integerValue(), c.status);
                }
            });
        // Guards that the block is called once, even for the content-mismatch path.
        EXPECT_EQ(calls, 1);
    }
    // A transport error comes through as it is; a cancellation is never retried.
    ZVZNetworkResponseHandler::handleCompletedResponse(std::nullopt, request,
                                                       fnd::Error(net::kURLErrorDomain, -999),
                                                       [](bool retry, std::optional<fnd::Error> error) {
                                                           EXPECT_FALSE(retry);
                                                           EXPECT_EQ(error->code(), -999);
                                                       });
}

// "-5" and "soon" both fall back to 2.0 and count as absent. "0" and "1.5" are used as they stand;
// exact double comparison is sound because strtod yields these values exactly.
TEST(ZVZNetworkResponseHandlerTest, RetryAfterAndCancelReason) {
    struct Case {
        std::optional<std::string> header;
        double value;
        bool present;
    } cases[] = {{std::nullopt, 2.0, false}, {"30", 30, true},     {"0", 0, true},
                 {"-5", 2.0, false},         {"soon", 2.0, false}, {"1.5", 1.5, true}};
    for (const auto& c : cases) {
        net::HeaderFields headers;
        if (c.header) headers.set("Retry-After", *c.header);
        auto response = ZVZNetworkResponseHandlerTestResponse(503, headers);
        EXPECT_EQ(ZVZNetworkResponseHandler::retryValueForResponse(response), c.value);
        EXPECT_EQ(ZVZNetworkResponseHandler::hasRetryValue(response), c.present);
    }
    // The reason is read only from a cancellation that carries a number under the key. A bare
    // cancellation and any other code both yield -1.
    fnd::Error cancelled(
        net::kURLErrorDomain, -999,
        fnd::Dictionary{{kZVZURLErrorBackgroundTaskCancelledReasonKey, fnd::Value(int64_t(2))}});
    EXPECT_EQ(ZVZNetworkResponseHandler::cancelReasonFromURLError(cancelled), 2);
    EXPECT_EQ(ZVZNetworkResponseHandler::cancelReasonFromURLError(fnd::Error(net::kURLErrorDomain, -999)),
              -1);
    EXPECT_EQ(ZVZNetworkResponseHandler::cancelReasonFromURLError(fnd::Error(net::kURLErrorDomain, -1001)),
              -1);
}

}  // namespace
