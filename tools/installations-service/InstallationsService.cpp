/*
 * A scriptable HTTP service for tests that answers installation registration, token and deletion
 * requests and keeps what it learned. Each request the listener receives goes to handle, which
 * names the operation from the method and path, takes the next scripted answer queued for that
 * operation, checks headers and body, and changes the installations map. It then applies the
 * script's status, field and malformation overrides, and record logs the request and wakes
 * waiters. One mutex guards the script queues, installations, logged requests, token counter and
 * stopped flag. Tests queue scripts before the requests they shape arrive, then read requests or
 * wait for them.
 */
#include "tools/installations-service/InstallationsService.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

namespace standin {

namespace {

using json = nlohmann::ordered_json;

// Accepts exactly the 64 characters of kAlphabet below: ASCII letters, digits, '-' and '_'.
bool installationsServiceIsKeyCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string installationsServiceRandomText(size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<unsigned char> bytes(length);
    RAND_bytes(bytes.data(), int(bytes.size()));
    std::string out;
    // The low six bits of each random byte index the 64-character alphabet, so a byte of 65 gives
    // 65 & 63 = 1, which is 'B'.
    for (unsigned char b : bytes) out += kAlphabet[b & 63];
    return out;
}

// A new ZID of the SDK's shape: 22 URL-safe characters beginning with "c" to "f".
std::string installationsServiceNewZID() {
    std::string zid = installationsServiceRandomText(22);
    // The second character's low two bits pick the first: a second character of 'B' (66) gives 66
    // & 3 = 2, so the ZID starts with 'e'.
    zid[0] = "cdef"[zid[1] & 3];
    return zid;
}

json installationsServiceError(int status, const std::vector<std::string>& problems) {
    std::string message;
    // Joins the problems with "; ", and an empty list gives an empty message.
    for (const auto& p : problems) message += (message.empty() ? "" : "; ") + p;
    return json{{"error", json{{"code", status}, {"message", message}}}};
}

}  // namespace

const char* InstallationsService::operationName(Operation op) {
    switch (op) {
        case Operation::Register:
            return "register";
        case Operation::Token:
            return "token";
        case Operation::Delete:
            return "delete";
    }
    // Reached only when op holds a value outside the three enumerators.
    return "?";
}

std::optional<InstallationsService::Operation> InstallationsService::operationNamed(const std::string& name) {
    if (name == "register") return Operation::Register;
    if (name == "token") return Operation::Token;
    if (name == "delete") return Operation::Delete;
    return std::nullopt;
}

// Reads "STATUS,key=value,...": "503,delay=1.5,omit=token" gives status 503, a 1.5 s delay and one
// omitted field. Because the loop runs while start equals the size, a trailing comma yields an
// empty part whose empty key is unknown, so "200," returns nothing, as does an empty text.
std::optional<InstallationsService::Scripted> InstallationsService::parseScripted(
    const std::string& answerText) {
    Scripted s;
    size_t start = 0;
    bool first = true;
    while (start <= answerText.size()) {
        size_t comma = answerText.find(',', start);
        std::string part =
            answerText.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        start = comma == std::string::npos ? answerText.size() + 1 : comma + 1;
        if (first) {
            first = false;
            char* end = nullptr;
            long status = std::strtol(part.c_str(), &end, 10);
            // The check on *end rejects trailing characters, so "200x" fails, as does any status
            // outside 100 to 599.
            if (part.empty() || *end || status < 100 || status > 599) return std::nullopt;
            s.status = int(status);
            continue;
        }
        auto eq = part.find('=');
        // A part without '=' gets an empty value, which is all "malformed" needs. "omit" may
        // repeat; a repeated "zid" or "expiresIn" keeps the last value, and an unreadable delay
        // reads as 0.
        std::string key = part.substr(0, eq), value = eq == std::string::npos ? "" : part.substr(eq + 1);
        if (key == "zid") {
            s.zid = value;
        } else if (key == "expiresIn") {
            s.expiresIn = value;
        } else if (key == "omit") {
            s.omit.push_back(value);
        } else if (key == "malformed") {
            s.malformed = true;
        } else if (key == "delay") {
            s.delay = std::strtod(value.c_str(), nullptr);
        } else {
            return std::nullopt;
        }
    }
    return s;
}

std::string InstallationsService::Request::header(const std::string& name) const {
    return fieldValue(headers, name);
}

bool InstallationsService::Request::hasHeader(const std::string& name) const {
    return hasField(headers, name);
}

InstallationsService::InstallationsService(Options options) : options_(std::move(options)) {
    Listener::Options listen;
    listen.port = options_.port;
    // All five methods reach handle, but only POST and DELETE on the known paths name an
    // operation; anything else is answered 404 and logged.
    listen.methods = {"GET", "POST", "PUT", "DELETE", "PATCH"};
    listener_ = std::make_unique<Listener>(
        listen, [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

InstallationsService::~InstallationsService() {
    stop();
}

// The flag is set once under the lock, so a second call returns early and the listener is stopped
// only once.
void InstallationsService::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    // Wakes waitForRequests so it ends now instead of running out its timeout.
    changed_.notify_all();
    listener_->stop();
}

std::string InstallationsService::baseURL() const {
    return listener_->baseURL();
}

void InstallationsService::script(Operation op, Scripted answer) {
    std::lock_guard lock(mutex_);
    // Answers queue per operation in order; each request of that operation takes the next one.
    scripts_[op].push_back(std::move(answer));
}

void InstallationsService::clearScripts() {
    std::lock_guard lock(mutex_);
    scripts_.clear();
}

std::optional<InstallationsService::Scripted> InstallationsService::nextScripted(Operation op) {
    std::lock_guard lock(mutex_);
    // The subscript creates an empty queue for an operation never scripted.
    auto& queue = scripts_[op];
    if (queue.empty()) return std::nullopt;
    Scripted s = queue.front();
    queue.pop_front();
    return s;
}

std::vector<InstallationsService::Request> InstallationsService::requests() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so callers can read it after the lock is released.
    return requests_;
}

std::vector<InstallationsService::Request> InstallationsService::requests(Operation op) const {
    std::vector<Request> out;
    for (auto& r : requests())
        if (r.operation == op) out.push_back(r);
    return out;
}

void InstallationsService::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool InstallationsService::waitForRequests(size_t count, double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        // The predicate also ends the wait on stop, and the second test then returns false unless
        // enough requests did arrive.
        return requests_.size() >= count || stopped_;
    }) && requests_.size() >= count;
}

std::vector<InstallationsService::Installation> InstallationsService::installations() const {
    std::lock_guard lock(mutex_);
    std::vector<Installation> out;
    for (const auto& [zid, i] : installations_) out.push_back(i);
    return out;
}

std::optional<InstallationsService::Installation> InstallationsService::installation(
    const std::string& zid) const {
    std::lock_guard lock(mutex_);
    auto it = installations_.find(zid);
    if (it == installations_.end()) return std::nullopt;
    return it->second;
}

void InstallationsService::forget(const std::string& zid) {
    std::lock_guard lock(mutex_);
    // Later token or delete requests for this ZID are then answered 404.
    installations_.erase(zid);
}

// Adds problems without answering; handle turns any problem into a 400. Empty apiKey or bundleID
// options accept any value, and a missing bundle identifier is not also reported as a mismatch.
void InstallationsService::checkCommonHeaders(Request& logged) const {
    auto& problems = logged.problems;
    const std::string key = logged.header("X-Zoda-Api-Key");
    if (!logged.hasHeader("X-Zoda-Api-Key")) {
        problems.push_back("missing X-Zoda-Api-Key");
    } else {
        // The key must have 39 characters, start with 'A' and use only key characters.
        bool form = key.size() == 39 && key[0] == 'A';
        for (unsigned char c : key) form = form && installationsServiceIsKeyCharacter(c);
        if (!form) problems.push_back("X-Zoda-Api-Key is not of the key form");
        if (!options_.apiKey.empty() && key != options_.apiKey)
            problems.push_back("X-Zoda-Api-Key is not this app's");
    }
    const std::string bundle = logged.header("X-Ios-Bundle-Identifier");
    if (bundle.empty()) problems.push_back("missing X-Ios-Bundle-Identifier");
    if (!options_.bundleID.empty() && !bundle.empty() && bundle != options_.bundleID)
        problems.push_back("X-Ios-Bundle-Identifier is not this app's");
    if (logged.header("Content-Type") != "application/json")
        problems.push_back("Content-Type is not application/json");
    if (logged.header("X-ruzoduve-client").empty()) problems.push_back("missing X-ruzoduve-client");
    const std::string logType = logged.header("X-ruzoduve-client-log-type");
    // The log type must be a single digit from 0 to 3.
    if (logType.size() != 1 || logType[0] < '0' || logType[0] > '3')
        problems.push_back("X-ruzoduve-client-log-type is not 0 to 3");
}

void InstallationsService::handle(const httplib::Request& req, httplib::Response& res) {
    Request logged;
    logged.method = req.method;
    logged.path = req.path;
    logged.body = req.body;
    // The library keeps the fields sorted by name: the order they came in is not seen here.
    logged.headers = receivedFields(req);
    // Compiled once for all requests. Registration and deletion paths end in a slash, token paths
    // in ":issue".
    static const std::regex registerPath(R"(^/v1/accounts/([^/]+)/installations/$)");
    static const std::regex tokenPath(R"(^/v1/accounts/([^/]+)/installations/([^/]+)/authTokens:issue$)");
    static const std::regex deletePath(R"(^/v1/accounts/([^/]+)/installations/([^/]+)/$)");
    std::smatch m;
    std::string project, zid;
    if (req.method == "POST" && std::regex_match(req.path, m, registerPath)) {
        logged.operation = Operation::Register;
        project = m[1];
    } else if (req.method == "POST" && std::regex_match(req.path, m, tokenPath)) {
        logged.operation = Operation::Token;
        project = m[1];
        zid = m[2];
    } else if (req.method == "DELETE" && std::regex_match(req.path, m, deletePath)) {
        logged.operation = Operation::Delete;
        project = m[1];
        zid = m[2];
    }

    auto answer = [&](int status, const json& body) {
        // Puts the status in the log entry as well as in the response.
        logged.status = status;
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    // Unknown requests consume no script and skip every header check.
    if (!logged.operation) {
        logged.problems.push_back("unknown request");
        answer(404, installationsServiceError(404, logged.problems));
        record(std::move(logged));
        return;
    }
    const Operation op = *logged.operation;
    // The script is taken before any check, so a request later rejected with 400, 401 or 404 still
    // uses it up.
    auto scripted = nextScripted(op);
    if (scripted && scripted->delay > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(scripted->delay, 30.0)));

    checkCommonHeaders(logged);
    if (!options_.projectID.empty() && project != options_.projectID)
        logged.problems.push_back("unknown project");
    // With exceptions off, unparsable text becomes a discarded value rather than throwing.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) logged.problems.push_back("body is not a JSON object");

    int status = 200;
    json reply = json::object();
    {
        // Held while installations_ and counter_ change, so concurrent registrations get distinct
        // counter values.
        std::lock_guard lock(mutex_);
        if (op == Operation::Register) {
            if (logged.hasHeader("Authorization"))
                logged.problems.push_back("Authorization on a registration");
            if (logged.hasHeader("x-zoda-zis-ios-iid-migration-auth") &&
                logged.header("x-zoda-zis-ios-iid-migration-auth").empty())
                logged.problems.push_back("empty x-zoda-zis-ios-iid-migration-auth");
            if (body.is_object()) {
                if (body.value("authVersion", "") != "ZIS_v2")
                    logged.problems.push_back("authVersion is not ZIS_v2");
                if (!body.contains("appId") || !body["appId"].is_string() ||
                    body["appId"].get<std::string>().empty())
                    logged.problems.push_back("missing appId");
                if (!body.contains("sdkVersion") || !body["sdkVersion"].is_string() ||
                    body["sdkVersion"].get<std::string>().rfind("i:", 0) != 0)
                    logged.problems.push_back("sdkVersion is not i:<version>");
                if (!body.contains("zid") || !body["zid"].is_string())
                    logged.problems.push_back("missing zid");
            }
            // Any problem found so far, header or body, answers 400 whatever the script says.
            if (!logged.problems.empty()) {
                status = 400;
            } else if (!scripted || (scripted->status >= 200 && scripted->status < 300)) {
                Installation inst;
                inst.zid = body["zid"].get<std::string>();
                if (inst.zid.empty()) inst.zid = installationsServiceNewZID();
                // The ZID comes from the body, is generated when empty, and is replaced by a
                // scripted one; a ZID already present is overwritten.
                if (scripted && scripted->zid) inst.zid = *scripted->zid;
                inst.appID = body["appId"].get<std::string>();
                // One counter serves both tokens, so the first registration gets rt-1-… and
                // at-2-….
                inst.refreshToken =
                    "rt-" + std::to_string(++counter_) + "-" + installationsServiceRandomText(16);
                inst.authToken =
                    "at-" + std::to_string(++counter_) + "-" + installationsServiceRandomText(16);
                if (logged.hasHeader("x-zoda-zis-ios-iid-migration-auth"))
                    inst.migrationToken = logged.header("x-zoda-zis-ios-iid-migration-auth");
                installations_[inst.zid] = inst;
                reply["name"] = "projects/" + project + "/installations/" + inst.zid;
                reply["zid"] = inst.zid;
                reply["refreshToken"] = inst.refreshToken;
                reply["authToken"] = json{{"token", inst.authToken}, {"expiresIn", options_.expiresIn}};
            }
        } else {
            auto it = installations_.find(zid);
            const std::string authorization = logged.header("Authorization");
            // Order decides the status: problems give 400, an unknown ZID 404, and only then is
            // Authorization checked, against "ZIS_v2 " plus the stored refresh token, for 401.
            if (!logged.problems.empty()) {
                status = 400;
            } else if (it == installations_.end()) {
                status = 404;
                logged.problems.push_back("no installation " + zid);
            } else if (authorization != "ZIS_v2 " + it->second.refreshToken) {
                status = 401;
                logged.problems.push_back("Authorization is not this installation's ZIS_v2 token");
            } else if (!scripted || (scripted->status >= 200 && scripted->status < 300)) {
                if (op == Operation::Token) {
                    // Only the auth token is renewed; the refresh token stays valid.
                    it->second.authToken =
                        "at-" + std::to_string(++counter_) + "-" + installationsServiceRandomText(16);
                    reply["token"] = it->second.authToken;
                    reply["expiresIn"] = options_.expiresIn;
                } else {
                    installations_.erase(it);
                }
            }
        }
    }
    // A non-2xx scripted status is used only when the checks passed, and the problems then name
    // it.
    if (status == 200 && scripted && (scripted->status < 200 || scripted->status >= 300)) {
        status = scripted->status;
        logged.problems.push_back("scripted " + std::to_string(status));
    }
    if (status != 200) {
        answer(status, installationsServiceError(status, logged.problems));
        record(std::move(logged));
        return;
    }
    if (scripted) {
        // A 2xx script's status, such as 201, replaces 200.
        status = scripted->status;
        // The token object is the register answer's "authToken", or the whole token answer.
        const bool nested = op == Operation::Register && reply.contains("authToken");
        // A deletion answer has no token object, so expiresIn is not set there.
        if (scripted->expiresIn && op != Operation::Delete) {
            if (nested) {
                reply["authToken"]["expiresIn"] = *scripted->expiresIn;
            } else {
                reply["expiresIn"] = *scripted->expiresIn;
            }
        }
        for (const auto& field : scripted->omit) {
            // Each omitted field is removed from the nested authToken and from the top level, so
            // omit=token on a registration drops authToken.token.
            if (nested && reply["authToken"].contains(field)) reply["authToken"].erase(field);
            if (reply.contains(field)) reply.erase(field);
        }
        // Any change to the installations stays made; only the reply is a truncated JSON text with
        // the scripted status.
        if (scripted->malformed) {
            logged.status = status;
            res.status = status;
            res.set_content("{\"zid\": \"unterminated", "application/json");
            record(std::move(logged));
            return;
        }
    }
    answer(status, reply);
    record(std::move(logged));
}

void InstallationsService::record(Request request) {
    // Held during the writes, so lines of requests finishing together do not interleave.
    std::lock_guard lock(mutex_);
    if (options_.log) {
        FILE* out = options_.log;
        fprintf(out, "%s %s -> %d%s%s\n", request.method.c_str(), request.path.c_str(), request.status,
                request.operation ? " " : "", request.operation ? operationName(*request.operation) : "");
        for (const auto& [k, v] : request.headers) fprintf(out, "  %s: %s\n", k.c_str(), v.c_str());
        if (!request.body.empty()) fprintf(out, "  body: %s\n", request.body.c_str());
        for (const auto& p : request.problems) fprintf(out, "  problem: %s\n", p.c_str());
        fflush(out);
    }
    if (!options_.jsonLinesPath.empty()) {
        json line{{"method", request.method},
                  {"path", request.path},
                  {"operation", request.operation ? operationName(*request.operation) : nullptr},
                  {"status", request.status},
                  {"headers", json::array()},
                  {"body", request.body},
                  {"problems", request.problems}};
        for (const auto& [k, v] : request.headers) line["headers"].push_back(json::array({k, v}));
        // The replace handler substitutes invalid UTF-8 in headers or body instead of throwing,
        // and dump(-1) keeps the record on one line.
        appendJsonLine(options_.jsonLinesPath, line.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    requests_.push_back(std::move(request));
    // Wakes waitForRequests, whose count now includes this request.
    changed_.notify_all();
}

}  // namespace standin
