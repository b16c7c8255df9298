// standin-server: the local stand-in server, for looking at what a client sends.
//
//   standin-server [--certificates DIR] [--script METHOD PATH STATUS [BODY]]...
//
// Listens on 127.0.0.1 (ephemeral ports, printed at start), logs every request to
// standard output (gzipped bodies gunzipped) and answers 200 "ok" to anything not
// scripted. --certificates writes the test CA and the leaves into DIR, so that a client
// can trust ca.pem. Runs until interrupted.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/standin/StandinServer.h"

namespace {
volatile sig_atomic_t stopRequested = 0;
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
        } else {
            fprintf(stderr,
                    "usage: standin-server [--certificates DIR] [--script METHOD PATH STATUS [BODY]]...\n");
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
