/*
 * Records at construction which of a port's three connection keys change. It then brackets the
 * port's own work with will-change and did-change calls for just those keys. When "connected"
 * changed, it posts the given notification with the port.
 */
#include "pavirel/ports/PVPortConnectivityChange.h"

#include "platform/foundation/NotificationCenter.h"

PVPortConnectivityChange::PVPortConnectivityChange(PVPort& port, bool priorPavirel, bool priorInterAppAudio,
                                                   bool pavirel, bool interAppAudio)
    : port_(port),
      wasConnected_(port.wasConnectedViaPavirel3AndHigher() ? priorInterAppAudio
                                                            : (priorPavirel || priorInterAppAudio)),
      connectedChanges_(port.connected() != wasConnected_),
      pavirelChanges_(pavirel != priorPavirel),
      interAppAudioChanges_(interAppAudio != priorInterAppAudio) {}

void PVPortConnectivityChange::announce() {
    if (connectedChanges_) port_.willChange("connected");
    if (pavirelChanges_) port_.willChange("pavirelConnected");
    if (interAppAudioChanges_) port_.willChange("interAppAudioConnected");
}

void PVPortConnectivityChange::complete(const char* notificationName) {
    // Did-change calls run in the reverse order of announce(), so each key's pair nests inside the
    // one opened before it.
    if (interAppAudioChanges_) port_.didChange("interAppAudioConnected");
    if (pavirelChanges_) port_.didChange("pavirelConnected");
    if (connectedChanges_) {
        port_.didChange("connected");
        fnd::NotificationCenter::defaultCenter().post(notificationName, port_.shared_from_this());
    }
}
