/*
 * Runs a local endpoint for telemetry uploads, used in tests. A standin::Listener passes POSTs to
 * handle. handle checks the path, size, headers and API key, decodes the batched log request and,
 * for target 1002, the crash report messages in its events. It then records an Upload, optionally
 * appends a JSON line for it, and prints a description. Answers come from a per-target script of
 * Steps taken in order, with the last step repeating; a step may hold the request until release()
 * or stop(), delay it, or drop the connection. mutex_ guards the scripts, uploads, held count,
 * release generation and stop flag, and changed_ wakes every waiter after each change.
 */
#include "tools/telemetry-collector/TelemetryCollector.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ruzoduve/data_transport/ZVRCOREndpoints.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTCompressionHelper.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTUploadOperation.h"
#include "tools/telemetry-collector/CrashReportSummary.h"

namespace telemetry {

namespace {

// Gives the path segment under "/log/v1/" for each known target. 1003 also has a name here, but
// urlForTarget gives it a path of its own.
const char* targetNameOf(int64_t target) {
    switch (target) {
        case 1000:
            return "kvt";
        case 1001:
            return "zll";
        case 1002:
            return "csh";
        case 1003:
            return "int";
        default:
            return "unknown";
    }
}

// Shows at most 24 bytes. If each byte is printable or a newline, they appear as quoted text with
// newlines turned into spaces, so "hi\n" shows as "hi ". Otherwise they appear as space-separated
// hex. A trailing " …" marks a longer payload.
std::string preview(const fnd::Data& payload) {
    const size_t n = std::min<size_t>(payload.size(), 24);
    bool printable = n > 0;
    for (size_t i = 0; i < n; ++i)
        if (!std::isprint(payload[i]) && payload[i] != '\n') printable = false;
    std::string out;
    if (printable) {
        out = "\"" + std::string(payload.begin(), payload.begin() + long(n)) + "\"";
        for (auto& c : out)
            if (c == '\n') c = ' ';
    } else {
        // Room for two hex digits, a space and the terminator.
        char hex[4];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, "%02x ", payload[i]);
            out += hex;
        }
        // Drops the trailing space after the last hex byte.
        if (!out.empty()) out.pop_back();
    }
    if (payload.size() > n) out += " …";
    return out;
}

}  // namespace

size_t Upload::eventCount() const {
    size_t n = 0;
    for (const auto& r : requests) n += r.events.size();
    return n;
}

Collector::Collector(Options options)
    : options_(std::move(options)), certificates_(standin::Certificates::make()) {
    standin::Listener::Options listen;
    // The listener is built in the body, after certificates_ exists, so the leaf pointer refers to
    // a constructed certificate.
    listen.tls = options_.tls ? &certificates_.leaf : nullptr;
    listen.port = options_.port;
    listen.maxBody = options_.maxBody;
    listen.methods = {"GET", "POST"};
    listener_ = std::make_unique<standin::Listener>(
        listen, [this](const httplib::Request& req, httplib::Response& res) {
            // A GET is answered 405 and is never recorded as an Upload.
            if (req.method == "GET") {
                res.status = 405;
                res.set_content("telemetry uploads are POSTs\n", "text/plain");
                return;
            }
            handle(req, res);
        });
}

Collector::~Collector() {
    stop();
}

// stopped_ is set once under the lock, so a stop() followed by the destructor is harmless. The
// notify wakes handlers that are held or delayed; they see stopped_ and return without an answer.
void Collector::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    changed_.notify_all();
    listener_->stop();
}

std::string Collector::baseURL() const {
    return listener_->baseURL();
}

std::string Collector::urlForTarget(int64_t target) const {
    // Target 1003 has its own path. An unknown target gets ".../log/v1/unknown", which
    // targetForPath does not map back, so such an upload is answered 404.
    if (target == 1003) return baseURL() + "/dummy/api/very/long";
    return baseURL() + "/log/v1/" + targetNameOf(target);
}

// Matching is by suffix, so any prefix is accepted: "/x/log/v1/kvt" gives 1000.
std::optional<int64_t> Collector::targetForPath(const std::string& path) {
    auto endsWith = [&](const std::string& suffix) {
        return path.size() >= suffix.size() &&
               path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    for (int64_t t : {1000, 1001, 1002})
        if (endsWith(std::string("/log/v1/") + targetNameOf(t))) return t;
    if (endsWith("/dummy/api/very/long")) return 1003;
    return std::nullopt;
}

// Replaces the target's script and starts it again from its first step.
void Collector::script(int64_t target, std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    scripts_[target] = std::move(steps);
    taken_[target] = 0;
}

void Collector::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
    taken_.clear();
}

// The caller must hold mutex_. A missing or empty script gives a default Step. With steps [A, B],
// the answers are A, B, B, B and so on, while the count keeps growing.
Step Collector::nextStep(int64_t target) {
    auto it = scripts_.find(target);
    if (it == scripts_.end() || it->second.empty()) return Step{};
    size_t& n = taken_[target];
    const Step step = it->second[std::min(n, it->second.size() - 1)];
    ++n;
    return step;
}

std::vector<Upload> Collector::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

size_t Collector::uploadCount() const {
    std::lock_guard lock(mutex_);
    return uploads_.size();
}

bool Collector::waitForUploads(size_t count, double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return uploads_.size() >= count; });
}

void Collector::release() {
    {
        std::lock_guard lock(mutex_);
        ++releaseGeneration_;
    }
    changed_.notify_all();
}

size_t Collector::heldCount() const {
    std::lock_guard lock(mutex_);
    return held_;
}

void Collector::handle(const httplib::Request& req, httplib::Response& res) {
    Upload upload;
    upload.path = req.path;
    for (auto& [name, value] : standin::lowerCaseFields(req)) upload.headers[name] = value;
    auto header = [&](const char* name) {
        auto it = upload.headers.find(name);
        return it == upload.headers.end() ? std::optional<std::string>() : it->second;
    };
    upload.gzipped = header("content-encoding").value_or("") == "gzip";
    upload.bodyLength = req.body.size();  // the library has inflated it already

    const auto target = targetForPath(req.path);
    upload.target = target.value_or(0);
    int status = 0;
    // The checks run in order and the first failure decides: a request with a wrong path and a
    // wrong Content-Type reports only 404.
    if (!target) {
        status = 404, upload.problem = "no upload target at this path";
    } else if (req.body.size() > options_.maxBody) {
        status = 413, upload.problem = "body too large";
    } else if (header("content-type").value_or("") != "application/x-protobuf") {
        status = 400, upload.problem = "Content-Type is not application/x-protobuf";
    } else if (header("user-agent").value_or("") != ZVRKVTUploadOperation::userAgentForTarget(*target)) {
        status = 400, upload.problem = "wrong User-Agent for the target";
    } else {
        // Target 1000 must arrive without an API key. Every other target must carry exactly the
        // key that ZVRKVTBuildAPIKey returns; a missing key never compares equal.
        const auto key = header("x-zoda-api-key");
        const bool wantsKey = *target != 1000;
        if (wantsKey && key != ZVRKVTBuildAPIKey())
            status = 401, upload.problem = key ? "wrong API key" : "no API key";
        else if (!wantsKey && key)
            status = 400, upload.problem = "an API key where none belongs";
    }
    if (status == 0) {
        std::string error;
        auto decoded = ZVRKVTDecodeBatchedLogRequest(reinterpret_cast<const uint8_t*>(req.body.data()),
                                                     req.body.size(), &error, options_.maxBody);
        // An empty body is rejected even if the decoder would accept it.
        if (!decoded || req.body.empty()) {
            status = 400,
            upload.problem = "not a batched log request: " + (req.body.empty() ? "empty body" : error);
        } else {
            upload.requests = std::move(*decoded);
        }
    }
    // Crash reports are decoded only for accepted uploads to 1002. A failure there fills
    // reportProblem but leaves the status alone.
    if (status == 0 && *target == 1002) decodeReports(upload);

    Step step;
    {
        std::lock_guard lock(mutex_);
        // Only accepted uploads take a script step. A rejected one gets a fresh Step with its
        // error status, so its scripted step is neither used nor consumed.
        if (status == 0) step = nextStep(*target);
    }
    if (status != 0) {
        step = Step{};
        step.status = status;
    }
    // The upload is recorded before any hold or delay, so uploads() and waitForUploads() already
    // see a held request.
    upload.status = step.status;
    if (!options_.jsonLinesPath.empty()) standin::appendJsonLine(options_.jsonLinesPath, jsonLine(upload));
    if (options_.print) {
        std::fputs(describe(upload).c_str(), options_.print);
        std::fflush(options_.print);
    }
    {
        std::lock_guard lock(mutex_);
        uploads_.push_back(upload);
    }
    changed_.notify_all();

    // The generation is read before waiting, so only a release() that comes after the request
    // arrived frees it. Each release() frees every request held at that moment. On stop() the
    // handler returns without setting an answer.
    if (step.hold) {
        std::unique_lock lock(mutex_);
        const uint64_t generation = releaseGeneration_;
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopped_ || releaseGeneration_ != generation; });
        --held_;
        if (stopped_) return;
    }
    // The delay ends early when the collector stops, and the handler then returns without an
    // answer.
    if (step.delay > 0) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::duration<double>(step.delay), [&] { return stopped_; }))
            return;
    }

    res.status = step.status;
    if (!step.retryAfter.empty()) res.set_header("Retry-After", step.retryAfter);
    if (!step.location.empty()) res.set_header("Location", step.location);
    std::string body;
    // A nonzero waitMillis makes the body an encoded log response, gzipped with a matching
    // Content-Encoding when the step asks for it. If encoding fails the body stays empty; if gzip
    // fails the plain bytes go out. Without waitMillis, the body is the problem text of a rejected
    // upload, or empty.
    if (step.waitMillis) {
        ZVRKVTLogResponseValue answer;
        answer.nextRequestWaitMillis = step.waitMillis;
        auto bytes = ZVRKVTEncodeLogResponse(answer);
        if (bytes) {
            if (step.gzipBody)
                if (auto gz = ZVRKVTCompressionHelper::gzippedData(*bytes)) {
                    bytes = std::move(gz);
                    res.set_header("Content-Encoding", "gzip");
                }
            body.assign(bytes->begin(), bytes->end());
        }
    } else if (!upload.problem.empty()) {
        body = upload.problem + "\n";
    }
    const char* type = step.waitMillis ? "application/x-protobuf" : "text/plain";
    // A drop sends a cut-off body; otherwise the whole body goes out with its length announced.
    if (step.drop)
        standin::sendDropped(res, std::move(body), type);
    else
        standin::sendKnownLength(res, std::move(body), type);
}

// Events without a payload are decoded as empty data. The first event that fails to decode
// discards every report of the upload and keeps only that error.
void Collector::decodeReports(Upload& upload) {
    for (const auto& request : upload.requests) {
        for (const auto& event : request.events) {
            std::string error;
            const fnd::Data empty;
            const fnd::Data& payload = event.payload ? *event.payload : empty;
            auto report =
                ZVZReportMessageReader::decode(payload.data(), payload.size(), &error, options_.maxBody);
            if (!report) {
                upload.reportProblem = "not a crash report message: " + error;
                upload.reports.clear();
                return;
            }
            upload.reports.push_back(std::move(*report));
        }
    }
    for (const auto& report : upload.reports) {
        std::string folder;
        if (!options_.reportsDirectory.empty()) {
            // Handlers can run at once, so the counter is shared under the lock. Folders are
            // numbered from 1 across all uploads: n=1 gives "report-0001", and n=12345 gives
            // "report-12345".
            size_t n;
            {
                std::lock_guard lock(mutex_);
                n = ++reportsWritten_;
            }
            char name[32];
            std::snprintf(name, sizeof name, "report-%04zu", n);
            folder = CrashReportSummary::writeFolder(report, options_.reportsDirectory, name);
        }
        // reportFolders stays parallel to reports, holding "" when no directory is set or the
        // folder could not be made.
        upload.reportFolders.push_back(folder);
    }
}

// Builds one line of JSON per upload. Invalid UTF-8 in any string is replaced instead of throwing.
// "apiKey" records only whether the header was present, and "reports" appears only when at least
// one report was decoded.
std::string Collector::jsonLine(const Upload& upload) {
    nlohmann::json j;
    j["target"] = upload.target;
    j["path"] = upload.path;
    j["gzipped"] = upload.gzipped;
    j["bodyLength"] = upload.bodyLength;
    j["status"] = upload.status;
    if (!upload.problem.empty()) j["problem"] = upload.problem;
    if (!upload.reportProblem.empty()) j["reportProblem"] = upload.reportProblem;
    j["userAgent"] = upload.headers.count("user-agent") ? upload.headers.at("user-agent") : "";
    j["apiKey"] = upload.headers.count("x-zoda-api-key") > 0;
    j["requests"] = nlohmann::json::array();
    for (const auto& r : upload.requests) {
        nlohmann::json jr;
        if (r.logSource) jr["logSource"] = *r.logSource;
        if (r.clientType) jr["clientType"] = *r.clientType;
        // Client info is keyed by its field number, written as a string.
        for (const auto& [field, text] : r.iosClientInfo) jr["iosClientInfo"][std::to_string(field)] = text;
        if (r.requestTimeMillis) jr["requestTimeMs"] = *r.requestTimeMillis;
        if (r.requestUptimeMillis) jr["requestUptimeMs"] = *r.requestUptimeMillis;
        jr["events"] = nlohmann::json::array();
        for (const auto& e : r.events) {
            nlohmann::json je;
            if (e.eventTimeMillis) je["timeMs"] = *e.eventTimeMillis;
            if (e.timezoneOffsetSeconds) je["zoneSeconds"] = *e.timezoneOffsetSeconds;
            if (e.eventUptimeMillis) je["uptimeMs"] = *e.eventUptimeMillis;
            if (e.eventCode) je["code"] = *e.eventCode;
            je["payloadSize"] = e.payload ? e.payload->size() : 0;
            if (e.payload) {
                // The payload's first 64 bytes, as hex, so tests can tell events apart.
                std::string hex;
                char b[3];
                // At most the first 64 bytes, which gives up to 128 hex characters; b holds two
                // digits and the terminator.
                for (size_t i = 0; i < std::min<size_t>(e.payload->size(), 64); ++i) {
                    std::snprintf(b, sizeof b, "%02x", (*e.payload)[i]);
                    hex += b;
                }
                je["payloadHead"] = hex;
            }
            jr["events"].push_back(je);
        }
        j["requests"].push_back(jr);
    }
    for (size_t i = 0; i < upload.reports.size(); ++i) {
        const auto& report = upload.reports[i];
        nlohmann::json jr;
        jr["sdkVersion"] = report.sdkVersion;
        jr["zavAppID"] = report.zavAppID;
        jr["platform"] = report.platform;
        jr["installationUUID"] = report.installationUUID;
        jr["buildVersion"] = report.buildVersion;
        jr["displayVersion"] = report.displayVersion;
        jr["files"] = nlohmann::json::object();
        for (const auto& file : report.files) jr["files"][file.name] = file.contents.size();
        jr["crashedThread"] = CrashReportSummary::crashedThreadFrames(report);
        if (i < upload.reportFolders.size() && !upload.reportFolders[i].empty())
            jr["folder"] = upload.reportFolders[i];
        j["reports"].push_back(jr);
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds a readable text block: a summary line, one line per request and per event, then each
// report's summary. A missing optional field prints as "-".
std::string Collector::describe(const Upload& upload) {
    std::ostringstream out;
    out << "upload to target " << upload.target << " (" << targetNameOf(upload.target) << ") " << upload.path
        << (upload.gzipped ? ", gzipped" : ", plain") << ", " << upload.bodyLength << " bytes -> "
        << upload.status;
    if (!upload.problem.empty()) out << " (" << upload.problem << ")";
    out << "\n";
    for (const auto& r : upload.requests) {
        // Client info fields are looked up by number and quoted, or shown as "-" when absent.
        auto info = [&](int field) {
            auto it = r.iosClientInfo.find(field);
            return it == r.iosClientInfo.end() ? std::string("-") : "\"" + it->second + "\"";
        };
        out << "  log source " << (r.logSource ? std::to_string(*r.logSource) : "-") << ", client type "
            << (r.clientType ? std::to_string(*r.clientType) : "-") << ", os " << info(3) << " " << info(4)
            << ", build " << info(5) << ", country " << info(6) << ", model " << info(7) << ", language "
            << info(8) << ", bundle " << info(11) << ", " << r.events.size() << " event(s)\n";
        for (const auto& e : r.events) {
            out << "    time " << (e.eventTimeMillis ? std::to_string(*e.eventTimeMillis) : "-")
                << " ms, zone " << (e.timezoneOffsetSeconds ? std::to_string(*e.timezoneOffsetSeconds) : "-")
                << " s, uptime " << (e.eventUptimeMillis ? std::to_string(*e.eventUptimeMillis) : "-")
                << " ms, code " << (e.eventCode ? std::to_string(*e.eventCode) : "-") << ", payload "
                << (e.payload ? std::to_string(e.payload->size()) : "-") << " bytes";
            if (e.payload && !e.payload->empty()) out << ": " << preview(*e.payload);
            out << "\n";
        }
    }
    if (!upload.reportProblem.empty()) out << "  " << upload.reportProblem << "\n";
    for (size_t i = 0; i < upload.reports.size(); ++i)
        out << CrashReportSummary::describe(upload.reports[i],
                                            i < upload.reportFolders.size() ? upload.reportFolders[i] : "");
    return out.str();
}

}  // namespace telemetry
