// Requests sent again on a new connection: a server may close a connection before it takes
// the request on it, and the request then goes again, whole, from the start of its body.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "platform/net/Session.h"
#include "platform/net/TransferPolicy.h"
#include "platform/net/testing/SessionFixture.h"
#include "tools/standin/Certificates.h"

namespace {

// A keep-alive HTTP/1.1 server on loopback, plain or over TLS, that closes connections where
// a real server may: in a handshake that outlasts its patience (here: when the test says
// so), on a kept-alive connection as the next request arrives (its idle timer firing just
// then: the request is never read, and the client sees the connection reset), or after it
// read a request, before answering. Each accepted connection follows the next step of the
// plan; the last step repeats. It logs the requests it read; "/moved*" gets the status of
// its last path component's digits ("/moved307") with a Location of "/target", anything
// else 200 "ok".
class SessionReconnectServer {
  public:
    enum class Step {
        CloseInHandshake,       // held in its handshake until closeHeld() (TLS); takes no request
        AnswerThenCloseOnNext,  // answers one request; closes, unread, when the next arrives
        Answer,                 // answers every request until the client goes
        ReadThenClose,          // reads one whole request and closes without an answer
    };
    struct Logged {
        std::string method, path, body;
        int connection = 0;  // the connection it came on, counted from 1
    };

    // `tls`: the certificate and key it shows; none for plain HTTP.
    SessionReconnectServer(const standin::KeyPair* tls, std::vector<Step> plan) : plan_(std::move(plan)) {
        if (tls) {
            context_ = SSL_CTX_new(TLS_server_method());
            X509* certificate = tls->certificate();
            EVP_PKEY* key = tls->privateKey();
            SSL_CTX_use_certificate(context_, certificate);
            SSL_CTX_use_PrivateKey(context_, key);
            X509_free(certificate);
            EVP_PKEY_free(key);
            SSL_CTX_set_num_tickets(context_, 0);
        }
        listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // Room for a whole request in the receive buffer, where it waits unread before a
        // close (inherited by accepted connections).
        const int buffer = 4 << 20;
        ::setsockopt(listening_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::listen(listening_, 16) == 0 &&
            ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~SessionReconnectServer() {
        {
            // Wakes every wait below: accept, poll, reads and handshakes.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(listening_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listening_);
        if (context_) SSL_CTX_free(context_);
    }

    std::string url(const std::string& path) const {
        return std::string(context_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Closes the connections held in their handshake (each has sent its certificates and
    // waits for the client's answer): in order, or (`reset`) abortively, as some servers end
    // a connection that timed out.
    void closeHeld(bool reset = false) {
        std::lock_guard lock(mutex_);
        for (const int fd : held_) {
            if (reset) {
                const linger abortive{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                ::shutdown(fd, SHUT_RD);  // wakes the handshake; the close then resets
            } else {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
    }
    int accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    int closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // The requests that met a connection closing as they arrived.
    int dropped() const {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    std::vector<Logged> requests() const {
        std::lock_guard lock(mutex_);
        return logged_;
    }
    // The bodies of the requests it read, in order.
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (auto& r : requests()) out.push_back(std::move(r.body));
        return out;
    }

  private:
    // One accepted connection: its socket, its TLS state (none when plain) and the bytes read
    // past the requests taken so far.
    struct Connection {
        int fd = -1;
        SSL* ssl = nullptr;
        std::string unread;
    };

    void acceptLoop() {
        for (size_t n = 0;;) {
            const int fd = ::accept(listening_, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // stopped
            }
            const Step step = plan_[std::min(n++, plan_.size() - 1)];
            std::lock_guard lock(mutex_);
            const int connection = ++accepted_;
            open_.insert(fd);
            if (step == Step::CloseInHandshake) held_.insert(fd);
            if (stopping_) ::shutdown(fd, SHUT_RDWR);
            connections_.emplace_back([this, fd, step, connection] { serve(fd, step, connection); });
        }
    }
    void serve(int fd, Step step, int number) {
        // A write to a connection the client has closed fails instead of ending the program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        Connection connection{fd, context_ ? SSL_new(context_) : nullptr, {}};
        if (connection.ssl) SSL_set_fd(connection.ssl, fd);
        converse(connection, step, number);
        if (connection.ssl) SSL_free(connection.ssl);  // no close_notify: the connection just goes
        std::lock_guard lock(mutex_);
        open_.erase(fd);
        held_.erase(fd);
        ::close(fd);
        ++closed_;
    }
    void converse(Connection& c, Step step, int number) {
        if (c.ssl && SSL_accept(c.ssl) != 1) return;
        if (step == Step::CloseInHandshake) return;
        for (;;) {
            Logged request;
            if (!readRequest(c, request)) return;
            request.connection = number;
            const std::string path = request.path;
            {
                std::lock_guard lock(mutex_);
                logged_.push_back(std::move(request));
            }
            if (step == Step::ReadThenClose) return;
            std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (path.rfind("/moved", 0) == 0)
                answer = "HTTP/1.1 " + path.substr(6) + " Moved\r\nLocation: /target\r\nContent-Length: 0\r\n\r\n";
            if (!write(c, answer)) return;
            if (step == Step::AnswerThenCloseOnNext) {
                if (nextRequestArrived(c)) {
                    std::lock_guard lock(mutex_);
                    ++dropped_;
                }
                return;  // closed with the request unread: the client's connection is reset
            }
        }
    }
    // Waits, reading nothing, until the next request arrives (false: the client went
    // first). Over plain HTTP it waits until the whole request is there, so that the client
    // has sent all of its body before the close; over TLS its first bytes count, as they
    // cannot be looked at without taking them.
    static bool nextRequestArrived(const Connection& c) {
        std::string pending(8 << 20, '\0');
        for (;;) {
            pollfd next{c.fd, POLLIN, 0};
            if (::poll(&next, 1, -1) < 0 && errno != EINTR) return false;
            const ssize_t n = ::recv(c.fd, pending.data(), pending.size(), MSG_PEEK | MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
            if (n > 0 && (c.ssl || requestLength(pending.substr(0, size_t(n))) > 0)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // The length of the request at the start of `bytes` once it is all there (0 before):
    // its head, then as many body bytes as its Content-Length says.
    static size_t requestLength(const std::string& bytes) {
        const size_t headEnd = bytes.find("\r\n\r\n");
        if (headEnd == std::string::npos) return 0;
        std::string head = bytes.substr(0, headEnd);
        for (auto& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        size_t body = 0;
        if (const size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
            body = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        return bytes.size() >= headEnd + 4 + body ? headEnd + 4 + body : 0;
    }
    // One whole request, taken.
    static bool readRequest(Connection& c, Logged& out) {
        size_t length = 0;
        char buffer[1 << 16];
        while ((length = requestLength(c.unread)) == 0) {
            const int n = c.ssl ? SSL_read(c.ssl, buffer, sizeof buffer) : int(::recv(c.fd, buffer, sizeof buffer, 0));
            if (n <= 0) return false;
            c.unread.append(buffer, size_t(n));
        }
        const std::string request = c.unread.substr(0, length);
        c.unread.erase(0, length);
        const size_t line = request.find(' '), target = request.find(' ', line + 1);
        out.method = request.substr(0, line);
        out.path = request.substr(line + 1, target - line - 1);
        out.body = request.substr(request.find("\r\n\r\n") + 4);
        return true;
    }
    static bool write(const Connection& c, const std::string& bytes) {
        if (c.ssl) return SSL_write(c.ssl, bytes.data(), int(bytes.size())) == int(bytes.size());
        return ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    const std::vector<Step> plan_;
    SSL_CTX* context_ = nullptr;
    int listening_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;  // only the acceptor adds to it
    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::set<int> open_;  // the connections' sockets, until closed
    std::set<int> held_;  // those to be held in their handshake
    int accepted_ = 0;
    int closed_ = 0;
    int dropped_ = 0;
    std::vector<Logged> logged_;
};

class SessionReconnectTest : public net_test::SessionFixture {
  protected:
    static void SetUpTestSuite() { certificates_ = new standin::Certificates(standin::Certificates::make()); }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_TRUE(net::ServerTrust::addAnchorCertificates(certificates_->ca.certificatePem));
    }
    static const standin::KeyPair* leaf() { return &certificates_->leaf; }

    static standin::Certificates* certificates_;
};
standin::Certificates* SessionReconnectTest::certificates_ = nullptr;

// A body long enough that curl reads it in several pieces, each byte telling where it is.
std::string sessionReconnectLongBody(char tag) {
    std::string body(200 * 1024, tag);
    for (size_t i = 0; i < body.size(); i += 16) {
        const std::string at = std::to_string(i);
        body.replace(i, std::min(at.size(), body.size() - i), at);
    }
    return body;
}

// A server may close a connection before it takes the request: a new one whose handshake
// outlasted the server's patience while the delegate decided on the chain, or a kept-alive
// one as the next request arrived. The request then goes again, whole, on a new connection
// (which shows its chain to the delegate again), and the server takes it once. A connection
// closed after the server read the request stays a failure: the server may have acted on it.
TEST_F(SessionReconnectTest, AConnectionClosedBeforeTheServerTookTheRequestIsReplaced) {
    using Step = SessionReconnectServer::Step;
    const auto upload = [&](const std::shared_ptr<net::Session>& s, const SessionReconnectServer& server,
                            const std::string& body) {
        auto out = std::make_shared<Outcome>();
        net::Request r(urlOf(server.url("/upload")));
        r.method = "POST";
        s->uploadTask(std::move(r), bytes(body), completionInto(out))->resume();
        return out;
    };
    const auto challenges = [](const Recorder& r) {
        return std::count(r.events.begin(), r.events.end(), "challenge 127.0.0.1");
    };
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset in a handshake that waited for the delegate"
                           : "closed in a handshake that waited for the delegate");
        SessionReconnectServer server(leaf(), {Step::CloseInHandshake, Step::Answer});
        auto rec = std::make_shared<Recorder>();
        rec->answer = std::nullopt;
        auto out = upload(session(rec), server, "payload");
        ASSERT_TRUE(waitUntil([&] { return bool(rec->heldChallenge); }, 60));
        server.closeHeld(reset);
        ASSERT_TRUE(waitUntil([&] { return server.closed() == 1; }, 60));
        rec->answer = net::ChallengeDisposition::PerformDefaultHandling;
        rec->heldChallenge(net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return out->done; }, 60));
        ASSERT_FALSE(out->error) << out->error->description();
        EXPECT_EQ(out->response->statusCode, 200);
        EXPECT_EQ(text(*out->data), "ok");
        EXPECT_EQ(server.bodies(), std::vector<std::string>{"payload"});
        EXPECT_EQ(server.accepted(), 2);
        EXPECT_EQ(challenges(*rec), 2);
    }
    {
        SCOPED_TRACE("a kept-alive connection closed as the next request arrived");
        SessionReconnectServer server(leaf(), {Step::AnswerThenCloseOnNext, Step::Answer});
        auto rec = std::make_shared<Recorder>();
        auto s = session(rec);
        for (const std::string body : {"first", "second"}) {
            auto out = upload(s, server, body);
            ASSERT_TRUE(waitUntil([&] { return out->done; }, 60));
            ASSERT_FALSE(out->error) << body << ": " << out->error->description();
            EXPECT_EQ(text(*out->data), "ok");
        }
        EXPECT_EQ(server.bodies(), (std::vector<std::string>{"first", "second"}));
        EXPECT_GE(server.accepted(), 2);
        EXPECT_EQ(challenges(*rec), server.accepted());
    }
    {
        SCOPED_TRACE("every handshake closed: the new connections have a limit");
        SessionReconnectServer server(leaf(), {Step::CloseInHandshake});
        auto rec = std::make_shared<Recorder>();
        rec->answer = std::nullopt;
        auto out = upload(session(rec), server, "never taken");
        const int connections = 1 + net::TransferPolicy::kMaximumReconnects;
        for (int i = 1; i <= connections; ++i) {
            ASSERT_TRUE(waitUntil([&] { return bool(rec->heldChallenge); }, 60));
            server.closeHeld();
            ASSERT_TRUE(waitUntil([&] { return server.closed() == i; }, 60));
            auto answer = std::move(rec->heldChallenge);
            rec->heldChallenge = nullptr;
            answer(net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        }
        ASSERT_TRUE(waitUntil([&] { return out->done; }, 60));
        ASSERT_TRUE(out->error);
        EXPECT_EQ(out->error->code(), net::URLErrorNetworkConnectionLost);
        EXPECT_TRUE(server.bodies().empty());
        EXPECT_EQ(server.accepted(), connections);
        EXPECT_EQ(challenges(*rec), connections);
    }
    {
        SCOPED_TRACE("closed after the server read the request");
        SessionReconnectServer server(leaf(), {Step::ReadThenClose, Step::Answer});
        auto out = upload(session(), server, "once");
        ASSERT_TRUE(waitUntil([&] { return out->done; }, 60));
        ASSERT_TRUE(out->error);
        EXPECT_EQ(out->error->code(), net::URLErrorNetworkConnectionLost);
        EXPECT_EQ(server.bodies(), std::vector<std::string>{"once"});
        EXPECT_EQ(server.accepted(), 1);
    }
}

// A request whose kept-alive connection the server closes as it arrives goes again on a new
// connection, with its whole body from the start, from memory or from a file, and after a
// redirect; the server takes every body once, whole.
TEST_F(SessionReconnectTest, ARequestOnAConnectionClosedAsItArrivesIsSentAgainWhole) {
    using Step = SessionReconnectServer::Step;
    struct Case {
        const char* name;
        bool fromFile;
        const char* firstPath;  // the second request follows on the connection this one leaves
        const char* secondPath;
        bool redirected;  // the second request is the first one's redirect
    };
    const Case cases[] = {
        {"a second upload from memory", false, "/first", "/second", false},
        {"a second upload from a file", true, "/first", "/second", false},
        {"a 307 redirect from memory", false, "/moved307", "/target", true},
        {"a 308 redirect from memory", false, "/moved308", "/target", true},
        {"a 307 redirect from a file", true, "/moved307", "/target", true},
        {"a 308 redirect from a file", true, "/moved308", "/target", true},
    };
    std::filesystem::create_directories(root_);
    // Each case on its own: a failed check ends its case only.
    auto check = [&](const Case& c) {
        SessionReconnectServer server(nullptr, {Step::AnswerThenCloseOnNext, Step::Answer});
        const std::string first = sessionReconnectLongBody('a'), second = sessionReconnectLongBody('b');
        auto s = session();
        auto send = [&](const std::string& path, const std::string& body) {
            net::Request r(urlOf(server.url(path)));
            r.method = "POST";
            auto out = std::make_shared<Outcome>();
            std::shared_ptr<net::Task> task;
            if (c.fromFile) {
                const std::string file = (root_ / (path.substr(1) + ".bin")).string();
                std::ofstream(file, std::ios::binary) << body;
                task = s->uploadTaskFromFile(r, file, completionInto(out));
            } else {
                task = s->uploadTask(r, bytes(body), completionInto(out));
            }
            task->resume();
            EXPECT_TRUE(waitUntil([&] { return out->done; }));
            return out;
        };
        std::vector<SessionReconnectServer::Logged> expected;
        if (c.redirected) {
            auto out = send(c.firstPath, first);
            ASSERT_FALSE(out->error) << out->error->description();
            EXPECT_EQ(out->response->statusCode, 200);
            expected = {{"POST", c.firstPath, first, 1}, {"POST", c.secondPath, first, 2}};
        } else {
            auto one = send(c.firstPath, first);
            ASSERT_FALSE(one->error) << one->error->description();
            auto two = send(c.secondPath, second);
            ASSERT_FALSE(two->error) << two->error->description();
            EXPECT_EQ(two->response->statusCode, 200);
            EXPECT_EQ(text(*two->data), "ok");
            expected = {{"POST", c.firstPath, first, 1}, {"POST", c.secondPath, second, 2}};
        }
        EXPECT_EQ(server.dropped(), 1) << "the second request met the closing connection";
        const auto logged = server.requests();
        ASSERT_EQ(logged.size(), expected.size());
        for (size_t i = 0; i < logged.size(); ++i) {
            EXPECT_EQ(logged[i].method, expected[i].method);
            EXPECT_EQ(logged[i].path, expected[i].path);
            EXPECT_EQ(logged[i].connection, expected[i].connection);
            EXPECT_TRUE(logged[i].body == expected[i].body)
                << logged[i].path << ": " << logged[i].body.size() << " bytes, " << expected[i].body.size()
                << " expected";
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

}  // namespace
