#include "tools/standin/Listener.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>

namespace standin {

namespace {

void ListenerCountHandshake(const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    if (auto* count = static_cast<std::atomic<uint64_t>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))) ++*count;
}

std::unique_ptr<httplib::Server> ListenerTLSServer(const KeyPair& pair, std::atomic<uint64_t>* handshakes) {
    X509* cert = pair.certificate();
    EVP_PKEY* key = pair.privateKey();
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_set_app_data(server->ssl_context(), handshakes);
    SSL_CTX_set_info_callback(server->ssl_context(), &ListenerCountHandshake);
    return server;
}

bool ListenerIsSocketField(const std::string& name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

Listener::Listener(const Options& options, Handler handler) : tls_(options.tls != nullptr) {
    server_ = options.tls ? ListenerTLSServer(*options.tls, &handshakes_) : std::make_unique<httplib::Server>();
    auto route = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        handler(req, res);
    };
    for (const auto& method : options.methods) {
        if (method == "GET") server_->Get(".*", route);
        if (method == "POST") server_->Post(".*", route);
        if (method == "PUT") server_->Put(".*", route);
        if (method == "DELETE") server_->Delete(".*", route);
        if (method == "PATCH") server_->Patch(".*", route);
        if (method == "OPTIONS") server_->Options(".*", route);
    }
    if (options.maxBody > 0) server_->set_payload_max_length(options.maxBody);
    server_->set_keep_alive_max_count(100);
    // An idle kept-alive connection holds one of the few worker threads (and stop()): let
    // it go soon.
    server_->set_keep_alive_timeout(options.keepAliveSeconds);
    server_->set_read_timeout(options.readTimeoutSeconds, 0);
    // The library listens with a backlog of 5: a burst of connections (fifty clients at
    // once) overflows it, and the kernel's SYN cookies then end some of them with a reset
    // after the request was sent. So the listening socket is caught as it is made and,
    // once bound, listened on again with the system's largest backlog.
    int listening = -1;
    server_->set_socket_options([&listening](int sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    if (options.port > 0) {
        if (server_->bind_to_port("127.0.0.1", options.port)) port_ = options.port;
    } else {
        port_ = server_->bind_to_any_port("127.0.0.1");
    }
    server_->set_socket_options(httplib::default_socket_options);
    if (port_ > 0 && listening >= 0) ::listen(listening, SOMAXCONN);
    if (port_ > 0) {
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            std::lock_guard lock(loopMutex_);
            loopEnded_ = true;
            loopChanged_.notify_all();
        });
    }
}

Listener::~Listener() {
    stop();
}

void Listener::stop() {
    if (!thread_.joinable()) return;
    // The library's stop only reaches a loop that already runs; one asked before that would
    // run on for ever. So ask until the loop has ended: each ask either ends a running loop
    // or finds it not yet started, and the next one comes a few milliseconds later.
    std::unique_lock lock(loopMutex_);
    while (!loopEnded_) {
        lock.unlock();
        server_->stop();
        lock.lock();
        loopChanged_.wait_for(lock, std::chrono::milliseconds(5), [this] { return loopEnded_; });
    }
    lock.unlock();
    thread_.join();
}

std::string Listener::baseURL() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

Fields receivedFields(const httplib::Request& request) {
    Fields fields;
    for (const auto& [name, value] : request.headers)
        if (!ListenerIsSocketField(name)) fields.emplace_back(name, value);
    return fields;
}

Fields lowerCaseFields(const httplib::Request& request) {
    Fields fields = receivedFields(request);
    for (auto& [name, value] : fields)
        for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return fields;
}

void sendKnownLength(httplib::Response& response, std::string body, const std::string& type) {
    if (body.empty()) {
        response.set_content("", type);
        return;
    }
    auto b = std::make_shared<std::string>(std::move(body));
    response.set_content_provider(b->size(), type,
                                  [b](size_t offset, size_t length, httplib::DataSink& sink) {
                                      sink.write(b->data() + offset, std::min(length, b->size() - offset));
                                      return true;
                                  });
}

void sendDropped(httplib::Response& response, std::string body, const std::string& type) {
    auto b = std::make_shared<std::string>(body.empty() ? std::string(64, 'x') : std::move(body));
    response.set_content_provider(b->size(), type, [b](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // half written: the connection goes
        sink.write(b->data(), b->size() / 2);
        return true;
    });
}

}  // namespace standin
