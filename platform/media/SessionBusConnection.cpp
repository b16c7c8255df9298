/*
 * Keeps one GDBus connection to the session bus. Its asynchronous work runs in a private GLib main
 * context, which a GLibContextSource plugs into the main run loop, so callbacks arrive there. Each
 * GLib call that starts work pushes that context as thread-default first, so its completion is
 * dispatched there too. whenConnected() queues callers until the single connect attempt finishes,
 * call() and subscribe() need an open connection, and drop() forgets the connection when it
 * closes. One GCancellable covers the connect and every call; the destructor cancels it and drains
 * the context so no callback outlives the object.
 */
#include "platform/media/SessionBusConnection.h"

#include <algorithm>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/media/GLibContextSource.h"
#include "platform/media/SessionBus.h"

namespace media {

// Heap-allocated for each call and handed to GLib as user data; onReply takes ownership and
// deletes it.
struct SessionBusConnection::PendingCall {
    SessionBusConnection* owner;
    Reply reply;
};

SessionBusConnection::SessionBusConnection(std::string address) : address_(std::move(address)) {
    context_ = g_main_context_new();
    source_ = std::make_shared<GLibContextSource>(context_);
    // The context is attached to the main run loop before any work is started in it, so every
    // completion has somewhere to be dispatched.
    dispatch::RunLoop::main().addEventSource(source_);
    cancellable_ = g_cancellable_new();
}

SessionBusConnection::~SessionBusConnection() {
    // Cancelling first makes any in-flight connect and call complete as cancelled, which
    // onConnected and onReply treat as no answer. Clearing waiting_ means no queued Ready runs.
    g_cancellable_cancel(cancellable_);
    waiting_.clear();
    g_main_context_push_thread_default(context_);
    // Given up before the connection goes, so that GLib frees what each one holds here.
    for (unsigned id : std::vector<unsigned>(subscriptions_)) unsubscribe(id);
    drop();
    // The cancelled calls and connect answer in this context: let them (and GLib's own
    // clean-up of subscriptions) run while this object is still whole. Each one answers
    // promptly once cancelled; the bound only guards against a GLib that never does.
    for (int round = 0; round < 100000 && (pendingCalls_ > 0 || connecting_); ++round)
        g_main_context_iteration(context_, pendingCalls_ > 0 || connecting_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    dispatch::RunLoop::main().removeEventSource(source_);
    source_.reset();
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
}

void SessionBusConnection::whenConnected(Ready ready) {
    if (connection_) {
        ready(connection_);
        return;
    }
    waiting_.push_back(std::move(ready));
    // A connect is already in flight, so the new Ready just joins the queue and gets the same
    // result.
    if (connecting_) return;
    std::string address = address_.empty() ? SessionBus::address() : address_;
    // With no bus, or the disabled marker, every waiter gets null synchronously. connecting_ stays
    // false, so a later whenConnected() tries again.
    if (address.empty() || address == SessionBus::kNoBusAddress) {
        finishWaiting(nullptr);
        return;
    }
    connecting_ = true;
    // Pushed so the connect's completion is dispatched in context_ and reaches onConnected through
    // the run loop source.
    g_main_context_push_thread_default(context_);
    g_dbus_connection_new_for_address(address.c_str(),
                                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, cancellable_, &SessionBusConnection::onConnected, this);
    g_main_context_pop_thread_default(context_);
}

void SessionBusConnection::onConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<SessionBusConnection*>(data);
    self->connecting_ = false;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (!connection) {
        // A cancelled connect means the destructor is running. Nothing is logged and the waiters,
        // already cleared, are not answered.
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (!cancelled)
            fnd::logf(fnd::LogLevel::Info, "media: cannot reach the session bus: %s", error->message);
        g_error_free(error);
        if (!cancelled) self->finishWaiting(nullptr);
        return;
    }
    // The connect succeeded but was cancelled meanwhile, so the new connection is released instead
    // of kept.
    if (g_cancellable_is_cancelled(self->cancellable_)) {
        g_object_unref(connection);
        return;
    }
    self->connected(connection);
}

void SessionBusConnection::connected(GDBusConnection* connection) {
    connection_ = connection;
    // A lost bus must not end the process; onClosed drops the connection instead.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    closedHandler_ = g_signal_connect(connection_, "closed", G_CALLBACK(&SessionBusConnection::onClosed), this);
    finishWaiting(connection_);
}

void SessionBusConnection::finishWaiting(GDBusConnection* connection) {
    std::vector<Ready> waiting;
    // Swapped out first, so a Ready that calls whenConnected() again queues into a fresh list
    // rather than the one being iterated.
    waiting.swap(waiting_);
    for (auto& ready : waiting) ready(connection);
}

void SessionBusConnection::onClosed(GDBusConnection*, gboolean, GError* error, gpointer data) {
    fnd::logf(fnd::LogLevel::Info, "media: the session bus connection closed%s%s", error ? ": " : "",
              error ? error->message : "");
    static_cast<SessionBusConnection*>(data)->drop();
}

void SessionBusConnection::drop() {
    if (!connection_) return;
    // A closed connection's subscriptions go with it (GLib frees what they hold).
    subscriptions_.clear();
    // Disconnected before closing, so closing it here does not call back into onClosed.
    if (closedHandler_) g_signal_handler_disconnect(connection_, closedHandler_);
    closedHandler_ = 0;
    // When drop() runs from onClosed, the connection is already closed and is only released.
    if (!g_dbus_connection_is_closed(connection_)) g_dbus_connection_close(connection_, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
}

std::string SessionBusConnection::uniqueName() const {
    const char* name = connection_ ? g_dbus_connection_get_unique_name(connection_) : nullptr;
    return name ? name : "";
}

void SessionBusConnection::call(const std::string& destination, const std::string& path,
                                const std::string& interface, const std::string& method, GVariant* parameters,
                                const GVariantType* replyType, Reply reply, int timeoutMs) {
    // Sinking takes ownership of a floating value, so parameters stays alive until the matching
    // unref on either path, whatever GLib does with it.
    if (parameters) g_variant_ref_sink(parameters);
    if (!connection_) {
        if (parameters) g_variant_unref(parameters);
        // Without a connection, reply runs synchronously with a NOT_CONNECTED error. The error is
        // freed right after, so reply must not keep it.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "not connected to the session bus");
        reply(nullptr, error);
        g_error_free(error);
        return;
    }
    // Counted before the call starts, so the destructor's drain waits for its onReply.
    ++pendingCalls_;
    g_main_context_push_thread_default(context_);
    g_dbus_connection_call(connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                           parameters, replyType, G_DBUS_CALL_FLAGS_NONE, timeoutMs, cancellable_,
                           &SessionBusConnection::onReply, new PendingCall{this, std::move(reply)});
    g_main_context_pop_thread_default(context_);
    if (parameters) g_variant_unref(parameters);
}

void SessionBusConnection::onReply(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back ownership of the PendingCall allocated in call().
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    --pending->owner->pendingCalls_;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Cancelled: the owner is being destroyed, and nobody waits for the answer.
    if (!g_cancellable_is_cancelled(pending->owner->cancellable_)) pending->reply(reply, error);
    // Both reply and error are freed after the callback, so a Reply must ref or copy anything it
    // keeps.
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
}

unsigned SessionBusConnection::subscribe(const std::string& interface, const std::string& member,
                                         const std::string& path, Signal signal) {
    // Without a connection it returns 0, and a 0 from GLib is not recorded either.
    if (!connection_) return 0;
    g_main_context_push_thread_default(context_);
    unsigned id = g_dbus_connection_signal_subscribe(
        connection_, nullptr, interface.c_str(), member.c_str(), path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) { (*static_cast<Signal*>(data))(parameters); },
        new Signal(std::move(signal)), [](gpointer data) { delete static_cast<Signal*>(data); });
    g_main_context_pop_thread_default(context_);
    if (id) subscriptions_.push_back(id);
    return id;
}

void SessionBusConnection::unsubscribe(unsigned id) {
    auto it = std::find(subscriptions_.begin(), subscriptions_.end(), id);
    if (it == subscriptions_.end()) return;  // not ours, or its connection has gone
    subscriptions_.erase(it);
    // After drop(), connection_ is null and subscriptions_ is already empty, so GLib is asked only
    // while the subscription is live.
    if (connection_) g_dbus_connection_signal_unsubscribe(connection_, id);
}

}  // namespace media
