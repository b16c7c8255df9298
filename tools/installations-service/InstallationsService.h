#pragma once
// standin::InstallationsService — a local stand-in for the installations service, for
// tests and for trying the SDK by hand. It listens on 127.0.0.1 (an ephemeral port unless
// one is given), keeps installations in memory and answers:
//   POST   /v1/accounts/<project>/installations/                       register
//   POST   /v1/accounts/<project>/installations/<zid>/authTokens:issue   new auth token
//   DELETE /v1/accounts/<project>/installations/<zid>/                  delete
//
// Every header the SDK sends is checked (their values; the order they came in is not
// seen, the SDK's tests check it on the request they build): the API key's form (39 characters, "A" first,
// letters, digits, "-", "_"), the bundle ID, "application/json", the installation's own
// "ZIS_v2 <refresh token>" (token and delete; none on register), the client string, the
// log type 0–3, and the migration header (not empty when present). A failed check answers
// 400 (401 for a wrong or missing token) with the problems as JSON, and is kept with the
// request. Every request is printed (when a stream is given) and written as one JSON line
// (when a file is given).
//
// Scripted answers, per operation and consumed in order, replace or bend the next
// answers: a status (with the service's own error body), another ZID, an "expiresIn"
// text, fields left out, malformed JSON, a delay.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/standin/Listener.h"

namespace standin {

class InstallationsService {
  public:
    enum class Operation { Register, Token, Delete };
    static const char* operationName(Operation op);
    static std::optional<Operation> operationNamed(const std::string& name);

    struct Options {
        int port = 0;                       // 0: an ephemeral port
        std::string apiKey;                 // when set, the only key accepted
        std::string bundleID;               // when set, the only bundle ID accepted
        std::string projectID;              // when set, the only project accepted
        std::string expiresIn = "604800s";  // a week, as a real service gives
        std::string jsonLinesPath;          // one JSON object per request ("" = none)
        FILE* log = nullptr;                // each request printed here
    };

    struct Scripted {
        int status = 200;                      // not 2xx: an error answer, nothing changes
        std::optional<std::string> zid;        // register: assign this ZID instead
        std::optional<std::string> expiresIn;  // the token's "expiresIn" text
        std::vector<std::string> omit;         // fields left out ("zid", "refreshToken", "authToken",
                                               // "token", "expiresIn")
        bool malformed = false;                // a body that is not JSON
        double delay = 0;                      // real seconds before answering
    };
    // "500", "200,zid=ccc…,expiresIn=3600,omit=token,malformed,delay=0.5"
    static std::optional<Scripted> parseScripted(const std::string& answerText);

    struct Request {
        std::string method, path;
        Fields headers;  // as received, in order
        std::string body;
        std::optional<Operation> operation;
        std::vector<std::string> problems;  // failed header or body checks
        int status = 0;                     // what was answered
        std::string header(const std::string& name) const;
        bool hasHeader(const std::string& name) const;
    };

    struct Installation {
        std::string zid, appID, refreshToken, authToken;
        std::optional<std::string> migrationToken;
    };

    explicit InstallationsService(Options options);
    InstallationsService() : InstallationsService(Options{}) {}
    ~InstallationsService();
    InstallationsService(const InstallationsService&) = delete;
    InstallationsService& operator=(const InstallationsService&) = delete;

    int port() const { return listener_->port(); }
    std::string baseURL() const;

    void script(Operation op, Scripted answer);
    void clearScripts();

    std::vector<Request> requests() const;
    std::vector<Request> requests(Operation op) const;
    void clearRequests();
    // Real time, bounded.
    bool waitForRequests(size_t count, double seconds) const;

    std::vector<Installation> installations() const;
    std::optional<Installation> installation(const std::string& zid) const;
    // The service forgets an installation (as after a deletion elsewhere).
    void forget(const std::string& zid);

    void stop();

  private:
    void handle(const httplib::Request& req, httplib::Response& res);
    std::optional<Scripted> nextScripted(Operation op);
    void record(Request request);
    void checkCommonHeaders(Request& logged) const;

    Options options_;
    std::unique_ptr<Listener> listener_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<Operation, std::deque<Scripted>> scripts_;
    std::vector<Request> requests_;
    std::map<std::string, Installation> installations_;
    uint64_t counter_ = 0;
    bool stopped_ = false;
};

}  // namespace standin
