/*
 * Connects the player to the Pavirel bus: setupPavirel() makes, once per process, a controller
 * with one audio sender port over the engine's output unit and installs quitForBus as the bus's
 * exit handler, then hands each wiring the shared controller. Each wiring that holds a controller
 * observes will-terminate, where the registry's service is stopped and the controller invalidated;
 * the destructor removes that observer. A bus quit request stores its status in a process-wide
 * atomic, which requestedExitStatus() reads, and then terminates the application.
 */
#include "app/player/PavirelWiring.h"

#include <atomic>

#include "app/views/LocalizedString.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "pavirel/controller/PVPavirelController.h"
#include "pavirel/controller/PVTerminationManager.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/ports/PVAudioSenderPort.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"

namespace {
// Stays 0 unless quitForBus ran; the last request's status wins.
std::atomic<int> gPavirelWiringExitStatus{0};
}  // namespace

PavirelWiring::~PavirelWiring() {
    // The observer's block captures this, so it must be removed before the object goes.
    if (willTerminate_) fnd::NotificationCenter::defaultCenter().removeObserver(willTerminate_);
}

void PavirelWiring::setupPavirel() {
    if (controller_) return;
    // One controller per process, like the engine objects: a second player screen (a test,
    // a relaunched view) finds the first one's controller and port and keeps them.
    // Never destroyed: the bus's network threads reach it until the process has ended, also
    // while the exit handlers run.
    static std::shared_ptr<PVPavirelController>& processController = *new std::shared_ptr<PVPavirelController>;
    // Set before make() is tried, so a null result is kept too: later setups get null and never
    // retry.
    static bool made = false;
    if (!made) {
        made = true;
        processController = PVPavirelController::make();
        if (processController) {
            auto output = EngineState::shared().output;
            // Without an engine output the port is created with a null unit.
            auto port = PVAudioSenderPort::create(
                kSenderPortName, LocalizedString(kSenderPortTitleKey),
                {audio::fourCC("aurg"), audio::fourCC("lksp"), audio::fourCC("vdlk")},
                output ? output->unit() : nullptr);
            processController->addAudioSenderPort(port);
            PVTerminationManager::setExitHandler(quitForBus);
        }
        if (processController)
            fnd::logf(fnd::LogLevel::Notice, "pavirelController: <PVPavirelController: %p>",
                      static_cast<const void*>(processController.get()));
        else
            fnd::log(fnd::LogLevel::Notice, "pavirelController: (null)");
    }
    controller_ = processController;
    if (controller_)
        willTerminate_ = fnd::NotificationCenter::defaultCenter().addObserver(
            ui::kApplicationWillTerminateNotification, nullptr,
            [this](const fnd::Notification&) { applicationWillTerminate(); });
}

bool PavirelWiring::keepsOutputRunning() const {
    return controller_ && (controller_->connected() || controller_->pavirelAppRunning());
}

int PavirelWiring::requestedExitStatus() {
    return gPavirelWiringExitStatus.load();
}

void PavirelWiring::quitForBus(int status, const std::optional<std::string>&) {
    gPavirelWiringExitStatus.store(status);
    ui::Application::shared().terminate();
}

void PavirelWiring::applicationWillTerminate() {
    if (!controller_) return;
    if (controller_->registry()) controller_->registry()->stopService();
    controller_->invalidate();
}
