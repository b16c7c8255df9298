#pragma once
// Test helper: a second connection to the session bus that talks to the player the way a
// desktop's media controls do, while the test's main thread keeps the main run loop (and
// with it the player's side of the bus) going.
//
// Tests that need a bus run under `dbus-run-session` with LARKSPAN_TEST_SESSION_BUS=1 (the
// CTest entries "…_on_session_bus" do this); elsewhere they skip, so no test ever publishes
// on a desktop's own session bus. Header-only; for tests.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.h"

namespace media::testing {

inline bool privateSessionBus() {
    const char* marker = std::getenv("LARKSPAN_TEST_SESSION_BUS");
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return marker && *marker && address && *address;
}

#define LK_REQUIRE_TEST_SESSION_BUS()                                                       \
    do {                                                                                    \
        if (!::media::testing::privateSessionBus())                                         \
            GTEST_SKIP() << "needs a private session bus (run under dbus-run-session with " \
                            "LARKSPAN_TEST_SESSION_BUS=1)";                                 \
    } while (0)

// Pumps the main run loop until `done()` or `seconds` of real time; true when done. Each
// round hands the loop what is ready and then sleeps in poll() on `wakeFd` (if any) for at
// most 5 ms, so a reply is seen as soon as it comes.
inline bool pumpMainLoopUntil(const std::function<bool()>& done, double seconds = 20, int wakeFd = -1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        dispatch::RunLoop::main().pump();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{wakeFd, POLLIN, 0};
        ::poll(&p, wakeFd >= 0 ? 1 : 0, 5);
    }
}

class SessionBusClient {
  public:
    struct Result {
        GVariant* value = nullptr;  // the reply tuple (owned)
        std::string errorName;      // the D-Bus error's name, "" on success
        std::string errorMessage;
        bool ok() const { return errorName.empty() && value; }
        Result() = default;
        Result(const Result&) = delete;
        Result(Result&& o) noexcept
            : value(o.value), errorName(std::move(o.errorName)), errorMessage(std::move(o.errorMessage)) {
            o.value = nullptr;
        }
        Result& operator=(Result&& o) noexcept {
            std::swap(value, o.value);
            errorName = std::move(o.errorName);
            errorMessage = std::move(o.errorMessage);
            return *this;
        }
        ~Result() {
            if (value) g_variant_unref(value);
        }
        // The reply's first value (a property read gives it unwrapped from its variant).
        GVariant* first() const {
            if (!value || g_variant_n_children(value) == 0) return nullptr;
            GVariant* v = g_variant_get_child_value(value, 0);
            if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
                GVariant* inner = g_variant_get_variant(v);
                g_variant_unref(v);
                v = inner;
            }
            return v;  // owned by the caller
        }
    };

    struct Signal {
        std::string name;  // "PropertiesChanged" or "Seeked"
        GVariant* parameters;
    };

    explicit SessionBusClient(std::string destination) : destination_(std::move(destination)) {
        context_ = g_main_context_new();
        GError* error = nullptr;
        g_main_context_push_thread_default(context_);
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            connection_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (connection_) {
            subscription_ = g_dbus_connection_signal_subscribe(
                connection_, nullptr, nullptr, nullptr, "/org/mpris/MediaPlayer2", nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                   GVariant* params, gpointer self) {
                    static_cast<SessionBusClient*>(self)->signals_.push_back({name, g_variant_ref(params)});
                },
                this, nullptr);
        }
        g_main_context_pop_thread_default(context_);
        if (error) {
            ADD_FAILURE() << "cannot reach the session bus: " << error->message;
            g_error_free(error);
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }

    ~SessionBusClient() {
        clearSignals();
        if (connection_) {
            g_dbus_connection_signal_unsubscribe(connection_, subscription_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_unref(context_);
        if (wake_ >= 0) ::close(wake_);
    }

    GDBusConnection* connection() const { return connection_; }
    void setDestination(std::string d) { destination_ = std::move(d); }

    // Calls a method as an outside process would: on a thread of its own, while this
    // thread runs the main loop. `parameters` may be of any type (malformed calls too);
    // a floating reference is taken.
    Result call(const std::string& interface, const std::string& method, GVariant* parameters = nullptr) {
        if (parameters) g_variant_ref_sink(parameters);
        Result result;
        std::atomic<bool> done{false};
        std::thread caller([&] {
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, destination_.c_str(), "/org/mpris/MediaPlayer2", interface.c_str(),
                method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
            if (reply) {
                result.value = reply;
            } else {
                gchar* remote = g_dbus_error_get_remote_error(error);
                result.errorName = remote ? remote : "(local)";
                g_free(remote);
                result.errorMessage = error->message;
                g_error_free(error);
            }
            done = true;
            uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        });
        bool finished = pumpMainLoopUntil([&] { return done.load(); }, 30, wake_);
        caller.join();
        uint64_t drain;
        (void)!::read(wake_, &drain, sizeof drain);
        if (parameters) g_variant_unref(parameters);
        EXPECT_TRUE(finished) << method << " got no answer";
        return result;
    }

    Result player(const std::string& method, GVariant* parameters = nullptr) {
        return call("org.mpris.MediaPlayer2.Player", method, parameters);
    }
    Result get(const std::string& interface, const std::string& name) {
        return call("org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface.c_str(), name.c_str()));
    }
    Result set(const std::string& name, GVariant* value) {
        return call("org.freedesktop.DBus.Properties", "Set",
                    g_variant_new("(ssv)", "org.mpris.MediaPlayer2.Player", name.c_str(), value));
    }
    // A player property's value (owned), or null.
    GVariant* playerProperty(const std::string& name) {
        Result r = get("org.mpris.MediaPlayer2.Player", name);
        return r.ok() ? r.first() : nullptr;
    }
    std::string playbackStatus() {
        GVariant* v = playerProperty("PlaybackStatus");
        std::string s = v ? g_variant_get_string(v, nullptr) : "";
        if (v) g_variant_unref(v);
        return s;
    }

    // Signals the player sent up to now, oldest first (a round trip to the player makes
    // sure that everything it sent before has arrived).
    const std::vector<Signal>& signals() {
        call("org.freedesktop.DBus.Peer", "Ping");
        while (g_main_context_iteration(context_, FALSE)) {
        }
        return signals_;
    }
    void clearSignals() {
        for (auto& s : signals_) g_variant_unref(s.parameters);
        signals_.clear();
    }
    // The value of `property` in the latest PropertiesChanged that carries it (owned), or null.
    GVariant* lastChanged(const std::string& property) {
        const auto& all = signals();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            if (it->name != "PropertiesChanged") continue;
            GVariant* changed = g_variant_get_child_value(it->parameters, 1);
            GVariant* v = g_variant_lookup_value(changed, property.c_str(), nullptr);
            g_variant_unref(changed);
            if (v) return v;
        }
        return nullptr;
    }

    // Whether some connection owns `name`.
    bool hasOwner(const std::string& name) {
        GVariant* r = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
            5000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &owned);
            g_variant_unref(r);
        }
        return owned;
    }

  private:
    std::string destination_;
    GMainContext* context_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint subscription_ = 0;
    int wake_ = -1;
    std::vector<Signal> signals_;
};

}  // namespace media::testing
