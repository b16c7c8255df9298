/*
 * Runs one HTTP request per object in a URL session of its own and reports the result once, on the
 * main queue. A POST first tries a background session that uploads from a temporary file in the
 * network directory, and falls back to an in-memory upload task. A GET is always a download task.
 * Its body is gathered by didReceiveData or read from the finished file. start stores the session,
 * request and handler under mutex_, registers the object in a process-wide weak map keyed by
 * session ID, and resumes the task. didComplete takes the handler and the data out, posts them,
 * sweeps the temporary files, invalidates the session and unregisters its identifier. System
 * handlers for background events are kept per identifier and run when a session reports that its
 * events are finished.
 */
#include "ruzoduve/utilities/VDUNetworkURLSession.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UUID.h"
#include "ruzoduve/utilities/VDUMutableDictionary.h"
#include "ruzoduve/utilities/VDUTransferLimits.h"

namespace {

// Age in seconds (one hour) past which entries of the network directory are deleted, at each POST
// start and at each completion.
constexpr double kTemporaryFileAge = 3600;

// The fetcher table lives for the process: an upload begun on a worker queue as the app
// quits may still register its session after main has returned.
std::mutex& fetcherLock() {
    static auto* m = new std::mutex;
    return *m;
}
// Values are weak, so the map never keeps a session object alive, and a lookup of an expired entry
// yields null.
std::map<std::string, std::weak_ptr<VDUNetworkURLSession>>& fetcherMap() {
    static auto* m = new std::map<std::string, std::weak_ptr<VDUNetworkURLSession>>;
    return *m;
}
// Process-wide, not per object, so a handler stored through one object can be taken by any other
// object's callSystemCompletionHandler for the same identifier.
VDUMutableDictionary<std::string, VDUNetworkURLSession::SystemCompletionHandler>& systemHandlers() {
    static auto* d = new VDUMutableDictionary<std::string, VDUNetworkURLSession::SystemCompletionHandler>();
    return *d;
}

// Guards both test hooks below, which are read from the main queue and from worker threads.
std::mutex& hooksLock() {
    static std::mutex m;
    return m;
}
// Empty by default, which means the real clock is used.
std::function<fnd::Date()>& dateProvider() {
    static std::function<fnd::Date()> f;
    return f;
}
VDUNetworkURLSession::SessionFactory& sessionFactory() {
    // Empty by default, which makes makeSession fall back to net::Session::make.
    static VDUNetworkURLSession::SessionFactory& f = *new VDUNetworkURLSession::SessionFactory;
    return f;
}

// The provider runs while hooksLock is held, so it must not call either setter of the test hooks.
// std::time gives whole seconds, which is enough for an age of one hour.
fnd::Date sessionClockNow() {
    std::lock_guard lock(hooksLock());
    return dateProvider() ? dateProvider()() : fnd::Date::fromUnix(double(std::time(nullptr)));
}

std::shared_ptr<net::Session> makeSession(net::SessionConfiguration config,
                                          std::shared_ptr<net::SessionDelegate> d) {
    // The factory is copied out under the lock and called after the lock is released, so a long
    // factory call never blocks the setters.
    VDUNetworkURLSession::SessionFactory factory;
    {
        std::lock_guard lock(hooksLock());
        factory = sessionFactory();
    }
    // Every URL session delivers its delegate calls on the main queue. A factory may return null,
    // which callers treat as a failure to create a session.
    if (factory) return factory(std::move(config), std::move(d), dispatch::Queue::main());
    return net::Session::make(std::move(config), std::move(d), dispatch::Queue::main());
}

// Tells an item that is not there from every other file error; callers stay silent on this case
// and log the others.
bool isNoSuchFile(const fnd::Error& e) {
    return e.domain() == fnd::kPosixErrorDomain && e.code() == ENOENT;
}

// The absolute URL of the request as a log context, or an empty string when the request has no
// URL.
VDPResolution urlContext(const net::Request& r) {
    return fnd::Value(r.url ? r.url->absoluteString() : std::string());
}

// One evaluation at a time in the process, as with the platform's trust evaluation.
std::mutex& trustLock() {
    static std::mutex m;
    return m;
}

}  // namespace

using SessionFactory = VDUNetworkURLSession::SessionFactory;

// Tag is private, so make is the only way to build an object, and every object is owned by a
// shared_ptr, as shared_from_this in start and in the challenge handling requires.
std::shared_ptr<VDUNetworkURLSession> VDUNetworkURLSession::make(
    std::weak_ptr<VDUNetworkLoggerDelegate> loggerDelegate) {
    return std::make_shared<VDUNetworkURLSession>(Tag{}, std::move(loggerDelegate));
}

// Each object gets a fresh ID, made of the prefix, "-" and a random UUID. networkDirectory_ stays
// empty when Application Support cannot be found. Then ensureTemporaryDirectoryExists returns
// false, so every POST goes from memory, and maybeRemoveTempFiles does nothing.
VDUNetworkURLSession::VDUNetworkURLSession(Tag, std::weak_ptr<VDUNetworkLoggerDelegate> loggerDelegate)
    : sessionID_(std::string(kVDUNetworkBackgroundSessionPrefix) + "-" + fnd::UUID::random().string()),
      loggerDelegate_(std::move(loggerDelegate)) {
    auto support = fnd::FileManager::defaultManager().directory(fnd::SandboxDirectory::ApplicationSupport);
    if (support) networkDirectory_ = *support + "/VDU/Network/VDUNetworkTemporaryDirectory";
}

// Passing null restores the real clock; TearDown in the tests does this.
void VDUNetworkURLSession::setDateProviderForTesting(std::function<fnd::Date()> provider) {
    std::lock_guard lock(hooksLock());
    dateProvider() = std::move(provider);
}

void VDUNetworkURLSession::setSessionFactoryForTesting(SessionFactory factory) {
    std::lock_guard lock(hooksLock());
    sessionFactory() = std::move(factory);
}

// Read under mutex_ because setSessionID may run on another thread, from
// fetcherWithSessionIdentifier.
std::string VDUNetworkURLSession::sessionID() const {
    std::lock_guard lock(mutex_);
    return sessionID_;
}

void VDUNetworkURLSession::setSessionID(std::string id) {
    std::lock_guard lock(mutex_);
    sessionID_ = std::move(id);
}

// One file per session ID. didComplete removes the file by recomputing this path, so the ID must
// stay the same from start to completion for the file to go at once rather than at the next age
// sweep.
std::string VDUNetworkURLSession::uploadingFilePath() const {
    return networkDirectory_ + "/VDUUpload_temp_" + sessionID();
}

// The object's address printed with %p; 32 bytes hold any pointer so formatted.
std::string VDUNetworkURLSession::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("<VDUNetworkURLSession ") + address + ">";
}

// The delegate is held weakly and locked for each call, so logging never keeps it alive.
void VDUNetworkURLSession::log(VDULoggerLevel level, int64_t code, const std::string& message,
                               std::vector<VDPResolution> contexts) {
    // Without a delegate the messages are dropped.
    if (auto d = loggerDelegate_.lock()) d->VDUNetwork_logWithLevel(level, code, message, contexts);
}

// Copies the request's headers, timeout and cache policy into the configuration, because a session
// takes these from its configuration rather than from the task.
void VDUNetworkURLSession::populate(net::SessionConfiguration& config, const net::Request& request) {
    config.additionalHeaders = request.headers;
    config.timeoutIntervalForRequest = request.timeoutInterval;
    config.requestCachePolicy = request.cachePolicy;
    // Uploads send bundles and take a short answer; GETs take configurations.
    const auto& limits = VDUTransferLimits::forKind(
        request.method == "POST" ? VDUTransferKind::AnalyticsUpload : VDUTransferKind::AnalyticsDownload);
    // The whole transfer ends at the smaller of the request timeout and the limit of its kind. For
    // example, a 60-second request with a 45-second limit would end after 45 seconds. Only the
    // exact method "POST" selects the upload limits; every other method gets the download limits.
    config.timeoutIntervalForResource = std::min(request.timeoutInterval, limits.totalSeconds);
    config.maximumResponseBodyBytes = limits.maximumBodyBytes;
}

std::optional<std::string> VDUNetworkURLSession::sessionIDFromAsyncPOSTRequest(const net::Request& request,
                                                                               CompletionHandler handler) {
    // The sweep runs before the new upload file is written, so it never removes the file of this
    // request.
    maybeRemoveTempFiles(networkDirectory_, kTemporaryFileAge);
    const std::string file = uploadingFilePath();
    std::shared_ptr<net::Session> session;
    std::shared_ptr<net::Task> task;
    // ensureTemporaryDirectoryExists is reached only when background transfers are on, so a
    // foreground POST never creates the directory.
    if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
        auto written = fnd::FileManager::defaultManager().writeFile(file, request.body.value_or(fnd::Data{}),
                                                                    true, 0600);
        // A failed write is logged as 901000 and leaves task null, so the body is sent from memory
        // below.
        if (!written) {
            log(VDULoggerLevelError, 901000, "Failed to write request data to file",
                {VDPResolution(written.error())});
        } else {
            excludeFromBackup(file);
            // The configuration's identifier is the session ID. didComplete and the background
            // events use this identifier to find the entry in the fetcher map.
            auto config = net::SessionConfiguration::backgroundConfiguration(sessionID());
            populate(config, request);
            session = makeSession(config, shared_from_this());
            // uploadTaskFromFile may return null, which leaves the memory path to run.
            if (session) task = session->uploadTaskFromFile(request, file);
        }
    }
    // Reached when background transfers are off, when the directory cannot be used, when the write
    // fails, or when no background session or task was made.
    if (!task) {
        auto config = net::SessionConfiguration::defaultConfiguration();
        populate(config, request);
        session = makeSession(config, shared_from_this());
        if (session) task = session->uploadTask(request, request.body.value_or(fnd::Data{}));
    }
    return start(session, task, request, std::move(handler));
}

std::optional<std::string> VDUNetworkURLSession::sessionIDFromAsyncGETRequest(const net::Request& request,
                                                                              CompletionHandler handler) {
    // A GET is a download task in both configurations; only the session kind follows the
    // background setting.
    auto config = backgroundNetworkEnabled_ ? net::SessionConfiguration::backgroundConfiguration(sessionID())
                                            : net::SessionConfiguration::defaultConfiguration();
    populate(config, request);
    // Answers are never stored in a URL cache, so each fetch asks the server again.
    config.urlCache = false;
    auto session = makeSession(config, shared_from_this());
    std::shared_ptr<net::Task> task = session ? session->downloadTask(request) : nullptr;
    return start(session, task, request, std::move(handler));
}

// Both session and task must be present for the request to start. Otherwise the result is reported
// through the handler, on the main queue and never during this call, and the return is nullopt.
std::optional<std::string> VDUNetworkURLSession::start(std::shared_ptr<net::Session> session,
                                                       std::shared_ptr<net::Task> task,
                                                       const net::Request& request,
                                                       CompletionHandler handler) {
    if (session && task) {
        {
            // State is stored before registration and resume, so any delegate call that follows
            // resume finds the handler and the request.
            std::lock_guard lock(mutex_);
            session_ = session;
            request_ = request;
            completionHandler_ = handler;
        }
        // Registering under an ID that another live object holds invalidates that object's
        // session.
        setSessionInFetcherMap(shared_from_this(), sessionID());
        task->resume();
        return sessionID();
    }
    // Cancels a session made for a task that could not be created, and starts nothing.
    if (session) session->invalidateAndCancel();
    callCompletionHandler(
        handler, std::nullopt, std::nullopt,
        VDUNetworkError(VDUNetworkErrorCodeSessionCreation, "Cannot create network session"));
    return std::nullopt;
}

void VDUNetworkURLSession::callCompletionHandler(const CompletionHandler& handler,
                                                 std::optional<net::Response> response,
                                                 std::optional<fnd::Data> data,
                                                 std::optional<fnd::Error> error) {
    // Every error is logged as 901017, even when there is no handler to receive it.
    if (error)
        log(VDULoggerLevelError, 901017, "Encounter network error. Code, error",
            {VDPResolution(fnd::Value(error->code())), VDPResolution(*error)});
    // With no handler, nothing is posted; a second didComplete takes this path after the first has
    // taken the handler.
    if (!handler) return;
    // The body is handed on, never copied: it may be as large as the transfer limit allows.
    dispatch::Queue::main().async([handler, response = std::move(response), data = std::move(data),
                                   id = sessionID(), error = std::move(error)]() mutable {
        handler(std::move(response), std::move(data), id, std::move(error));
    });
}

// Chunks are appended under mutex_. The buffer is created by the first chunk, so no data (nullopt)
// stays distinct from an empty body.
void VDUNetworkURLSession::didReceiveData(net::Session&, net::Task&, const fnd::Data& data) {
    std::lock_guard lock(mutex_);
    if (!downloadedData_) downloadedData_ = fnd::Data{};
    downloadedData_->insert(downloadedData_->end(), data.begin(), data.end());
}

void VDUNetworkURLSession::didFinishDownloading(net::Session&, net::Task&, const std::string& path) {
    // An empty path discards anything gathered so far, and the completion then carries no data.
    if (path.empty()) {
        log(VDULoggerLevelError, 901001, "Unable to read downloaded data from empty temp path");
        std::lock_guard lock(mutex_);
        downloadedData_.reset();
        return;
    }
    // The file's contents replace whatever didReceiveData has gathered; if the read fails, the
    // buffer is cleared and 901002 is logged.
    auto contents = fnd::FileManager::defaultManager().contentsOfFile(path);
    if (!contents)
        log(VDULoggerLevelError, 901002, "Cannot read the content of downloaded data",
            {VDPResolution(contents.error())});
    std::lock_guard lock(mutex_);
    if (contents)
        downloadedData_ = std::move(*contents);
    else
        downloadedData_.reset();
}

// Handler and data are moved out and cleared under the lock, so one task's result is delivered at
// most once.
void VDUNetworkURLSession::didComplete(net::Session& session, net::Task& task,
                                       const std::optional<fnd::Error>& transportError) {
    CompletionHandler handler;
    std::optional<fnd::Data> data;
    {
        std::lock_guard lock(mutex_);
        handler = std::move(completionHandler_);
        completionHandler_ = nullptr;
        data = std::move(downloadedData_);
        downloadedData_.reset();
    }
    auto response = task.response();
    // Cases: a response of any status, such as 500, gives the response with no error, even if the
    // transport reported one. No response and a transport error, such as a closed port, give that
    // error. No response and no error give code EmptyResponse.
    std::optional<fnd::Error> error = transportError;
    // An HTTP answer of any status is the result; the transport's error only without one.
    if (response)
        error.reset();
    else if (!error)
        error = VDUNetworkError(VDUNetworkErrorCodeEmptyResponse, "Network Error: Empty network response");
    // Without an answer, what arrived of a refused or broken body is nobody's to read.
    if (!response) data.reset();
    callCompletionHandler(handler, std::move(response), std::move(data), std::move(error));
    // The upload file goes at once. An absent file (a GET or an in-memory upload) returns ENOENT,
    // which removeTempItem ignores.
    removeTempItem(uploadingFilePath());
    maybeRemoveTempFiles(networkDirectory_, kTemporaryFileAge);
    // Other tasks of the session may finish before it is invalidated. Only a non-empty
    // configuration identifier is removed from the fetcher map, and removal logs nothing.
    session.finishTasksAndInvalidate();
    const auto& identifier = session.configuration().identifier;
    if (!identifier.empty()) setSessionInFetcherMap(nullptr, identifier);
}

void VDUNetworkURLSession::willPerformRedirection(net::Session&, net::Task&, const net::Response& response,
                                                  net::Request proposed, RedirectCompletion completion) {
    const int status = response.statusCode;
    // 300, 301, 302 and 307 are refused, and the redirect answer itself becomes the result. Any
    // other redirect, such as 303 or 308, follows the proposed request.
    if (status == 300 || status == 301 || status == 302 || status == 307)
        completion(std::nullopt);
    else
        completion(std::move(proposed));
}

void VDUNetworkURLSession::didReceiveChallenge(net::Session&, net::Task&,
                                               const net::AuthenticationChallenge& challenge,
                                               ChallengeCompletion completion) {
    // The request is copied under the lock only to give the logs below its URL.
    net::Request request;
    {
        std::lock_guard lock(mutex_);
        request = request_;
    }
    // Only server-trust challenges are examined here; every other method is left to the session's
    // default handling.
    if (challenge.authenticationMethod != net::AuthenticationChallenge::kMethodServerTrust) {
        completion(net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
    }
    if (!challenge.serverTrust) {
        log(VDULoggerLevelDebug, 901004, "Received empty server trust for host. Host", {urlContext(request)});
        completion(net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        return;
    }
    // A server that showed no certificate has no identity a credential could stand for.
    if (challenge.serverTrust->certificates().empty()) {
        log(VDULoggerLevelWarning, 901005, "Unable to verify server identity. Host", {urlContext(request)});
        completion(net::ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
        return;
    }
    // Logged before evaluation starts, so a challenge that is later cancelled logs 901006 as well
    // as 901007.
    log(VDULoggerLevelDebug, 901006, "Received SSL challenge for host. Host", {urlContext(request)});
    auto self = shared_from_this();
    auto trust = challenge.serverTrust;
    // Evaluation runs on the global queue, and the completion is called from there, not from the
    // main queue. self keeps the object alive until the evaluation ends.
    dispatch::Queue::global().async([self, trust, request, completion] {
        net::ServerTrust::Evaluation evaluation;
        {
            std::lock_guard lock(trustLock());
            evaluation = trust->evaluate();
        }
        bool trusted = false;
        // A status other than 0 means the check could not run. That is logged as 901008, and the
        // trust counts as untrusted, so the challenge is then cancelled with 901007 as well.
        if (evaluation.status != 0)
            self->log(VDULoggerLevelError, 901008, "Cannot evaluate server trust. Error, host",
                      {VDPResolution(fnd::Value(int64_t(evaluation.status))), urlContext(request)});
        else
            trusted = net::ServerTrust::isTrusted(evaluation.result);
        if (trusted) {
            completion(net::ChallengeDisposition::UseCredential, net::Credential::forTrust(trust));
        } else {
            self->log(VDULoggerLevelDebug, 901007, "Cancelling authentication challenge for host. Host",
                      {urlContext(request)});
            completion(net::ChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
        }
    });
}

// Logs 901003 and runs the system handler stored for the session's identifier, if one was stored.
void VDUNetworkURLSession::didFinishEventsForBackgroundSession(net::Session& session) {
    const std::string identifier = session.configuration().identifier;
    log(VDULoggerLevelDebug, 901003, "Background session finished", {VDPResolution(fnd::Value(identifier))});
    callSystemCompletionHandler(identifier);
}

// --- class side ----------------------------------------------------------------------------------

void VDUNetworkURLSession::setSessionInFetcherMap(const std::shared_ptr<VDUNetworkURLSession>& session,
                                                  const std::string& id) {
    // Holds the previous live object so that it can be dealt with after the map's lock is
    // released, keeping the lock only for the lookup and the change.
    std::shared_ptr<VDUNetworkURLSession> replaced;
    {
        std::lock_guard lock(fetcherLock());
        auto it = fetcherMap().find(id);
        if (it != fetcherMap().end()) replaced = it->second.lock();
        if (session)
            fetcherMap()[id] = session;
        else
            fetcherMap().erase(id);
    }
    // Re-registering the same object changes nothing. A different live object has its session
    // finished and invalidated. Only a replacement logs 901019, through the replaced object's
    // delegate; an erase does not.
    if (replaced && replaced != session) {
        if (session)
            replaced->log(VDULoggerLevelInfo, 901019, "Discarding session: " + replaced->description());
        if (auto s = replaced->URLSession()) s->finishTasksAndInvalidate();
    }
}

std::shared_ptr<VDUNetworkURLSession> VDUNetworkURLSession::sessionFromFetcherMapForSessionID(
    const std::string& id) {
    std::lock_guard lock(fetcherLock());
    auto it = fetcherMap().find(id);
    // Null when the ID is absent or its object has expired.
    return it == fetcherMap().end() ? nullptr : it->second.lock();
}

std::shared_ptr<VDUNetworkURLSession> VDUNetworkURLSession::fetcherWithSessionIdentifier(
    const std::string& identifier) {
    // A live object registered under the identifier is reused. Otherwise a new object, with no
    // logger delegate, takes the identifier and is registered.
    if (auto existing = sessionFromFetcherMapForSessionID(identifier)) return existing;
    auto created = make();
    created->setSessionID(identifier);
    setSessionInFetcherMap(created, identifier);
    return created;
}

void VDUNetworkURLSession::handleEventsForBackgroundURLSessionID(const std::string& identifier,
                                                                 SystemCompletionHandler handler) {
    // Identifiers without the background prefix are ignored silently: the handler is neither
    // stored nor called.
    if (identifier.rfind(kVDUNetworkBackgroundSessionPrefix, 0) != 0) return;
    auto fetcher = fetcherWithSessionIdentifier(identifier);
    if (!fetcher) {
        VDULogError("[VDUNetwork]", false, VDUFormat("I-NET%06ld", 900003L),
                    "Failed to retrieve background session with ID %@ after app is relaunched.", identifier);
        return;
    }
    fetcher->addSystemCompletionHandler(std::move(handler), identifier);
}

void VDUNetworkURLSession::addSystemCompletionHandler(SystemCompletionHandler handler,
                                                      const std::string& identifier) {
    // A null handler and an empty identifier are both logged and dropped.
    if (!handler) {
        log(VDULoggerLevelError, 901009, "Cannot store nil system completion handler in network");
        return;
    }
    if (identifier.empty()) {
        log(VDULoggerLevelError, 901010,
            "Cannot store system completion handler with empty network session identifier");
        return;
    }
    // A second handler for the same identifier is logged as 901011 and replaces the first, which
    // is then never called.
    if (systemHandlers().objectForKey(identifier))
        log(VDULoggerLevelWarning, 901011, "Got multiple system handlers for a single session ID",
            {VDPResolution(fnd::Value(identifier))});
    systemHandlers().setObject(std::move(handler), identifier);
}

void VDUNetworkURLSession::callSystemCompletionHandler(const std::string& identifier) {
    // The handler is taken out before it runs, so a second call for the same identifier finds
    // nothing and posts nothing.
    auto handler = systemHandlers().objectForKey(identifier);
    systemHandlers().removeObjectForKey(identifier);
    if (handler && *handler) dispatch::Queue::main().async(*handler);
}

// --- files ---------------------------------------------------------------------------------------

bool VDUNetworkURLSession::ensureTemporaryDirectoryExists() {
    auto& fm = fnd::FileManager::defaultManager();
    // An empty directory path means no upload file can be written, and the POST falls back to
    // memory.
    if (networkDirectory_.empty()) return false;
    // An existing directory is used as it is and is not marked for backup exclusion again.
    if (fm.isDirectory(networkDirectory_)) return true;
    // Not there is the usual case; anything else (no permission, a file in the way) is
    // worth a line before the creation that will likely fail too.
    if (auto reached = fm.attributesOfItem(networkDirectory_); !reached && !isNoSuchFile(reached.error()))
        log(VDULoggerLevelWarning, 901014, "Error while trying to access Network temp folder. Error",
            {VDPResolution(reached.error())});
    // Intermediate folders are created too (the true argument), with mode 0700. For example, a
    // file standing where a parent folder belongs makes this fail, which logs 901015 and returns
    // false.
    auto created = fm.createDirectory(networkDirectory_, true, 0700);
    if (!created) {
        log(VDULoggerLevelError, 901015, "Cannot create temporary directory. Error",
            {VDPResolution(created.error())});
        return false;
    }
    // Only a newly created directory is marked to be skipped by backups.
    excludeFromBackup(networkDirectory_);
    return true;
}

void VDUNetworkURLSession::excludeFromBackup(const std::string& path) {
    // An empty path is ignored, as when no directory could be found.
    if (path.empty()) return;
    if (!fnd::FileManager::defaultManager().setExcludedFromBackup(path, true))
        log(VDULoggerLevelError, 901016, "Cannot exclude temporary folder from iTunes backup", {});
}

void VDUNetworkURLSession::maybeRemoveTempFiles(const std::string& directory, double age) {
    if (directory.empty()) return;
    auto& fm = fnd::FileManager::defaultManager();
    auto entries = fm.contentsOfDirectory(directory);
    // A missing directory is the normal state before the first background upload, so it is silent;
    // other failures are logged at debug level.
    if (!entries) {
        if (!isNoSuchFile(entries.error()))
            log(VDULoggerLevelDebug, 901012, "Cannot get files from the temporary network folder. Error",
                {VDPResolution(entries.error())});
        return;
    }
    const double nowSeconds = sessionClockNow().unixSeconds();
    for (const auto& name : *entries) {
        const std::string path = directory + "/" + name;
        auto attributes = fm.attributesOfItem(path);
        if (!attributes) continue;
        // The difference is absolute, so a creation date more than `age` in the future also
        // qualifies. With an age of 3600, a file 3599 seconds old is kept and one 3601 seconds old
        // is removed; exactly 3600 is kept. Entries whose attributes cannot be read are skipped.
        if (std::fabs(nowSeconds - attributes->creationDate.unixSeconds()) > age) removeTempItem(path);
    }
}

void VDUNetworkURLSession::removeTempItem(const std::string& path) {
    if (path.empty()) return;
    auto removed = fnd::FileManager::defaultManager().removeItem(path);
    // An item already gone is not an error; every other failure is logged as 901013.
    if (!removed && !isNoSuchFile(removed.error()))
        log(VDULoggerLevelError, 901013, "Failed to remove temporary uploading data file. Error",
            {VDPResolution(fnd::Value(removed.error().localizedDescription()))});
}
