#include "tools/standin/Listener.h"

#include <gtest/gtest.h>
#include <httplib.h>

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

// A client that keeps its connection open after an answer holds a worker of the listener:
// the stop still returns.
TEST(StandinListenerTest, AStopWithAnIdleKeptAliveConnectionReturns) {
    standin::Listener listener({}, [](const httplib::Request& request, httplib::Response& response) {
        standin::sendKnownLength(response, "seen " + request.path, "text/plain");
    });
    httplib::Client client("127.0.0.1", listener.port());
    client.set_keep_alive(true);
    auto answer = client.Get("/a");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "seen /a");
    listener.stop();
}

}  // namespace
