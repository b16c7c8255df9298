#pragma once
// BusHubReceiver — the hub's listening side: a render thread that pulls the hub's audio
// receiver port one block at a time at the pace of a device (as an app's own audio unit
// calls PVAudioReceiverPortReceive), and records what the port delivers into a WAVE file
// on request. Whatever the port hosts (another app's node through the loader, the hosted
// audio unit source and the mixer) is rendered by these pulls.
//
// The render thread allocates and locks nothing: the recording's memory is made on the
// main thread before it starts, and the file is written on the main thread once it is full.
// Main thread for everything but the render thread's own loop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class PVAudioReceiverPort;

class BusHubReceiver {
  public:
    static constexpr uint32_t kBlockFrames = 512;
    static constexpr double kMaxRecordSeconds = 600;

    explicit BusHubReceiver(std::shared_ptr<PVAudioReceiverPort> port);
    ~BusHubReceiver();
    BusHubReceiver(const BusHubReceiver&) = delete;
    BusHubReceiver& operator=(const BusHubReceiver&) = delete;

    void start();
    // Returns once the render thread has made its last pull.
    void stop();

    // Records `seconds` of what the port delivers from the next block on. False while a
    // recording runs or for a length out of range.
    bool record(double seconds, const std::string& path);
    struct Finished {
        std::string path;
        std::string error;    // empty when the file was written
        uint64_t frames = 0;
        double seconds = 0;
        double peak = 0;      // largest sample magnitude
        double rms = 0;       // over both channels
    };
    // The recording, once it is full and written (then the next one may start).
    std::optional<Finished> finishedRecording();

    double sampleRate() const { return rate_; }
    uint64_t blocks() const { return blocks_.load(); }
    // The longest one pull took (it renders every hosted source, across processes), and
    // the latest a block was pulled after its time.
    double worstPullSeconds() const { return worstPull_.load(); }
    double worstLateSeconds() const { return worstLate_.load(); }

  private:
    void run();

    std::shared_ptr<PVAudioReceiverPort> port_;
    double rate_ = 44100;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> blocks_{0};
    std::atomic<double> worstPull_{0};
    std::atomic<double> worstLate_{0};
    // The recording: the main thread sizes it and arms it; the render thread fills it and
    // marks it full.
    std::vector<float> recording_;  // interleaved stereo
    std::string recordingPath_;
    uint64_t recordingTarget_ = 0;
    std::atomic<uint64_t> recorded_{0};
    std::atomic<bool> recordingArmed_{false};
    std::atomic<bool> recordingFull_{false};
};
