/*
 * Serves an analytics backend over HTTP. It serves configurations parsed from a small text format
 * by configFromText(), decodes, summarizes and logs upload batches, answers experiment requests,
 * and returns scripted replies by path prefix. Every request is recorded in requests_ under
 * mutex_, and changed_ is notified so that waitForRequests() can return. stop() sets stopped_ to
 * release waiters, then stops the listener. Handlers run on the listener's threads, so all shared
 * members are read and written under mutex_.
 */
#include "tools/analytics-service/AnalyticsService.h"

#include <httplib.h>

#include <chrono>
#include <sstream>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBAudienceLeafFilterResult.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventConfig.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/messages/VZAPBMeasurementBatch.h"
#include "analytics/messages/VZAPBMeasurementConfig.h"
#include "analytics/messages/VZAPBResultData.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/messages/VZAPBUserAttribute.h"
#include "analytics/model/VZAStringAdditions.h"
#include "ruzoduve/utilities/VDUGzip.h"
#include "tools/analytics-service/AudienceText.h"

namespace analytics_service {

namespace {

// Tells an absent field (nullopt) apart from one set to 0.
std::optional<int64_t> AnalyticsServiceInt64(const NANOMessageBase* message, int slot) {
    if (!NanoHasField(message, slot)) return std::nullopt;
    return NanoGetInt64(message, slot);
}

// Renders a parameter as text, checking string (quoted), then int, then double, in that order. A
// parameter with none of these shows its nested parameters, as in [a=1, b="x"], or [] when it has
// none.
std::string AnalyticsServiceParamText(const NANOMessageBase* param) {
    using namespace VZAPBSlot;
    if (NanoHasField(param, EventParam::kStringValue))
        return "\"" + NanoGetString(param, EventParam::kStringValue).value_or("") + "\"";
    if (NanoHasField(param, EventParam::kIntValue))
        return std::to_string(NanoGetInt64(param, EventParam::kIntValue));
    if (NanoHasField(param, EventParam::kDoubleValue)) {
        std::ostringstream out;
        out << NanoGetDouble(param, EventParam::kDoubleValue);
        return out.str();
    }
    auto nested = NanoGetMessageArray<VZAPBEventParam>(param, EventParam::kParamValue);
    std::string text = "[";
    for (size_t i = 0; i < nested.size(); ++i) {
        if (i) text += ", ";
        text += NanoGetString(nested[i].get(), EventParam::kName).value_or("") + "=" +
                AnalyticsServiceParamText(nested[i].get());
    }
    return text + "]";
}

}  // namespace

// Reads one keyword per line; text after '#' is dropped and blank lines are skipped. The first bad
// line ends parsing, with "line N: reason" in *problem when problem is non-null. A configuration
// without app_id fails. The result carries the encoded message, plus the app id and Last-Modified
// text used to serve it.
std::optional<ServedConfig> configFromText(const std::string& text, std::string* problem) {
    using namespace VZAPBSlot;
    VZAPBMeasurementConfig config;
    NanoObjectArray settings, events;
    AudienceText audiences;
    ServedConfig served;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    auto fail = [&](const std::string& why) -> std::optional<ServedConfig> {
        if (problem) *problem = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    while (std::getline(lines, line)) {
        ++number;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string keyword;
        if (!(words >> keyword)) continue;
        if (keyword == "version") {
            long long version = 0;
            if (!(words >> version)) return fail("version needs a number");
            NanoSetInt64(&config, MeasurementConfig::kVersion, version);
        } else if (keyword == "app_id" || keyword == "adzuv_app_id") {
            std::string id;
            if (!(words >> id)) return fail(keyword + " needs a value");
            NanoSetString(&config,
                          keyword == "app_id" ? MeasurementConfig::kAppId : MeasurementConfig::kAdzuvAppId,
                          fnd::Value(id));
            // Only app_id is kept for matching request paths; adzuv_app_id goes into the message
            // alone.
            if (keyword == "app_id") served.appID = id;
        } else if (keyword == "setting") {
            std::string name, value;
            if (!(words >> name >> value)) return fail("setting needs a name and a value");
            auto setting = std::make_shared<VZAPBSetting>();
            NanoSetString(setting.get(), Setting::kName, fnd::Value(name));
            NanoSetString(setting.get(), Setting::kValue, fnd::Value(value));
            settings.push_back(setting);
        } else if (keyword == "event") {
            std::string name, option;
            if (!(words >> name)) return fail("event needs a name");
            auto entry = std::make_shared<VZAPBEventConfig>();
            NanoSetString(entry.get(), EventConfig::kName, fnd::Value(name));
            while (words >> option) {
                auto eq = option.find('=');
                if (eq == std::string::npos) return fail("event option without '='");
                std::string key = option.substr(0, eq);
                // atoll gives 0 for a non-number, so "blacklisted=x" reads as false instead of
                // failing.
                long long value = std::atoll(option.c_str() + eq + 1);
                if (key == "blacklisted")
                    NanoSetBool(entry.get(), EventConfig::kBlacklisted, value != 0);
                else if (key == "custom_conversion")
                    NanoSetBool(entry.get(), EventConfig::kCustomConversion, value != 0);
                else if (key == "sampling_rate")
                    NanoSetInt32(entry.get(), EventConfig::kSamplingRate, int32_t(value));
                else
                    return fail("unknown event option " + key);
            }
            events.push_back(entry);
        } else if (keyword == "session_timeout") {
            // Seconds; the library reads the interval in milliseconds.
            double seconds = -1;
            // (At most about 31 years, so the milliseconds fit the integer they are written as.)
            if (!(words >> seconds) || !(seconds >= 0 && seconds <= 1e9))
                return fail("session_timeout needs seconds");
            auto setting = std::make_shared<VZAPBSetting>();
            NanoSetString(setting.get(), Setting::kName,
                          fnd::Value("measurement.session.default_timeout_interval"));
            NanoSetString(setting.get(), Setting::kValue,
                          fnd::Value(std::to_string(static_cast<int64_t>(seconds * 1000))));
            settings.push_back(setting);
        } else if (AudienceText::isKeyword(keyword)) {
            std::string why;
            if (!audiences.readLine(keyword, words, &why)) return fail(why);
        } else if (keyword == "last_modified") {
            // Takes the rest of the line after '#' removal, so spaces inside a date are kept; only
            // trailing whitespace is trimmed.
            std::getline(words >> std::ws, served.lastModified);
            while (!served.lastModified.empty() && std::isspace(uint8_t(served.lastModified.back())))
                served.lastModified.pop_back();
        } else {
            return fail("unknown keyword " + keyword);
        }
    }
    // Checked after all lines are read, so app_id may appear anywhere in the text.
    if (served.appID.empty()) {
        if (problem) *problem = "no app_id";
        return std::nullopt;
    }
    NanoSetArray(&config, MeasurementConfig::kSettings, settings);
    NanoSetArray(&config, MeasurementConfig::kEventConfig, events);
    // Audiences are set in the message only when some were read.
    if (!audiences.empty()) NanoSetArray(&config, MeasurementConfig::kAudiences, audiences.audiences());
    auto bytes = config.protoBuffer();
    // By now `number` is the count of lines read, so this error names the last line.
    if (!bytes) return fail("the configuration does not encode");
    served.body.assign(bytes->begin(), bytes->end());
    return served;
}

// TLS uses the leaf certificate made here, and only when the option asks for it; the listener
// options list GET and POST as the methods.
Service::Service(Options options) : options_(options), certificates_(standin::Certificates::make()) {
    standin::Listener::Options listen;
    listen.tls = options_.tls ? &certificates_.leaf : nullptr;
    listen.port = options_.port;
    listen.maxBody = options_.maxBody;
    listen.methods = {"GET", "POST"};
    listener_ = std::make_unique<standin::Listener>(
        listen, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

Service::~Service() {
    stop();
}

// stopped_ is set under the lock first, so a second stop returns at once and woken waiters see the
// flag. The listener is stopped after the lock is released.
void Service::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    changed_.notify_all();
    listener_->stop();
}

std::string Service::baseURL() const {
    return listener_->baseURL();
}

void Service::serveConfig(std::optional<ServedConfig> config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
}

void Service::setDeepLinkAnswer(std::string json) {
    std::lock_guard lock(mutex_);
    deepLinkAnswer_ = std::move(json);
}

// Each call adds a new queue for its prefix; queues added earlier are consulted first.
void Service::script(const std::string& pathPrefix, std::vector<Scripted> replies) {
    std::lock_guard lock(mutex_);
    scripts_.emplace_back(pathPrefix, std::deque<Scripted>(replies.begin(), replies.end()));
}

std::vector<Upload> Service::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

std::vector<Request> Service::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Service::clear() {
    std::lock_guard lock(mutex_);
    uploads_.clear();
    requests_.clear();
    scripts_.clear();
}

// True once `count` requests are recorded or stop() has run; false when the time runs out.
bool Service::waitForRequests(size_t count, double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return stopped_ || requests_.size() >= count; });
}

std::optional<Scripted> Service::takeScripted(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& [prefix, replies] : scripts_) {
        // Prefixes are checked in the order they were scripted. An exhausted queue is skipped, so
        // a later queue with an overlapping prefix takes over.
        if (path.rfind(prefix, 0) != 0 || replies.empty()) continue;
        Scripted reply = replies.front();
        replies.pop_front();
        return reply;
    }
    return std::nullopt;
}

void Service::print(const std::string& text) {
    if (!options_.print) return;
    std::fputs(text.c_str(), options_.print);
    std::fflush(options_.print);
}

// Copies the identifying fields and maps each event to its name and parameter texts. User
// attributes become text values, and audience results become their current data words.
BundleSummary Service::summarize(const VZAPBMeasurementBundle& bundle) {
    using namespace VZAPBSlot;
    BundleSummary summary;
    summary.appID = NanoGetString(&bundle, MeasurementBundle::kAppId).value_or("");
    summary.appInstanceID = NanoGetString(&bundle, MeasurementBundle::kAppInstanceId).value_or("");
    summary.resettableDeviceID = NanoGetString(&bundle, MeasurementBundle::kResettableDeviceId).value_or("");
    summary.vendorDeviceID = NanoGetString(&bundle, MeasurementBundle::kVendorDeviceId).value_or("");
    summary.uploadTimestamp = AnalyticsServiceInt64(&bundle, MeasurementBundle::kUploadTimestampMillis);
    summary.uploadingZavVersion = AnalyticsServiceInt64(&bundle, MeasurementBundle::kUploadingZavVersion);
    summary.checksum = AnalyticsServiceInt64(&bundle, MeasurementBundle::kChecksum);
    // The checksum is verified by clearing that field in a copy, re-encoding the copy and
    // comparing VZA64LSBMD5 of those bytes. If the copy does not encode, checksumValid keeps its
    // default.
    if (summary.checksum) {
        VZAPBMeasurementBundle cleared = bundle;
        NanoClearField(&cleared, MeasurementBundle::kChecksum);
        if (auto bytes = cleared.protoBuffer())
            summary.checksumValid = VZA64LSBMD5(*bytes) == *summary.checksum;
    }
    for (auto& event : NanoGetMessageArray<VZAPBEvent>(&bundle, MeasurementBundle::kEvents)) {
        summary.eventNames.push_back(NanoGetString(event.get(), Event::kName).value_or(""));
        auto& parameters = summary.eventParameters.emplace_back();
        // A repeated parameter name keeps the last value.
        for (auto& param : NanoGetMessageArray<VZAPBEventParam>(event.get(), Event::kParams))
            parameters[NanoGetString(param.get(), EventParam::kName).value_or("")] =
                AnalyticsServiceParamText(param.get());
    }
    for (auto& property :
         NanoGetMessageArray<VZAPBUserAttribute>(&bundle, MeasurementBundle::kUserAttributes)) {
        std::string value;
        if (NanoHasField(property.get(), UserAttribute::kStringValue))
            value = NanoGetString(property.get(), UserAttribute::kStringValue).value_or("");
        else if (NanoHasField(property.get(), UserAttribute::kIntValue))
            value = std::to_string(NanoGetInt64(property.get(), UserAttribute::kIntValue));
        else if (NanoHasField(property.get(), UserAttribute::kDoubleValue))
            value = std::to_string(NanoGetDouble(property.get(), UserAttribute::kDoubleValue));
        // An attribute with none of the three value fields maps to an empty string.
        summary.userProperties[NanoGetString(property.get(), UserAttribute::kName).value_or("")] = value;
    }
    auto words = [](const NANOMessageBase* result, int slot) {
        std::vector<uint64_t> out;
        auto data = NanoGetMessage<VZAPBResultData>(result, slot);
        if (!data) return out;
        // Only plain values are taken from the results array; other kinds of element are skipped.
        if (auto array = NanoGetArray(data.get(), ResultData::kResults))
            for (auto& element : *array)
                if (auto* value = std::get_if<fnd::Value>(&element)) out.push_back(value->unsignedValue());
        return out;
    };
    for (auto& result : NanoGetMessageArray<VZAPBAudienceLeafFilterResult>(
             &bundle, MeasurementBundle::kAudienceEvaluationResults)) {
        AudienceResultSummary audience;
        audience.audienceID = NanoGetInt32(result.get(), AudienceLeafFilterResult::kAudienceId);
        audience.newAudience = NanoGetBool(result.get(), AudienceLeafFilterResult::kNewAudience);
        audience.hasPrevious = NanoHasField(result.get(), AudienceLeafFilterResult::kPreviousData);
        audience.current = words(result.get(), AudienceLeafFilterResult::kCurrentData);
        summary.audiences.push_back(std::move(audience));
    }
    return summary;
}

// Writes indented text: a header line, then a line with the timestamp, version and checksum,
// absent values shown as "-". After that comes one line per event, per user property and per
// audience, with the result words in hexadecimal.
std::string Service::describe(const VZAPBMeasurementBundle& bundle, const BundleSummary& s) {
    using namespace VZAPBSlot;
    std::ostringstream out;
    auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
    out << "  bundle app_id=" << s.appID << " app_instance_id=" << s.appInstanceID
        << " resettable_device_id=" << (s.resettableDeviceID.empty() ? "-" : s.resettableDeviceID)
        << " vendor_device_id=" << (s.vendorDeviceID.empty() ? "-" : s.vendorDeviceID) << "\n";
    out << "    upload_timestamp_millis(4)=" << opt(s.uploadTimestamp)
        << " uploading_zav_version(18)=" << opt(s.uploadingZavVersion) << " checksum(47)="
        << (s.checksum ? std::to_string(*s.checksum) + (s.checksumValid ? " verified" : " MISMATCH") : "-")
        << "\n";
    for (auto& event : NanoGetMessageArray<VZAPBEvent>(&bundle, MeasurementBundle::kEvents)) {
        out << "    event " << NanoGetString(event.get(), Event::kName).value_or("")
            << " t=" << NanoGetInt64(event.get(), Event::kTimestampMillis);
        for (auto& param : NanoGetMessageArray<VZAPBEventParam>(event.get(), Event::kParams))
            out << " " << NanoGetString(param.get(), EventParam::kName).value_or("") << "="
                << AnalyticsServiceParamText(param.get());
        out << "\n";
    }
    for (const auto& [name, value] : s.userProperties)
        out << "    user_property " << name << "=" << value << "\n";
    for (const auto& audience : s.audiences) {
        out << "    audience(29) " << audience.audienceID << " new=" << (audience.newAudience ? 1 : 0)
            << " results=";
        if (audience.current.empty()) out << "-";
        for (size_t i = 0; i < audience.current.size(); ++i) {
            char word[24];
            // 24 bytes hold a comma, 16 hex digits and the terminator.
            std::snprintf(word, sizeof word, "%s%llx", i ? "," : "", (unsigned long long)audience.current[i]);
            out << word;
        }
        out << (audience.hasPrevious ? " previous" : "") << "\n";
    }
    return out.str();
}

// A scripted reply for the path takes precedence over every built-in route. The request is
// recorded in every case, after the response is set, and waiters are then woken.
void Service::handle(const httplib::Request& req, httplib::Response& res) {
    Request record;
    record.method = req.method;
    record.path = req.path;
    // Query parameters are joined back as name=value pairs with '&', without escaping, in the
    // order httplib holds them.
    for (const auto& [name, value] : req.params) {
        if (!record.query.empty()) record.query += "&";
        record.query += name + "=" + value;
    }
    for (auto& [name, value] : standin::lowerCaseFields(req)) record.headers[name] = value;
    if (auto scripted = takeScripted(req.path)) {
        record.status = scripted->status;
        // For a drop, the record keeps the scripted status, while the response itself is given
        // status 200.
        if (scripted->drop) {
            res.status = 200;
            standin::sendDropped(res, {}, "text/plain");
        } else {
            res.status = scripted->status;
            res.set_content("scripted\n", "text/plain");
        }
        print(req.method + " " + req.path + " -> scripted " +
              (scripted->drop ? "drop" : std::to_string(res.status)) + "\n");
    } else if (req.method == "POST" && req.path == "/a") {
        handleUpload(req.body, req.get_header_value("Content-Encoding") == "gzip", res, record);
    } else if (req.method == "POST" && req.path == "/sdk-exp") {
        handleExperiments(req.body, res, record);
    } else if (req.method == "GET" && req.path.rfind("/config/app/", 0) == 0) {
        // The rest of the path after "/config/app/" (12 characters) is the app id.
        handleConfig(req.path.substr(12), req.get_header_value("If-Modified-Since"), res, record);
    } else if (req.method == "GET" && req.path == "/adlink/conversion/app/deeplink") {
        std::string answer;
        {
            std::lock_guard lock(mutex_);
            answer = deepLinkAnswer_;
        }
        res.status = record.status = 200;
        res.set_content(answer, "application/json");
        print("GET /adlink/conversion/app/deeplink?" + record.query + " -> 200 " + answer + "\n");
    } else {
        res.status = record.status = 404;
        res.set_content("no such path\n", "text/plain");
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(record));
    }
    changed_.notify_all();
}

void Service::serveExperiments(std::optional<ServedExperiments> experiments) {
    std::lock_guard lock(mutex_);
    experiments_ = std::move(experiments);
}

std::vector<VZAPBExperimentRequest> Service::experimentRequests() const {
    std::lock_guard lock(mutex_);
    return experimentRequests_;
}

void Service::handleExperiments(const std::string& body, httplib::Response& res, Request& record) {
    fnd::Data bytes(body.begin(), body.end());
    // As for uploads: the HTTP library has normally inflated the body already.
    if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        auto inflated = vdu_dataByInflatingGzippedData(bytes);
        if (inflated) bytes = std::move(*inflated);
    }
    // An inflated body over maxInflated is treated like one that does not decode, and gets 400.
    auto request =
        bytes.size() <= options_.maxInflated ? VZAPBExperimentRequest::withBuffer(&bytes) : nullptr;
    if (!request) {
        res.status = record.status = 400;
        res.set_content("the body is no ExperimentRequest\n", "text/plain");
        print("POST /sdk-exp (" + std::to_string(body.size()) +
              " bytes) -> 400 the body is no ExperimentRequest\n");
        return;
    }
    VZAPBExperimentResponse answer;
    {
        std::lock_guard lock(mutex_);
        // The request is stored before the answer is built, and both happen under one lock.
        experimentRequests_.push_back(*request);
        if (experiments_) answer = experiments_->response();
    }
    std::string text =
        "POST /sdk-exp (" + std::to_string(body.size()) + " bytes)\n" + describeExperimentRequest(*request);
    auto encoded = answer.protoBuffer();
    std::optional<fnd::Data> compressed;
    // An answer that encodes to nothing, or fails to encode or compress, makes the reply 204.
    if (encoded && !encoded->empty()) compressed = vdu_dataByGzippingData(*encoded);
    if (compressed) {
        res.status = record.status = 200;
        res.set_content(std::string(compressed->begin(), compressed->end()), "application/x-protobuf");
        text += "  -> 200\n" + describeExperimentResponse(answer);
    } else {
        res.status = record.status = 204;
        text += "  -> 204 nothing served\n";
    }
    print(text);
}

void Service::handleUpload(const std::string& body, bool gzipped, httplib::Response& res, Request& record) {
    Upload upload;
    fnd::Data bytes(body.begin(), body.end());
    // The HTTP library inflates a gzip body as it reads it; a body that still carries the
    // gzip magic was compressed twice or came without the header, and is inflated here.
    if (bytes.size() >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b) {
        auto inflated = vdu_dataByInflatingGzippedData(bytes);
        // A body that carries the magic but does not inflate gets 400. Each later check runs only
        // while the status is still 0.
        if (!inflated) {
            upload.status = 400;
            upload.problem = "the body does not inflate";
        } else {
            bytes = std::move(*inflated);
        }
    }
    if (upload.status == 0 && bytes.size() > options_.maxInflated) {
        upload.status = 413;
        upload.problem = "the inflated body is over the limit";
    }
    std::unique_ptr<VZAPBMeasurementBatch> batch;
    if (upload.status == 0) {
        batch = VZAPBMeasurementBatch::withBuffer(&bytes);
        if (!batch) {
            upload.status = 400;
            upload.problem = "the body is no MeasurementBatch";
        }
    }
    std::string text =
        "POST /a (" + std::to_string(body.size()) + " bytes" + (gzipped ? " gunzipped" : "") + ")";
    if (batch) {
        // A decoded batch always gets 204, even when it holds no bundles.
        upload.status = 204;
        for (auto& bundle : NanoGetMessageArray<VZAPBMeasurementBundle>(
                 batch.get(), VZAPBSlot::MeasurementBatch::kBundles)) {
            upload.bundles.push_back(summarize(*bundle));
            upload.decoded.push_back(*bundle);
        }
        text += " -> 204, " + std::to_string(upload.bundles.size()) + " bundle(s)\n";
        for (size_t i = 0; i < upload.decoded.size(); ++i)
            text += describe(upload.decoded[i], upload.bundles[i]);
    } else {
        text += " -> " + std::to_string(upload.status) + " " + upload.problem + "\n";
    }
    res.status = record.status = upload.status;
    // Only error replies carry a body, which is the problem text.
    if (upload.status != 204) res.set_content(upload.problem + "\n", "text/plain");
    print(text);
    // The lock covers only the uploads list; handle() stores the request record separately.
    std::lock_guard lock(mutex_);
    uploads_.push_back(std::move(upload));
}

void Service::handleConfig(const std::string& appID, const std::string& ifModifiedSince,
                           httplib::Response& res, Request& record) {
    std::optional<ServedConfig> config;
    {
        std::lock_guard lock(mutex_);
        config = config_;
    }
    // 404 when no configuration is served or its app id differs from the one in the path.
    if (!config || config->appID != appID) {
        res.status = 404;
        res.set_content("no configuration for this app\n", "text/plain");
    } else if (!config->lastModified.empty() && ifModifiedSince == config->lastModified) {
        res.status = 304;
        res.set_header("Last-Modified", config->lastModified);
    } else {
        res.status = 200;
        if (!config->lastModified.empty()) res.set_header("Last-Modified", config->lastModified);
        standin::sendKnownLength(res, config->body, "application/x-protobuf");
    }
    record.status = res.status;
    print("GET /config/app/" + appID + " (If-Modified-Since: " +
          (ifModifiedSince.empty() ? "-" : ifModifiedSince) + ") -> " + std::to_string(res.status) + "\n");
}

}  // namespace analytics_service
