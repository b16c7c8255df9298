#pragma once
// PVPortAudioSessionInterruption — how a port published on the bus (sender and filter ports
// alike) keeps its units going across an audio-session interruption: when one begins, a
// port nobody is connected to over inter-app audio stops its monitor and own unit, while a
// connected one keeps its unit running (and restarts it, with a warning, should the app
// have stopped it); when one ends with the advice to resume, the monitor starts again and
// a connected port's unit is restarted a turn of the main queue later. Main thread.
//
// `Port` offers audioUnit(), interAppAudioConnected(), pavirelConnected() and
// description(), and lives in a shared_ptr; `monitor` is the port's own (it lives as long
// as the port), `ownUnit` the unit the port made, if any.

#include <memory>

#include "pavirel/ports/PVPortMonitor.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

template <class Port>
void PVPortAudioSessionInterruption(Port& port, PVPortMonitor& monitor, audio::OutputUnit* ownUnit, int type,
                                    unsigned options) {
    auto unit = port.audioUnit();
    if (type == 1) {
        bool connected = false;
        if (unit) unit->isInterAppConnected(&connected);
        if (!connected) {
            monitor.interruptionBegan();
            if (ownUnit) ownUnit->stop();
            return;
        }
        unit->start();
        std::weak_ptr<Port> weak = std::static_pointer_cast<Port>(port.shared_from_this());
        dispatch::Queue::main().async([weak] {
            auto p = weak.lock();
            if (!p) return;
            auto u = p->audioUnit();
            if (p->interAppAudioConnected() && u && !u->running()) {
                fnd::logf(
                    fnd::LogLevel::Notice,
                    "Warning: Audio unit for %s was stopped during audio sessiont interruption while still "
                    "connected to IAA. Pavirel SDK is now restarting it, but you should check your code to "
                    "prevent this.",
                    p->description().c_str());
                u->start();
            }
        });
    } else if (type == 0 && (options & 0x1)) {
        std::weak_ptr<Port> weak = std::static_pointer_cast<Port>(port.shared_from_this());
        dispatch::Queue::main().async([weak, m = &monitor] {
            auto p = weak.lock();
            if (!p) return;
            m->interruptionEnded();
            if (!p->pavirelConnected() && !p->interAppAudioConnected()) return;
            std::weak_ptr<Port> again = p;
            dispatch::Queue::main().async([again] {
                auto q = again.lock();
                if (!q) return;
                auto u = q->audioUnit();
                if ((q->pavirelConnected() || q->interAppAudioConnected()) && u && !u->running()) u->start();
            });
        });
    }
}
