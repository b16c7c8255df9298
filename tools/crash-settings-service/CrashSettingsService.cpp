/*
 * Runs a loopback HTTPS server on its own thread that answers one connection at a time and records
 * each request. acceptLoop() waits on the listening socket and a wake pipe. serve() does the TLS
 * handshake, reads and parses the head, picks the next scripted answer or the default settings
 * answer, records the request and writes the reply. mutex_ guards the script queue, the options
 * that can change, and the recorded requests. changed_ wakes waitForRequests() each time record()
 * adds one. stop() sets stopped_, writes to the pipe and joins the thread.
 */
#include "tools/crash-settings-service/CrashSettingsService.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/crash-settings-service/CrashSettingsRequestHead.h"

namespace standin {

namespace {

// A head that reaches this many bytes without a blank line stops being read and is answered with
// 400.
constexpr size_t kCrashSettingsMaxHead = 64 * 1024;
constexpr const char* kCrashSettingsDocument =
    R"({"settings_version":3,"cache_duration":3600,)"
    R"("features":{"collect_reports":true,"collect_logged_exceptions":true},)"
    R"("session":{"log_buffer_size":64000,"max_custom_exception_events":8,"max_custom_key_value_pairs":64},)"
    R"("app":{"status":"activated"}})";

// Scripted answers may carry any status from 100 to 999, so unlisted codes get the generic reason
// "Status".
const char* crashSettingsReason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 404:
            return "Not Found";
        case 420:
            return "Enhance Your Calm";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// "/cfg/v2/platforms/<platform>/zav/<app id>/settings" with both parts non-empty.
bool crashSettingsIsSettingsPath(const std::string& path) {
    const std::string prefix = "/cfg/v2/platforms/", middle = "/zav/", suffix = "/settings";
    // The prefix must lead the path, and the path must be long enough to hold both the prefix and
    // the suffix.
    if (path.rfind(prefix, 0) != 0 || path.size() < prefix.size() + suffix.size()) return false;
    if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
    std::string inner = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    size_t at = inner.find(middle);
    // For "/cfg/v2/platforms/ios/zav/1:2/settings", inner is "ios/zav/1:2" and at is 3. at == 0
    // would mean an empty platform, and at + 5 >= size would mean an empty app id.
    if (at == std::string::npos || at == 0 || at + middle.size() >= inner.size()) return false;
    // The only '/' in inner is the one starting "/zav/", so neither the platform nor the app id
    // contains a slash.
    return inner.find('/') == at && inner.find('/', at + middle.size()) == std::string::npos;
}

bool crashSettingsWriteAll(SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // SSL_write may take fewer bytes than offered, so the loop continues from where the last
        // write stopped.
        int n = SSL_write(ssl, bytes.data() + done, int(bytes.size() - done));
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

}  // namespace

std::string CrashSettingsService::Request::header(const std::string& name) const {
    return fieldValue(headers, name);
}

bool CrashSettingsService::Request::hasHeader(const std::string& name) const {
    return hasField(headers, name);
}

const char* CrashSettingsService::defaultDocument() {
    return kCrashSettingsDocument;
}

std::optional<CrashSettingsService::Scripted> CrashSettingsService::parseScripted(const std::string& text) {
    Scripted out;
    size_t start = 0;
    bool first = true;
    // For "503,retry-after=30", the first part sets the status to 503, and the second sets
    // retryAfter to "30". A trailing comma leaves an empty last part, which the final else
    // rejects.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (first) {
            first = false;
            // At most three digits, so stoi cannot overflow, and the status stays within 100..999.
            if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            out.status = std::stoi(part);
            if (out.status < 100) return std::nullopt;
        } else if (part == "drop") {
            out.drop = true;
        } else if (part.rfind("retry-after=", 0) == 0) {
            out.retryAfter = part.substr(12);
        } else if (part.rfind("type=", 0) == 0) {
            out.contentType = part.substr(5);
        } else if (part.rfind("body=", 0) == 0) {
            // For "200,body=a,b", the body is "a,b" because it is taken from the raw text, not
            // from the comma-split part.
            out.body = text.substr(start + 5);  // the rest, commas included
            break;
        } else {
            // Unknown keys make the whole text invalid. A repeated key keeps its last value.
            return std::nullopt;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

CrashSettingsService::CrashSettingsService(Options options)
    : options_(std::move(options)), certificates_(Certificates::make()) {
    context_ = SSL_CTX_new(TLS_server_method());
    X509* cert = certificates_.leaf.certificate();
    EVP_PKEY* key = certificates_.leaf.privateKey();
    bool ready = context_ && cert && key && SSL_CTX_use_certificate(context_, cert) == 1 &&
                 SSL_CTX_use_PrivateKey(context_, key) == 1;
    // The context keeps its own references once these calls are made, so both are freed here
    // whatever the outcome.
    X509_free(cert);
    EVP_PKEY_free(key);
    // On any setup failure, port_ stays -1 and no thread starts. Callers detect this through
    // port().
    if (!ready) return;

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose one. getsockname then reads back the port actually bound.
    address.sin_port = htons(uint16_t(options_.port));
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    // The thread starts last, after every descriptor it uses is open.
    thread_ = std::thread([this] { acceptLoop(); });
}

CrashSettingsService::~CrashSettingsService() {
    stop();
    if (listenFd_ >= 0) ::close(listenFd_);
    for (int fd : wakeFds_)
        if (fd >= 0) ::close(fd);
    if (context_) SSL_CTX_free(context_);
}

void CrashSettingsService::stop() {
    {
        std::lock_guard lock(mutex_);
        // stopped_ makes stop() idempotent, since the destructor calls it again after an explicit
        // stop.
        if (stopped_) return;
        stopped_ = true;
    }
    changed_.notify_all();
    if (wakeFds_[1] >= 0) {
        char byte = 1;
        (void)!::write(wakeFds_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
}

std::string CrashSettingsService::host() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void CrashSettingsService::script(Scripted answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

void CrashSettingsService::setSettingsPath(std::string path) {
    std::lock_guard lock(mutex_);
    options_.settingsPath = std::move(path);
}

std::vector<CrashSettingsService::Request> CrashSettingsService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void CrashSettingsService::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

bool CrashSettingsService::waitForRequests(size_t count, double seconds) const {
    std::unique_lock lock(mutex_);
    // The count includes 400 answers, and it starts again from zero after clearRequests().
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return requests_.size() >= count; });
}

void CrashSettingsService::acceptLoop() {
    // A client that hangs up while the answer is written must not end the process: the
    // write then fails with EPIPE instead (the signal stays pending on this thread).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // A signal interrupting poll is not an error. Any other poll failure ends the loop.
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe is checked first, so a stop wins even when connections are waiting.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // The timeouts bound how long one silent or stalled client can hold the single serving
        // thread, and so delay stop().
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        serve(fd);
        ::close(fd);
    }
}

void CrashSettingsService::serve(int fd) {
    SSL* ssl = SSL_new(context_);
    if (!ssl) return;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    std::string head;
    char buffer[4096];
    // One read may bring bytes past the blank line. Parsing uses only the part through the first
    // "\r\n\r\n".
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kCrashSettingsMaxHead) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, size_t(n));
    }
    if (head.empty()) {
        // A connection that only shook hands (a client checking the certificate first).
        SSL_free(ssl);
        return;
    }
    size_t end = head.find("\r\n\r\n");
    auto parsed =
        end == std::string::npos ? std::nullopt : CrashSettingsRequestHead::parse(head.substr(0, end + 4));

    Request request;
    Scripted answer;
    if (!parsed) {
        answer.status = 400;
        answer.contentType = "text/plain";
        answer.body = "bad request\n";
    } else {
        request.method = parsed->method;
        request.path = parsed->path();
        request.query = parsed->query();
        request.headers = parsed->headers;
        std::string settingsPath;
        bool scripted = false;
        {
            // The settings path and the script are read under the lock, because setSettingsPath()
            // and script() may run on other threads at the same time.
            std::lock_guard lock(mutex_);
            settingsPath = options_.settingsPath;
            if (!script_.empty()) {
                answer = script_.front();
                script_.pop_front();
                scripted = true;
            }
        }
        // A scripted answer applies to any request, whatever its method or path. Only unscripted
        // answers depend on the settings path check.
        if (!scripted && !(request.method == "GET" && crashSettingsIsSettingsPath(request.path))) {
            answer.status = 404;
            answer.body = R"({"error":"not found"})";
        }
        // The document is used for unscripted matches and for scripted answers that set no body.
        // The 404 above always has one.
        if (!answer.body) {
            std::string document = kCrashSettingsDocument;
            if (!settingsPath.empty()) {
                // The file is read again for each request. If it cannot be opened, the built-in
                // document is kept.
                std::ifstream in(settingsPath, std::ios::binary);
                if (in) document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
            answer.body = document;
        }
    }
    std::string type = answer.contentType.value_or("application/json");
    std::ostringstream response;
    response << "HTTP/1.1 " << answer.status << ' ' << crashSettingsReason(answer.status) << "\r\n";
    response << "Content-Type: " << type << "\r\n";
    if (answer.retryAfter) response << "Retry-After: " << *answer.retryAfter << "\r\n";
    // The id is one more than the number of requests recorded so far, so it restarts after
    // clearRequests().
    response << "X-Request-Id: crash-settings-" << (requests().size() + 1) << "\r\n";
    response << "Content-Length: " << answer.body->size() << "\r\n";
    response << "Connection: close\r\n\r\n";
    request.status = answer.status;
    // The request is recorded before anything is written, so it is kept even when the client never
    // receives the answer.
    record(request);
    bool sent = crashSettingsWriteAll(ssl, response.str());
    if (sent && answer.drop) {
        // Half the body, then the connection goes without a TLS close.
        crashSettingsWriteAll(ssl, answer.body->substr(0, answer.body->size() / 2));
        SSL_free(ssl);
        return;
    }
    if (sent) crashSettingsWriteAll(ssl, *answer.body);
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

void CrashSettingsService::record(Request request) {
    std::lock_guard lock(mutex_);
    // Logging happens under the lock, so lines from one request are never interleaved with those
    // of another.
    if (options_.log) {
        std::fprintf(options_.log, "%s %s%s%s -> %d\n", request.method.c_str(), request.path.c_str(),
                     request.query.empty() ? "" : "?", request.query.c_str(), request.status);
        for (const auto& [k, v] : request.headers)
            std::fprintf(options_.log, "  %s: %s\n", k.c_str(), v.c_str());
        std::fflush(options_.log);
    }
    if (!options_.jsonLinesPath.empty()) {
        nlohmann::ordered_json line;
        line["method"] = request.method;
        line["path"] = request.path;
        line["query"] = request.query;
        nlohmann::ordered_json headers = nlohmann::ordered_json::array();
        // Headers go out as [name, value] pairs in an array, which keeps order and repeated names
        // that a JSON object would merge.
        for (const auto& [k, v] : request.headers) headers.push_back({k, v});
        line["headers"] = headers;
        line["status"] = request.status;
        appendJsonLine(options_.jsonLinesPath,
                       line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    requests_.push_back(std::move(request));
    // Wakes every waitForRequests() call so each can re-check its count.
    changed_.notify_all();
}

}  // namespace standin
