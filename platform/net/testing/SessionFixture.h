#pragma once
// Test support for the sessions: a fixture that runs real sessions with the main queue as
// their delegate queue, on the virtual clock, in a sandbox of its own that goes with the
// test; a delegate that records what it was told; and what a completion handler received.
// A test adds the anchors its TLS servers need; the fixture removes every anchor after it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/Session.h"

namespace net_test {

class SessionFixture : public ::testing::Test {
  protected:
    // What a delegate saw, in order.
    struct Recorder : net::SessionDelegate {
        std::vector<std::string> events;
        std::string body;
        std::optional<fnd::Error> error;
        std::optional<net::Response> response;
        bool completed = false;
        bool invalid = false;
        bool backgroundFinished = false;
        std::optional<net::ChallengeDisposition> answer = net::ChallengeDisposition::PerformDefaultHandling;
        std::function<std::optional<net::Request>(const net::Response&, net::Request)> redirect;
        net::SessionDelegate::ChallengeCompletion heldChallenge;
        std::string downloaded;

        void didReceiveData(net::Session&, net::Task&, const fnd::Data& d) override {
            if (events.empty() || events.back() != "data") events.push_back("data");
            body += text(d);
        }
        void willPerformRedirection(net::Session&, net::Task&, const net::Response& r, net::Request proposed,
                                    RedirectCompletion completion) override {
            events.push_back("redirect " + std::to_string(r.statusCode));
            completion(redirect ? redirect(r, std::move(proposed))
                                : std::optional<net::Request>(std::move(proposed)));
        }
        void didReceiveChallenge(net::Session&, net::Task&, const net::AuthenticationChallenge& c,
                                 ChallengeCompletion completion) override {
            events.push_back("challenge " + c.host);
            if (!answer) {
                heldChallenge = completion;
                return;
            }
            completion(*answer, net::Credential::forTrust(c.serverTrust));
        }
        void didFinishDownloading(net::Session&, net::Task&, const std::string& path) override {
            events.push_back("download");
            std::ifstream in(path, std::ios::binary);
            downloaded.assign(std::istreambuf_iterator<char>(in), {});
        }
        void didComplete(net::Session&, net::Task& task, const std::optional<fnd::Error>& e) override {
            events.push_back("complete");
            error = e;
            response = task.response();
            completed = true;
        }
        void didBecomeInvalid(net::Session&, const std::optional<fnd::Error>&) override { invalid = true; }
        void didFinishEventsForBackgroundSession(net::Session&) override { backgroundFinished = true; }
    };

    // What a data or upload task's completion handler received.
    struct Outcome {
        bool done = false;
        std::optional<fnd::Data> data;
        std::optional<net::Response> response;
        std::optional<fnd::Error> error;
    };

    void SetUp() override {
        net::ServerTrust::removeAllAnchorCertificates();
        // A folder no earlier test of the process used: the engine sweeps a temporary folder
        // once for the process, at its first session there.
        static int tests = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("session-test-" + std::to_string(getpid()) + "-" + std::to_string(++tests));
        fnd::FileManager::setSandboxRoot(root_.string());
    }
    void TearDown() override {
        clock_.runUntilIdle();
        net::ServerTrust::removeAllAnchorCertificates();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }

    static fnd::URL urlOf(const std::string& s) { return *fnd::URL::parse(s); }
    static fnd::Data bytes(const std::string& s) { return fnd::Data(s.begin(), s.end()); }
    static std::string text(const fnd::Data& d) { return std::string(d.begin(), d.end()); }

    // A bounded wait for something the network does: pumps the main queue without moving
    // the virtual clock. The bound only ends a failing run: under ThreadSanitizer on a busy
    // machine a transfer of a few kilobytes has taken over 10 s.
    bool waitUntil(const std::function<bool()>& done, double seconds = 60) { return clock_.runUntil(done, seconds); }
    std::shared_ptr<net::Session> session(std::shared_ptr<Recorder> delegate = nullptr,
                                          net::SessionConfiguration config = {}) {
        return net::Session::make(std::move(config), std::move(delegate), dispatch::Queue::main());
    }
    // A completion handler that fills `out`.
    static net::DataCompletion completionInto(const std::shared_ptr<Outcome>& out) {
        return [out](auto data, auto response, auto error) {
            out->data = std::move(data);
            out->response = std::move(response);
            out->error = std::move(error);
            out->done = true;
        };
    }
    // `realSeconds` bounds the wait for the transfer (the server and the network thread).
    std::shared_ptr<Outcome> run(const std::shared_ptr<net::Session>& s, net::Request r, double realSeconds = 60) {
        auto out = std::make_shared<Outcome>();
        auto task = s->dataTask(std::move(r), completionInto(out));
        task->resume();
        EXPECT_TRUE(waitUntil([&] { return out->done; }, realSeconds));
        return out;
    }

    dispatch::VirtualClock clock_;
    std::filesystem::path root_;
};

}  // namespace net_test
