#pragma once
// BusHubRecorder — the "record" command: what the hub's receiver port delivers, from the
// next block on, into a 16-bit stereo WAVE file ("record-started", then "recorded" once
// the file is written; the render thread fills the recording, a timer on the main queue
// looks for it being full). Main thread; made with std::make_shared (its timer holds it
// weakly).

#include <memory>
#include <string>

#include "platform/dispatch/TimerSource.h"

class BusHubReceiver;

class BusHubRecorder : public std::enable_shared_from_this<BusHubRecorder> {
  public:
    explicit BusHubRecorder(BusHubReceiver& receiver);

    void start();
    void stop();
    void record(double seconds, const std::string& path);

  private:
    void check();

    BusHubReceiver& receiver_;
    dispatch::TimerSource timer_;
};
