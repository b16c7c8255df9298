#pragma once
// net::Session — URL loading over HTTP/1.1 and HTTP/2 (chosen by ALPN), backed by libcurl.
//
// A session is made from a configuration, an optional delegate and a delegate queue (the
// main queue, a given one, or a serial queue of its own). It makes tasks:
//   - data tasks (the body to the delegate chunk by chunk, or whole to a completion),
//   - upload tasks (the body from memory or from a file),
//   - download tasks (the body into a temporary file, handed to the delegate or the
//     completion and removed when that call returns).
// A task does nothing until resume(); cancel() ends it with URLErrorCancelled.
//
// What a caller may rely on:
//  - Every delegate call and completion runs on the delegate queue, in this order per
//    task: the server-trust challenge (HTTPS: during the handshake of a new connection,
//    which waits for the answer; nothing of the request is sent before), data, redirects
//    (the delegate gets the proposed request and may replace or refuse it; the default
//    follows, up to the configuration's limit), the download, and the completion, exactly
//    once. Tasks with a completion get no data or completion
//    delegate calls.
//  - A challenge waiting for its answer holds up no other transfer. Default handling
//    checks the chain with net::ServerTrust and fails with URLErrorServerCertificateUntrusted
//    when it is not trusted; cancelling fails with URLErrorCancelled. The task's timeouts
//    run on while the delegate thinks.
//  - One TLS handshake per connection, and connections are kept for reuse within their
//    session only: the challenge comes once per connection (a task that reuses one of its
//    session's connections is not asked again), and another session, with its own
//    delegate, never inherits a decision. No TLS session is resumed (every new connection
//    shows its certificates).
//  - A connection the server closes before it takes the request (a kept-alive one as it is
//    reused, or a new one whose handshake outlasted the server's wait for the delegate's
//    answer) costs no failure: with no byte of an answer come, the request goes again, whole
//    (its body from the start, from memory or from a file), on a new connection, whose
//    challenge comes again (TransferPolicy says how often).
//  - A response with any HTTP status is a response, never an error. Errors are in
//    kURLErrorDomain (HttpMessage.h).
//  - Timeouts run on the dispatch clock: a task fails with URLErrorTimedOut when no data
//    moved for the request's timeout, or the whole transfer took the resource timeout.
//  - Response bodies with a Content-Encoding (gzip, deflate, br, zstd) arrive decoded.
//
// What every transfer is held to, whatever its delegate answers (servers and proxies are
// not trusted to be small, quick or honest; the session's TransferPolicy, made from its
// configuration, decides):
//  - Body size: a response body may grow to the configuration's maximumResponseBodyBytes,
//    counted after decoding, wherever it goes (kept in memory for a completion, handed to
//    the delegate chunk by chunk, written to a download file). A larger one, or a
//    Content-Length above it, ends the transfer as soon as it is seen: the task fails with
//    URLErrorCannotDecodeContentData when the body came encoded (a small answer that
//    inflates without bound) and URLErrorDataLengthExceedsMaximum otherwise, and has no
//    response.
//  - Time: besides the idle timeout, the whole task (redirects included) ends at the
//    configuration's timeoutIntervalForResource, however slowly bytes keep coming.
//  - Status: a status outside 100-599 is a malformed answer: URLErrorBadServerResponse,
//    no response, nothing of its body delivered.
//  - Redirects: never from HTTPS to anything else (once a task used HTTPS, every later
//    hop must): URLErrorAppTransportSecurityRequiresSecureConnection. On a hop to another
//    origin (scheme, host or port) only the fields of kFieldsKeptAcrossOrigins travel on,
//    from the request and the configuration alike, for the rest of the task: keys, tokens,
//    Authorization and identifiers stay with the origin they were meant for. A redirect
//    that would drop the body of a task that sends one (a 303, a 301 or 302 turned into a
//    GET, or a delegate's body-less answer) fails the task with URLErrorBadServerResponse
//    and no response: the body was not delivered, and a caller must not think it was.
//  - Downloads go to "Download_<pid>_<random>.tmp" in the sandbox's temporary directory,
//    removed when the delegate's call or the completion returns, when the task fails or
//    is redirected. Files of this name left by a process that no longer runs are removed
//    when the first session of a process is made.
//  - The session keeps its delegate until finishTasksAndInvalidate() (after the last
//    task) or invalidateAndCancel(); the delegate then gets didBecomeInvalid. Afterwards
//    no task can be made (the task calls answer null).
//  - Background sessions (an identifier) run in this process like the others; when the
//    application raises the background events of their identifier, the delegate hears
//    didFinishEventsForBackgroundSession once the session has no task left.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/net/EngineTask.h"
#include "platform/net/HttpMessage.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/TransferPolicy.h"

namespace net {

class Session;
class Task;

// The largest body a session keeps or takes by default.
inline constexpr uint64_t kDefaultResponseBodyLimit = uint64_t(64) << 20;

struct SessionConfiguration {
    enum class Kind { Default, Ephemeral, Background };
    static SessionConfiguration defaultConfiguration() { return {}; }
    static SessionConfiguration ephemeralConfiguration();
    static SessionConfiguration backgroundConfiguration(std::string identifier);

    Kind kind = Kind::Default;
    std::string identifier;          // background sessions only
    HeaderFields additionalHeaders;  // a request's own fields win
    double timeoutIntervalForRequest = 60.0;
    double timeoutIntervalForResource = 7 * 24 * 3600.0;
    CachePolicy requestCachePolicy = CachePolicy::UseProtocolCachePolicy;
    bool urlCache = false;  // there is no URL cache; kept for the callers
    int maximumRedirects = 16;
    // Counted after decoding, in memory or on disk (see above).
    uint64_t maximumResponseBodyBytes = kDefaultResponseBodyLimit;
};

struct AuthenticationChallenge {
    static constexpr const char* kMethodServerTrust = "NSURLAuthenticationMethodServerTrust";
    std::string authenticationMethod = kMethodServerTrust;
    std::string host;
    int port = 0;
    std::shared_ptr<const ServerTrust> serverTrust;  // null for other methods
};

struct Credential {
    std::shared_ptr<const ServerTrust> trust;
    static Credential forTrust(std::shared_ptr<const ServerTrust> t) { return Credential{std::move(t)}; }
};

enum class ChallengeDisposition {
    UseCredential,
    PerformDefaultHandling,
    CancelAuthenticationChallenge,
    RejectProtectionSpace
};

class SessionDelegate {
  public:
    virtual ~SessionDelegate() = default;
    using RedirectCompletion = std::function<void(std::optional<Request>)>;
    using ChallengeCompletion = std::function<void(ChallengeDisposition, std::optional<Credential>)>;

    virtual void didReceiveData(Session&, Task&, const fnd::Data&) {}
    virtual void willPerformRedirection(Session&, Task&, const Response&, Request proposed,
                                        RedirectCompletion completion) {
        completion(std::move(proposed));
    }
    virtual void didReceiveChallenge(Session&, Task&, const AuthenticationChallenge&,
                                     ChallengeCompletion completion) {
        completion(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    }
    // The file exists only during this call.
    virtual void didFinishDownloading(Session&, Task&, const std::string& /*path*/) {}
    virtual void didComplete(Session&, Task&, const std::optional<fnd::Error>&) {}
    virtual void didBecomeInvalid(Session&, const std::optional<fnd::Error>&) {}
    virtual void didFinishEventsForBackgroundSession(Session&) {}
};

using DataCompletion =
    std::function<void(std::optional<fnd::Data>, std::optional<Response>, std::optional<fnd::Error>)>;
// The file exists only during the call.
using DownloadCompletion =
    std::function<void(std::optional<std::string> path, std::optional<Response>, std::optional<fnd::Error>)>;

class Task : public std::enable_shared_from_this<Task>, private EngineTask {
  public:
    enum class Kind { Data, Upload, Download };
    enum class State { Suspended, Running, Canceling, Completed };
    ~Task();

    uint64_t taskIdentifier() const { return identifier_; }
    Kind kind() const { return kind_; }
    Request originalRequest() const { return original_; }
    Request currentRequest() const;
    std::optional<Response> response() const;
    std::optional<fnd::Error> error() const;
    State state() const;
    std::shared_ptr<Session> session() const { return session_; }
    // Body bytes of the current answer taken so far, after decoding: what the task holds
    // or wrote. Never above the configuration's maximumResponseBodyBytes.
    uint64_t countOfBytesReceived() const { return received_.load(); }

    void resume();
    void cancel();

  private:
    friend class Session;
    // The request body is `uploadData` from memory, or the file `uploadFile` (or none).
    Task(std::shared_ptr<Session> session, Kind kind, Request request, std::optional<fnd::Data> uploadData,
         std::string uploadFile, DataCompletion dataCompletion, DownloadCompletion downloadCompletion);
    // This task as the engine takes it: it keeps the task.
    std::shared_ptr<EngineTask> forEngine();

    // EngineTask: the engine's side of the task.
    Task& task() override { return *this; }
    std::unique_ptr<Transfer>& transfer() override { return transfer_; }
    ConnectionPool& connections() override;
    const std::optional<fnd::Data>& uploadData() const override { return uploadData_; }
    const std::string& uploadFile() const override { return uploadFile_; }
    bool keepsBody() const override { return bool(dataCompletion_); }
    void setReceived(uint64_t bytes) override { received_ = bytes; }
    void redirect(const Request& request) override;
    void answered(const Response& response) override;
    std::optional<Response> complete(const std::optional<fnd::Error>& error, bool keepResponse) override;
    bool callCompletion(fnd::Data& body, const std::string& downloadPath, const std::optional<Response>& response,
                        const std::optional<fnd::Error>& error) override;
    void finished() override;

    const uint64_t identifier_;
    const Kind kind_;
    const Request original_;
    // A task keeps its session; the session keeps its tasks only from resume() to their
    // completion, so a task nobody resumes holds nothing up.
    const std::shared_ptr<Session> session_;
    mutable std::mutex mutex_;
    Request current_;
    std::optional<Response> response_;
    std::optional<fnd::Error> error_;
    State state_ = State::Suspended;
    std::atomic<uint64_t> received_{0};
    std::optional<fnd::Data> uploadData_;  // engine thread once resumed
    const std::string uploadFile_;
    DataCompletion dataCompletion_;
    DownloadCompletion downloadCompletion_;
    std::unique_ptr<Transfer> transfer_;  // engine thread only
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    static constexpr size_t kBufferedBodyLimit = size_t(kDefaultResponseBodyLimit);
    static std::shared_ptr<Session> make(SessionConfiguration configuration,
                                         std::shared_ptr<SessionDelegate> delegate = nullptr,
                                         dispatch::Queue delegateQueue = {});
    ~Session();

    const SessionConfiguration& configuration() const { return configuration_; }
    const TransferPolicy& transferPolicy() const { return policy_; }
    const dispatch::Queue& delegateQueue() const { return queue_; }
    std::shared_ptr<SessionDelegate> delegate() const;

    std::shared_ptr<Task> dataTask(Request request, DataCompletion completion = nullptr);
    std::shared_ptr<Task> uploadTask(Request request, fnd::Data body, DataCompletion completion = nullptr);
    std::shared_ptr<Task> uploadTaskFromFile(Request request, std::string path,
                                             DataCompletion completion = nullptr);
    std::shared_ptr<Task> downloadTask(Request request, DownloadCompletion completion = nullptr);

    void finishTasksAndInvalidate();
    void invalidateAndCancel();
    bool isInvalidated() const;
    size_t taskCount() const;

    // What the system does for an application relaunched for a background session: the
    // live session with this identifier reports its events finished once it has no task
    // left. False when no session of this process has the identifier.
    static bool raiseBackgroundEvents(const std::string& identifier);
    // The application's side of that: raiseBackgroundEvents() first hands the identifier to
    // the relay (on the calling thread), as the system tells the app's delegate before the
    // session reports. None until the app installs one.
    using BackgroundEventsRelay = std::function<void(const std::string& identifier)>;
    static void setBackgroundEventsRelay(BackgroundEventsRelay relay);

  private:
    friend class Task;
    Session(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate,
            dispatch::Queue queue);
    std::shared_ptr<Task> makeTask(Task::Kind kind, Request request, std::optional<fnd::Data> uploadData,
                                   std::string uploadFile, DataCompletion dataCompletion,
                                   DownloadCompletion downloadCompletion);
    bool taskResumed(const std::shared_ptr<Task>& task);
    void taskFinished(const std::shared_ptr<Task>& task);  // on the delegate queue
    void checkIdle();                                      // on the delegate queue

    const SessionConfiguration configuration_;
    dispatch::Queue queue_;
    mutable std::mutex mutex_;
    std::shared_ptr<SessionDelegate> delegate_;
    std::set<std::shared_ptr<Task>> tasks_;  // resumed, not yet completed
    bool invalidating_ = false;
    bool invalidated_ = false;
    bool backgroundEventsRaised_ = false;
    const TransferPolicy policy_;
    std::shared_ptr<ConnectionPool> connections_;
};

}  // namespace net
