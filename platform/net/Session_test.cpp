#include "platform/net/Session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/SessionEngine.h"
#include "platform/net/TrustGate.h"
#include "platform/net/testing/SessionFixture.h"
#include "tools/standin/Bombs.h"
#include "tools/standin/Listener.h"
#include "tools/standin/StandinServer.h"
#include "platform/foundation/testing/LoadAllowance.h"

// Process environment, handed unchanged to posix_spawn so the nghttpd child inherits the test's
// variables.
extern char** environ;

namespace {

using standin::Server;
using L = standin::Server::Listener;

// Builds a complete gzip stream of s in one deflate call. Window bits of 31 select zlib's gzip
// wrapper rather than its zlib header, so the result is a valid body for Content-Encoding: gzip.
std::string gzipOf(const std::string& s) {
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Slack beyond compressBound gives the single Z_FINISH call room for the whole stream, so no
    // loop over partial output is needed.
    std::string out(compressBound(s.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = uInt(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    // Trims the buffer to the bytes deflate actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A command that holds the engine thread until release(): what is posted meanwhile runs
// together in the engine's next batch, after one pass of curl. Released when it goes.
class EngineHold {
  public:
    // Posts a closure that signals taken and then blocks on released. The closure holds its own
    // shared_ptr and shared_future copies, so the state it waits on stays alive however long the
    // engine keeps it.
    EngineHold() {
        net::SessionEngine::shared().post([taken = taken_, released = released_] {
            taken->set_value();
            released.wait();
        });
    }
    // Releasing on destruction means a test that leaves early through a failed ASSERT never leaves
    // the engine thread blocked for the tests that follow.
    ~EngineHold() { release(); }
    // Returns once the engine thread is inside the closure, so anything posted after this waits
    // for release().
    void waitUntilTaken() { takenFuture_.wait(); }
    // Setting a promise twice throws, so the flag lets an explicit release() and the destructor
    // both call this safely.
    void release() {
        if (!releasedOnce_) release_.set_value();
        releasedOnce_ = true;
    }

  private:
    // Shared so the posted closure can outlive this object and still find its promise.
    std::shared_ptr<std::promise<void>> taken_ = std::make_shared<std::promise<void>>();
    std::future<void> takenFuture_ = taken_->get_future();
    std::promise<void> release_;
    // Shared so the posted closure can hold its own copy of the release signal.
    std::shared_future<void> released_ = release_.get_future().share();
    bool releasedOnce_ = false;
};

// Relays one TCP connection to a local port: the client's bytes go on at once, the
// server's are held until deliver(), as a slow network holds a handshake's answer.
class HeldRelay {
  public:
    // Binds a loopback listener with port zero, lets the kernel pick a free port, reads it back,
    // opens the wake pipe and starts the relay thread. Failures are recorded as test failures, but
    // construction still finishes.
    explicit HeldRelay(int target) : target_(target) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // getsockname fills address with the port the kernel chose, which port() then reports.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "relay: " << std::strerror(errno);
        port_ = ntohs(address.sin_port);
        // A byte written to this pipe wakes the relay thread out of poll, both to stop it and to
        // start delivery.
        if (pipe2(wake_, O_CLOEXEC) != 0) ADD_FAILURE() << "relay pipe: " << std::strerror(errno);
        thread_ = std::thread([this] { run(); });
    }
    // stopping_ is set under the mutex before the poke, so the woken thread sees it. The join
    // comes before the descriptors are closed, so the thread never touches a closed descriptor.
    ~HeldRelay() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        poke();
        thread_.join();
        // client_ and server_ stay -1 when no client ever connected, and are skipped.
        for (int fd : {listener_, client_, server_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    int port() const { return port_; }
    // Waits until the server has sent `records` whole TLS records (all held), for at most a minute.
    bool waitForRecords(int records) {
        // run() notifies changed_ after every pass, so the predicate is rechecked each time bytes
        // arrive. A false return means the count was not reached in time.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, lktest::allowingForLoad(60), [&] { return wholeRecords() >= records; });
    }
    // Hands the held bytes, and all that follows, to the client; returns once they are written.
    bool deliver() {
        // Once delivering_ is set it is never cleared: every later server byte is forwarded
        // straight through. The poke wakes run() even if no new traffic arrives, so the held bytes
        // get flushed.
        std::unique_lock lock(mutex_);
        delivering_ = true;
        poke();
        return changed_.wait_for(lock, lktest::allowingForLoad(60), [&] { return held_.empty(); });
    }

  private:
    // The result of the write is deliberately discarded. One byte per poke is enough, because
    // run() drains the pipe.
    void poke() { (void)!write(wake_[1], "x", 1); }
    // Counts complete TLS records in held_. Each record is a 5-byte header whose bytes 3 and 4
    // give the big-endian payload length. For example, length bytes 0x00 0x7a give 122, so a
    // record spans 127 bytes. With 130 bytes held, the loop counts one record, and then stops
    // because the next header is incomplete.
    int wholeRecords() const {
        int records = 0;
        for (size_t at = 0; at + 5 <= held_.size(); ++records) {
            const size_t length = (size_t(uint8_t(held_[at + 3])) << 8) | uint8_t(held_[at + 4]);
            // A record whose payload has not fully arrived is not counted: the break skips the
            // increment.
            if (at + 5 + length > held_.size()) break;
            at += 5 + length;
        }
        return records;
    }
    // First accepts exactly one client, or gives up if woken before anyone connects. It then
    // connects to the target and relays until either side closes, a write falls short, or
    // stopping_ is set.
    void run() {
        pollfd waiting[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // The loop ends when the wake pipe fires (the destructor) or an accept succeeds. It also
        // ends if poll itself fails.
        while (poll(waiting, 2, -1) >= 0 && !(waiting[1].revents & POLLIN)) {
            client_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client_ >= 0) break;
        }
        // No client: the relay is being torn down before anything connected.
        if (client_ < 0) return;
        server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(uint16_t(target_));
        // If the target refuses, the thread ends and the client's connection simply sees nothing
        // relayed.
        if (connect(server_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        char buffer[16384];
        for (;;) {
            pollfd fds[3] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 3, -1) < 0) return;
            // Draining the pipe keeps poll from reporting it again and again. One read can swallow
            // several pokes.
            if (fds[2].revents & POLLIN) (void)!read(wake_[0], buffer, sizeof buffer);
            // All shared state changes happen under the mutex, so the predicates in waitForRecords
            // and deliver see held_ and the flags consistently. stopping_ is checked first after
            // every wake-up.
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // POLLHUP is included so that a closed client reads zero bytes and the relay ends,
            // instead of spinning on poll.
            if (fds[0].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = read(client_, buffer, sizeof buffer);
                if (n <= 0 || write(server_, buffer, size_t(n)) != n) return;
            }
            // The server's bytes are only appended to held_. None reach the client until deliver()
            // sets delivering_.
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = read(server_, buffer, sizeof buffer);
                if (n <= 0) return;
                held_.append(buffer, size_t(n));
            }
            // Everything held goes to the client in one write. A short write ends the relay rather
            // than losing bytes silently.
            if (delivering_ && !held_.empty()) {
                if (write(client_, held_.data(), held_.size()) != ssize_t(held_.size())) return;
                held_.clear();
            }
            // Wakes any waiter after every pass, whether or not held_ changed.
            changed_.notify_all();
        }
    }

    const int target_;
    // -1 marks a descriptor not yet opened.
    int listener_ = -1, client_ = -1, server_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Bytes from the server not yet given to the client, guarded by mutex_ like the two flags
    // below.
    std::string held_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

class SessionTest : public net_test::SessionFixture {
  protected:
    // Created once before the first test and deleted after the last, so listeners are not
    // restarted for every test.
    static void SetUpTestSuite() { server_ = new Server; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_TRUE(net::ServerTrust::addAnchorCertificates(server_->certificates().ca.certificatePem));
        // Clearing the log lets tests index requests from zero, as in logged[2] below.
        server_->clearScript();
        server_->clearRequests();
    }
    // Builds a request for the server's URL on the given listener and path.
    net::Request request(L listener, const std::string& path, const std::string& method = "GET") {
        net::Request r(urlOf(server_->url(listener, path)));
        r.method = method;
        return r;
    }

    static Server* server_;
};
Server* SessionTest::server_ = nullptr;

TEST_F(SessionTest, EveryTaskKindOverHttpAndHttps) {
    standin::Answer hello;
    hello.body = "hello body";
    server_->script("*", "/thing", hello);
    // The same sequence runs once over plain HTTP and once over HTTPS against the same script.
    for (L listener : {L::Http, L::Https}) {
        SCOPED_TRACE(listener == L::Http ? "http" : "https");
        server_->clearRequests();
        // Data with a completion.
        auto out = run(session(), request(listener, "/thing"));
        ASSERT_FALSE(out->error) << out->error->description();
        EXPECT_EQ(text(*out->data), "hello body");
        EXPECT_EQ(out->response->statusCode, 200);
        // "hello body" is 10 bytes, so the announced length must match it exactly.
        EXPECT_EQ(out->response->expectedContentLength, 10);

        // Data through the delegate.
        auto rec = std::make_shared<Recorder>();
        // A session with a delegate but no completion handler reports everything as delegate
        // events.
        auto s = session(rec);
        s->dataTask(request(listener, "/thing"))->resume();
        ASSERT_TRUE(waitUntil([&] { return rec->completed; }));
        EXPECT_EQ(rec->body, "hello body");
        EXPECT_EQ(rec->events.back(), "complete");
        // The body arrives as a data event immediately before completion.
        EXPECT_EQ(rec->events[rec->events.size() - 2], "data");
        if (listener == L::Https) {
            // Over HTTPS the first event is the trust challenge for the host 127.0.0.1.
            EXPECT_EQ(rec->events.front(), "challenge 127.0.0.1");
        }

        // Upload from memory (a DELETE with a body) and from a file.
        auto del = std::make_shared<Outcome>();
        // The body "gone" must reach the server even though DELETE usually carries none; logged[2]
        // checks it.
        s->uploadTask(request(listener, "/thing", "DELETE"), bytes("gone"), [del](auto, auto r, auto e) {
             del->response = r;
             del->error = e;
             del->done = true;
         })->resume();
        ASSERT_TRUE(waitUntil([&] { return del->done; }));
        EXPECT_EQ(del->response->statusCode, 200);
        // root_ is the fixture's per-test directory, created here before the file is written.
        std::string file = root_.string() + "/body.bin";
        std::filesystem::create_directories(root_);
        std::ofstream(file) << "from a file";
        auto up = std::make_shared<Outcome>();
        s->uploadTaskFromFile(request(listener, "/thing", "PUT"), file, [up](auto, auto, auto e) {
             up->error = e;
             up->done = true;
         })->resume();
        ASSERT_TRUE(waitUntil([&] { return up->done; }));
        EXPECT_FALSE(up->error);

        // Download to a temporary file, gone after its callback.
        auto recDownload = std::make_shared<Recorder>();
        auto ds = session(recDownload);
        ds->downloadTask(request(listener, "/thing"))->resume();
        ASSERT_TRUE(waitUntil([&] { return recDownload->completed; }));
        EXPECT_EQ(recDownload->downloaded, "hello body");
        EXPECT_NE(std::find(recDownload->events.begin(), recDownload->events.end(), "download"),
                  recDownload->events.end());
        std::string kept;
        auto dl = std::make_shared<Outcome>();
        // The callback captures kept by reference. This is safe only because waitUntil below keeps
        // the test running until the callback has run.
        ds->downloadTask(request(listener, "/thing"), [&kept, dl](auto path, auto, auto) {
              kept = *path;
              // Records whether the temporary file existed while the callback ran.
              dl->done = std::filesystem::exists(*path);
          })->resume();
        ASSERT_TRUE(waitUntil([&] { return !kept.empty(); }));
        EXPECT_TRUE(dl->done) << "the file exists during the callback";
        EXPECT_FALSE(std::filesystem::exists(kept)) << "and is removed after it";

        auto logged = server_->requests();
        // Each step waits for its task, so the log order is fixed: completion GET, delegate GET,
        // DELETE, PUT, then two downloads, six requests in all.
        ASSERT_GE(logged.size(), 6u);
        EXPECT_EQ(logged[2].method, "DELETE");
        EXPECT_EQ(logged[2].body, "gone");
        EXPECT_EQ(logged[3].method, "PUT");
        EXPECT_EQ(logged[3].body, "from a file");
    }
}

TEST_F(SessionTest, HeadersOfConfigurationAndRequestAndDecodedBodies) {
    standin::Answer zipped;
    zipped.headers = {{"Content-Encoding", "gzip"}};
    zipped.body = gzipOf("decoded for you");
    server_->script("GET", "/zipped", zipped);
    auto config = net::SessionConfiguration::ephemeralConfiguration();
    config.additionalHeaders.set("X-Config", "config");
    config.additionalHeaders.set("X-Both", "config");
    auto r = request(L::Http, "/zipped");
    // The lowercase name still replaces the configuration's X-Both, because header names match
    // regardless of case and the request's value wins.
    r.headers.set("x-both", "request");
    r.headers.set("X-Request", "request");
    auto out = run(session(nullptr, config), r);
    EXPECT_EQ(text(*out->data), "decoded for you");
    // The body arrives decoded, yet the response keeps its Content-Encoding header.
    EXPECT_EQ(out->response->headers.value("content-encoding"), "gzip");
    auto logged = server_->requests().at(0);
    EXPECT_EQ(logged.header("X-Config"), "config");
    EXPECT_EQ(logged.header("X-Both"), "request");
    EXPECT_EQ(logged.header("X-Request"), "request");
}

TEST_F(SessionTest, AGzipBombFailsInsteadOfFillingMemory) {
    standin::Answer bomb;
    bomb.headers = {{"Content-Encoding", "gzip"}};
    // The plain body is zeros, 1024 bytes past kBufferedBodyLimit. Zeros compress to very little,
    // so only inflation can exceed the limit.
    bomb.body =
        gzipOf(std::string(net::Session::kBufferedBodyLimit + 1024, '\0'));  // about 65 KB on the wire
    server_->script("GET", "/bomb", bomb);
    // Inflating 64 MiB takes 12 s under ThreadSanitizer, and over two minutes on a machine
    // busy with three other suites.
    auto out = run(session(), request(L::Http, "/bomb"), 600);
    // Decoding must stop with an error once the inflated size passes the limit, and no partial
    // data is handed over.
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->code(), net::URLErrorCannotDecodeContentData);
    EXPECT_FALSE(out->data);
}

TEST_F(SessionTest, RedirectsGoToTheDelegate) {
    standin::Answer target;
    target.body = "arrived";
    server_->script("*", "/target", target);
    // One redirect path per status, all pointing to /target.
    for (int status : {301, 302, 303, 307, 308}) {
        standin::Answer moved;
        moved.status = status;
        moved.location = "/target";
        moved.body = "moved body";
        server_->script("*", "/moved" + std::to_string(status), moved);
    }
    // Refused by the delegate: the redirect answer is the response, its body delivered.
    auto refusing = std::make_shared<Recorder>();
    // Returning no request refuses the redirect.
    refusing->redirect = [](const net::Response&, net::Request) { return std::nullopt; };
    auto s = session(refusing);
    s->dataTask(request(L::Http, "/moved302"))->resume();
    ASSERT_TRUE(waitUntil([&] { return refusing->completed; }));
    EXPECT_EQ(refusing->response->statusCode, 302);
    EXPECT_EQ(refusing->body, "moved body");
    // Over HTTP there is no challenge: the only events are the refused redirect, its body, and
    // completion.
    EXPECT_EQ(refusing->events, (std::vector<std::string>{"redirect 302", "data", "complete"}));

    // Followed: a 307 keeps the POST and its body; a GET follows a 303.
    {
        // The POST and its body must survive the 307, as logged[1] confirms below.
        auto r = request(L::Http, "/moved307", "POST");
        r.body = bytes("payload");
        server_->clearRequests();
        auto out = run(session(), r);
        EXPECT_EQ(text(*out->data), "arrived");
        auto logged = server_->requests();
        ASSERT_EQ(logged.size(), 2u);
        EXPECT_EQ(logged[1].method, "POST");
        EXPECT_EQ(logged[1].body, "payload");
        server_->clearRequests();
        // The 303 answer is followed with a GET to the target, two requests in all.
        out = run(session(), request(L::Http, "/moved303"));
        EXPECT_EQ(text(*out->data), "arrived");
        ASSERT_EQ(server_->requests().size(), 2u);
        EXPECT_EQ(server_->requests()[1].method, "GET");
    }

    // A loop ends at the limit.
    standin::Answer loop;
    // /loop redirects to itself, so only the limit can end it.
    loop.status = 302;
    loop.location = "/loop";
    server_->script("*", "/loop", loop);
    auto config = net::SessionConfiguration::defaultConfiguration();
    // With a limit of 3, the fourth redirect in a row fails the task.
    config.maximumRedirects = 3;
    auto out = run(session(nullptr, config), request(L::Http, "/loop"));
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->code(), net::URLErrorHTTPTooManyRedirects);
}

TEST_F(SessionTest, ServerTrustTable) {
    // The fallback answer serves /x with body "secret", so a visible body proves the request got
    // through.
    server_->setFallback({200, {}, "secret", 0, false, {}});
    struct Case {
        const char* name;
        L listener;
        net::ChallengeDisposition disposition;
        std::optional<int64_t> error;
    };
    // Each case pairs a listener with the delegate's answer to the trust challenge and the error
    // expected, or none.
    std::vector<Case> cases = {
        {"trusted, default", L::Https, net::ChallengeDisposition::PerformDefaultHandling, std::nullopt},
        {"untrusted, default", L::Untrusted, net::ChallengeDisposition::PerformDefaultHandling,
         net::URLErrorServerCertificateUntrusted},
        {"wrong host, default", L::WrongHost, net::ChallengeDisposition::PerformDefaultHandling,
         net::URLErrorServerCertificateUntrusted},
        {"untrusted, cancelled", L::Untrusted, net::ChallengeDisposition::CancelAuthenticationChallenge,
         net::URLErrorCancelled},
        {"trusted, cancelled", L::Https, net::ChallengeDisposition::CancelAuthenticationChallenge,
         net::URLErrorCancelled},
        {"untrusted, accepted by the delegate", L::Untrusted, net::ChallengeDisposition::UseCredential,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearRequests();
        auto rec = std::make_shared<Recorder>();
        rec->answer = c.disposition;
        session(rec)->dataTask(request(c.listener, "/x"))->resume();
        ASSERT_TRUE(waitUntil([&] { return rec->completed; }));
        // rfind at position 0 tests a prefix: every case begins with the challenge.
        ASSERT_EQ(rec->events.front().rfind("challenge", 0), 0u);
        if (c.error) {
            ASSERT_TRUE(rec->error);
            EXPECT_EQ(rec->error->code(), *c.error);
            // When trust fails or is cancelled, the server logs no request, because the decision
            // comes before anything is sent.
            EXPECT_TRUE(server_->requests().empty()) << "no request is sent before the server is trusted";
        } else {
            EXPECT_FALSE(rec->error) << rec->error->description();
            EXPECT_EQ(rec->body, "secret");
        }
    }
    // Without the test CA the stand-in's own leaf is not trusted either.
    net::ServerTrust::removeAllAnchorCertificates();
    auto out = run(session(), request(L::Https, "/x"));
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->code(), net::URLErrorServerCertificateUntrusted);
}

TEST_F(SessionTest, AWaitingChallengeHoldsUpNoOtherTransfer) {
    server_->setFallback({200, {}, "ok", 0, false, {}});
    auto holding = std::make_shared<Recorder>();
    // No answer makes the recorder keep the challenge in heldChallenge instead of answering it.
    holding->answer = std::nullopt;
    session(holding)->dataTask(request(L::Https, "/held"))->resume();
    // heldChallenge is set once the challenge arrives, so the HTTPS task is now paused inside its
    // handshake.
    ASSERT_TRUE(waitUntil([&] { return bool(holding->heldChallenge); }));
    // A second session's HTTP transfer finishes while the first still waits on its delegate.
    auto other = run(session(), request(L::Http, "/other"));
    EXPECT_EQ(text(*other->data), "ok");
    EXPECT_FALSE(holding->completed);
    // Answering the kept challenge lets the paused transfer finish with the fallback body.
    holding->heldChallenge(net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return holding->completed; }));
    EXPECT_EQ(holding->body, "ok");
}

// A TLS connection makes one handshake, the delegate's decision taken inside it: a refused
// server gets no request, a decision the delegate holds costs no second handshake, and a
// session reuses its own connections, never another session's.
TEST_F(SessionTest, OneHandshakePerConnection) {
    // The handshake counter is kept per listener. Each case reads it before and after, so earlier
    // tests do not matter.
    server_->setFallback({200, {}, "ok", 0, false, {}});
    struct Case {
        const char* name;
        L listener;
        std::optional<net::ChallengeDisposition> answer;  // none: held, then default handling
        std::optional<int64_t> error;
    };
    const Case cases[] = {
        {"trusted", L::Https, net::ChallengeDisposition::PerformDefaultHandling, std::nullopt},
        {"trusted, decision held", L::Https, std::nullopt, std::nullopt},
        {"untrusted", L::Untrusted, net::ChallengeDisposition::PerformDefaultHandling,
         net::URLErrorServerCertificateUntrusted},
        {"untrusted, decision held", L::Untrusted, std::nullopt, net::URLErrorServerCertificateUntrusted},
        {"wrong host", L::WrongHost, net::ChallengeDisposition::PerformDefaultHandling,
         net::URLErrorServerCertificateUntrusted},
        {"untrusted, accepted by the delegate", L::Untrusted, net::ChallengeDisposition::UseCredential,
         std::nullopt},
        {"trusted, cancelled", L::Https, net::ChallengeDisposition::CancelAuthenticationChallenge,
         net::URLErrorCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearRequests();
        const uint64_t before = server_->handshakes(c.listener);
        auto rec = std::make_shared<Recorder>();
        rec->answer = c.answer;
        session(rec)->dataTask(request(c.listener, "/x"))->resume();
        // Cases without an answer wait for the challenge, check the task is still open, then
        // answer with default handling.
        if (!c.answer) {
            ASSERT_TRUE(waitUntil([&] { return bool(rec->heldChallenge); }));
            EXPECT_FALSE(rec->completed);
            rec->heldChallenge(net::ChallengeDisposition::PerformDefaultHandling, std::nullopt);
        }
        ASSERT_TRUE(waitUntil([&] { return rec->completed; }));
        // Exactly one handshake per case, even when the decision was held or refused.
        EXPECT_EQ(server_->handshakes(c.listener) - before, 1u);
        // The delegate is asked once per connection.
        EXPECT_EQ(std::count(rec->events.begin(), rec->events.end(), "challenge 127.0.0.1"), 1);
        if (c.error) {
            ASSERT_TRUE(rec->error);
            EXPECT_EQ(rec->error->code(), *c.error);
            EXPECT_TRUE(server_->requests().empty()) << "nothing is sent to a server that is not trusted";
        } else {
            EXPECT_FALSE(rec->error) << rec->error->description();
            EXPECT_EQ(rec->body, "ok");
            EXPECT_EQ(server_->requests().size(), 1u);
        }
    }

    // Reuse, against a listener that keeps idle connections long enough for any machine.
    standin::Listener::Options options;
    options.tls = &server_->certificates().leaf;
    options.keepAliveSeconds = 10;
    // Every request on this listener gets "kept" with a known length, so the connection can be
    // reused after each answer.
    standin::Listener kept(options, [](const httplib::Request&, httplib::Response& response) {
        standin::sendKnownLength(response, "kept", "text/plain");
    });
    const auto keptRequest = [&] { return net::Request(urlOf(kept.baseURL() + "/again")); };
    auto first = std::make_shared<Recorder>();
    {
        auto s = session(first);
        for (int i = 0; i < 3; ++i) {
            auto out = run(s, keptRequest());
            ASSERT_TRUE(out->data);
            EXPECT_EQ(text(*out->data), "kept");
        }
        // Three requests in sequence on one session reuse a single connection and a single
        // handshake.
        EXPECT_EQ(kept.handshakes(), 1u) << "one connection for the session's three requests";
        EXPECT_EQ(first->events, std::vector<std::string>{"challenge 127.0.0.1"});
        auto second = std::make_shared<Recorder>();
        auto out = run(session(second), keptRequest());
        EXPECT_EQ(text(*out->data), "kept");
        // A fresh session never borrows the first session's connection.
        EXPECT_EQ(kept.handshakes(), 2u) << "another session makes its own";
        EXPECT_EQ(second->events, std::vector<std::string>{"challenge 127.0.0.1"});
    }
}

// The delegate's decision and a cancel of the task can reach the engine in one pass: the
// paused handshake still resumes and ends before its connection goes, as a refusal, and a
// refusal already taken keeps its own error. (A connection dropped while its handshake is
// paused leaves OpenSSL's job, and its stack, behind for the rest of the process.)
TEST_F(SessionTest, ADecisionAndACancelInOnePassEndTheHandshake) {
    // Every case starts paused in its handshake with the decision held, then receives the decision
    // and a cancel together.
    server_->setFallback({200, {}, "ok", 0, false, {}});
    struct Case {
        const char* name;
        L listener;
        net::ChallengeDisposition answer;
        int64_t error;
    };
    const Case cases[] = {
        {"accepted by the delegate", L::Untrusted, net::ChallengeDisposition::UseCredential, net::URLErrorCancelled},
        {"trusted", L::Https, net::ChallengeDisposition::PerformDefaultHandling, net::URLErrorCancelled},
        {"refused", L::Untrusted, net::ChallengeDisposition::PerformDefaultHandling,
         net::URLErrorServerCertificateUntrusted},
        {"cancelled by the delegate", L::Https, net::ChallengeDisposition::CancelAuthenticationChallenge,
         net::URLErrorCancelled},
    };
    // The count of held handshakes is process-wide, so it is compared against its value before the
    // cases.
    const int heldBefore = net::TrustGate::heldHandshakes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clearRequests();
        auto rec = std::make_shared<Recorder>();
        rec->answer = std::nullopt;
        auto task = session(rec)->dataTask(request(c.listener, "/x"));
        task->resume();
        ASSERT_TRUE(waitUntil([&] { return bool(rec->heldChallenge); }));
        // One more handshake is paused while the delegate holds the decision.
        EXPECT_EQ(net::TrustGate::heldHandshakes(), heldBefore + 1);
        // The engine is busy while both arrive, so it takes them together.
        EngineHold hold;
        // Once the engine is blocked, the decision and the cancel are both queued behind the hold
        // and reach the engine in one batch, decision first.
        hold.waitUntilTaken();
        rec->heldChallenge(c.answer, std::nullopt);
        task->cancel();
        // Releasing the hold lets the engine take the decision and the cancel in the same batch.
        hold.release();
        ASSERT_TRUE(waitUntil([&] { return rec->completed; }));
        ASSERT_TRUE(rec->error);
        // The cancel's error wins in every case except a refusal by default handling, which keeps
        // the untrusted error.
        EXPECT_EQ(rec->error->code(), c.error);
        // The paused handshake was ended, not left behind.
        EXPECT_EQ(net::TrustGate::heldHandshakes(), heldBefore) << "the paused handshake was ended";
        EXPECT_TRUE(server_->requests().empty()) << "a cancelled task sends nothing";
    }
}

// A transfer can end while its handshake is under way, with the server's certificates
// already in the socket (a timeout or a cancel as they arrive). curl reads once more as it
// closes the connection, and that read carries the handshake on to the certificates: the
// gate refuses them there instead of pausing a handshake no one will resume.
TEST_F(SessionTest, AConnectionClosedAsItsCertificatesArriveLeavesNoHandshakePaused) {
    server_->setFallback({200, {}, "ok", 0, false, {}});
    // Baseline of paused handshakes, compared again at the end.
    const int heldBefore = net::TrustGate::heldHandshakes();
    // The relay forwards to the HTTPS listener, so the task's TLS traffic passes through it.
    HeldRelay relay(server_->port(L::Https));
    auto rec = std::make_shared<Recorder>();
    rec->answer = std::nullopt;
    // The URL names the relay's port, so the server's handshake answer is held until deliver().
    auto task = session(rec)->dataTask(net::Request(urlOf("https://127.0.0.1:" + std::to_string(relay.port()) + "/x")));
    task->resume();
    // The server's first flight of TLS 1.3: ServerHello, ChangeCipherSpec, then its encrypted
    // extensions, certificates, certificate proof and Finished.
    ASSERT_TRUE(relay.waitForRecords(6));
    // The engine takes commands in batches between its passes of curl. The cancel goes in
    // the batch after the next pass, and the certificates reach the socket just before it:
    // curl sees them only as it closes the connection.
    EngineHold first;
    // Once the first hold blocks the engine, the second hold and then the cancel are queued behind
    // it. They form the next batch, the cancel after the second hold. The pass of curl between the
    // two batches still finds no certificates in the socket.
    first.waitUntilTaken();
    EngineHold second;
    task->cancel();
    first.release();
    second.waitUntilTaken();
    // The certificates reach the client socket while the second hold blocks the engine, and so
    // before the cancel is taken.
    ASSERT_TRUE(relay.deliver());
    // Releasing the second hold lets the cancel run, and curl meets the certificates only as it
    // closes the connection.
    second.release();
    ASSERT_TRUE(waitUntil([&] { return rec->completed; }));
    ASSERT_TRUE(rec->error);
    EXPECT_EQ(rec->error->code(), net::URLErrorCancelled);
    // No challenge is raised: the only event is completion.
    EXPECT_EQ(rec->events, std::vector<std::string>{"complete"}) << "a cancelled transfer asks nothing";
    // Nothing was paused waiting for a decision that would never come.
    EXPECT_EQ(net::TrustGate::heldHandshakes(), heldBefore) << "no handshake is left paused";
}

// Covers a refused connection, a dropped connection, a timeout and a cancel, each run on a fresh
// session.
TEST_F(SessionTest, FailuresTable) {
    standin::Answer slow;
    slow.delay = 5;
    server_->script("*", "/slow", slow);
    standin::Answer dropped;
    dropped.drop = true;
    server_->script("*", "/drop", dropped);
    // A port nothing listens on.
    const int closedPort = standin::unusedLoopbackPort();

    // Nothing listens on this port, so the connection is refused.
    auto closed = run(session(), net::Request(urlOf("http://127.0.0.1:" + std::to_string(closedPort) + "/")));
    ASSERT_TRUE(closed->error);
    EXPECT_EQ(closed->error->code(), net::URLErrorCannotConnectToHost);
    // No response is reported when no connection was made.
    EXPECT_FALSE(closed->response);

    auto drop = run(session(), request(L::Http, "/drop"));
    ASSERT_TRUE(drop->error);
    EXPECT_EQ(drop->error->code(), net::URLErrorNetworkConnectionLost);

    // A sub-second timeout, on the virtual clock.
    auto r = request(L::Http, "/slow");
    // The timeout runs on the virtual clock, so only clock_.advance can make it fire.
    r.timeoutInterval = 0.3;
    auto out = std::make_shared<Outcome>();
    session()
        ->dataTask(r,
                   [out](auto, auto, auto e) {
                       out->error = e;
                       out->done = true;
                   })
        ->resume();
    // The clock moves only after the server has the request, so the transfer is already waiting
    // for its answer.
    ASSERT_TRUE(server_->waitForRequests(1, 10));
    // 0.29 s is under the 0.3 s timeout. The next 0.02 s brings the total to 0.31 s, past it.
    clock_.advance(0.29);
    EXPECT_FALSE(out->done);
    clock_.advance(0.02);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_EQ(out->error->code(), net::URLErrorTimedOut);

    // Cancelled while waiting for the answer.
    server_->clearRequests();
    auto cancelled = std::make_shared<Outcome>();
    auto task = session()->dataTask(request(L::Http, "/slow"), [cancelled](auto, auto, auto e) {
        cancelled->error = e;
        cancelled->done = true;
    });
    task->resume();
    ASSERT_TRUE(server_->waitForRequests(1, 10));
    // Cancels while the server is still delaying its answer.
    task->cancel();
    ASSERT_TRUE(waitUntil([&] { return cancelled->done; }));
    EXPECT_EQ(cancelled->error->code(), net::URLErrorCancelled);
    // A cancelled task ends in the Completed state.
    EXPECT_EQ(task->state(), net::Task::State::Completed);
}

TEST_F(SessionTest, TheResourceTimeoutBoundsTheWholeTransfer) {
    // The 0.5 s resource limit set below, not the request's own timeout, is what ends this task.
    server_->script("*", "/slow", {200, {}, "late", 5, false, {}});
    auto config = net::SessionConfiguration::defaultConfiguration();
    config.timeoutIntervalForResource = 0.5;
    auto out = std::make_shared<Outcome>();
    session(nullptr, config)
        ->dataTask(request(L::Http, "/slow"),
                   [out](auto, auto, auto e) {
                       out->error = e;
                       out->done = true;
                   })
        ->resume();
    ASSERT_TRUE(server_->waitForRequests(1, 10));
    // 0.49 s is still under 0.5 s. The next 0.02 s brings the total to 0.51 s, past the resource
    // limit.
    clock_.advance(0.49);
    EXPECT_FALSE(out->done) << "the request's own 60 s are far away";
    clock_.advance(0.02);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    EXPECT_EQ(out->error->code(), net::URLErrorTimedOut);
}

TEST_F(SessionTest, InvalidationAndBackgroundEvents) {
    server_->setFallback({200, {}, "ok", 0, false, {}});
    auto rec = std::make_shared<Recorder>();
    // A background configuration is registered under its identifier, and raiseBackgroundEvents
    // looks sessions up by that identifier.
    auto s = session(rec, net::SessionConfiguration::backgroundConfiguration("com.example.bg"));
    std::weak_ptr<Recorder> weakDelegate = rec;
    s->dataTask(request(L::Http, "/a"))->resume();
    // True for the identifier of a live session, false for one with no session.
    EXPECT_TRUE(net::Session::raiseBackgroundEvents("com.example.bg"));
    EXPECT_FALSE(net::Session::raiseBackgroundEvents("com.example.none"));
    // The background-finished event comes only after the task has completed.
    ASSERT_TRUE(waitUntil([&] { return rec->backgroundFinished; }));
    EXPECT_TRUE(rec->completed) << "events finish after the last task";
    s->finishTasksAndInvalidate();
    ASSERT_TRUE(waitUntil([&] { return rec->invalid; }));
    // An invalidated session creates no more tasks.
    EXPECT_EQ(s->dataTask(request(L::Http, "/a")), nullptr);
    rec.reset();
    // The session released its delegate: dropping the test's reference was enough to expire the
    // weak pointer.
    EXPECT_TRUE(weakDelegate.expired()) << "an invalid session lets go of its delegate";
}

// HTTP/2 by ALPN, against nghttpd serving a directory with the stand-in's certificates.
TEST_F(SessionTest, Http2AgainstNghttpd) {
    // Skipped when nghttpd is not present at this path.
    const char* nghttpd = "/usr/sbin/nghttpd";
    if (access(nghttpd, X_OK) != 0) GTEST_SKIP() << "nghttpd (package nghttp2-server) is not installed";
    std::filesystem::create_directories(root_ / "htdocs");
    ASSERT_TRUE(server_->certificates().writeTo(root_.string()));
    std::ofstream(root_ / "htdocs" / "index.html") << "over h2";
    const std::string port = std::to_string(standin::unusedLoopbackPort());
    std::string docroot = (root_ / "htdocs").string(), key = (root_ / "leaf.key").string(),
                cert = (root_ / "leaf.pem").string();
    // Arguments: listen address, document root, then port, key and certificate. const_cast is only
    // needed because posix_spawn takes non-const strings.
    std::vector<char*> argv = {const_cast<char*>(nghttpd),
                               const_cast<char*>("-a"),
                               const_cast<char*>("127.0.0.1"),
                               const_cast<char*>("-d"),
                               docroot.data(),
                               const_cast<char*>(port.c_str()),
                               key.data(),
                               cert.data(),
                               nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, nghttpd, nullptr, nullptr, argv.data(), environ), 0);
    std::shared_ptr<Outcome> out;
    // Retries every 50 ms, at most 100 times, while the connection is refused. Any other result,
    // success or a different error, ends the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {  // until it listens (bounded)
        out = run(session(), net::Request(urlOf("https://127.0.0.1:" + port + "/index.html")));
        if (!out->error || out->error->code() != net::URLErrorCannotConnectToHost) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child is stopped and reaped before the assertions, so a failed ASSERT cannot leave it
    // running.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_FALSE(out->error) << out->error->description();
    EXPECT_EQ(text(*out->data), "over h2");
    // Version "2" shows HTTP/2 was negotiated by ALPN.
    EXPECT_EQ(out->response->httpVersion, "2");
}

}  // namespace

// --- what every transfer is held to, whatever the server answers ---------------------------

namespace {

// Counts directory entries whose names start with "Download_". The error_code overload turns a
// missing directory into a count of zero instead of an exception.
size_t sessionTestDownloadFiles(const std::filesystem::path& directory) {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ec))
        if (entry.path().filename().string().rfind("Download_", 0) == 0) ++n;
    return n;
}

}  // namespace

// Huge, endless, inflating and malformed answers end the task at the configured size, with
// nothing of them kept, on every path a body takes: kept for a completion, handed to the
// delegate, written to a download file.
TEST_F(SessionTest, HostileBodiesStopAtTheLimitOnEveryPath) {
    // 256 KiB, that is 262144 bytes, the ceiling on every response body in this test.
    constexpr uint64_t kLimit = 256 * 1024;
    struct Case {
        const char* name;
        std::function<standin::Answer()> answer;
        int64_t error;
    };
    // Returns a factory for an answer whose body inflates to the given size under the given
    // encoding.
    auto encoded = [](const char* encoding, uint64_t inflated) {
        return [=] {
            standin::Answer a;
            a.headers = {{"Content-Encoding", encoding}};
            a.body = standin::bomb(encoding, inflated);
            return a;
        };
    };
    // The gzip and deflate bombs inflate to 16 MiB, 64 times the limit. The zstd bomb inflates to
    // 1 GiB. The 2 GiB case only announces its length.
    const std::vector<Case> cases = {
        {"2 GiB announced",
         [] {
             standin::Answer a;
             a.length = uint64_t(2) << 30;
             return a;
         },
         net::URLErrorDataLengthExceedsMaximum},
        {"endless",
         [] {
             standin::Answer a;
             a.endless = true;
             return a;
         },
         net::URLErrorDataLengthExceedsMaximum},
        {"gzip bomb", encoded("gzip", uint64_t(16) << 20), net::URLErrorCannotDecodeContentData},
        {"deflate bomb", encoded("deflate", uint64_t(16) << 20), net::URLErrorCannotDecodeContentData},
        {"zstd bomb of 1 GiB", encoded("zstd", uint64_t(1) << 30), net::URLErrorCannotDecodeContentData},
        {"status 999",
         [] {
             standin::Answer a;
             a.status = 999;
             a.body = "deleted?";
             return a;
         },
         net::URLErrorBadServerResponse},
        {"endless 503",
         [] {
             standin::Answer a;
             a.status = 503;
             a.endless = true;
             return a;
         },
         net::URLErrorDataLengthExceedsMaximum},
    };
    auto config = net::SessionConfiguration::defaultConfiguration();
    // The lowered limit makes every hostile answer cross it quickly.
    config.maximumResponseBodyBytes = kLimit;
    const auto tmp = std::filesystem::path(fnd::FileManager::defaultManager().temporaryDirectory());
    for (const auto& c : cases) {
        // A fresh answer is scripted for each case, then run three ways.
        server_->script("*", "/hostile", c.answer());
        for (const char* path : {"completion", "delegate", "download"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + path);
            server_->clearRequests();
            auto rec = std::make_shared<Recorder>();
            auto s = session(rec, config);
            auto out = std::make_shared<Outcome>();
            std::shared_ptr<net::Task> task;
            // Completion handler: the outcome is stored in out. The other two paths report through
            // the recorder instead.
            if (std::string(path) == "completion") {
                task = s->dataTask(request(L::Http, "/hostile"), [out](auto d, auto r, auto e) {
                    out->data = std::move(d);
                    out->response = std::move(r);
                    out->error = std::move(e);
                    out->done = true;
                });
            } else if (std::string(path) == "delegate") {
                // An upload with no completion handler sends the response body to the delegate.
                task = s->uploadTask(request(L::Http, "/hostile", "POST"), bytes("events"));
            } else {
                task = s->downloadTask(request(L::Http, "/hostile"));
            }
            task->resume();
            // Done when either reporting path has finished, within 30 seconds.
            ASSERT_TRUE(waitUntil([&] { return out->done || rec->completed; }, 30));
            // The error comes from whichever path reported.
            auto error = out->done ? out->error : rec->error;
            ASSERT_TRUE(error);
            if (c.error == net::URLErrorDataLengthExceedsMaximum)  // the server may have encoded it
                EXPECT_TRUE(error->code() == c.error || error->code() == net::URLErrorCannotDecodeContentData)
                    << error->description();
            else
                EXPECT_EQ(error->code(), c.error) << error->description();
            EXPECT_FALSE(out->data);
            EXPECT_FALSE(task->response()) << "a refused answer is no response";
            // The received count stays within the limit, whatever the server sent.
            EXPECT_LE(task->countOfBytesReceived(), kLimit);
            EXPECT_LE(rec->body.size(), kLimit);
            EXPECT_EQ(std::find(rec->events.begin(), rec->events.end(), "download"), rec->events.end());
            // Even on the download path no partial file remains in the temporary directory.
            EXPECT_EQ(sessionTestDownloadFiles(tmp), 0u) << "no download file is left";
            // For the invalid status the delegate receives no body at all.
            if (c.error == net::URLErrorBadServerResponse) {
                EXPECT_TRUE(rec->body.empty());
            }
        }
    }
}

// One byte every few (real) milliseconds keeps the idle timeout from ever firing; the total
// limit ends the task anyway, on the virtual clock.
TEST_F(SessionTest, ATricklingServerMeetsTheTotalLimit) {
    standin::Answer trickle;
    trickle.endless = true;
    // One byte every 10 ms, with no end.
    trickle.chunk = 1;
    trickle.interval = 0.01;
    // A type the stand-in does not compress: each byte reaches the client as it is sent.
    trickle.headers = {{"Content-Type", "application/octet-stream"}};
    server_->script("*", "/trickle", trickle);
    auto config = net::SessionConfiguration::defaultConfiguration();
    // Idle timeout of 10 s and resource timeout of 30 s, so only the total limit can end a
    // transfer that keeps receiving.
    config.timeoutIntervalForRequest = 10;
    config.timeoutIntervalForResource = 30;
    auto rec = std::make_shared<Recorder>();
    auto s = session(rec, config);
    auto trickled = request(L::Http, "/trickle");
    trickled.timeoutInterval = 10;
    auto task = s->downloadTask(trickled);
    task->resume();
    // Waits until bytes are flowing before the clock starts moving.
    ASSERT_TRUE(waitUntil([&] { return task->countOfBytesReceived() >= 3; }));
    // Bytes keep coming while time goes by. The idle timeout counts from the last byte the
    // client took, so each step waits for one the client took after the clock moved (a byte
    // taken while advance() had not yet moved time would leave the next step a full idle
    // timeout after it).
    for (int i = 0; i < 5; ++i) {
        // Five steps of 5 s each reach 25 s. Each step is under the 10 s idle timeout, and a fresh
        // byte is awaited after every advance.
        clock_.advance(5);
        const uint64_t before = task->countOfBytesReceived();
        ASSERT_TRUE(waitUntil([&] { return task->countOfBytesReceived() > before; }));
        // At 25 s the task is still under the 30 s total limit, so it must still be running.
        EXPECT_FALSE(rec->completed);
    }
    // The sixth step brings the advances to 30 s, the resource limit.
    clock_.advance(5);
    ASSERT_TRUE(waitUntil([&] { return rec->completed; }));
    ASSERT_TRUE(rec->error);
    EXPECT_EQ(rec->error->code(), net::URLErrorTimedOut);
    // The timed-out download leaves no file behind.
    EXPECT_EQ(sessionTestDownloadFiles(fnd::FileManager::defaultManager().temporaryDirectory()), 0u);
}

// Redirects never leave HTTPS, never carry keys to another origin, and never count a
// dropped body as sent.
TEST_F(SessionTest, RedirectsKeepSecretsAndBodies) {
    standin::Answer target;
    target.body = "arrived";
    server_->script("*", "/target", target);
    const std::string otherOrigin =
        "https://localhost:" + std::to_string(server_->port(L::Https)) + "/target";
    // The same target over plain HTTP on the HTTP listener.
    const std::string plain = "http://localhost:" + std::to_string(server_->port(L::Http)) + "/target";
    const std::string sameOrigin = server_->url(L::Https, "/target");
    struct Case {
        const char* name;
        int status;
        std::string location;
        bool delegateResendsBody;  // as a delegate that re-posts on 301/302 does
        std::optional<int64_t> error;
        bool keysArrive;  // at the target, when it is reached
    };
    // Any redirect to plain HTTP fails. A redirect that would turn the POST into a GET fails
    // rather than drop the body. Cross-origin hops that keep the POST succeed without the secrets.
    const std::vector<Case> cases = {
        {"307 to plain HTTP", 307, plain, false, net::URLErrorAppTransportSecurityRequiresSecureConnection,
         false},
        {"308 to plain HTTP", 308, plain, false, net::URLErrorAppTransportSecurityRequiresSecureConnection,
         false},
        {"302 to plain HTTP, re-posted", 302, plain, true,
         net::URLErrorAppTransportSecurityRequiresSecureConnection, false},
        {"303 to plain HTTP", 303, plain, false, net::URLErrorAppTransportSecurityRequiresSecureConnection,
         false},
        {"303 to another origin", 303, otherOrigin, false, net::URLErrorBadServerResponse, false},
        {"302 turned into a GET", 302, sameOrigin, false, net::URLErrorBadServerResponse, false},
        {"301 turned into a GET", 301, otherOrigin, false, net::URLErrorBadServerResponse, false},
        {"307 to another origin", 307, otherOrigin, false, std::nullopt, false},
        {"308 to another origin", 308, otherOrigin, false, std::nullopt, false},
        {"302 to another origin, re-posted", 302, otherOrigin, true, std::nullopt, false},
        {"307 within the origin", 307, sameOrigin, false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        standin::Answer moved;
        moved.status = c.status;
        moved.location = c.location;
        server_->script("*", "/moved", moved);
        server_->clearRequests();
        auto config = net::SessionConfiguration::defaultConfiguration();
        // A header from the configuration, checked as a secret alongside the request's own.
        config.additionalHeaders.set("X-Developer-Token", "token");
        auto rec = std::make_shared<Recorder>();
        if (c.delegateResendsBody)
            rec->redirect = [](const net::Response&, net::Request proposed) {
                proposed.method = "POST";
                proposed.body = bytes("events");
                proposed.headers.set("Content-Type", "application/json");
                return std::optional<net::Request>(proposed);
            };
        // Every case POSTs over HTTPS with two secret headers of its own.
        auto r = request(L::Https, "/moved", "POST");
        r.headers.set("Content-Type", "application/json");
        r.headers.set("X-Api-Key", "key");
        r.headers.set("Authorization", "Bearer secret");
        auto task = session(rec, config)->uploadTask(r, bytes("events"));
        task->resume();
        ASSERT_TRUE(waitUntil([&] { return rec->completed; }));
        auto logged = server_->requests();
        ASSERT_GE(logged.size(), 1u);
        if (c.error) {
            ASSERT_TRUE(rec->error);
            EXPECT_EQ(rec->error->code(), *c.error) << rec->error->description();
            // A refused redirect leaves the task with no response.
            EXPECT_FALSE(task->response()) << "the caller must not take the redirect for an answer";
            // Only the redirecting request reached the server.
            EXPECT_EQ(logged.size(), 1u) << "nothing goes to the target";
            continue;
        }
        ASSERT_FALSE(rec->error) << rec->error->description();
        EXPECT_EQ(rec->body, "arrived");
        ASSERT_EQ(logged.size(), 2u);
        // The followed request stays on the HTTPS listener.
        EXPECT_EQ(logged[1].listener, "https");
        EXPECT_EQ(logged[1].method, "POST");
        EXPECT_EQ(logged[1].body, "events");
        EXPECT_EQ(logged[1].header("Content-Type"), "application/json");
        // The three secret headers reach the target only within the same origin.
        for (const char* secret : {"X-Api-Key", "Authorization", "X-Developer-Token"})
            EXPECT_EQ(!logged[1].header(secret).empty(), c.keysArrive) << secret;
    }
}

// Download files of a process that is gone are removed when the next process makes its
// first session; a live process's files stay.
TEST_F(SessionTest, LeftoverDownloadsOfEarlierProcessesGo) {
    // A private sandbox root gives this test its own temporary directory, so other leftovers do
    // not interfere.
    fnd::FileManager::setSandboxRoot((root_ / "leftovers").string());
    const auto tmp = std::filesystem::path(fnd::FileManager::defaultManager().temporaryDirectory());
    std::filesystem::create_directories(tmp);
    // The child exits at once and is reaped, leaving its pid as that of a process no longer
    // running.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    // Files named for this process and for its parent belong to live processes.
    const std::string own = "Download_" + std::to_string(getpid()) + "_aaaaaa.tmp";
    const std::string parent = "Download_" + std::to_string(getppid()) + "_bbbbbb.tmp";
    // Four Download_ files (one with no process number, one for the exited child, and the two live
    // ones) plus one unrelated file.
    for (const std::string& name :
         {std::string("Download_Qn250y.tmp"), "Download_" + std::to_string(gone) + "_cccccc.tmp", own, parent,
          std::string("Other.tmp")})
        std::ofstream(tmp / name) << "partial";
    auto s = session();
    // Making a session starts the cleanup. Exactly the two live processes' files remain.
    ASSERT_TRUE(waitUntil([&] { return sessionTestDownloadFiles(tmp) == 2; }));
    EXPECT_TRUE(std::filesystem::exists(tmp / own));
    EXPECT_TRUE(std::filesystem::exists(tmp / parent));
    // A file without the Download_ prefix is left alone.
    EXPECT_TRUE(std::filesystem::exists(tmp / "Other.tmp"));
}
