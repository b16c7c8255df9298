#pragma once
// Test helper: a desktop service played on the test's private session bus. It owns a bus
// name and serves objects from a connection and a thread of its own, answering method
// calls as the real service would while the test's main thread runs the main run loop
// (and with it the player's side of the bus).
//
// Tests that use it need a private session bus (LK_REQUIRE_TEST_SESSION_BUS, see
// SessionBusClient.h). Header-only; for tests.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace media::testing {

class SessionBusService {
  public:
    // Runs on the service's thread for every call to a registered object; it must answer
    // the invocation (g_dbus_method_invocation_return_*).
    using Method = std::function<void(const std::string& sender, const std::string& path, const std::string& method,
                                      GVariant* parameters, GDBusMethodInvocation* invocation)>;

    // Owns `busName` once the constructor returns (ready() says whether it could).
    explicit SessionBusService(std::string busName) : busName_(std::move(busName)) {
        thread_ = std::thread([this] { runService(); });
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait_for(lock, std::chrono::seconds(30), [this] { return startedFlag_; });
    }

    ~SessionBusService() {
        if (loop_) {
            runOnServiceThread([this] {
                for (auto& r : registrations_) g_dbus_connection_unregister_object(connection_, r.id);
                for (auto& r : registrations_) g_dbus_node_info_unref(r.info);
                registrations_.clear();
                g_main_loop_quit(loop_);
            });
        }
        if (thread_.joinable()) thread_.join();
    }

    bool ready() const { return owned_; }
    GDBusConnection* connection() const { return connection_; }
    std::string uniqueName() const { return connection_ ? g_dbus_connection_get_unique_name(connection_) : ""; }

    // Serves the first interface of `introspectionXml` at `path`; true when registered.
    bool serve(const std::string& path, const std::string& introspectionXml, Method method) {
        bool ok = false;
        runOnServiceThread([&] {
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspectionXml.c_str(), nullptr);
            if (!info || !info->interfaces || !info->interfaces[0]) return;
            auto* entry = new Method(std::move(method));
            static constexpr GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const gchar* sender, const gchar* objectPath, const gchar*, const gchar* name,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
                    (*static_cast<Method*>(data))(sender ? sender : "", objectPath, name, parameters, invocation);
                },
                nullptr, nullptr, {}};
            guint id = g_dbus_connection_register_object(connection_, path.c_str(), info->interfaces[0], &vtable, entry,
                                                         [](gpointer data) { delete static_cast<Method*>(data); },
                                                         nullptr);
            if (id) registrations_.push_back({id, info, path});
            else g_dbus_node_info_unref(info);
            ok = id != 0;
        });
        return ok;
    }

    // Stops serving `path`.
    void withdraw(const std::string& path) {
        runOnServiceThread([&] {
            for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
                if (it->path != path) continue;
                g_dbus_connection_unregister_object(connection_, it->id);
                g_dbus_node_info_unref(it->info);
                registrations_.erase(it);
                return;
            }
        });
    }

    // Emits a signal to `destination` ("" for everyone) from the service's connection.
    void emit(const std::string& destination, const std::string& path, const std::string& interface,
              const std::string& member, GVariant* parameters) {
        g_variant_ref_sink(parameters);
        runOnServiceThread([&] {
            g_dbus_connection_emit_signal(connection_, destination.empty() ? nullptr : destination.c_str(), path.c_str(),
                                          interface.c_str(), member.c_str(), parameters, nullptr);
            g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        });
        g_variant_unref(parameters);
    }

    // Runs `fn` on the service's thread and returns once it ran.
    void runOnServiceThread(const std::function<void()>& fn) {
        if (!context_) return;
        struct Job {
            const std::function<void()>* fn;
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
        } job{&fn, {}, {}, false};
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                (*j->fn)();
                std::lock_guard<std::mutex> lock(j->mutex);
                j->finished = true;
                j->done.notify_all();
                return G_SOURCE_REMOVE;
            },
            &job);
        std::unique_lock<std::mutex> lock(job.mutex);
        job.done.wait(lock, [&] { return job.finished; });
    }

  private:
    struct Registration {
        guint id;
        GDBusNodeInfo* info;
        std::string path;
    };

    void runService() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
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
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
            GVariant* r = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", busName_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
            if (r) {
                guint32 answer = 0;
                g_variant_get(r, "(u)", &answer);
                g_variant_unref(r);
                owned_ = answer == 1;
            }
        }
        if (error) {
            ADD_FAILURE() << "the service " << busName_ << " cannot start: " << error->message;
            g_error_free(error);
        }
        loop_ = g_main_loop_new(context_, FALSE);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            startedFlag_ = true;
        }
        started_.notify_all();
        g_main_loop_run(loop_);
        if (connection_) {
            // Given back before closing, so that the next service of the name finds it free.
            GVariant* r = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
            if (r) g_variant_unref(r);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string busName_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    bool startedFlag_ = false;
    bool owned_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::vector<Registration> registrations_;
};

}  // namespace media::testing
