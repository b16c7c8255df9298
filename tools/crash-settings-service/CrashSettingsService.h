#pragma once
// standin::CrashSettingsService — a local stand-in for the crash reporter's settings
// service, for tests and for trying the SDK by hand. HTTPS only, with a leaf of the test
// CA (certificates().ca is what clients trust), on 127.0.0.1 and an ephemeral port unless
// one is given. It answers
//   GET /cfg/v2/platforms/<platform>/zav/<app id>/settings
// with the settings document of Options::settingsPath (read at each request), else a
// document of the built-in defaults, as "application/json". Other requests get 404.
//
// Scripted answers, consumed in order, replace the next answers: status, "Retry-After",
// content type, body, a dropped connection (half the body, then the connection closes).
// Every request (method, path, query, headers in the order they came) is kept, printed
// when a stream is given and appended as one JSON line when a file is given.

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/standin/Certificates.h"
#include "tools/standin/RequestLog.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace standin {

class CrashSettingsService {
  public:
    struct Options {
        int port = 0;               // 0: an ephemeral port
        std::string settingsPath;   // the document to serve ("" or unreadable: the defaults)
        std::string jsonLinesPath;  // one JSON object per request ("" = none)
        FILE* log = nullptr;        // each request printed here
    };

    struct Scripted {
        int status = 200;
        std::optional<std::string> retryAfter;   // "Retry-After" value
        std::optional<std::string> contentType;  // replaces "application/json"
        std::optional<std::string> body;         // replaces the document
        bool drop = false;                       // close the connection in the middle of the body
    };
    // "503", "503,retry-after=30", "200,type=text/html", "200,body={}", "200,drop".
    // A body runs to the end of the text (it may hold commas).
    static std::optional<Scripted> parseScripted(const std::string& text);

    struct Request {
        std::string method, path, query;
        Fields headers;  // as received, in order
        int status = 0;  // what was answered
        std::string header(const std::string& name) const;
        bool hasHeader(const std::string& name) const;
    };

    static const char* defaultDocument();

    CrashSettingsService() : CrashSettingsService(Options()) {}
    explicit CrashSettingsService(Options options);
    ~CrashSettingsService();
    CrashSettingsService(const CrashSettingsService&) = delete;
    CrashSettingsService& operator=(const CrashSettingsService&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>", the host the SDK is pointed at.
    std::string host() const;
    const Certificates& certificates() const { return certificates_; }

    void script(Scripted answer);
    void setSettingsPath(std::string path);
    std::vector<Request> requests() const;
    void clearRequests();
    // Waits (real time, bounded) until at least `count` requests were answered.
    bool waitForRequests(size_t count, double seconds) const;
    void stop();

  private:
    void record(Request request);
    void acceptLoop();
    void serve(int fd);

    Options options_;
    Certificates certificates_;
    SSL_CTX* context_ = nullptr;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread thread_;
    int port_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<Scripted> script_;
    std::vector<Request> requests_;
    bool stopped_ = false;
};

}  // namespace standin
