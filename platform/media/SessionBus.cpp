/*
 * Finds the running session bus's address without ever starting one. When there is none, it marks
 * the environment with kNoBusAddress so libraries find no bus to launch.
 */
#include "platform/media/SessionBus.h"

#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

namespace media {

std::string SessionBus::address() {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env)
        return std::strcmp(env, kNoBusAddress) == 0 ? std::string() : std::string(env);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string path = std::string(runtime) + "/bus";
        struct stat st {};
        // Only an actual socket counts; a missing path or a plain file gives no address.
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            gchar* escaped = g_dbus_address_escape_value(path.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

void SessionBus::keepLibrariesFromLaunchingOne() {
    if (address().empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBusAddress, 1);
}

}  // namespace media
