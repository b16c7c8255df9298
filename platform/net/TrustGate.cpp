#include "platform/net/TrustGate.h"

#include <openssl/async.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>

namespace net {

namespace {

std::atomic<int> trustGateHeld{0};

// The context's own reference to its gate, dropped with the context.
void TrustGateFreeHolder(void*, void* holder, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<TrustGate>*>(holder);
}

int TrustGateHolderIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &TrustGateFreeHolder);
    return index;
}

fnd::Data TrustGateDer(X509* certificate) {
    unsigned char* out = nullptr;
    const int length = i2d_X509(certificate, &out);
    fnd::Data der;
    if (length > 0) der.assign(out, out + length);
    OPENSSL_free(out);
    return der;
}

}  // namespace

std::shared_ptr<TrustGate> TrustGate::install(SSL_CTX* context) {
    auto gate = std::make_shared<TrustGate>();
    const int index = TrustGateHolderIndex();
    if (index < 0 || !SSL_CTX_set_ex_data(context, index, new std::shared_ptr<TrustGate>(gate))) return nullptr;
    // The gate is the whole check: with VERIFY_PEER its refusal ends the handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, &TrustGate::verify, gate.get());
    // A handshake can pause only inside a job. Renegotiation would verify a second chain on
    // a connection that may serve another transfer by then: refused outright.
    SSL_CTX_set_mode(context, SSL_MODE_ASYNC);
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    return gate;
}

// Runs on the handshake job's own stack, which is small: nothing here allocates or goes
// deep. The chain is read by the engine (chain()) on its own stack while the job is paused.
int TrustGate::verify(X509_STORE_CTX* store, void* arg) {
    auto* gate = static_cast<TrustGate*>(arg);
    // A connection verifies its server once; without a job there is no pausing, so no
    // decision to wait for; and a dropped connection has no one left to decide.
    if (gate->state_ != State::Idle || gate->dropped_ || !ASYNC_get_current_job()) {
        gate->state_ = State::Refused;
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    gate->state_ = State::Waiting;
    gate->pending_ = store;
    ++trustGateHeld;
    while (gate->state_ == State::Waiting) ASYNC_pause_job();
    gate->pending_ = nullptr;
    --trustGateHeld;
    // The rest of the connection needs no job around each read and write.
    if (auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx())))
        SSL_clear_mode(ssl, SSL_MODE_ASYNC);
    if (gate->state_ == State::Accepted) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
}

std::vector<fnd::Data> TrustGate::chain() const {
    std::vector<fnd::Data> ders;
    if (state_ != State::Waiting || !pending_) return ders;
    X509* leaf = X509_STORE_CTX_get0_cert(pending_);
    if (leaf) ders.push_back(TrustGateDer(leaf));
    // The certificates the server sent, the leaf among them.
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(pending_);
    for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
        X509* certificate = sk_X509_value(sent, i);
        if (leaf && X509_cmp(certificate, leaf) == 0) continue;
        ders.push_back(TrustGateDer(certificate));
    }
    return ders;
}

void TrustGate::accept() {
    if (state_ == State::Waiting) state_ = State::Accepted;
}

void TrustGate::refuse() {
    if (state_ == State::Waiting || (state_ == State::Accepted && holdsHandshake())) state_ = State::Refused;
}

void TrustGate::drop() {
    dropped_ = true;
    refuse();
}

int TrustGate::heldHandshakes() {
    return trustGateHeld.load();
}

}  // namespace net
