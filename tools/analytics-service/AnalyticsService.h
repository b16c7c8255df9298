#pragma once
// analytics_service::Service — a stand-in for the analytics services on 127.0.0.1 (plain
// HTTP, or TLS with a leaf of a fresh test CA), serving the three paths the analytics
// library uses:
//   POST "/a"  a gzip-compressed MeasurementBatch: inflated, decoded with the library's own
//              messages, recorded and printed bundle by bundle (events, user properties,
//              identifiers, fields 4 and 18, and field 47 checked by clearing it and
//              fingerprinting the re-encoded bundle); 204. A body that does not inflate or
//              decode gets 400; one over the size caps 413.
//   GET "/config/app/<app ID>"  the served MeasurementConfig, with "Last-Modified"; 304
//              when "If-Modified-Since" equals that text; 404 for another app ID or
//              while nothing is served.
//   GET "/adlink/conversion/app/deeplink"  the deferred deep link answer (JSON; "{}"
//              until one is set).
//   POST "/sdk-exp"  a gzip-compressed ExperimentRequest: inflated, decoded, recorded and
//              printed; the answer is the served snapshots and per-SDK statuses as a
//              gzip-compressed ExperimentResponse without a Content-Encoding header (the
//              client inflates the body itself); 204 while the answer would be empty.
// Scripted replies (status codes such as 429, 503 or 500, or a dropped connection) are
// taken per path prefix, in order, before the normal answer; each is used once.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/messages/VZAPBExperimentRequest.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "tools/analytics-service/ExperimentsAnswer.h"
#include "tools/standin/Certificates.h"
#include "tools/standin/Listener.h"

namespace analytics_service {

// The served configuration: the encoded MeasurementConfig for one app ID.
struct ServedConfig {
    std::string appID;
    std::string body;          // the raw bytes served (need not decode: tests serve damage)
    std::string lastModified;  // "Last-Modified" (none when empty)
};

// A configuration written as text, one item a line ("#" starts a comment):
//   version 7
//   app_id 1:123:ios:abc
//   adzuv_app_id 1:123:ios:abc
//   setting measurement.upload.interval 7200000
//   event first_open blacklisted=1 custom_conversion=0 sampling_rate=3
//   last_modified Sat, 12 Dec 2026 10:00:00 GMT
//   session_timeout 5      (seconds; the setting measurement.session.default_timeout_interval)
//   audience 7             (and its filter lines, as AudienceText.h describes)
// Nothing when a line is not understood (`problem` says which).
std::optional<ServedConfig> configFromText(const std::string& text, std::string* problem = nullptr);

struct Scripted {
    int status = 503;
    bool drop = false;  // close the connection in the middle of the answer
};

// One audience's result in a bundle (field 29): its current filter results as 64-bit words.
struct AudienceResultSummary {
    int32_t audienceID = 0;
    bool newAudience = false;
    bool hasPrevious = false;
    std::vector<uint64_t> current;
};

struct BundleSummary {
    std::string appID;                           // field 14
    std::string appInstanceID;                   // 21
    std::string resettableDeviceID;              // 19
    std::string vendorDeviceID;                  // 27
    std::optional<int64_t> uploadTimestamp;      // 4
    std::optional<int64_t> uploadingZavVersion;  // 18
    std::optional<int64_t> checksum;             // 47
    bool checksumValid = false;                  // 47 matches the re-encoded bundle
    std::vector<std::string> eventNames;
    // Each event's parameters as printed (strings quoted), in the order of eventNames.
    std::vector<std::map<std::string, std::string>> eventParameters;
    std::map<std::string, std::string> userProperties;
    std::vector<AudienceResultSummary> audiences;  // 29
};

struct Upload {
    int status = 0;
    std::string problem;
    std::vector<BundleSummary> bundles;
    std::vector<VZAPBMeasurementBundle> decoded;
};

struct Request {
    std::string method, path, query;
    std::map<std::string, std::string> headers;  // names in lower case
    int status = 0;
};

class Service {
  public:
    struct Options {
        bool tls = false;
        FILE* print = nullptr;                  // readable log of each request (null: silent)
        size_t maxBody = size_t(4) << 20;       // bytes over the wire
        size_t maxInflated = size_t(16) << 20;  // bytes after gunzip
        int port = 0;                           // 0: ephemeral
    };
    explicit Service(Options options);
    Service() : Service(Options{}) {}
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const { return listener_->port(); }
    std::string baseURL() const;  // "http://127.0.0.1:<port>" or "https://…"
    const standin::Certificates& certificates() const { return certificates_; }

    void serveConfig(std::optional<ServedConfig> config);
    void setDeepLinkAnswer(std::string json);
    void serveExperiments(std::optional<ServedExperiments> experiments);
    // The experiments requests received, decoded, in order.
    std::vector<VZAPBExperimentRequest> experimentRequests() const;
    // Replies for requests whose path starts with `pathPrefix`, used once each, in order.
    void script(const std::string& pathPrefix, std::vector<Scripted> replies);

    std::vector<Upload> uploads() const;
    std::vector<Request> requests() const;
    void clear();
    // Real time, bounded: until `count` requests have been answered.
    bool waitForRequests(size_t count, double seconds) const;

    void stop();

    // The readable form of one bundle (what is printed).
    static std::string describe(const VZAPBMeasurementBundle& bundle, const BundleSummary& summary);
    static BundleSummary summarize(const VZAPBMeasurementBundle& bundle);

  private:
    void handle(const httplib::Request& req, httplib::Response& res);
    void handleUpload(const std::string& body, bool gzipped, httplib::Response& res, Request& record);
    void handleConfig(const std::string& appID, const std::string& ifModifiedSince, httplib::Response& res,
                      Request& record);
    void handleExperiments(const std::string& body, httplib::Response& res, Request& record);
    std::optional<Scripted> takeScripted(const std::string& path);
    void print(const std::string& text);

    Options options_;
    standin::Certificates certificates_;
    std::unique_ptr<standin::Listener> listener_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<ServedConfig> config_;
    std::string deepLinkAnswer_ = "{}";
    std::optional<ServedExperiments> experiments_;
    std::vector<VZAPBExperimentRequest> experimentRequests_;
    std::vector<std::pair<std::string, std::deque<Scripted>>> scripts_;
    std::vector<Upload> uploads_;
    std::vector<Request> requests_;
    bool stopped_ = false;
};

}  // namespace analytics_service
