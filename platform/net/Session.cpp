// URL sessions over libcurl. One engine thread drives every transfer of the process with a
// curl multi handle; sessions and tasks hand it commands and get their results posted to
// their delegate queues. curl never follows redirects and never checks certificates
// itself: both decisions go to the delegate (see Session.h), which may take its time
// while other transfers go on.

#include "platform/net/Session.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/detail/Activity.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace net {

namespace {

std::atomic<uint64_t> nextTaskIdentifier{1};

std::mutex& backgroundLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<Session>>& backgroundSessions() {
    static std::map<std::string, std::weak_ptr<Session>>& m = *new std::map<std::string, std::weak_ptr<Session>>;
    return m;
}

bool isRedirectStatus(int status) {
    return status >= 300 && status < 400 && status != 304;
}

bool isValidStatus(int status) {
    return status >= 100 && status <= 599;
}

bool isSecure(const fnd::URL& url) {
    return strcasecmp(url.scheme().c_str(), "https") == 0;
}

// Scheme, host and port, the port made explicit.
std::string originOf(const fnd::URL& url) {
    std::string scheme = url.scheme();
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string host = url.host();
    for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    const int port = url.port() ? *url.port() : (scheme == "https" ? 443 : 80);
    return scheme + "://" + host + ":" + std::to_string(port);
}

bool keptAcrossOrigins(std::string_view name) {
    for (const char* kept : kFieldsKeptAcrossOrigins)
        if (name.size() == std::strlen(kept) && strncasecmp(name.data(), kept, name.size()) == 0) return true;
    return false;
}

HeaderFields fieldsKeptAcrossOrigins(const HeaderFields& fields) {
    HeaderFields kept;
    for (const auto& [name, value] : fields)
        if (keptAcrossOrigins(name)) kept.set(name, value);
    return kept;
}

// Download files of processes that no longer run. A file of a live process (this one, or
// another launch with the same sandbox) stays.
void removeLeftoverDownloads(const std::string& directory) {
    auto entries = fnd::FileManager::defaultManager().contentsOfDirectory(directory);
    if (!entries) return;
    constexpr std::string_view kPrefix = "Download_", kSuffix = ".tmp";
    for (const auto& name : *entries) {
        if (name.size() <= kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
            name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
        const size_t underscore = middle.find('_');
        if (underscore != std::string::npos) {
            char* end = nullptr;
            const long pid = std::strtol(middle.c_str(), &end, 10);
            if (end != middle.c_str() + underscore || pid <= 0) continue;
            if (pid == long(getpid()) || ::kill(pid_t(pid), 0) == 0 || errno == EPERM) continue;
        }
        // Otherwise a dead process's file, or one named before files carried their process.
        ::unlink((directory + "/" + name).c_str());
    }
}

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

// --- the engine's state of one task ---------------------------------------------------------

struct Task::Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Response response;
    bool sawStatus = false;
    fnd::Data buffered;     // body kept back: completion tasks, and 3xx answers until decided
    bool holdBody = false;  // this answer's body is kept back
    bool tooLarge = false;  // the body passed the configuration's maximum
    bool badStatus = false;      // the answer's status is outside 100-599
    bool secure = false;         // a hop of this task used HTTPS
    bool crossedOrigin = false;  // a redirect left the first origin
    bool noResponse = false;     // the failure leaves the task without a response
    FILE* download = nullptr;
    std::string downloadPath;
    FILE* uploadFile = nullptr;
    size_t uploadOffset = 0;
    int redirects = 0;
    double started = 0;
    std::atomic<double> lastActivity{0};
    // Server trust: the leaf the delegate accepted for this task, and the chain of a
    // handshake that waits for its decision.
    std::optional<fnd::Data> approvedLeaf;
    std::shared_ptr<ServerTrust> pendingTrust;
    bool active = false;  // in the multi handle
    bool finished = false;

    ~Transfer() { release(); }
    void release() {
        if (easy) curl_easy_cleanup(easy);
        easy = nullptr;
        if (headers) curl_slist_free_all(headers);
        headers = nullptr;
        if (uploadFile) fclose(uploadFile);
        uploadFile = nullptr;
        if (download) fclose(download);
        download = nullptr;
    }
};

// --- the engine ---------------------------------------------------------------------------------

struct Engine {
    static Engine& shared() {
        static Engine* engine = new Engine;  // lives for the process: transfers may end at exit
        return *engine;
    }

    // Runs `command` on the engine thread. The command counts as work for a virtual clock
    // from the moment it is handed over until it has run (and posted what it posts): a
    // timeout that fires on a queue is then seen through to the delegate before time moves
    // on. (An ActivityScope cannot do this: it belongs to one thread, and the hand-over
    // crosses two.)
    void post(std::function<void()> command) {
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

    void start(const std::shared_ptr<Task>& task);
    void fail(const std::shared_ptr<Task>& task, fnd::Error error);
    // Once per temporary directory and process, on the engine thread.
    void sweepDownloads(std::string directory) {
        post([this, directory = std::move(directory)] {
            if (directory.empty() || !swept_.insert(directory).second) return;
            removeLeftoverDownloads(directory);
        });
    }

  private:
    // libcurl is loaded and started on the engine thread (CurlLibrary.h): the first
    // request, often made on the main thread at launch, does not wait for it.
    Engine() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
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
                Task* raw = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                CURLcode result = msg->data.result;
                auto it = running_.find(raw);
                if (it == running_.end()) continue;
                auto task = it->second;
                finishedTransfer(task, result);
            }
            int fds = 0;
            curl_multi_poll(multi_, nullptr, 0, 100, &fds);
        }
    }

    bool configure(const std::shared_ptr<Task>& task);
    void finishedTransfer(const std::shared_ptr<Task>& task, CURLcode result);
    void detach(const std::shared_ptr<Task>& task);
    void complete(const std::shared_ptr<Task>& task, std::optional<fnd::Error> error);
    void askChallenge(const std::shared_ptr<Task>& task);
    void askRedirect(const std::shared_ptr<Task>& task);
    void armTimeout(const std::shared_ptr<Task>& task);

    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onWrite(char* data, size_t size, size_t count, void* user);
    static size_t onRead(char* data, size_t size, size_t count, void* user);
    static int onPrereq(void* user, char*, char*, int, int);

    CURLM* multi_ = nullptr;  // set by the engine thread before started_
    std::mutex mutex_;
    bool started_ = false;  // guarded by mutex_
    std::deque<std::function<void()>> commands_;
    void refuse(const std::shared_ptr<Task>& task, fnd::Error error);

    std::map<Task*, std::shared_ptr<Task>> running_;  // engine thread only
    std::set<std::string> swept_;                     // engine thread only
};

size_t Engine::onHeader(char* data, size_t size, size_t count, void* user) {
    auto* task = static_cast<Task*>(user);
    auto& t = *task->transfer_;
    const size_t n = size * count;
    t.lastActivity = dispatch::Clock::now();
    const ResponseHeadLine line = parseResponseHeadLine(std::string_view(data, n));
    if (line.kind == ResponseHeadLine::Status) {
        // A new answer (after 100 Continue or a proxy's): its own status and fields.
        t.response.headers = HeaderFields{};
        t.sawStatus = true;
        t.response.statusCode = line.statusCode;
        t.response.httpVersion = line.httpVersion;
        if (!isValidStatus(line.statusCode)) {
            t.badStatus = true;
            return 0;  // ends the transfer before any of its body is read
        }
    } else if (line.kind == ResponseHeadLine::Field) {
        t.response.headers.add(line.name, line.value);
    }
    return n;
}

size_t Engine::onWrite(char* data, size_t size, size_t count, void* user) {
    auto* task = static_cast<Task*>(user);
    auto& t = *task->transfer_;
    const size_t n = size * count;
    t.lastActivity = dispatch::Clock::now();
    auto session = task->session();
    if (!session) return 0;
    // Counted after decoding: a small encoded answer must not inflate without bound, in
    // memory or on disk.
    const uint64_t taken = task->received_.load();
    if (taken + n > session->configuration_.maximumResponseBodyBytes) {
        t.tooLarge = true;
        return 0;
    }
    task->received_ = taken + n;
    const bool redirect = isRedirectStatus(t.response.statusCode) && t.response.headers.contains("Location");
    if (redirect || task->dataCompletion_) {
        t.buffered.insert(t.buffered.end(), data, data + n);
        return n;
    }
    if (task->kind_ == Task::Kind::Download) {
        if (!t.download) return 0;
        return fwrite(data, 1, n, t.download);
    }
    fnd::Data chunk(data, data + n);
    auto self = task->shared_from_this();
    session->queue_.async([session, self, chunk = std::move(chunk)] {
        if (auto d = session->delegate()) d->didReceiveData(*session, *self, chunk);
    });
    return n;
}

size_t Engine::onRead(char* data, size_t size, size_t count, void* user) {
    auto* task = static_cast<Task*>(user);
    auto& t = *task->transfer_;
    const size_t n = size * count;
    t.lastActivity = dispatch::Clock::now();
    if (t.uploadFile) {
        size_t got = fread(data, 1, n, t.uploadFile);
        if (got == 0 && ferror(t.uploadFile)) return CURL_READFUNC_ABORT;
        return got;
    }
    const auto& body = *task->uploadData_;
    size_t take = std::min(n, body.size() - t.uploadOffset);
    if (take) std::memcpy(data, body.data() + t.uploadOffset, take);
    t.uploadOffset += take;
    return take;
}

// After the connection (and its TLS handshake) is up, before the request goes out: an
// HTTPS task goes on only with a chain its delegate has accepted. Otherwise the attempt
// stops here and the challenge is asked without holding up the engine.
int Engine::onPrereq(void* user, char*, char*, int, int) {
    auto* task = static_cast<Task*>(user);
    auto& t = *task->transfer_;
    SSL* ssl = nullptr;
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info ||
        info->backend != CURLSSLBACKEND_OPENSSL || !info->internals)
        return CURL_PREREQFUNC_OK;  // plain HTTP
    ssl = static_cast<SSL*>(info->internals);
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    std::vector<fnd::Data> ders;
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        unsigned char* out = nullptr;
        int len = i2d_X509(sk_X509_value(chain, i), &out);
        if (len > 0) ders.emplace_back(out, out + len);
        OPENSSL_free(out);
    }
    if (t.approvedLeaf && !ders.empty() && ders.front() == *t.approvedLeaf) return CURL_PREREQFUNC_OK;
    t.pendingTrust = std::make_shared<ServerTrust>(std::move(ders), task->current_.url->host());
    return CURL_PREREQFUNC_ABORT;
}

bool Engine::configure(const std::shared_ptr<Task>& task) {
    auto& t = *task->transfer_;
    t.release();
    t.response = Response{};
    t.sawStatus = false;
    t.badStatus = false;
    t.tooLarge = false;
    t.buffered.clear();
    t.uploadOffset = 0;
    task->received_ = 0;
    auto session = task->session();
    Request request;
    {
        std::lock_guard lock(task->mutex_);
        request = task->current_;
    }
    if (!session || !request.url) return false;
    if (isSecure(*request.url)) t.secure = true;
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
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, task.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, task.get());
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Engine::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, task.get());
    // Wait for a connection that can multiplex (HTTP/2) rather than opening a second one.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    // A declared length above the limit ends the transfer before its body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     curl_off_t(std::min<uint64_t>(session->configuration_.maximumResponseBodyBytes,
                                                   uint64_t(INT64_MAX))));

    // Fields: the configuration's, then the request's (which win); curl computes lengths.
    HeaderFields fields = session->configuration_.additionalHeaders;
    for (const auto& [name, value] : request.headers) fields.set(name, value);
    if (t.crossedOrigin) fields = fieldsKeptAcrossOrigins(fields);
    fields.remove("Content-Length");
    for (const auto& [name, value] : fields)
        t.headers = curl_slist_append(t.headers, (name + ": " + value).c_str());
    if (!fields.contains("Expect")) t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    bool hasBody = false;
    curl_off_t bodySize = 0;
    if (task->kind_ == Task::Kind::Upload && !task->uploadFile_.empty()) {
        t.uploadFile = fopen(task->uploadFile_.c_str(), "rb");
        if (!t.uploadFile) return false;
        struct stat st {};
        fstat(fileno(t.uploadFile), &st);
        hasBody = true;
        bodySize = st.st_size;
    } else if (task->uploadData_) {
        hasBody = true;
        bodySize = curl_off_t(task->uploadData_->size());
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Engine::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, task.get());
        if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (task->kind_ == Task::Kind::Download) {
        if (!t.downloadPath.empty()) ::unlink(t.downloadPath.c_str());  // an earlier attempt's
        std::string dir = fnd::FileManager::defaultManager().temporaryDirectory();
        std::string path = dir + "/Download_" + std::to_string(getpid()) + "_XXXXXX.tmp";
        int fd = mkstemps(path.data(), 4);
        if (fd < 0) return false;
        t.download = fdopen(fd, "wb");
        t.downloadPath = path;
    }
    return true;
}

void Engine::start(const std::shared_ptr<Task>& task) {
    post([this, task] {
        if (!task->transfer_) {
            task->transfer_ = std::make_unique<Task::Transfer>();
            task->transfer_->started = dispatch::Clock::now();
        }
        auto& t = *task->transfer_;
        if (t.finished) return;
        t.lastActivity = dispatch::Clock::now();
        if (!configure(task)) {
            const bool fileMissing = task->kind_ == Task::Kind::Upload && !task->uploadFile_.empty();
            complete(task,
                     urlError(fileMissing ? URLErrorFileDoesNotExist
                                          : (task->kind_ == Task::Kind::Download ? URLErrorCannotCreateFile
                                                                                 : URLErrorBadURL),
                              task->currentRequest().url));
            return;
        }
        running_[task.get()] = task;
        t.active = true;
        curl_multi_add_handle(multi_, t.easy);
        if (t.redirects == 0 && !t.approvedLeaf) armTimeout(task);
    });
}

void Engine::fail(const std::shared_ptr<Task>& task, fnd::Error error) {
    post([this, task, error = std::move(error)] {
        if (task->transfer_ && !task->transfer_->finished) complete(task, error);
    });
}

void Engine::detach(const std::shared_ptr<Task>& task) {
    auto& t = *task->transfer_;
    if (t.active) {
        curl_multi_remove_handle(multi_, t.easy);
        t.active = false;
    }
    running_.erase(task.get());
}

void Engine::armTimeout(const std::shared_ptr<Task>& task) {
    static const dispatch::Queue timers = dispatch::Queue::serial("net.timeouts");
    auto session = task->session();
    if (!session) return;
    const double idle = task->currentRequest().timeoutInterval > 0
                            ? task->currentRequest().timeoutInterval
                            : session->configuration_.timeoutIntervalForRequest;
    const double resource = session->configuration_.timeoutIntervalForResource;
    std::weak_ptr<Task> weak = task;
    Task::Transfer* t = task->transfer_.get();
    const double now = dispatch::Clock::now();
    const double due = std::min(t->lastActivity.load() + idle, t->started + resource);
    timers.after(std::max(0.0, due - now), [this, weak] {
        auto task = weak.lock();
        if (!task || task->state() == Task::State::Completed) return;
        auto session = task->session();
        if (!session) return;
        Task::Transfer* t = task->transfer_.get();
        const double idle = task->currentRequest().timeoutInterval > 0
                                ? task->currentRequest().timeoutInterval
                                : session->configuration_.timeoutIntervalForRequest;
        const double now = dispatch::Clock::now();
        // The timer fires at the deadline itself; a nanosecond's slack absorbs rounding.
        constexpr double kSlack = 1e-9;
        if (now - t->lastActivity.load() + kSlack >= idle ||
            now - t->started + kSlack >= session->configuration_.timeoutIntervalForResource)
            fail(task, urlError(URLErrorTimedOut, task->currentRequest().url));
        else
            armTimeout(task);
    });
}

void Engine::finishedTransfer(const std::shared_ptr<Task>& task, CURLcode result) {
    auto& t = *task->transfer_;
    detach(task);
    if (t.finished) return;
    if (t.pendingTrust) {
        askChallenge(task);
        return;
    }
    if (t.badStatus || (result == CURLE_OK && !isValidStatus(t.response.statusCode))) {
        refuse(task, urlError(URLErrorBadServerResponse, task->currentRequest().url,
                              "The answer's status is outside 100-599."));
        return;
    }
    if (t.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        const bool encoded = t.response.headers.contains("Content-Encoding");
        refuse(task,
               urlError(encoded ? URLErrorCannotDecodeContentData : URLErrorDataLengthExceedsMaximum,
                        task->currentRequest().url, "The response body is larger than the task takes."));
        return;
    }
    if (result != CURLE_OK) {
        complete(task,
                 urlError(urlErrorForCurl(result), task->currentRequest().url, curl_easy_strerror(result)));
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
    {
        std::lock_guard lock(task->mutex_);
        task->response_ = t.response;
    }
    if (isRedirectStatus(t.response.statusCode) && t.response.headers.contains("Location")) {
        askRedirect(task);
        return;
    }
    complete(task, std::nullopt);
}

void Engine::askChallenge(const std::shared_ptr<Task>& task) {
    auto session = task->session();
    auto trust = std::move(task->transfer_->pendingTrust);
    task->transfer_->pendingTrust = nullptr;
    if (!session) return;
    AuthenticationChallenge challenge;
    challenge.host = trust->host();
    auto url = task->currentRequest().url;
    challenge.port = url && url->port() ? *url->port() : 443;
    challenge.serverTrust = trust;
    session->queue_.async([this, session, task, challenge, trust] {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        // The answer may be kept by the delegate for ever: it holds the task only weakly (the
        // session holds it until it completes), so a kept answer holds nothing up.
        std::weak_ptr<Task> weakTask = task;
        auto decide = [this, weakTask, trust, answered](ChallengeDisposition disposition,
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
                        error = urlError(URLErrorServerCertificateUntrusted, task->currentRequest().url);
                    break;
                case ChallengeDisposition::CancelAuthenticationChallenge:
                    error = urlError(URLErrorCancelled, task->currentRequest().url);
                    break;
            }
            post([this, task, trust, proceed, error] {
                if (task->transfer_->finished) return;
                if (!proceed) {
                    complete(task, error);
                    return;
                }
                // The next attempt makes a new handshake; it goes on if it shows this leaf.
                task->transfer_->approvedLeaf = trust->certificates().front();
                start(task);
            });
        };
        auto delegate = session->delegate();
        if (delegate)
            delegate->didReceiveChallenge(*session, *task, challenge, decide);
        else
            decide(ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    });
}

void Engine::askRedirect(const std::shared_ptr<Task>& task) {
    auto session = task->session();
    if (!session) return;
    auto& t = *task->transfer_;
    Request proposed = task->currentRequest();
    auto location = t.response.headers.value("Location");
    auto target = fnd::URL::parse(*location, *proposed.url);
    if (!target) {
        complete(task, std::nullopt);
        return;
    }
    proposed.url = *target;
    if (t.secure && !isSecure(*target)) {
        refuse(task, urlError(URLErrorAppTransportSecurityRequiresSecureConnection, target,
                              "A redirect from HTTPS to an insecure URL is not followed."));
        return;
    }
    const int status = t.response.statusCode;
    // 301, 302 and 303 turn a POST into a GET without a body; 303 any method but HEAD.
    if ((status == 303 && proposed.method != "HEAD") ||
        ((status == 301 || status == 302) && proposed.method == "POST")) {
        proposed.method = "GET";
        proposed.body.reset();
        proposed.headers.remove("Content-Type");
        proposed.headers.remove("Content-Length");
        proposed.headers.remove("Content-Encoding");
    } else if (!proposed.body) {
        // The body goes on with the method (307, 308, or a delegate keeping the POST).
        std::lock_guard lock(task->mutex_);
        proposed.body = task->uploadData_;
    }
    const Response response = t.response;
    session->queue_.async([this, session, task, response, proposed] {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        std::weak_ptr<Task> weakTask = task;
        auto decide = [this, weakTask, answered](std::optional<Request> next) {
            auto task = weakTask.lock();
            if (!task || answered->exchange(true)) return;
            post([this, task, next = std::move(next)] {
                auto& t = *task->transfer_;
                if (t.finished) return;
                auto session = task->session();
                if (!next || !session) {
                    complete(task, std::nullopt);  // the redirect answer is the response
                    return;
                }
                if (++t.redirects > session->configuration_.maximumRedirects) {
                    complete(task, urlError(URLErrorHTTPTooManyRedirects, next->url));
                    return;
                }
                if (!next->url || (t.secure && !isSecure(*next->url))) {
                    refuse(task, urlError(URLErrorAppTransportSecurityRequiresSecureConnection, next->url,
                                          "A redirect from HTTPS to an insecure URL is not followed."));
                    return;
                }
                const bool sendsBody = task->uploadData_.has_value() || !task->uploadFile_.empty();
                const bool keepsBody = next->method != "GET" && next->method != "HEAD" &&
                                       (next->body.has_value() || !task->uploadFile_.empty());
                if (sendsBody && !keepsBody) {
                    refuse(task, urlError(URLErrorBadServerResponse, next->url,
                                          "The redirect would drop the request body."));
                    return;
                }
                Request request = *next;
                Request current = task->currentRequest();
                if (current.url && originOf(*current.url) != originOf(*request.url)) t.crossedOrigin = true;
                if (t.crossedOrigin) request.headers = fieldsKeptAcrossOrigins(request.headers);
                {
                    std::lock_guard lock(task->mutex_);
                    task->current_ = request;
                    if (!next->body || next->method == "GET") task->uploadData_.reset();
                    if (next->body) task->uploadData_ = next->body;
                }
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
            delegate->willPerformRedirection(*session, *task, response, proposed, decide);
        else
            decide(proposed);
    });
}

// A failure of the policy in Session.h: the answer that caused it is not the task's response.
void Engine::refuse(const std::shared_ptr<Task>& task, fnd::Error error) {
    task->transfer_->noResponse = true;
    complete(task, std::move(error));
}

void Engine::complete(const std::shared_ptr<Task>& task, std::optional<fnd::Error> error) {
    auto& t = *task->transfer_;
    detach(task);
    t.finished = true;
    if (t.download) {
        fclose(t.download);
        t.download = nullptr;
    }
    fnd::Data body = std::move(t.buffered);
    std::string downloadPath = t.downloadPath;
    std::optional<Response> response;
    {
        std::lock_guard lock(task->mutex_);
        if (error) {
            task->error_ = error;
            // A failed transfer has no response of its own.
            if (!t.sawStatus || t.noResponse || error->code() == URLErrorCancelled ||
                error->code() == URLErrorTimedOut)
                task->response_.reset();
        }
        task->state_ = Task::State::Completed;
        response = task->response_;
    }
    t.release();
    auto session = task->session();
    if (!session) {
        if (!downloadPath.empty()) ::unlink(downloadPath.c_str());
        return;
    }
    session->queue_.async([session, task, error, response, body = std::move(body), downloadPath]() mutable {
        auto delegate = session->delegate();
        const bool haveFile = !downloadPath.empty() && !error;
        if (task->dataCompletion_) {
            std::optional<fnd::Data> data;
            if (!error) data = std::move(body);
            auto c = std::move(task->dataCompletion_);
            c(std::move(data), response, error);
        } else if (task->downloadCompletion_) {
            auto c = std::move(task->downloadCompletion_);
            c(haveFile ? std::optional<std::string>(downloadPath) : std::nullopt, response, error);
        } else if (delegate) {
            // A refused redirect: its body reaches the delegate now.
            if (!body.empty() && task->kind_ != Task::Kind::Download)
                delegate->didReceiveData(*session, *task, body);
            if (haveFile) delegate->didFinishDownloading(*session, *task, downloadPath);
            delegate->didComplete(*session, *task, error);
        }
        if (!downloadPath.empty()) ::unlink(downloadPath.c_str());
        session->taskFinished(task);
    });
}

// --- Task ---------------------------------------------------------------------------------------

Task::Task(std::shared_ptr<Session> session, Kind kind, Request request)
    : identifier_(nextTaskIdentifier++),
      kind_(kind),
      original_(request),
      session_(session),
      current_(std::move(request)) {}

Task::~Task() = default;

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

void Task::resume() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Suspended) return;
        state_ = State::Running;
    }
    if (!session_->taskResumed(shared_from_this())) {
        // The session was invalidated meanwhile: the task ends at once, cancelled.
        Engine::shared().post([self = shared_from_this()] {
            if (!self->transfer_) self->transfer_ = std::make_unique<Transfer>();
        });
        Engine::shared().fail(shared_from_this(), urlError(URLErrorCancelled, original_.url));
        return;
    }
    Engine::shared().start(shared_from_this());
}

void Task::cancel() {
    auto self = shared_from_this();
    {
        std::lock_guard lock(mutex_);
        if (state_ == State::Completed || state_ == State::Canceling) return;
        const bool neverStarted = state_ == State::Suspended;
        state_ = State::Canceling;
        if (neverStarted) {
            // Not on the engine yet: give it a transfer so that the failure is reported.
            Engine::shared().post([self] {
                if (!self->transfer_) self->transfer_ = std::make_unique<Transfer>();
            });
        }
    }
    Engine::shared().fail(self, urlError(URLErrorCancelled, original_.url));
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

Session::Session(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate,
                 dispatch::Queue queue)
    : configuration_(std::move(configuration)), queue_(std::move(queue)), delegate_(std::move(delegate)) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::make(SessionConfiguration configuration,
                                       std::shared_ptr<SessionDelegate> delegate,
                                       dispatch::Queue delegateQueue) {
    if (!delegateQueue) delegateQueue = dispatch::Queue::serial("net.session.delegate");
    auto session =
        std::shared_ptr<Session>(new Session(std::move(configuration), std::move(delegate), delegateQueue));
    Engine::shared().sweepDownloads(fnd::FileManager::defaultManager().temporaryDirectory());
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
    return invalidating_ || invalidated_;
}

size_t Session::taskCount() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

std::shared_ptr<Task> Session::makeTask(Task::Kind kind, Request request) {
    std::lock_guard lock(mutex_);
    if (invalidating_ || invalidated_ || !request.url) return nullptr;
    if (request.cachePolicy == CachePolicy::UseProtocolCachePolicy)
        request.cachePolicy = configuration_.requestCachePolicy;
    auto task = std::shared_ptr<Task>(new Task(shared_from_this(), kind, std::move(request)));
    if (task->current_.body) task->uploadData_ = task->current_.body;
    return task;
}

bool Session::taskResumed(const std::shared_ptr<Task>& task) {
    std::lock_guard lock(mutex_);
    if (invalidated_) return false;
    tasks_.insert(task);
    return true;
}

std::shared_ptr<Task> Session::dataTask(Request request, DataCompletion completion) {
    auto task = makeTask(Task::Kind::Data, std::move(request));
    if (task) task->dataCompletion_ = std::move(completion);
    return task;
}

std::shared_ptr<Task> Session::uploadTask(Request request, fnd::Data body, DataCompletion completion) {
    auto task = makeTask(Task::Kind::Upload, std::move(request));
    if (task) {
        task->uploadData_ = std::move(body);
        task->dataCompletion_ = std::move(completion);
    }
    return task;
}

std::shared_ptr<Task> Session::uploadTaskFromFile(Request request, std::string path,
                                                  DataCompletion completion) {
    auto task = makeTask(Task::Kind::Upload, std::move(request));
    if (task) {
        task->uploadFile_ = std::move(path);
        task->uploadData_.reset();
        task->dataCompletion_ = std::move(completion);
    }
    return task;
}

std::shared_ptr<Task> Session::downloadTask(Request request, DownloadCompletion completion) {
    auto task = makeTask(Task::Kind::Download, std::move(request));
    if (task) task->downloadCompletion_ = std::move(completion);
    return task;
}

void Session::taskFinished(const std::shared_ptr<Task>& task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.erase(task);
    }
    checkIdle();
}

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
        tasks = tasks_;
    }
    for (auto& t : tasks) t->cancel();
    auto self = shared_from_this();
    queue_.async([self] { self->checkIdle(); });
}

namespace {
Session::BackgroundEventsRelay& backgroundEventsRelay() {
    static auto* relay = new Session::BackgroundEventsRelay;
    return *relay;
}
}  // namespace

void Session::setBackgroundEventsRelay(BackgroundEventsRelay relay) {
    std::lock_guard lock(backgroundLock());
    backgroundEventsRelay() = std::move(relay);
}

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
