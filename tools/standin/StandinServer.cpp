#include "tools/standin/StandinServer.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace standin {

namespace {

X509* certificateOf(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

EVP_PKEY* keyOf(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

std::unique_ptr<httplib::Server> tlsServer(const KeyPair& pair) {
    X509* cert = certificateOf(pair.certificatePem);
    EVP_PKEY* key = keyOf(pair.privateKeyPem);
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return server;
}

}  // namespace

std::string LoggedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

Server::Server() : certificates_(Certificates::make()) {
    const char* names[] = {"http", "https", "untrusted", "wrongHost"};
    servers_.push_back(std::make_unique<httplib::Server>());
    servers_.push_back(tlsServer(certificates_.leaf));
    servers_.push_back(tlsServer(certificates_.untrusted));
    servers_.push_back(tlsServer(certificates_.wrongHost));
    for (size_t i = 0; i < servers_.size(); ++i) {
        auto& s = *servers_[i];
        install(s, names[i]);
        ports_.push_back(s.bind_to_any_port("127.0.0.1"));
        threads_.emplace_back([&s] { s.listen_after_bind(); });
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
    for (auto& s : servers_) s->stop();
    for (auto& t : threads_) t.join();
}

int Server::port(Listener which) const {
    return ports_[size_t(which)];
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
        if (r.path == path && (r.method == method || r.method == "*")) return r.answer;
    return fallback_;
}

std::vector<LoggedRequest> Server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Server::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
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

bool Server::sleepUnlessStopped(double seconds) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopped_; });
}

void Server::install(httplib::Server& server, const std::string& listener) {
    auto handler = [this, listener](const httplib::Request& req, httplib::Response& res) {
        LoggedRequest logged;
        logged.listener = listener;
        logged.method = req.method;
        logged.path = req.target.empty() ? req.path : req.target;
        logged.version = req.version;
        // The library adds the socket's addresses as fields; they did not come from the client.
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                logged.headers.emplace_back(k, v);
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
        if (answer.drop) {
            auto body =
                std::make_shared<std::string>(answer.body.empty() ? std::string(64, 'x') : answer.body);
            res.set_content_provider(body->size(), type.c_str(),
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;  // half written: the connection goes
                                         sink.write(body->data(), body->size() / 2);
                                         return true;
                                     });
        } else if (!answer.body.empty()) {
            // A provider of known length: the library sends the body as scripted, never
            // compressing it on its own.
            auto body = std::make_shared<std::string>(std::move(answer.body));
            res.set_content_provider(
                body->size(), type.c_str(), [body](size_t offset, size_t length, httplib::DataSink& sink) {
                    sink.write(body->data() + offset, std::min(length, body->size() - offset));
                    return true;
                });
        } else {
            res.set_content("", type.c_str());
        }
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);
    server.Options(".*", handler);
    server.set_keep_alive_max_count(100);
    // An idle kept-alive connection holds one of the few worker threads: let it go soon.
    server.set_keep_alive_timeout(1);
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
