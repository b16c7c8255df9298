#pragma once
// audio::MainQueuePost — a piece of main-thread work that a render thread can ask for
// without allocating, locking or waiting: the work is set up once on the main thread,
// post() raises a flag and writes an event counter the main run loop watches, and the
// main loop runs the work once in its next pass. Posts that arrive before the work has
// run are merged into one run.
//
// Make and destroy it on the main thread; post() may be called from any thread. After
// the destructor has returned the work never runs.

#include <functional>
#include <memory>

namespace audio {

class MainQueuePost {
  public:
    explicit MainQueuePost(std::function<void()> work);
    ~MainQueuePost();
    MainQueuePost(const MainQueuePost&) = delete;
    MainQueuePost& operator=(const MainQueuePost&) = delete;

    // Any thread, realtime-safe: the work runs once on the main thread soon after.
    void post();
    // Whether a post is waiting for the main loop.
    bool pending() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace audio
