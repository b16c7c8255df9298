#pragma once
// telemetry::Collector — a stand-in for the telemetry upload service, on 127.0.0.1 and an
// ephemeral port (plain HTTP, or TLS with a leaf of a fresh test CA).
//
// Targets by path (any prefix before it): ".../log/v1/kvt" 1000, ".../log/v1/zll" 1001,
// ".../log/v1/csh" 1002, ".../dummy/api/very/long" 1003. For every POST it checks the
// headers ("Content-Type: application/x-protobuf", the target's User-Agent, the API key
// for 1001 to 1003 and none for 1000), inflates a gzip body, decodes the
// ZVRKVTBatchedLogRequest with the uploader's own generated code, records it, prints it
// (target, log source, client info, each event's time, zone, uptime, code, payload size
// and a preview) and, when asked, appends it as one JSON line to a file. The payloads of
// target 1002 are decoded as crash report messages (a payload that is none is noted, and
// answered as scripted); with
// a reports directory each report's files go to a folder of their own, and the printed text
// summarises each report (CrashReportSummary.h).
//
// Answers follow a per-target script of steps, taken in order; the last step repeats.
// Without a script a request is answered 200 with an empty body. A step may set the
// status, "Retry-After", a response wait (an encoded ZVRKVTLogResponse, gzipped on
// request), a redirect, a delay, a hold (the answer waits until release()), or a dropped
// connection. Checks come first: a body that is no request gets 400, a body over the limit
// 413, a missing or wrong key 401.

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ruzoduve/crash/ZVZReportMessageReader.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTProtoSupport.h"
#include "tools/standin/Certificates.h"
#include "tools/standin/Listener.h"

namespace telemetry {

struct Step {
    int status = 200;
    std::optional<int64_t> waitMillis;  // the body's next-request wait
    bool gzipBody = false;              // the body gzipped, with "Content-Encoding: gzip"
    std::string retryAfter;             // "Retry-After" when not empty
    std::string location;               // a redirect's "Location" (status 301/302)
    double delay = 0;                   // real seconds before answering
    bool hold = false;                  // answer only after release()
    bool drop = false;                  // close the connection in the middle of the body
};

struct Upload {
    int64_t target = 0;  // 0 when the path names none
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    bool gzipped = false;
    size_t bodyLength = 0;  // after inflating
    int status = 0;         // what was answered
    std::string problem;    // why it was refused, empty when accepted
    std::vector<ZVRKVTDecodedLogRequest> requests;
    std::vector<ZVZDecodedReport> reports;   // target 1002: one per event, in order
    std::vector<std::string> reportFolders;  // where each report's files went ("" for none)
    std::string reportProblem;               // why the payloads are no report messages
    size_t eventCount() const;
};

class Collector {
  public:
    struct Options {
        bool tls = false;
        std::string jsonLinesPath;     // append one JSON line per upload (empty: none)
        std::string reportsDirectory;  // crash reports' files go to folders here (empty: none)
        FILE* print = nullptr;         // print each upload here (null: silent)
        size_t maxBody = size_t(32) << 20;
        int port = 0;  // 0: ephemeral
    };
    explicit Collector(Options options);
    Collector() : Collector(Options{}) {}
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    int port() const { return listener_->port(); }
    std::string baseURL() const;  // "http://127.0.0.1:<port>" or "https://…"
    std::string urlForTarget(int64_t target) const;
    static std::optional<int64_t> targetForPath(const std::string& path);
    const standin::Certificates& certificates() const { return certificates_; }

    void script(int64_t target, std::vector<Step> steps);
    void clearScripts();
    std::vector<Upload> uploads() const;
    size_t uploadCount() const;
    // Waits (real time, bounded) until `count` uploads arrived.
    bool waitForUploads(size_t count, double seconds) const;
    // Held answers go out.
    void release();
    size_t heldCount() const;
    void stop();

    // One upload as a JSON line, and as the printed text.
    static std::string jsonLine(const Upload& upload);
    static std::string describe(const Upload& upload);

  private:
    void handle(const httplib::Request& req, httplib::Response& res);
    // Decodes a crash-report upload's payloads (reportProblem when one is none) and writes
    // each report's folder.
    void decodeReports(Upload& upload);
    Step nextStep(int64_t target);

    Options options_;
    standin::Certificates certificates_;
    std::unique_ptr<standin::Listener> listener_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<int64_t, std::vector<Step>> scripts_;
    std::map<int64_t, size_t> taken_;
    std::vector<Upload> uploads_;
    bool released_ = false;
    uint64_t releaseGeneration_ = 0;
    size_t held_ = 0;
    bool stopped_ = false;
    size_t reportsWritten_ = 0;
};

}  // namespace telemetry
