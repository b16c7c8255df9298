#pragma once
// net::TrustGate — the server-trust decision of one TLS connection, taken inside its one
// handshake.
//
// The session engine installs a gate on the SSL_CTX of every connection it opens. When the
// server's certificates arrive, OpenSSL's verification step calls the gate instead of its
// own check; the gate keeps the handshake paused there (the connection runs its handshake
// as an OpenSSL asynchronous job, and the job stays paused) until the engine has the
// delegate's answer, and then accepts or refuses the chain:
//  - one handshake per connection, whatever the delegate takes to answer;
//  - a refused server gets nothing after its certificates: no Finished message, no
//    request byte;
//  - a paused handshake holds up no other transfer: curl resumes the job at each pass of
//    the engine, and the gate pauses it again at once while it waits.
//
// Engine thread only (the thread that drives curl). A gate lives as long as its SSL_CTX
// or its holder, whichever is longer, so a callback of a context that outlives its transfer
// never reaches freed memory. A paused handshake must be ended through the gate (accept()
// or refuse(), then one more pass of curl) before its connection is dropped: OpenSSL keeps
// a paused job with its connection and never frees it otherwise. holdsHandshake() says
// whether that pass is still to come (a decision alone does not end the pause), and drop()
// comes before any connection of the gate's is dropped.

#include <memory>
#include <vector>

#include "platform/foundation/Value.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace net {

class TrustGate {
  public:
    enum class State {
        Idle,      // no certificate seen yet (or a connection curl reuses)
        Waiting,   // the chain is here, the handshake paused until accept() or refuse()
        Accepted,  // the handshake went on
        Refused    // the handshake ends with a certificate failure
    };

    // A gate for the connection `context` belongs to: the context verifies the peer through
    // it and runs its handshakes as asynchronous jobs. Called from curl's SSL_CTX callback.
    static std::shared_ptr<TrustGate> install(SSL_CTX* context);

    State state() const { return state_; }
    // While Waiting: the DER certificates the server sent, leaf first.
    std::vector<fnd::Data> chain() const;
    // Ends the wait; the handshake goes on at curl's next pass. No effect unless Waiting.
    void accept();
    // Ends the wait with a refusal. It also overrides an acceptance the handshake has not
    // resumed from yet: a failure of the transfer decided meanwhile ends the connection.
    void refuse();
    // The handshake is paused in the gate: from the chain's arrival until curl resumes it
    // after accept() or refuse().
    bool holdsHandshake() const { return pending_ != nullptr; }
    // The transfer lets go of the connection, just before curl drops it. A handshake paused
    // in the gate is refused (curl's last read as it closes the connection resumes it and it
    // ends), and one that reaches the gate from now on is refused without pausing: that last
    // read can also carry an unfinished handshake on to the server's certificates, with no
    // pass of curl to come.
    void drop();
    // Handshakes paused in a gate now, in the whole process (any thread).
    static int heldHandshakes();

    TrustGate() = default;
    TrustGate(const TrustGate&) = delete;
    TrustGate& operator=(const TrustGate&) = delete;

  private:
    static int verify(X509_STORE_CTX* store, void* gate);

    State state_ = State::Idle;
    bool dropped_ = false;
    X509_STORE_CTX* pending_ = nullptr;  // while Waiting: the paused verification's context
};

}  // namespace net
