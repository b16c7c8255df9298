#pragma once
// PVPortRenderNotify — the tap a port published on the bus (sender and filter ports alike)
// puts on the app's own output unit: a render notify that sees every cycle of the unit
// while the port needs it (muted, connected, checking its host), and comes off a moment
// after it is no longer needed, so a short gap does not add and remove it on every change.
//
// Owned by its port. Main thread; the notify itself runs on the unit's render thread.

#include <functional>
#include <memory>

#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/Cancellable.h"

class PVPortRenderNotify {
  public:
    // `proc` is the port's notify, called with `ref` (the port); `logFile` names the port
    // in the status lines it logs.
    PVPortRenderNotify(audio::RenderProc proc, void* ref, const char* logFile)
        : proc_(proc), ref_(ref), logFile_(logFile) {}
    ~PVPortRenderNotify() { removal_.cancel(); }
    PVPortRenderNotify(const PVPortRenderNotify&) = delete;
    PVPortRenderNotify& operator=(const PVPortRenderNotify&) = delete;

    bool isSet() const { return set_; }
    // Adds the notify to `unit` unless it is set already or there is no unit.
    void install(audio::OutputUnit* unit);
    // Takes the notify off `unit` when set. Returns only once a notify running on the
    // render thread has finished, so no cycle reaches the port afterwards.
    void remove(audio::OutputUnit* unit);
    // `removeIfUnneeded` runs on the main queue a moment later unless cancelled (or
    // rescheduled) before; `owner` keeps it from outliving the port.
    void scheduleRemoval(const std::weak_ptr<void>& owner, std::function<void()> removeIfUnneeded);
    void cancelRemoval() { removal_.cancel(); }
    // What the port's mute update does with the tap: while `needed`, the tap stays (added
    // after `prepare` when not set); otherwise its removal is scheduled.
    void follow(bool needed, audio::OutputUnit* unit, const std::function<void()>& prepare,
                const std::weak_ptr<void>& owner, std::function<void()> removeIfUnneeded);

  private:
    audio::RenderProc proc_;
    void* ref_;
    const char* logFile_;
    bool set_ = false;
    dispatch::Cancellable removal_;
};
