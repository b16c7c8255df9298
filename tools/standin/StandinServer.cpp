#include "tools/standin/StandinServer.h"

#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace standin {

std::string LoggedRequest::header(const std::string& name) const {
    return fieldValue(headers, name);
}

Server::Server() : Server(Options{}) {}

Server::Server(Options serverOptions) : certificates_(Certificates::make()) {
    const char* names[] = {"http", "https", "untrusted", "wrongHost"};
    const KeyPair* leaves[] = {nullptr, &certificates_.leaf, &certificates_.untrusted,
                               &certificates_.wrongHost};
    for (size_t i = 0; i < 4; ++i) {
        standin::Listener::Options options;
        options.tls = leaves[i];
        options.keepAliveSeconds = serverOptions.keepAliveSeconds;
        options.readTimeoutSeconds = serverOptions.readTimeoutSeconds;
        std::string listener = names[i];
        listeners_.push_back(std::make_unique<standin::Listener>(
            options, [this, listener](const httplib::Request& req, httplib::Response& res) {
                handle(listener, req, res);
            }));
    }
}

Server::~Server() {
    stop();
}

void Server::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    changed_.notify_all();
    for (auto& l : listeners_) l->stop();
}

int Server::port(Listener which) const {
    return listeners_[size_t(which)]->port();
}

uint64_t Server::handshakes(Listener which) const {
    return listeners_[size_t(which)]->handshakes();
}

std::string Server::url(Listener which, const std::string& path) const {
    return std::string(which == Listener::Http ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port(which)) + path;
}

void Server::script(const std::string& method, const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    for (auto& r : rules_)
        if (r.method == method && r.path == path) {
            r.answer = std::move(answer);
            return;
        }
    rules_.push_back({method, path, std::move(answer)});
}

void Server::setFallback(Answer answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
}

void Server::clearScript() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

Answer Server::answerFor(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : rules_)
        if ((r.path == path || r.path == "*") && (r.method == method || r.method == "*")) return r.answer;
    return fallback_;
}

std::vector<LoggedRequest> Server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Server::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    bytesSent_ = 0;
}

bool Server::waitForRequests(size_t count, double seconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return requests_.size() >= count; });
}

void Server::setLogStream(FILE* stream) {
    std::lock_guard lock(mutex_);
    logStream_ = stream;
}

void Server::log(LoggedRequest request) {
    std::lock_guard lock(mutex_);
    if (logStream_) {
        fprintf(logStream_, "[%s] %s %s %s\n", request.listener.c_str(), request.method.c_str(),
                request.path.c_str(), request.version.c_str());
        for (const auto& [k, v] : request.headers) fprintf(logStream_, "  %s: %s\n", k.c_str(), v.c_str());
        fprintf(logStream_, "  body (%zu bytes%s): %s\n", request.body.size(),
                request.gzipped ? (", gunzipped from " + std::to_string(request.wireLength)).c_str() : "",
                request.body.c_str());
        fflush(logStream_);
    }
    requests_.push_back(std::move(request));
    changed_.notify_all();
}

bool Server::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// The body comes from a provider that runs until the client goes (a failed write), the
// server stops or the announced length is reached.
void Server::sendHostile(const Answer& answer, const std::string& type, httplib::Response& res) {
    const size_t chunk = std::max<size_t>(answer.chunk, 1);
    auto filler = std::make_shared<std::string>(chunk, 'x');
    const double interval = answer.interval;
    auto write = [this, filler, interval](size_t size, httplib::DataSink& sink) {
        if (isStopped()) return false;
        if (interval > 0 && !sleepUnlessStopped(interval)) return false;
        if (!sink.write(filler->data(), size)) return false;
        bytesSent_ += size;
        return true;
    };
    if (answer.endless) {
        res.set_chunked_content_provider(
            type, [write, chunk](size_t, httplib::DataSink& sink) { return write(chunk, sink); });
        return;
    }
    res.set_content_provider(size_t(answer.length), type,
                             [write, chunk](size_t, size_t length, httplib::DataSink& sink) {
                                 return write(std::min(length, chunk), sink);
                             });
}

bool Server::sleepUnlessStopped(double seconds) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopped_; });
}

void Server::handle(const std::string& listener, const httplib::Request& req, httplib::Response& res) {
    LoggedRequest logged;
    logged.listener = listener;
    logged.method = req.method;
    logged.path = req.target.empty() ? req.path : req.target;
    logged.version = req.version;
    logged.headers = receivedFields(req);
    // The library has already gunzipped the body; the header tells how it came.
    logged.body = req.body;
    logged.gzipped = strcasecmp(req.get_header_value("Content-Encoding").c_str(), "gzip") == 0;
    if (req.has_header("Content-Length"))
        logged.wireLength = std::atol(req.get_header_value("Content-Length").c_str());
    log(std::move(logged));

    Answer answer = answerFor(req.method, req.path);
    if (answer.delay > 0 && !sleepUnlessStopped(answer.delay)) return;
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k.c_str(), v.c_str());
    if (!answer.location.empty()) res.set_header("Location", answer.location.c_str());
    std::string type = "text/plain";
    for (const auto& [k, v] : answer.headers)
        if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
    if (answer.endless || answer.length > 0)
        sendHostile(answer, type, res);
    else if (answer.drop)
        sendDropped(res, std::move(answer.body), type);
    else
        sendKnownLength(res, std::move(answer.body), type);
}

int unusedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace standin
