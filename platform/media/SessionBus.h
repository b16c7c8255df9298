#pragma once
// The desktop session's message bus as the player uses it: a bus that is running, never one
// started for the player.
//
//   media::SessionBus::keepLibrariesFromLaunchingOne();   // first thing in main
//   std::string address = media::SessionBus::address();  // "" without a session bus

#include <string>

namespace media {

class SessionBus {
  public:
    // The running session bus: DBUS_SESSION_BUS_ADDRESS, else the user's bus socket at
    // $XDG_RUNTIME_DIR/bus; "" when there is none (and after keepLibrariesFromLaunchingOne
    // found none).
    static std::string address();

    // Without a running session bus, libdbus and GLib start one of their own on first use
    // ("autolaunch": a fork that execs a launcher). SDL's display set-up is such a use, and a
    // child forked from a process whose other threads hold the sanitizers' allocator stays
    // stuck before its exec, holding the launch with it. This tells every library in the
    // process that there is no session bus, so that none forks a launcher (programs the
    // player starts inherit that). Changes the environment: call it before the process
    // starts threads. Does nothing when a session bus is running.
    static void keepLibrariesFromLaunchingOne();

    // The address keepLibrariesFromLaunchingOne sets: a transport no library knows, so a
    // connection to it fails at once.
    static constexpr const char* kNoBusAddress = "disabled:";
};

}  // namespace media
