#include "tools/standin/Listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "tools/standin/StandinServer.h"

namespace {

// Stops right after the start, before any request, so the stop often comes before the
// listening loop has begun: every stop must return all the same, for plain HTTP and TLS.
TEST(StandinListenerTest, AStopBeforeAnyRequestReturns) {
    const auto certificates = standin::Certificates::make();
    const standin::KeyPair* kinds[] = {nullptr, &certificates.leaf};
    for (const auto* tls : kinds) {
        for (int i = 0; i < 25; ++i) {
            standin::Listener::Options options;
            options.tls = tls;
            standin::Listener listener(options, [](const httplib::Request&, httplib::Response&) {});
            ASSERT_GT(listener.port(), 0);
            listener.stop();
            listener.stop();  // a second stop is harmless
        }
    }
    for (int i = 0; i < 5; ++i) {
        standin::Server server;
        server.stop();
    }
}

// Connections that wait on their client hold the listener's workers for as long as it lets
// them wait (an hour here): a client kept alive after an answer, one that connected and
// never sent a request, one that never began its TLS handshake. The stop still returns at
// once, for plain HTTP and TLS.
TEST(StandinListenerTest, AStopWithConnectionsWaitingOnTheirClientsReturns) {
    const auto certificates = standin::Certificates::make();
    const standin::KeyPair* kinds[] = {nullptr, &certificates.leaf};
    for (const auto* tls : kinds) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        standin::Listener::Options options;
        options.tls = tls;
        options.keepAliveSeconds = 3600;
        options.readTimeoutSeconds = 3600;
        standin::Listener listener(options, [](const httplib::Request& request, httplib::Response& response) {
            standin::sendKnownLength(response, "seen " + request.path, "text/plain");
        });
        ASSERT_GT(listener.port(), 0);
        std::unique_ptr<httplib::Client> client;
        if (tls) {
            client = std::make_unique<httplib::Client>(listener.baseURL());
            client->enable_server_certificate_verification(false);
        } else {
            client = std::make_unique<httplib::Client>("127.0.0.1", listener.port());
        }
        client->set_keep_alive(true);
        auto answer = client->Get("/a");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "seen /a");
        // A second answer on the same connection: the kept-alive wait ended in a request.
        answer = client->Get("/b");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "seen /b");

        std::vector<int> silent;
        for (int i = 0; i < 3; ++i) {
            const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(sock, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(listener.port()));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            silent.push_back(sock);
        }
        listener.stop();
        // The silent clients see their connections end (a TLS listener may send an alert
        // first).
        for (int sock : silent) {
            char bytes[256];
            ssize_t got = 0, total = 0;
            while ((got = ::recv(sock, bytes, sizeof bytes, 0)) > 0) total += got;
            EXPECT_LT(total, 256);
            ::close(sock);
        }
    }
}

}  // namespace
