#pragma once
// PavirelWiring — the player on the Pavirel bus: the process's one bus controller and one
// audio sender port, "Audio Output", around the engine's output unit, so the hub receives
// what the device plays. Nothing else of the bus SDK is used by the player.
//
// What a caller may rely on:
// - setupPavirel() runs after the engine's output exists; the first call makes the process's
//   one controller and port, which live as long as the process (the port is held by the
//   controller's list only); a later player screen's wiring finds and uses them.
//   Without a controller (the SDK refused to start: see PVPavirelController::make) the
//   player runs off the bus and keepsOutputRunning() is false.
// - keepsOutputRunning() reads the controller's `connected` and `pavirelAppRunning`: the
//   idle rule leaves the output running while either holds.
// - When the hub asks a backgrounded player to end, the player quits the orderly way (the
//   application's termination: will-terminate observers save and stop, the loop ends) and
//   the process exits with the status the hub's request carries (requestedExitStatus()).
// - On will-terminate the controller withdraws the app's service, so the hub sees it leave.
// Main thread only.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/NotificationCenter.h"

class PVPavirelController;
class PVAudioSenderPort;

class PavirelWiring {
  public:
    static constexpr const char* kSenderPortName = "Audio Output";
    static constexpr const char* kSenderPortTitleKey = "Main App Output";

    PavirelWiring() = default;
    ~PavirelWiring();
    PavirelWiring(const PavirelWiring&) = delete;
    PavirelWiring& operator=(const PavirelWiring&) = delete;

    void setupPavirel();
    const std::shared_ptr<PVPavirelController>& pavirelController() const { return controller_; }
    bool keepsOutputRunning() const;

    // The status the bus asked the process to end with (0 when it never asked).
    static int requestedExitStatus();

  private:
    static void quitForBus(int status, const std::optional<std::string>& message);
    void applicationWillTerminate();

    std::shared_ptr<PVPavirelController> controller_;
    fnd::NotificationCenter::Token willTerminate_;
};
