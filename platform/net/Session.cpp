// URL sessions: the sessions and tasks callers hold. A task's transfer is the engine's
// (SessionEngine.h): one thread of the process drives every transfer with curl and posts
// the results to the session's delegate queue.

#include "platform/net/Session.h"

#include <map>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/net/SessionEngine.h"

namespace net {

namespace {

// Identifiers start at 1 and are unique across all sessions; the counter is atomic because tasks
// are made on any thread.
std::atomic<uint64_t> nextTaskIdentifier{1};

std::mutex& backgroundLock() {
    static std::mutex m;
    return m;
}
// Background sessions by identifier, held weakly so that the registry never keeps a session alive.
// The map is allocated once and never destroyed, so it stays usable while the process exits.
std::map<std::string, std::weak_ptr<Session>>& backgroundSessions() {
    static std::map<std::string, std::weak_ptr<Session>>& m = *new std::map<std::string, std::weak_ptr<Session>>;
    return m;
}

}  // namespace

// --- Task ---------------------------------------------------------------------------------------

Task::Task(std::shared_ptr<Session> session, Kind kind, Request request, std::optional<fnd::Data> uploadData,
           std::string uploadFile, DataCompletion dataCompletion, DownloadCompletion downloadCompletion)
    : identifier_(nextTaskIdentifier++),
      kind_(kind),
      original_(request),
      session_(session),
      current_(std::move(request)),
      uploadData_(std::move(uploadData)),
      uploadFile_(std::move(uploadFile)),
      dataCompletion_(std::move(dataCompletion)),
      downloadCompletion_(std::move(downloadCompletion)) {}

Task::~Task() = default;

std::shared_ptr<EngineTask> Task::forEngine() {
    // Aliasing constructor: the engine's pointer shares ownership of the whole Task while pointing
    // at its EngineTask part, so the task lives as long as the engine holds it.
    return std::shared_ptr<EngineTask>(shared_from_this(), static_cast<EngineTask*>(this));
}

// The engine's thread writes these fields, so each getter returns a copy taken under the lock.
Request Task::currentRequest() const {
    std::lock_guard lock(mutex_);
    return current_;
}
std::optional<Response> Task::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}
std::optional<fnd::Error> Task::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}
Task::State Task::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Only a suspended task starts, so a second resume() does nothing. taskResumed fails only once
// invalidation has finished, so a task resumed during finishTasksAndInvalidate still runs.
void Task::resume() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Suspended) return;
        state_ = State::Running;
    }
    if (!session_->taskResumed(shared_from_this())) {
        // The session was invalidated meanwhile: the task ends at once, cancelled.
        SessionEngine::shared().post([self = shared_from_this()] {
            if (!self->transfer_) self->transfer_ = std::make_unique<Transfer>();
        });
        SessionEngine::shared().fail(forEngine(), urlError(URLErrorCancelled, original_.url));
        return;
    }
    SessionEngine::shared().start(forEngine());
}

void Task::cancel() {
    // Keeps the task alive until the end of the call. A completed or already canceling task is
    // left alone; otherwise fail() is called after the lock is released.
    auto self = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Completed || state_ == State::Canceling) return;
        // Suspended here means resume() was never called, so the engine has no transfer for this
        // task yet.
        const bool neverStarted = state_ == State::Suspended;
        state_ = State::Canceling;
        if (neverStarted) {
            // Not on the engine yet: give it a transfer so that the failure is reported.
            SessionEngine::shared().post([self] {
                if (!self->transfer_) self->transfer_ = std::make_unique<Transfer>();
            });
        }
    }
    SessionEngine::shared().fail(forEngine(), urlError(URLErrorCancelled, original_.url));
}

// --- Task, as the engine sees it ------------------------------------------------------------------

ConnectionPool& Task::connections() {
    return *session_->connections_;
}

// In effect the upload data becomes the redirected request's body, or none when it has no body;
// for example, a POST redirected to a GET without a body sends nothing.
void Task::redirect(const Request& request) {
    std::lock_guard lock(mutex_);
    current_ = request;
    if (!request.body || request.method == "GET") uploadData_.reset();
    if (request.body) uploadData_ = request.body;
}

void Task::answered(const Response& response) {
    std::lock_guard lock(mutex_);
    response_ = response;
}

// On error the error is kept and the response dropped unless keepResponse is set; on success the
// response is left as it was. Either way the task becomes Completed and the response to report is
// returned.
std::optional<Response> Task::complete(const std::optional<fnd::Error>& error, bool keepResponse) {
    std::lock_guard lock(mutex_);
    if (error) {
        error_ = error;
        if (!keepResponse) response_.reset();
    }
    state_ = State::Completed;
    return response_;
}

// At most one handler runs, and it is moved out first so that it can only run once. Data goes to
// it only when there is no error, and a file path only when the path is non-empty and there is no
// error. Returns false when the task has no completion handler.
bool Task::callCompletion(fnd::Data& body, const std::string& downloadPath, const std::optional<Response>& response,
                          const std::optional<fnd::Error>& error) {
    if (dataCompletion_) {
        std::optional<fnd::Data> data;
        if (!error) data = std::move(body);
        auto c = std::move(dataCompletion_);
        c(std::move(data), response, error);
        return true;
    }
    if (downloadCompletion_) {
        const bool haveFile = !downloadPath.empty() && !error;
        auto c = std::move(downloadCompletion_);
        c(haveFile ? std::optional<std::string>(downloadPath) : std::nullopt, response, error);
        return true;
    }
    return false;
}

void Task::finished() {
    // Removing the task from the session can finish a pending invalidation.
    session_->taskFinished(shared_from_this());
}

// --- Session --------------------------------------------------------------------------------

SessionConfiguration SessionConfiguration::ephemeralConfiguration() {
    SessionConfiguration c;
    c.kind = Kind::Ephemeral;
    return c;
}

SessionConfiguration SessionConfiguration::backgroundConfiguration(std::string identifier) {
    SessionConfiguration c;
    c.kind = Kind::Background;
    c.identifier = std::move(identifier);
    return c;
}

// policy_ reads configuration_ after it has been moved in, so configuration_ must stay declared
// before policy_ in Session.h.
Session::Session(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate,
                 dispatch::Queue queue)
    : configuration_(std::move(configuration)),
      queue_(std::move(queue)),
      delegate_(std::move(delegate)),
      policy_(TransferPolicy::Limits{configuration_.maximumResponseBodyBytes, configuration_.maximumRedirects,
                                     configuration_.timeoutIntervalForRequest,
                                     configuration_.timeoutIntervalForResource}),
      connections_(ConnectionPool::make()) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::make(SessionConfiguration configuration,
                                       std::shared_ptr<SessionDelegate> delegate,
                                       dispatch::Queue delegateQueue) {
    // Without a given queue, each session gets its own serial delegate queue.
    if (!delegateQueue) delegateQueue = dispatch::Queue::serial("net.session.delegate");
    auto session =
        std::shared_ptr<Session>(new Session(std::move(configuration), std::move(delegate), delegateQueue));
    SessionEngine::shared().sweepDownloads(fnd::FileManager::defaultManager().temporaryDirectory());
    // A later background session with the same identifier replaces this entry.
    if (session->configuration_.kind == SessionConfiguration::Kind::Background) {
        std::lock_guard lock(backgroundLock());
        backgroundSessions()[session->configuration_.identifier] = session;
    }
    return session;
}

std::shared_ptr<SessionDelegate> Session::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

bool Session::isInvalidated() const {
    std::lock_guard lock(mutex_);
    // True from the start of invalidation, not only once it has finished.
    return invalidating_ || invalidated_;
}

size_t Session::taskCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

std::shared_ptr<Task> Session::makeTask(Task::Kind kind, Request request, std::optional<fnd::Data> uploadData,
                                        std::string uploadFile, DataCompletion dataCompletion,
                                        DownloadCompletion downloadCompletion) {
    std::lock_guard lock(mutex_);
    // Returns null once invalidation has begun, or when the request has no URL. A request left at
    // UseProtocolCachePolicy takes the configuration's cache policy.
    if (invalidating_ || invalidated_ || !request.url) return nullptr;
    if (request.cachePolicy == CachePolicy::UseProtocolCachePolicy)
        request.cachePolicy = configuration_.requestCachePolicy;
    return std::shared_ptr<Task>(new Task(shared_from_this(), kind, std::move(request), std::move(uploadData),
                                          std::move(uploadFile), std::move(dataCompletion),
                                          std::move(downloadCompletion)));
}

bool Session::taskResumed(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(mutex_);
    if (invalidated_) return false;
    tasks_.insert(task);
    return true;
}

std::shared_ptr<Task> Session::dataTask(Request request, DataCompletion completion) {
    // Data and download tasks upload the request's own body; uploadTask sends the body it is given
    // instead.
    std::optional<fnd::Data> body = request.body;
    return makeTask(Task::Kind::Data, std::move(request), std::move(body), {}, std::move(completion), nullptr);
}

std::shared_ptr<Task> Session::uploadTask(Request request, fnd::Data body, DataCompletion completion) {
    return makeTask(Task::Kind::Upload, std::move(request), std::move(body), {}, std::move(completion), nullptr);
}

std::shared_ptr<Task> Session::uploadTaskFromFile(Request request, std::string path,
                                                  DataCompletion completion) {
    return makeTask(Task::Kind::Upload, std::move(request), std::nullopt, std::move(path), std::move(completion),
                    nullptr);
}

std::shared_ptr<Task> Session::downloadTask(Request request, DownloadCompletion completion) {
    std::optional<fnd::Data> body = request.body;
    return makeTask(Task::Kind::Download, std::move(request), std::move(body), {}, nullptr, std::move(completion));
}

void Session::taskFinished(const std::shared_ptr<Task>& task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.erase(task);
    }
    checkIdle();
}

// Does nothing while any task remains. Each pending report (background events, invalidation) is
// claimed under the lock so that it is sent once, then sent outside the lock. Once invalid, the
// session releases its delegate and removes its background entry, but only if that entry still
// points to this session and not to a newer one with the same identifier.
void Session::checkIdle() {
    std::shared_ptr<SessionDelegate> delegate;
    bool reportEvents = false, reportInvalid = false;
    {
        std::lock_guard lock(mutex_);
        if (!tasks_.empty()) return;
        delegate = delegate_;
        if (backgroundEventsRaised_) {
            backgroundEventsRaised_ = false;
            reportEvents = true;
        }
        if (invalidating_ && !invalidated_) {
            invalidated_ = true;
            reportInvalid = true;
        }
    }
    if (delegate && reportEvents) delegate->didFinishEventsForBackgroundSession(*this);
    if (reportInvalid) {
        if (delegate) delegate->didBecomeInvalid(*this, std::nullopt);
        std::lock_guard lock(mutex_);
        delegate_.reset();  // the session lets go of its delegate once invalid
        if (configuration_.kind == SessionConfiguration::Kind::Background) {
            std::lock_guard bg(backgroundLock());
            auto it = backgroundSessions().find(configuration_.identifier);
            if (it != backgroundSessions().end() && it->second.lock().get() == this)
                backgroundSessions().erase(it);
        }
    }
}

// Running tasks continue. If none remain, the posted checkIdle reports invalidation on the
// delegate queue; otherwise the last taskFinished does.
void Session::finishTasksAndInvalidate() {
    {
        std::lock_guard lock(mutex_);
        if (invalidating_) return;
        invalidating_ = true;
    }
    auto self = shared_from_this();
    queue_.async([self] { self->checkIdle(); });
}

void Session::invalidateAndCancel() {
    std::set<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(mutex_);
        if (invalidating_) return;
        invalidating_ = true;
        // Copied so that each cancel() runs without the session's lock held.
        tasks = tasks_;
    }
    for (auto& t : tasks) t->cancel();
    auto self = shared_from_this();
    queue_.async([self] { self->checkIdle(); });
}

namespace {
Session::BackgroundEventsRelay& backgroundEventsRelay() {
    // Never destroyed; it is read and written only under backgroundLock().
    static auto* relay = new Session::BackgroundEventsRelay;
    return *relay;
}
}  // namespace

void Session::setBackgroundEventsRelay(BackgroundEventsRelay relay) {
    std::lock_guard lock(backgroundLock());
    backgroundEventsRelay() = std::move(relay);
}

// Returns false when no live session has this identifier. The relay is called outside the lock.
// The flag then makes checkIdle send didFinishEventsForBackgroundSession at once if there are no
// tasks, or else once the last task finishes.
bool Session::raiseBackgroundEvents(const std::string& identifier) {
    std::shared_ptr<Session> session;
    BackgroundEventsRelay relay;
    {
        std::lock_guard lock(backgroundLock());
        auto it = backgroundSessions().find(identifier);
        if (it != backgroundSessions().end()) session = it->second.lock();
        relay = backgroundEventsRelay();
    }
    if (!session) return false;
    if (relay) relay(identifier);
    {
        std::lock_guard lock(session->mutex_);
        session->backgroundEventsRaised_ = true;
    }
    session->queue_.async([session] { session->checkIdle(); });
    return true;
}

}  // namespace net
