#pragma once
// Test helper: pulls a unit's manual driver in cycles of 256 stereo frames on a thread of
// its own until stopped, so a test can tear a port down while render cycles run.

#include <atomic>
#include <thread>
#include <vector>

#include "platform/audio/ManualDriver.h"

namespace pvtest {

class BackgroundRenderer {
  public:
    explicit BackgroundRenderer(audio::ManualDriver* driver)
        : thread_([this, driver] {
              std::vector<float> buf(512 * 2);
              while (!stop_.load()) {
                  driver->pull(256, buf.data());
                  ++cycles_;
              }
          }) {}
    ~BackgroundRenderer() { stop(); }
    BackgroundRenderer(const BackgroundRenderer&) = delete;
    BackgroundRenderer& operator=(const BackgroundRenderer&) = delete;

    // Returns once `n` more cycles have run.
    void waitForCycles(int n) {
        const int at = cycles_.load();
        while (cycles_.load() < at + n) std::this_thread::yield();
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> cycles_{0};
    std::thread thread_;
};

}  // namespace pvtest
