#include "platform/net/SessionEngine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FirstFrameGate.h"
#include "platform/net/DownloadFiles.h"
#include "platform/net/TransferPolicy.h"

namespace net {

namespace {

// The longest sleep of the engine thread while no transfer runs (a command wakes it sooner).
constexpr int kSessionEngineIdleWaitMs = 60'000;

int64_t urlErrorForCurl(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            return URLErrorCannotConnectToHost;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLErrorCannotFindHost;
        case CURLE_OPERATION_TIMEDOUT:
            return URLErrorTimedOut;
        case CURLE_URL_MALFORMAT:
            return URLErrorBadURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLErrorUnsupportedURL;
        case CURLE_PEER_FAILED_VERIFICATION:
            return URLErrorServerCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
            return URLErrorSecureConnectionFailed;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return URLErrorNetworkConnectionLost;
        case CURLE_BAD_CONTENT_ENCODING:
            return URLErrorCannotDecodeContentData;
        case CURLE_WEIRD_SERVER_REPLY:
            return URLErrorBadServerResponse;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLErrorHTTPTooManyRedirects;
        case CURLE_READ_ERROR:
            return URLErrorFileDoesNotExist;
        case CURLE_WRITE_ERROR:
            return URLErrorCannotWriteToFile;
        default:
            return URLErrorUnknown;
    }
}

}  // namespace

// --- the engine thread --------------------------------------------------------------------------

SessionEngine& SessionEngine::shared() {
    static SessionEngine* engine = new SessionEngine;  // lives for the process: transfers may end at exit
    return *engine;
}

// libcurl is loaded and started on the engine thread (CurlLibrary.h): the first
// request, often made on the main thread at launch, does not wait for it.
SessionEngine::SessionEngine() {
    std::thread([this] { run(); }).detach();
}

void SessionEngine::post(std::function<void()> command) {
    dispatch::detail::Activity::get().inc();
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
        started = started_;
    }
    // Before the engine thread has started libcurl it has not yet taken the commands:
    // it finds this one when it does.
    if (started) curl_multi_wakeup(multi_);
}

void SessionEngine::sweepDownloads(std::string directory) {
    post([this, directory = std::move(directory)] {
        if (directory.empty() || !swept_.insert(directory).second) return;
        DownloadFiles::removeLeftovers(directory);
    });
}

void SessionEngine::run() {
    // Loading libcurl's tree holds the dynamic loader's lock for tens of milliseconds; at
    // launch it waits for the first frame, so that the main thread's thread starts do not
    // wait for it. Requests made meanwhile wait in the commands.
    fnd::FirstFrameGate::wait();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    {
        std::lock_guard lock(mutex_);
        started_ = true;
    }
    for (;;) {
        std::deque<std::function<void()>> commands;
        {
            std::lock_guard lock(mutex_);
            commands.swap(commands_);
        }
        for (auto& c : commands) {
            c();
            dispatch::detail::Activity::get().dec();
        }
        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            EngineTask* raw = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
            CURLcode result = msg->data.result;
            auto it = running_.find(raw);
            if (it == running_.end()) continue;
            auto task = it->second;
            finishedTransfer(task, result);
        }
        // Handshakes that paused on a certificate chain since the last pass.
        for (const auto& [raw, task] : running_) {
            auto& t = *task->transfer();
            if (t.gate && t.gate->state() == TrustGate::State::Waiting && !t.trustAsked) askChallenge(task);
        }
        // Transfers under way are looked at ten times a second (a handshake may have paused
        // meanwhile); without any the thread sleeps until a command wakes it or curl's own
        // timers (its connection cache) are due, so an idle app has no network wake-ups.
        int fds = 0;
        curl_multi_poll(multi_, nullptr, 0, running_.empty() ? kSessionEngineIdleWaitMs : 100, &fds);
    }
}

// --- one transfer -------------------------------------------------------------------------------

// The task of curl's callback: its transfer moves now (the idle timeout counts from here).
EngineTask* SessionEngine::moved(void* user) {
    auto* task = static_cast<EngineTask*>(user);
    task->transfer()->lastActivity = dispatch::Clock::now();
    return task;
}

size_t SessionEngine::onHeader(char* data, size_t size, size_t count, void* user) {
    EngineTask* task = moved(user);
    auto& t = *task->transfer();
    const size_t n = size * count;
    const ResponseHeadLine line = parseResponseHeadLine(std::string_view(data, n));
    if (line.kind == ResponseHeadLine::Status) {
        // A new answer (after 100 Continue or a proxy's): its own status and fields.
        t.response.headers = HeaderFields{};
        t.sawStatus = true;
        t.response.statusCode = line.statusCode;
        t.response.httpVersion = line.httpVersion;
        if (!TransferPolicy::isValidStatus(line.statusCode)) {
            t.badStatus = true;
            return 0;  // ends the transfer before any of its body is read
        }
    } else if (line.kind == ResponseHeadLine::Field) {
        t.response.headers.add(line.name, line.value);
    }
    return n;
}

size_t SessionEngine::onWrite(char* data, size_t size, size_t count, void* user) {
    EngineTask* task = moved(user);
    auto& t = *task->transfer();
    const size_t n = size * count;
    auto session = task->task().session();
    if (!session) return 0;
    // Counted after decoding: a small encoded answer must not inflate without bound, in
    // memory or on disk.
    const uint64_t taken = task->task().countOfBytesReceived();
    if (!session->transferPolicy().bodyFits(taken + n)) {
        t.tooLarge = true;
        return 0;
    }
    task->setReceived(taken + n);
    const bool redirect = TransferPolicy::isRedirect(t.response.statusCode, t.response.headers);
    if (redirect || task->keepsBody()) {
        t.buffered.insert(t.buffered.end(), data, data + n);
        return n;
    }
    if (task->task().kind() == Task::Kind::Download) {
        if (!t.download) return 0;
        return fwrite(data, 1, n, t.download);
    }
    fnd::Data chunk(data, data + n);
    auto self = task->task().shared_from_this();
    session->delegateQueue().async([session, self, chunk = std::move(chunk)] {
        if (auto d = session->delegate()) d->didReceiveData(*session, *self, chunk);
    });
    return n;
}

size_t SessionEngine::onRead(char* data, size_t size, size_t count, void* user) {
    EngineTask* task = moved(user);
    auto& t = *task->transfer();
    const size_t n = size * count;
    if (t.uploadFile) {
        size_t got = fread(data, 1, n, t.uploadFile);
        if (got == 0 && ferror(t.uploadFile)) return CURL_READFUNC_ABORT;
        return got;
    }
    const auto& body = *task->uploadData();
    size_t take = std::min(n, body.size() - t.uploadOffset);
    if (take) std::memcpy(data, body.data() + t.uploadOffset, take);
    t.uploadOffset += take;
    return take;
}

// Back to `offset` of the body, for curl to send the request again: on a new connection
// when the server closed its kept one as the request arrived, or for an authentication
// round. Whatever was read before is read again, so the server gets the body whole.
int SessionEngine::onSeek(void* user, curl_off_t offset, int origin) {
    auto* task = static_cast<EngineTask*>(user);
    auto& t = *task->transfer();
    if (t.uploadFile) return fseeko(t.uploadFile, off_t(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    if (!task->uploadData() || origin != SEEK_SET || offset < 0 || uint64_t(offset) > task->uploadData()->size())
        return CURL_SEEKFUNC_FAIL;
    t.uploadOffset = size_t(offset);
    return CURL_SEEKFUNC_OK;
}

// A new TLS connection of the task: its handshake decides the server's chain through a gate
// the engine answers from the delegate.
CURLcode SessionEngine::onSslContext(CURL*, void* context, void* user) {
    auto* task = static_cast<EngineTask*>(user);
    auto& t = *task->transfer();
    t.gate = TrustGate::install(static_cast<SSL_CTX*>(context));
    t.trustAsked = false;
    return t.gate ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

bool SessionEngine::configure(const std::shared_ptr<EngineTask>& task) {
    auto& t = *task->transfer();
    t.release();
    t.response = Response{};
    t.sawStatus = false;
    t.badStatus = false;
    t.tooLarge = false;
    t.buffered.clear();
    t.uploadOffset = 0;
    task->setReceived(0);
    auto session = task->task().session();
    const Request request = task->task().currentRequest();
    if (!session || !request.url) return false;
    if (TransferPolicy::isSecure(*request.url)) t.secure = true;
    CURL* e = t.easy = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, request.url->absoluteString().c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, task.get());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // LARKSPAN_NET_VERBOSE=1 shows curl's own account of every transfer on stderr.
    static const bool verbose = std::getenv("LARKSPAN_NET_VERBOSE") != nullptr;
    if (verbose) curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &SessionEngine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, task.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &SessionEngine::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, task.get());
    t.gate = nullptr;
    t.trustError.reset();
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SessionEngine::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, task.get());
    // Every new connection shows its chain to the gate: no resumed TLS session skips it.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    // Connections are reused within the session only: its delegate trusted their servers.
    curl_easy_setopt(e, CURLOPT_SHARE, task->connections().share());
    if (t.freshConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // The task's own limits bound the connection, the handshake's wait for the delegate
    // included; curl giving up on its own would drop a paused handshake.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(INT32_MAX));
    // Wait for a connection that can multiplex (HTTP/2) rather than opening a second one.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    // A declared length above the limit ends the transfer before its body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     curl_off_t(std::min<uint64_t>(session->transferPolicy().limits().maximumBodyBytes, uint64_t(INT64_MAX))));

    // Fields: the configuration's, then the request's (which win); curl computes lengths.
    HeaderFields fields = session->configuration().additionalHeaders;
    for (const auto& [name, value] : request.headers) fields.set(name, value);
    if (t.crossedOrigin) fields = TransferPolicy::fieldsKeptAcrossOrigins(fields);
    fields.remove("Content-Length");
    for (const auto& [name, value] : fields)
        t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    if (!fields.contains("Expect")) t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    bool hasBody = false;
    curl_off_t bodySize = 0;
    if (task->task().kind() == Task::Kind::Upload && !task->uploadFile().empty()) {
        t.uploadFile = fopen(task->uploadFile().c_str(), "rb");
        if (!t.uploadFile) return false;
        struct stat st {};
        fstat(fileno(t.uploadFile), &st);
        hasBody = true;
        bodySize = st.st_size;
    } else if (task->uploadData()) {
        hasBody = true;
        bodySize = curl_off_t(task->uploadData()->size());
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &SessionEngine::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, task.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &SessionEngine::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, task.get());
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (task->task().kind() == Task::Kind::Download) {
        if (!t.downloadPath.empty()) ::unlink(t.downloadPath.c_str());  // an earlier attempt's
        auto file = DownloadFiles::create(fnd::FileManager::defaultManager().temporaryDirectory());
        if (!file) return false;
        t.download = file->stream;
        t.downloadPath = std::move(file->path);
    }
    return true;
}

void SessionEngine::start(const std::shared_ptr<EngineTask>& task) {
    post([this, task] {
        if (!task->transfer()) {
            task->transfer() = std::make_unique<EngineTask::Transfer>();
            task->transfer()->started = dispatch::Clock::now();
        }
        auto& t = *task->transfer();
        if (t.finished) return;
        t.lastActivity = dispatch::Clock::now();
        if (!configure(task)) {
            const bool fileMissing = task->task().kind() == Task::Kind::Upload && !task->uploadFile().empty();
            complete(task,
                     urlError(fileMissing ? URLErrorFileDoesNotExist
                                          : (task->task().kind() == Task::Kind::Download ? URLErrorCannotCreateFile
                                                                                 : URLErrorBadURL),
                              task->task().currentRequest().url));
            return;
        }
        running_[task.get()] = task;
        t.active = true;
        curl_multi_add_handle(multi_, t.easy);
        if (!t.timerArmed) {
            t.timerArmed = true;
            armTimeout(task);
        }
    });
}

void SessionEngine::fail(const std::shared_ptr<EngineTask>& task, fnd::Error error) {
    post([this, task, error = std::move(error)] {
        if (!task->transfer() || task->transfer()->finished) return;
        auto& t = *task->transfer();
        if (t.gate && t.gate->holdsHandshake()) {
            // A paused handshake ends through its gate, one the delegate has decided but curl
            // has not resumed yet too (a decision and a cancel can arrive in one batch); the
            // task completes when curl ends it. A refusal already taken keeps its own error.
            if (t.gate->state() != TrustGate::State::Refused) t.trustError = error;
            t.gate->refuse();
            return;
        }
        complete(task, error);
    });
}

void SessionEngine::detach(const std::shared_ptr<EngineTask>& task) {
    auto& t = *task->transfer();
    if (t.active) {
        // Removing a transfer whose handshake is under way closes its connection.
        if (t.gate) t.gate->drop();
        curl_multi_remove_handle(multi_, t.easy);
        t.active = false;
    }
    running_.erase(task.get());
}

void SessionEngine::armTimeout(const std::shared_ptr<EngineTask>& task) {
    static const dispatch::Queue timers = dispatch::Queue::serial("net.timeouts");
    auto session = task->task().session();
    if (!session) return;
    std::weak_ptr<EngineTask> weak = task;
    EngineTask::Transfer* t = task->transfer().get();
    const double due = session->transferPolicy().deadline(task->task().currentRequest(), t->started, t->lastActivity.load());
    timers.after(std::max(0.0, due - dispatch::Clock::now()), [this, weak] {
        auto task = weak.lock();
        if (!task || task->task().state() == Task::State::Completed) return;
        auto session = task->task().session();
        if (!session) return;
        EngineTask::Transfer* t = task->transfer().get();
        if (session->transferPolicy().expired(task->task().currentRequest(), t->started, t->lastActivity.load(),
                                     dispatch::Clock::now()))
            fail(task, urlError(URLErrorTimedOut, task->task().currentRequest().url));
        else
            armTimeout(task);
    });
}

void SessionEngine::finishedTransfer(const std::shared_ptr<EngineTask>& task, CURLcode result) {
    auto& t = *task->transfer();
    detach(task);
    if (t.finished) return;
    if (t.gate && t.gate->state() == TrustGate::State::Refused) {
        complete(task, t.trustError ? *t.trustError
                                    : urlError(URLErrorSecureConnectionFailed, task->task().currentRequest().url,
                                               "The server's certificates could not be checked."));
        return;
    }
    auto session = task->task().session();
    if (!session) return;
    const TransferPolicy& policy = session->transferPolicy();
    if (t.badStatus || (result == CURLE_OK && !TransferPolicy::isValidStatus(t.response.statusCode))) {
        refuse(task, policy.malformedStatus(task->task().currentRequest().url));
        return;
    }
    if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        refuse(task, policy.bodyTooLarge(t.response, task->task().currentRequest().url));
        return;
    }
    // The server closed the connection before it could take the request: a kept-alive one as
    // it was reused, or a new one while its handshake waited for the delegate (a server gives
    // a handshake a few seconds; after the delegate trusted the chain, the handshake or the
    // send fails). No byte of an answer came, so the server acted on nothing: the request
    // goes again, whole, on a connection of its own.
    const bool handshakeLost = result == CURLE_SSL_CONNECT_ERROR && t.gate &&
                               t.gate->state() == TrustGate::State::Accepted;
    if ((result == CURLE_SEND_ERROR || result == CURLE_SEND_FAIL_REWIND || handshakeLost) && !t.sawStatus &&
        TransferPolicy::allowsReconnect(++t.reconnects)) {
        t.freshConnection = true;
        start(task);
        return;
    }
    if (result != CURLE_OK) {
        complete(task,
                 urlError(urlErrorForCurl(result), task->task().currentRequest().url, curl_easy_strerror(result)));
        return;
    }
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (auto u = effective ? fnd::URL::parse(effective) : std::nullopt) t.response.url = *u;
    long version = 0;
    curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    t.response.httpVersion = version == CURL_HTTP_VERSION_2_0 ? "2"
                             : version == CURL_HTTP_VERSION_3 ? "3"
                                                              : "1.1";
    t.response.expectedContentLength = -1;
    if (auto length = t.response.headers.value("Content-Length");
        length && !t.response.headers.contains("Content-Encoding"))
        t.response.expectedContentLength = std::atoll(length->c_str());
    task->answered(t.response);
    if (TransferPolicy::isRedirect(t.response.statusCode, t.response.headers)) {
        askRedirect(task);
        return;
    }
    complete(task, std::nullopt);
}

void SessionEngine::askChallenge(const std::shared_ptr<EngineTask>& task) {
    auto& t = *task->transfer();
    t.trustAsked = true;
    auto gate = t.gate;
    auto session = task->task().session();
    if (!session) {
        gate->refuse();
        return;
    }
    auto url = task->task().currentRequest().url;
    auto trust = std::make_shared<ServerTrust>(gate->chain(), url ? url->host() : std::string());
    AuthenticationChallenge challenge;
    challenge.host = trust->host();
    challenge.port = url && url->port() ? *url->port() : 443;
    challenge.serverTrust = trust;
    session->delegateQueue().async([this, session, task, gate, challenge, trust] {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        // The answer may be kept by the delegate for ever: it holds the task only weakly (the
        // session holds it until it completes), so a kept answer holds nothing up.
        std::weak_ptr<EngineTask> weakTask = task;
        auto decide = [this, weakTask, gate, trust, answered](ChallengeDisposition disposition,
                                                              std::optional<Credential>) {
            auto task = weakTask.lock();
            if (!task || answered->exchange(true)) return;
            bool proceed = false;
            std::optional<fnd::Error> error;
            switch (disposition) {
                case ChallengeDisposition::UseCredential:
                    proceed = true;
                    break;
                case ChallengeDisposition::PerformDefaultHandling:
                case ChallengeDisposition::RejectProtectionSpace:
                    proceed = ServerTrust::isTrusted(trust->evaluate().result);
                    if (!proceed)
                        error = urlError(URLErrorServerCertificateUntrusted, task->task().currentRequest().url);
                    break;
                case ChallengeDisposition::CancelAuthenticationChallenge:
                    error = urlError(URLErrorCancelled, task->task().currentRequest().url);
                    break;
            }
            // The paused handshake goes on, or fails, at the engine's next pass.
            post([task, gate, proceed, error] {
                auto& t = *task->transfer();
                if (t.finished || t.gate != gate || gate->state() != TrustGate::State::Waiting) return;
                if (proceed) {
                    gate->accept();
                } else {
                    t.trustError = error;
                    gate->refuse();
                }
            });
        };
        auto delegate = session->delegate();
        if (delegate)
            delegate->didReceiveChallenge(*session, task->task(), challenge, decide);
        else
            decide(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    });
}

void SessionEngine::askRedirect(const std::shared_ptr<EngineTask>& task) {
    auto session = task->task().session();
    if (!session) return;
    auto& t = *task->transfer();
    const std::optional<fnd::Data> body = task->uploadData();
    auto proposal = session->transferPolicy().propose(task->task().currentRequest(), t.response, body, t.secure);
    if (proposal.error) {
        refuse(task, *proposal.error);
        return;
    }
    if (!proposal.request) {
        complete(task, std::nullopt);  // no usable Location: the redirect answer is the response
        return;
    }
    const Request proposed = std::move(*proposal.request);
    const Response response = t.response;
    session->delegateQueue().async([this, session, task, response, proposed] {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<EngineTask> weakTask = task;
        auto decide = [this, weakTask, answered](std::optional<Request> next) {
            auto task = weakTask.lock();
            if (!task || answered->exchange(true)) return;
            post([this, task, next = std::move(next)] {
                auto& t = *task->transfer();
                if (t.finished) return;
                auto session = task->task().session();
                if (!next || !session) {
                    complete(task, std::nullopt);  // the redirect answer is the response
                    return;
                }
                const TransferPolicy& policy = session->transferPolicy();
                if (!policy.allowsHop(++t.redirects)) {
                    complete(task, urlError(URLErrorHTTPTooManyRedirects, next->url));
                    return;
                }
                const bool sendsBody = task->uploadData().has_value() || !task->uploadFile().empty();
                if (auto refusal = policy.refuseHop(*next, t.secure, sendsBody, !task->uploadFile().empty())) {
                    refuse(task, *refusal);
                    return;
                }
                Request request = *next;
                Request current = task->task().currentRequest();
                if (current.url && TransferPolicy::crossesOrigin(*current.url, *request.url)) t.crossedOrigin = true;
                if (t.crossedOrigin) request.headers = TransferPolicy::fieldsKeptAcrossOrigins(request.headers);
                task->redirect(request);
                if (t.download) {
                    fclose(t.download);
                    t.download = nullptr;
                    ::unlink(t.downloadPath.c_str());
                }
                start(task);
            });
        };
        auto delegate = session->delegate();
        if (delegate)
            delegate->willPerformRedirection(*session, task->task(), response, proposed, decide);
        else
            decide(proposed);
    });
}

// A failure of the policy in Session.h: the answer that caused it is not the task's response.
void SessionEngine::refuse(const std::shared_ptr<EngineTask>& task, fnd::Error error) {
    task->transfer()->noResponse = true;
    complete(task, std::move(error));
}

void SessionEngine::complete(const std::shared_ptr<EngineTask>& task, std::optional<fnd::Error> error) {
    auto& t = *task->transfer();
    detach(task);
    t.finished = true;
    if (t.download) {
        fclose(t.download);
        t.download = nullptr;
    }
    fnd::Data body = std::move(t.buffered);
    std::string downloadPath = t.downloadPath;
    // A failed transfer has no response of its own.
    const bool keepResponse = !error || (t.sawStatus && !t.noResponse && error->code() != URLErrorCancelled &&
                                         error->code() != URLErrorTimedOut);
    const std::optional<Response> response = task->complete(error, keepResponse);
    t.release();
    auto session = task->task().session();
    if (!session) {
        if (!downloadPath.empty()) ::unlink(downloadPath.c_str());
        return;
    }
    session->delegateQueue().async([session, task, error, response, body = std::move(body), downloadPath]() mutable {
        auto delegate = session->delegate();
        const bool haveFile = !downloadPath.empty() && !error;
        if (task->callCompletion(body, downloadPath, response, error)) {
            // The task's own completion had the outcome.
        } else if (delegate) {
            // A refused redirect: its body reaches the delegate now.
            if (!body.empty() && task->task().kind() != Task::Kind::Download)
                delegate->didReceiveData(*session, task->task(), body);
            if (haveFile) delegate->didFinishDownloading(*session, task->task(), downloadPath);
            delegate->didComplete(*session, task->task(), error);
        }
        if (!downloadPath.empty()) ::unlink(downloadPath.c_str());
        task->finished();
    });
}

// --- the connections of a session --------------------------------------------------------------

std::shared_ptr<ConnectionPool> ConnectionPool::make() {
    SessionEngine& engine = SessionEngine::shared();  // its thread sets curl up before any transfer makes the share
    return std::shared_ptr<ConnectionPool>(new ConnectionPool, [&engine](ConnectionPool* pool) {
        engine.post([pool] { delete pool; });
    });
}

}  // namespace net
