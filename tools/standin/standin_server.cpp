// standin-server: the local stand-in server, for looking at what a client sends.
//
//   standin-server [--certificates DIR] [--script METHOD PATH STATUS [BODY]]...
//                  [--hostile METHOD PATH MODE]...
//
// Listens on 127.0.0.1 (ephemeral ports, printed at start), logs every request to
// standard output (gzipped bodies gunzipped) and answers 200 "ok" to anything not
// scripted. --certificates writes the test CA and the leaves into DIR, so that a client
// can trust ca.pem. Runs until interrupted.
//
// --hostile answers as a broken or hostile server would, with "application/json" bodies:
//   huge            200, Content-Length 2 GiB of "x" at full speed
//   endless         200, a chunked body that never ends
//   trickle         200, a chunked body of one byte every 5 s
//   gzip-bomb, deflate-bomb, zstd-bomb
//                   200, 1 MB (gzip, deflate) or 32 kB (zstd) inflating to 1 GiB
//   bomb503         503 with the zstd bomb, inflating to 4 GiB
//   status999       "HTTP/1.1 999", a settings-like body
//   hugestring      200, JSON whose token and identifier fields are 20 MB each
//   redirect:CODE:URL   CODE (301, 302, 303, 307, 308) with Location URL

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tools/standin/Bombs.h"
#include "tools/standin/StandinServer.h"

namespace {
volatile sig_atomic_t stopRequested = 0;

std::optional<standin::Answer> hostileAnswer(const std::string& mode) {
    standin::Answer a;
    a.headers = {{"Content-Type", "application/json"}};
    auto bomb = [&](const char* encoding, uint64_t inflated) {
        a.headers.emplace_back("Content-Encoding", encoding);
        a.body = standin::bomb(encoding, inflated);
    };
    if (mode == "huge") {
        a.length = uint64_t(2) << 30;
    } else if (mode == "endless") {
        a.endless = true;
    } else if (mode == "trickle") {
        a.endless = true;
        a.chunk = 1;
        a.interval = 5;
    } else if (mode == "gzip-bomb") {
        bomb("gzip", uint64_t(1) << 30);
    } else if (mode == "deflate-bomb") {
        bomb("deflate", uint64_t(1) << 30);
    } else if (mode == "zstd-bomb") {
        bomb("zstd", uint64_t(1) << 30);
    } else if (mode == "bomb503") {
        a.status = 503;
        bomb("zstd", uint64_t(4) << 30);
    } else if (mode == "status999") {
        a.status = 999;
        a.body = R"({"settings_version":3,"cache_duration":31536000,"features":{"collect_reports":false}})";
    } else if (mode == "hugestring") {
        const std::string big(20 << 20, 'A');
        a.body = R"({"name":"n","zid":")" + big + R"(","refreshToken":")" + big +
                 R"(","authToken":{"token":")" + big +
                 R"(","expiresIn":"3600s"},"settings_version":3,"cache_duration":31536000,"app":{"x":")" +
                 big + R"("}})";
    } else if (mode.rfind("redirect:", 0) == 0) {
        const size_t colon = mode.find(':', 9);
        if (colon == std::string::npos) return std::nullopt;
        a.status = atoi(mode.substr(9, colon - 9).c_str());
        a.location = mode.substr(colon + 1);
    } else {
        return std::nullopt;
    }
    return a;
}

void onSignal(int) {
    stopRequested = 1;
}
}  // namespace

int main(int argc, char** argv) {
    standin::Server server;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--certificates") && i + 1 < argc) {
            if (!server.certificates().writeTo(argv[++i])) {
                fprintf(stderr, "standin-server: cannot write certificates into %s\n", argv[i]);
                return 1;
            }
        } else if (!strcmp(argv[i], "--script") && i + 3 < argc) {
            standin::Answer a;
            const std::string method = argv[i + 1], path = argv[i + 2];
            a.status = atoi(argv[i + 3]);
            i += 3;
            if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) a.body = argv[++i];
            server.script(method, path, a);
        } else if (!strcmp(argv[i], "--hostile") && i + 3 < argc) {
            auto answer = hostileAnswer(argv[i + 3]);
            if (!answer) {
                fprintf(stderr, "standin-server: no hostile mode %s\n", argv[i + 3]);
                return 2;
            }
            server.script(argv[i + 1], argv[i + 2], *answer);
            i += 3;
        } else {
            fprintf(stderr,
                    "usage: standin-server [--certificates DIR] [--script METHOD PATH STATUS [BODY]]... "
                    "[--hostile METHOD PATH MODE]...\n");
            return 2;
        }
    }
    standin::Answer ok;
    ok.body = "ok\n";
    server.setFallback(ok);
    server.setLogStream(stdout);
    printf("http      %s\nhttps     %s\nuntrusted %s\nwrongHost %s\n",
           server.url(standin::Server::Listener::Http, "/").c_str(),
           server.url(standin::Server::Listener::Https, "/").c_str(),
           server.url(standin::Server::Listener::Untrusted, "/").c_str(),
           server.url(standin::Server::Listener::WrongHost, "/").c_str());
    fflush(stdout);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    while (!stopRequested) pause();
    server.stop();
    return 0;
}
