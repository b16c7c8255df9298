#pragma once
// PVPortUserUnit — the steps a port published on the bus with the app's own output unit
// (sender and filter ports alike) takes with that unit: swapping it, reading its format
// again when the port's connections change, and putting the port's render notify back on
// it when the port is connected. The port supplies its own format read, notify, mute
// update and connectivity response; these steps only order them. Main thread.
//
// `Port` names PVPortUserUnit a friend and has: userUnit_, renderNotify_,
// interAppConnection_, iaaConnected_, pavirelConnected_, setMonitoring(),
// updateUserAudioUnitFormat(), installRenderNotify(), updateMuteStatus(),
// respondToConnectivityChange() and weakSelf().

#include <memory>
#include <utility>

#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Queue.h"

struct PVPortUserUnit {
    // Swaps the port's unit for `unit` (the caller has checked that it differs): the old
    // unit loses the port's render notify and inter-app audio listener. Without a new unit
    // the port stops monitoring; with one, the port takes its format and inter-app audio
    // state, puts the notify on it while the bus connects the port, and responds to the
    // change of connectivity.
    template <class Port>
    static void replace(Port& port, std::shared_ptr<audio::OutputUnit> unit) {
        if (port.userUnit_) {
            port.renderNotify_.remove(port.userUnit_.get());
            port.interAppConnection_.removeListener(*port.userUnit_);
        }
        port.userUnit_ = std::move(unit);
        if (!port.userUnit_) {
            port.setMonitoring(false);
            return;
        }
        port.updateUserAudioUnitFormat();
        const bool prior = port.iaaConnected_.load();
        port.iaaConnected_.store(port.interAppConnection_.attach(*port.userUnit_));
        if (port.pavirelConnected_.load()) {
            port.installRenderNotify();
            port.updateMuteStatus();
        }
        port.respondToConnectivityChange(port.pavirelConnected_.load(), prior);
    }

    // Reads the unit's format now and once more a moment later: a host that has just
    // connected may still change it.
    template <class Port>
    static void refreshFormat(Port& port) {
        if (!port.userUnit_) return;
        port.updateUserAudioUnitFormat();
        auto weak = port.weakSelf();
        dispatch::Queue::main().after(0.1, [weak] {
            if (auto p = weak.lock()) p->updateUserAudioUnitFormat();
        });
    }

    // While connected: the notify's pending removal is off, and the notify goes on when
    // the bus connection is new or a host check waits for it.
    template <class Port>
    static void keepRenderNotify(Port& port, bool priorPavirel, bool pavirel) {
        if (!port.userUnit_) return;
        port.renderNotify_.cancelRemoval();
        if ((!priorPavirel && pavirel) || port.interAppConnection_.pendingHostCheck.load())
            port.installRenderNotify();
    }
};
