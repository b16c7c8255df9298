/*
 * Starts recordings through the receiver and polls it on the main queue. Once finishedRecording()
 * returns a result, it emits "recorded" with that result.
 */
#include "tools/BusHubRecorder.h"

#include "platform/dispatch/Queue.h"
#include "tools/BusHubEvents.h"
#include "tools/BusHubReceiver.h"

BusHubRecorder::BusHubRecorder(BusHubReceiver& receiver) : receiver_(receiver) {}

void BusHubRecorder::start() {
    std::weak_ptr<BusHubRecorder> weak = weak_from_this();
    timer_ = dispatch::TimerSource(dispatch::Queue::main());
    timer_.setHandler([weak] {
        if (auto recorder = weak.lock()) recorder->check();
    });
    timer_.schedule(0.05, 0.05, 0.01);
    timer_.start();
}

void BusHubRecorder::stop() {
    timer_.cancel();
}

void BusHubRecorder::record(double seconds, const std::string& path) {
    // The receiver rejects both a running recording and out-of-range arguments, so the error does
    // not say which one applied.
    if (!receiver_.record(seconds, path))
        return emit({{"event", "error"}, {"command", "record"}, {"reason", "a recording runs or bad arguments"}});
    emit({{"event", "record-started"}, {"seconds", seconds}, {"path", path}});
}

void BusHubRecorder::check() {
    auto done = receiver_.finishedRecording();
    // Returns nothing until the render thread has filled the recording; finishedRecording() writes
    // the file here, on the main thread.
    if (!done) return;
    emit({{"event", "recorded"},
          {"path", done->path},
          {"frames", done->frames},
          {"seconds", done->seconds},
          {"peak", done->peak},
          {"rms", done->rms},
          {"error", done->error}});
}
