#pragma once
// PVPortAppLife — the app's life as a port published on the bus (sender and filter ports
// alike) hears it: the application going to the background and coming back to the
// foreground (the platform's application notifications), and audio-session interruptions
// (the shared session's observers).
//
// What a caller may rely on:
// - From start() until this object is destroyed, `background(true)` runs when the
//   application enters the background, `background(false)` and then `willEnterForeground()`
//   when it comes back, and `interruption(type, options)` for every interruption (type 1
//   began, 0 ended; options bit 0x1 "should resume"), each on the thread that posts it
//   (the main thread).
// - applicationInBackground() is the application's state now.
// Main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

class PVPortAppLife {
  public:
    struct Handlers {
        std::function<void(bool inBackground)> background;
        std::function<void()> willEnterForeground;
        std::function<void(int type, unsigned options)> interruption;
    };

    PVPortAppLife() = default;
    PVPortAppLife(const PVPortAppLife&) = delete;
    PVPortAppLife& operator=(const PVPortAppLife&) = delete;
    ~PVPortAppLife() { stop(); }

    void start(Handlers handlers);
    // Starts with `port`'s own entry points (held weakly): setApplicationInBackground(),
    // applicationWillEnterForeground() and audioSessionInterruption(); the port first
    // learns whether the application is in the background now.
    template <class Port>
    void startFor(const std::shared_ptr<Port>& port) {
        port->setApplicationInBackground(applicationInBackground());
        std::weak_ptr<Port> weak = port;
        start({[weak](bool inBackground) {
                   if (auto p = weak.lock()) p->setApplicationInBackground(inBackground);
               },
               [weak] {
                   if (auto p = weak.lock()) p->applicationWillEnterForeground();
               },
               [weak](int type, unsigned options) {
                   if (auto p = weak.lock()) p->audioSessionInterruption(type, options);
               }});
    }
    void stop();
    static bool applicationInBackground();

  private:
    std::vector<fnd::NotificationCenter::Token> tokens_;
    uint64_t sessionToken_ = 0;
    bool observingSession_ = false;
};
