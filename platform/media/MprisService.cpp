/*
 * Publishes an MprisPlayer on the D-Bus session bus and keeps the desktop told of its changes.
 * start() fills in the name, identity and bus address, gives the connection a private GMainContext
 * that the main run loop iterates, and connects asynchronously; once connected, the two interfaces
 * are registered, a first PropertiesChanged sets the baseline, and the bus name is requested, with
 * a per-process name as the single fallback. Changes to now-playing info, remote commands and
 * output gain, commands performed and successful property writes all lead to refresh(). refresh()
 * takes in the record and signals only the properties whose values differ from those last sent,
 * plus Seeked on a jump. stop() cancels pending calls, gives the name back, closes the connection
 * and drains the context before freeing it.
 */
#include "platform/media/MprisService.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/media/GLibContextSource.h"
#include "platform/media/NowPlayingInfoCenter.h"
#include "platform/media/OutputGain.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/media/SessionBus.h"
#include "platform/ui/Application.h"

namespace media {

namespace {

// The element made by busNameElement() from the app's name is appended to this; the result is the
// name requested first.
constexpr const char* kBusNamePrefix = "org.mpris.MediaPlayer2.";

// connected() relies on the order of the interfaces: interfaces[0] is the root interface and
// interfaces[1] is the player.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>
)XML";

// Properties signalled with PropertiesChanged (Position is read, never signalled).
constexpr const char* kSignalledPlayerProperties[] = {
    "PlaybackStatus", "Rate",          "Metadata", "Volume",   "MinimumRate", "MaximumRate",
    "CanGoNext",      "CanGoPrevious", "CanPlay",  "CanPause", "CanSeek",
};

// Atomic so that only one caller logs, even if callers are on different threads.
std::atomic<bool> gLoggedUnseen{false};

// The desktop cannot see the player: said once per process, whatever the reason.
void logUnseen(const std::string& why) {
    // exchange() returns the previous value, so only the first call sees false and logs.
    if (gLoggedUnseen.exchange(true)) return;
    fnd::logf(fnd::LogLevel::Notice, "media: the desktop's media controls cannot see the player (%s)",
              why.c_str());
}

// A reference of our own to a value that may be floating.
GVariant* sunkRef(GVariant* v) {
    // A floating value is taken over and a non-floating one gains a reference; either way the
    // caller must unref the result. Null, as for an unknown property, passes through.
    return v ? g_variant_ref_sink(v) : nullptr;
}

}  // namespace

// ------------------------------------------------------------------------------- Impl

struct MprisService::Impl {
    MprisService& owner;
    Options options;
    bool started = false;

    // A context of the service's own, so its GDBus callbacks run only when the main run loop
    // iterates it through `source`.
    GMainContext* context = nullptr;
    std::shared_ptr<GLibContextSource> source;
    // Shared by the connect and every RequestName call, so that stop() can cancel all of them at
    // once.
    GCancellable* cancellable = nullptr;
    GDBusNodeInfo* introspection = nullptr;
    GDBusConnection* connection = nullptr;
    // Kept so that dropConnection() can disconnect the handler before it closes the connection
    // itself.
    gulong closedHandler = 0;
    guint rootRegistration = 0;
    guint playerRegistration = 0;
    // requestedName is the name wanted, pendingName the one last asked for, and ownedName is set
    // only once the bus has granted it.
    std::string requestedName;
    std::string pendingName;
    std::string ownedName;
    // Limits the fallback to a single per-process name, so a refusal cannot start an endless chain
    // of requests.
    bool triedInstanceName = false;

    std::vector<fnd::NotificationCenter::Token> observers;
    // Each value holds its own reference; clearSignalled() drops them, and after that the next
    // signalChanges() sends every property.
    std::map<std::string, GVariant*> signalled;  // last value sent per player property

    MprisPlayer player;

    explicit Impl(MprisService& o) : owner(o) {
        // After a command, the app may already have changed its record, so refreshing at once
        // signals the result of that command.
        player.afterCommand = [this] { owner.refresh(); };
    }

    // Sends one PropertiesChanged holding only the properties that differ from what was last sent;
    // for example, if only PlaybackStatus went from "Paused" to "Playing", that is the single
    // entry.
    void signalChanges(bool jumped) {
        // Before both interfaces are registered nothing is sent and `signalled` stays as it is;
        // connected() later rebuilds the baseline.
        if (!connection || !playerRegistration) return;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        bool any = false;
        for (const char* name : kSignalledPlayerProperties) {
            GVariant* now = sunkRef(player.property(kMprisPlayerInterface, name));
            // An unknown property is neither sent nor recorded.
            if (!now) continue;
            auto it = signalled.find(name);
            if (it != signalled.end() && g_variant_equal(it->second, now)) {
                g_variant_unref(now);
                continue;
            }
            // Because `now` is not floating, the builder adds its own reference, and the one held
            // here moves into `signalled`.
            g_variant_builder_add(&changed, "{sv}", name, now);
            if (it != signalled.end()) {
                g_variant_unref(it->second);
                it->second = now;
            } else {
                signalled.emplace(name, now);
            }
            any = true;
        }
        if (any) {
            // g_variant_new() ends the builder; the null "as" means no properties are listed as
            // invalidated.
            g_dbus_connection_emit_signal(
                connection, nullptr, kMprisObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}as)", kMprisPlayerInterface, &changed, nullptr), nullptr);
        } else {
            // An unused builder must still be cleared to free what init set up.
            g_variant_builder_clear(&changed);
        }
        // Seeked follows the property change and gives the new position in microseconds, as
        // Position is never signalled.
        if (jumped)
            g_dbus_connection_emit_signal(
                connection, nullptr, kMprisObjectPath, kMprisPlayerInterface, "Seeked",
                g_variant_new("(x)", gint64(player.positionMicroseconds())), nullptr);
    }

    // Unrefs every stored value and empties the map, so the next comparison finds nothing to
    // match.
    void clearSignalled() {
        for (auto& [name, v] : signalled) g_variant_unref(v);
        signalled.clear();
    }

    // --- the bus -----------------------------------------------------------------------

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                             gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Method calls are answered synchronously from the player's Reply, either its tuple or its
        // D-Bus error.
        Reply r = self->player.call(iface, method, params);
        if (r.ok())
            g_dbus_method_invocation_return_value(invocation, r.value);
        else
            g_dbus_method_invocation_return_dbus_error(invocation, r.errorName.c_str(),
                                                       r.errorMessage.c_str());
    }

    // The player returns a floating value, which GDBus takes over; null is reported as an unknown
    // property.
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                   const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GVariant* v = self->player.property(iface, name);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return v;
    }

    // Property writes go through the player's own checks; a rejected write is answered with the
    // player's error name and message.
    static gboolean onSetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                  const gchar* name, GVariant* value, GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Reply r = self->player.setProperty(iface, name, value);
        if (r.ok()) {
            // A successful write, such as Rate or Volume, is signalled back right away.
            self->owner.refresh();
            return TRUE;
        }
        g_dbus_error_set_dbus_error(error, r.errorName.c_str(), r.errorMessage.c_str(), nullptr);
        return FALSE;
    }

    // One table serves both interfaces; each callback is told which interface was addressed.
    static constexpr GDBusInterfaceVTable kVTable = {onMethodCall, onGetProperty, onSetProperty, {}};

    // Static because, for a cancelled connect, `data` no longer refers to a live service.
    static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_finish(result, &error);
        if (!conn) {
            // A cancelled connect belongs to a service that was stopped: `data` is gone.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                logUnseen(std::string("no session bus: ") + error->message);
            g_error_free(error);
            return;
        }
        static_cast<Impl*>(data)->connected(conn);
    }

    void connected(GDBusConnection* conn) {
        // This case arises when stop() ran but the connect had already finished before the cancel
        // could take effect.
        if (!started) {  // stopped while connecting
            g_object_unref(conn);
            return;
        }
        connection = conn;
        // Otherwise GDBus would end the process when the bus goes away.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        closedHandler = g_signal_connect(connection, "closed", G_CALLBACK(onClosed), this);
        GError* error = nullptr;
        // Both interfaces live on the same object path; the player is registered only if the root
        // registration succeeded.
        rootRegistration = g_dbus_connection_register_object(
            connection, kMprisObjectPath, introspection->interfaces[0], &kVTable, this, nullptr, &error);
        if (rootRegistration)
            playerRegistration = g_dbus_connection_register_object(
                connection, kMprisObjectPath, introspection->interfaces[1], &kVTable, this, nullptr, &error);
        // playerRegistration stays 0 when the root registration failed, so this test covers both
        // failures.
        if (!playerRegistration) {
            logUnseen(std::string("could not publish the player: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            dropConnection();
            return;
        }
        // What the first readers see is what later changes are measured against.
        clearSignalled();
        signalChanges(false);
        // The name is requested only after both interfaces are published, so a client that sees
        // the name finds the object in place.
        own(requestedName);
    }

    // Asks the bus for `name` without queueing: another process holding it answers "exists".
    void own(const std::string& name) {
        // By the D-Bus standard, the reply is 1 (primary owner), 2 (queued), 3 (exists) or 4
        // (already owner).
        g_dbus_connection_call(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, cancellable, onNameReply, this);
        // Set here, before the reply can be dispatched, because the reply runs later from this
        // service's context.
        pendingName = name;
    }

    static void onNameReply(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                logUnseen(std::string("the bus refused the player's name: ") + error->message);
            g_error_free(error);
            return;  // cancelled: `data` belongs to a stopped service
        }
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        auto* self = static_cast<Impl*>(data);
        // The connection may have been dropped, for example by a close, before the reply came.
        if (!self->connection) return;
        if (answer == 1 || answer == 4) {  // primary owner, or already was
            self->ownedName = self->pendingName;
            fnd::logf(fnd::LogLevel::Info, "media: the player is on the session bus as %s",
                      self->ownedName.c_str());
        } else if (!self->triedInstanceName) {
            // Another player of ours holds the plain name: this one takes its own.
            self->triedInstanceName = true;
            // For example, org.mpris.MediaPlayer2.larkspan becomes
            // org.mpris.MediaPlayer2.larkspan.instance1234 when the pid is 1234.
            self->own(self->requestedName + ".instance" + std::to_string(::getpid()));
        } else {
            logUnseen("the bus names are taken");
        }
    }

    // Nothing here reconnects; the player stays unseen until the service is stopped and started
    // again.
    static void onClosed(GDBusConnection*, gboolean, GError* error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        logUnseen(std::string("the session bus connection closed") +
                  (error ? std::string(": ") + error->message : ""));
        self->dropConnection();
    }

    void dropConnection() {
        // A blocking call with a 500 ms timeout, made only when a name is owned and the connection
        // is still open.
        if (connection && !ownedName.empty() && !g_dbus_connection_is_closed(connection)) {
            // Give the name back before going, so that a player started next finds it free
            // (closing alone frees it only once the bus has noticed).
            GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
                                                      "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "ReleaseName", g_variant_new("(s)", ownedName.c_str()),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        ownedName.clear();
        pendingName.clear();
        if (connection) {
            // Registrations are removed while the connection is still open, before it is closed.
            if (rootRegistration) g_dbus_connection_unregister_object(connection, rootRegistration);
            if (playerRegistration) g_dbus_connection_unregister_object(connection, playerRegistration);
            // Disconnecting first keeps the close below from calling onClosed and re-entering this
            // method.
            if (closedHandler) g_signal_handler_disconnect(connection, closedHandler);
            if (!g_dbus_connection_is_closed(connection))
                g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(connection);
        }
        // Resetting everything makes a second call harmless; clearSignalled() also runs when there
        // was no connection.
        rootRegistration = playerRegistration = 0;
        closedHandler = 0;
        connection = nullptr;
        clearSignalled();
    }
};

// ----------------------------------------------------------------------------- service

MprisService& MprisService::shared() {
    // Never deleted, so no destructor, and therefore no stop(), runs for the shared service at
    // exit.
    static MprisService* service = new MprisService();
    return *service;
}

MprisService::MprisService() : impl_(std::make_unique<Impl>(*this)) {}

MprisService::~MprisService() {
    stop();
}

namespace {

// A bus name element: letters, digits and "_", not starting with a digit.
std::string busNameElement(const std::string& s) {
    std::string out;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (std::isalnum(u) || c == '_') ? char(std::tolower(u)) : '_';
    }
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), '_');
    return out;
}

}  // namespace

// Calling it again while started does nothing and returns true; false means only that no session
// bus address was found, and in that case nothing is set up.
bool MprisService::start(Options options) {
    Impl& d = *impl_;
    if (d.started) return true;
    fnd::Bundle& bundle = fnd::Bundle::main();
    if (options.name.empty())
        options.name = bundle.objectForInfoDictionaryKey("CFBundleExecutable").stringValue();
    if (options.name.empty()) options.name = "larkspan";
    if (options.identity.empty())
        options.identity = bundle.objectForInfoDictionaryKey("CFBundleDisplayName").stringValue();
    if (options.identity.empty()) options.identity = "Larkspan";
    if (options.address.empty()) options.address = SessionBus::address();
    if (options.address.empty()) {
        logUnseen("no session bus");
        return false;
    }
    d.options = std::move(options);
    // For example, a name of "Larkspan" gives org.mpris.MediaPlayer2.larkspan.
    d.requestedName = kBusNamePrefix + busNameElement(d.options.name);
    d.triedInstanceName = false;

    d.introspection = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    d.context = g_main_context_new();
    d.source = std::make_shared<GLibContextSource>(d.context);
    dispatch::RunLoop::main().addEventSource(d.source);
    d.cancellable = g_cancellable_new();
    d.started = true;

    auto& nc = fnd::NotificationCenter::defaultCenter();
    // Notifications may be posted on any thread, but the player is main-thread only, so other
    // threads hand the refresh to the main queue.
    auto onChange = [](const fnd::Notification&) {
        if (dispatch::isMainThread())
            MprisService::shared().refresh();
        else
            dispatch::Queue::main().async([] { MprisService::shared().refresh(); });
    };
    d.observers.push_back(nc.addObserver(kNowPlayingInfoDidChangeNotification, nullptr, onChange));
    d.observers.push_back(nc.addObserver(kRemoteCommandsDidChangeNotification, nullptr, onChange));
    d.observers.push_back(nc.addObserver(kOutputGainDidChangeNotification, nullptr, onChange));
    d.player.identity = d.options.identity;
    // Taking in the record now means the first baseline sent after connecting already reflects it;
    // a jump reported here is of no use and is ignored.
    d.player.takeRecord();

    // Callbacks of the connection (and of everything made from it here) land in our
    // context, which only the main run loop iterates.
    g_main_context_push_thread_default(d.context);
    g_dbus_connection_new_for_address(d.options.address.c_str(),
                                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, d.cancellable, Impl::onConnected, &d);
    g_main_context_pop_thread_default(d.context);
    return true;
}

void MprisService::stop() {
    Impl& d = *impl_;
    if (!d.started) return;
    // Cleared first, so that a connect finishing during teardown is discarded by connected().
    d.started = false;
    auto& nc = fnd::NotificationCenter::defaultCenter();
    for (auto& t : d.observers) nc.removeObserver(t);
    d.observers.clear();
    // Cancelling before dropping the connection makes pending callbacks return without touching
    // the Impl.
    g_cancellable_cancel(d.cancellable);
    // Pushed so that whatever dropConnection() queues lands in this context and is drained below.
    g_main_context_push_thread_default(d.context);
    d.dropConnection();
    // Let the context finish what the cancel and the close queued (the cancelled connect's
    // callback among them) while the service is still whole.
    while (g_main_context_iteration(d.context, FALSE)) {
    }
    g_main_context_pop_thread_default(d.context);
    // The run loop must stop iterating the context before it is unreffed.
    dispatch::RunLoop::main().removeEventSource(d.source);
    d.source.reset();
    g_object_unref(d.cancellable);
    d.cancellable = nullptr;
    g_main_context_unref(d.context);
    d.context = nullptr;
    g_dbus_node_info_unref(d.introspection);
    d.introspection = nullptr;
    // Also removes the published artwork, so the desktop is not left pointing at a stale image.
    d.player.forget();
}

bool MprisService::isStarted() const {
    return impl_->started;
}
// True only after the bus has confirmed a name, not merely once a connection exists.
bool MprisService::isPublished() const {
    return !impl_->ownedName.empty();
}
std::string MprisService::busName() const {
    return impl_->ownedName;
}
std::string MprisService::trackId() const {
    return impl_->player.trackId();
}

MprisService::Reply MprisService::call(std::string_view interface, std::string_view method,
                                       GVariant* parameters) {
    return impl_->player.call(interface, method, parameters);
}

// Unlike the player's own property(), this returns a reference that the caller must unref.
GVariant* MprisService::property(std::string_view interface, std::string_view name) {
    return sunkRef(impl_->player.property(interface, name));
}

MprisService::Reply MprisService::setProperty(std::string_view interface, std::string_view name,
                                              GVariant* value) {
    return impl_->player.setProperty(interface, name, value);
}

// It can run before any connection exists: the record is still taken in, while signalChanges()
// returns at once.
void MprisService::refresh() {
    bool jumped = impl_->player.takeRecord();
    impl_->signalChanges(jumped);
}

}  // namespace media
