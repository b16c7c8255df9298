/*
 * Makes the platform's RemoteIO output unit and starts one when a port's connection comes up.
 * Creation returns null on any failure, and starting only logs its failures.
 */
#include "pavirel/ports/PVRemoteIOUnit.h"

#include "pavirel/util/PVAudioUtilities.h"
#include "platform/audio/Component.h"
#include "platform/audio/Session.h"
#include "platform/foundation/Log.h"

std::shared_ptr<audio::OutputUnit> PVRemoteIOUnitCreate(const char* logFile) {
    audio::ComponentDescription d{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                  audio::component::manufacturerSystem};
    audio::Component* c = audio::Component::find(d);
    if (!c) return nullptr;
    std::shared_ptr<audio::Unit> unit;
    // A nonzero status means the instance was not made; it is logged with the caller's file name.
    if (audio::Status s = c->newInstance(&unit)) {
        PVLogOSStatus(s, "AudioComponentInstanceNew", logFile, __LINE__);
        return nullptr;
    }
    // The result is null too when the instance made is not an output unit.
    return std::dynamic_pointer_cast<audio::OutputUnit>(unit);
}

void PVRemoteIOUnitStartForConnection(audio::OutputUnit& unit, const char* logFile) {
    if (unit.running()) return;
    fnd::Error error;
    if (!audio::Session::shared().setActive(true, &error))
        fnd::logf(fnd::LogLevel::Notice, "Couldn't set audio session active: %s",
                  error.description().c_str());
    if (!unit.isInitialized()) unit.initialize();
    if (auto s = unit.start()) PVLogOSStatus(s, "AudioOutputUnitStart", logFile, __LINE__);
}

void PVRemoteIOUnitStartForPort(const std::shared_ptr<audio::OutputUnit>& appUnit,
                                const std::shared_ptr<audio::OutputUnit>& ownUnit, bool pavirel,
                                bool interAppAudio, const char* logFile) {
    if (!pavirel && !interAppAudio) return;
    // The app's unit is used whenever it exists. The port's own unit runs only for inter-app
    // audio, so a bus-only connection without an app unit starts nothing.
    auto unit = appUnit ? appUnit : (interAppAudio ? ownUnit : nullptr);
    if (unit) PVRemoteIOUnitStartForConnection(*unit, logFile);
}
