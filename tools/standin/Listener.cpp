#include "tools/standin/Listener.h"

#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <set>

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

// One thread for each connection being served, made as connections come and kept for the
// next ones. A kept-alive connection holds its thread while it waits for the client, so the
// library's fixed handful of workers would leave new connections queued behind idle ones.
class ListenerWorkers final : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> job) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (jobs_.size() > idle_ && threads_.size() < kMaxThreads)
            threads_.emplace_back([this] { run(); });
        else
            changed_.notify_one();
    }
    void shutdown() override {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            shuttingDown_ = true;
            threads.swap(threads_);
        }
        changed_.notify_all();
        for (auto& t : threads) t.join();
    }

  private:
    // Past this many connections at once, new ones wait for a free thread.
    static constexpr size_t kMaxThreads = 256;
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            changed_.wait(lock, [this] { return !jobs_.empty() || shuttingDown_; });
            --idle_;
            if (jobs_.empty()) return;  // shutting down, nothing left to serve
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool shuttingDown_ = false;
};

// The inodes of the established connections on 127.0.0.1:<port>, from the kernel's table.
std::set<ino_t> ListenerConnectionInodes(int port) {
    std::set<ino_t> inodes;
    FILE* table = std::fopen("/proc/net/tcp", "re");
    if (!table) return inodes;
    char line[512];
    if (!std::fgets(line, sizeof line, table)) {  // the heading
        std::fclose(table);
        return inodes;
    }
    while (std::fgets(line, sizeof line, table)) {
        unsigned address = 0, localPort = 0, state = 0;
        unsigned long inode = 0;
        // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid  timeout inode"
        if (std::sscanf(line, " %*u: %8X:%4X %*8X:%*4X %2X %*8X:%*8X %*2X:%*8X %*8X %*u %*d %lu", &address, &localPort,
                        &state, &inode) != 4)
            continue;
        // The kernel prints the address as it holds it, in network order read as a number.
        if (int(localPort) != port || address != htonl(INADDR_LOOPBACK) || state == 0x0A /* listening */ || inode == 0)
            continue;
        inodes.insert(ino_t(inode));
    }
    std::fclose(table);
    return inodes;
}

// Ends reading on every connection this process accepted on the listener's port, so that a
// worker waiting for a request (on a kept-alive connection, or on a new one whose client is
// slow to send its first) returns at once; answers being written still go out. A descriptor
// is judged on a duplicate of it, so one closed and reused meanwhile is judged as what it now
// is, and only sockets the kernel lists as that port's connections are touched at all.
void ListenerEndConnections(int port) {
    const std::set<ino_t> connections = ListenerConnectionInodes(port);
    if (connections.empty()) return;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        struct stat seen {};
        if (::stat(path.c_str(), &seen) != 0 || !S_ISSOCK(seen.st_mode) || !connections.count(seen.st_ino)) continue;
        const int copy = ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) continue;
        struct stat now {};
        if (::fstat(copy, &now) == 0 && S_ISSOCK(now.st_mode) && connections.count(now.st_ino)) ::shutdown(copy, SHUT_RD);
        ::close(copy);
    }
    ::closedir(dir);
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
    // A body is read whole, as it came (inflated when it came compressed), whatever its
    // type: the library's own reading of a form body would refuse one over 8 KiB, and the
    // analytics upload posts its binary batch as a form.
    auto routeWithBody = [route](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& content) {
        httplib::Request whole = req;
        whole.body.clear();
        const bool read = content([&whole](const char* data, size_t length) {
            whole.body.append(data, length);
            return true;
        });
        // A body that could not be read whole (over the limit: 413 from the library, or cut
        // off) is answered as the library would, without the handler.
        if (!read) {
            if (res.status <= 0 || res.status == 200) res.status = 400;
            return;
        }
        route(whole, res);
    };
    for (const auto& method : options.methods) {
        if (method == "GET") server_->Get(".*", route);
        if (method == "POST") server_->Post(".*", routeWithBody);
        if (method == "PUT") server_->Put(".*", routeWithBody);
        if (method == "DELETE") server_->Delete(".*", routeWithBody);
        if (method == "PATCH") server_->Patch(".*", routeWithBody);
        if (method == "OPTIONS") server_->Options(".*", route);
    }
    if (options.maxBody > 0) server_->set_payload_max_length(options.maxBody);
    server_->set_keep_alive_max_count(100);
    server_->new_task_queue = [] { return new ListenerWorkers; };
    // The same wait is a kept-alive connection's and a new connection's wait for its first
    // request; stop() ends both at once.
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
    // or finds it not yet started, and the next one comes a few milliseconds later. The loop
    // ends once its workers have; each ask also ends the reading of the connections they
    // serve, those accepted just before the listening socket closed included, so none is
    // left waiting out its client.
    std::unique_lock lock(loopMutex_);
    while (!loopEnded_) {
        lock.unlock();
        server_->stop();
        ListenerEndConnections(port_);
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
