/*
 * Keeps one render notify on an output unit in step with whether the port needs it. `follow` is
 * the entry point from the port's mute update: when needed it cancels any pending removal and
 * installs, with `prepare` run first; when not needed it schedules a delayed removal through
 * `scheduleRemoval`. `set_` records whether the notify is on, so `install` and `remove` each act
 * at most once per change.
 */
#include "pavirel/ports/PVPortRenderNotify.h"

#include "pavirel/util/PVAudioUtilities.h"
#include "platform/dispatch/Queue.h"

void PVPortRenderNotify::install(audio::OutputUnit* unit) {
    // A second install while set, or one without a unit, does nothing, so the notify is never
    // added twice.
    if (set_ || !unit) return;
    set_ = true;
    if (auto s = unit->addRenderNotify(proc_, ref_))
        PVLogOSStatus(s, "AudioUnitAddRenderNotify", logFile_, __LINE__);
}

void PVPortRenderNotify::remove(audio::OutputUnit* unit) {
    if (!set_) return;
    // The flag drops even when `unit` is null, so a later `install` on a new unit adds the notify
    // afresh.
    set_ = false;
    if (unit) unit->removeRenderNotify(proc_, ref_);
}

void PVPortRenderNotify::scheduleRemoval(const std::weak_ptr<void>& owner,
                                         std::function<void()> removeIfUnneeded) {
    // Only the latest removal stays pending; an earlier one that has not fired yet is dropped.
    removal_.cancel();
    removal_ = dispatch::Queue::main().after(0.1, [owner, removeIfUnneeded = std::move(removeIfUnneeded)] {
        // The removal runs only if the owning port still exists when the 0.1-second delay ends.
        if (auto alive = owner.lock()) removeIfUnneeded();
    });
}

void PVPortRenderNotify::follow(bool needed, audio::OutputUnit* unit, const std::function<void()>& prepare,
                                const std::weak_ptr<void>& owner, std::function<void()> removeIfUnneeded) {
    if (!needed) {
        scheduleRemoval(owner, std::move(removeIfUnneeded));
        return;
    }
    // A need that comes back within the delay keeps the notify on instead of removing and
    // re-adding it.
    removal_.cancel();
    if (!set_) {
        // `prepare` runs before the notify goes on, and only when it is not already set.
        prepare();
        install(unit);
    }
}
