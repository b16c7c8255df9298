#pragma once
// media::SessionBusConnection — a connection of our own to the desktop session's bus for
// asking the desktop's services (the screen saver, the file-chooser portal), with every
// reply and signal delivered on the main run loop.
//
// What a caller may rely on:
// - whenConnected() connects on first use, in the background; `ready` runs on the main
//   run loop with the connection, or with null when there is no session bus or it cannot
//   be reached. Once connected, later calls run `ready` at once. A connection that closes
//   (the bus went away) is forgotten, and the next whenConnected() connects anew.
// - call() and subscribe() deliver on the main run loop too; a reply always comes (an
//   error when the call could not be made), except after the connection was destroyed.
// - Destroying it cancels what is in flight: no callback runs afterwards. Main thread only.

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media {

class GLibContextSource;

class SessionBusConnection {
  public:
    // `address` empty: the running session bus (SessionBus::address()).
    explicit SessionBusConnection(std::string address = {});
    ~SessionBusConnection();
    SessionBusConnection(const SessionBusConnection&) = delete;
    SessionBusConnection& operator=(const SessionBusConnection&) = delete;

    using Ready = std::function<void(GDBusConnection*)>;
    void whenConnected(Ready ready);
    // The open connection, or null.
    GDBusConnection* connection() const { return connection_; }
    // This connection's unique name on the bus ("" when not connected).
    std::string uniqueName() const;

    // The reply (null on an error) and the error (null on success); neither is owned.
    using Reply = std::function<void(GVariant* reply, const GError* error)>;
    // A method call over the open connection (an error reply without one). `parameters`
    // may be floating.
    void call(const std::string& destination, const std::string& path, const std::string& interface,
              const std::string& method, GVariant* parameters, const GVariantType* replyType, Reply reply,
              int timeoutMs = -1);

    // Signals `member` of `interface` at `path` (any sender), until unsubscribe(); 0 when
    // not connected.
    using Signal = std::function<void(GVariant* parameters)>;
    unsigned subscribe(const std::string& interface, const std::string& member, const std::string& path,
                       Signal signal);
    void unsubscribe(unsigned id);

  private:
    struct PendingCall;
    static void onConnected(GObject*, GAsyncResult* result, gpointer data);
    static void onReply(GObject* source, GAsyncResult* result, gpointer data);
    static void onClosed(GDBusConnection*, gboolean, GError*, gpointer data);
    void connected(GDBusConnection* connection);
    void finishWaiting(GDBusConnection* connection);
    void drop();

    std::string address_;
    GMainContext* context_ = nullptr;
    std::shared_ptr<GLibContextSource> source_;
    GCancellable* cancellable_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    gulong closedHandler_ = 0;
    bool connecting_ = false;
    std::vector<Ready> waiting_;
    size_t pendingCalls_ = 0;
    std::vector<unsigned> subscriptions_;
};

}  // namespace media
