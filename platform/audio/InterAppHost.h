#pragma once
// audio::InterAppHost — the host side of an inter-app connection, for tests and the tools
// that stand in for a hub: it connects to a published output unit as one of its nodes,
// pulls the node's audio on a thread of its own (render notifications included), supplies
// the audio of input element 1 (what a host feeds an effect), answers the node's
// transport-state calls with scripted cycle beats or a failure, and disconnects.
//
// connect() and disconnect() run on the caller's thread (the unit's connection listeners
// run there); the pulls run on the host's thread until stop() or disconnect().
//
// connectRemote() reaches a unit that another process published (InterAppNodeServer):
// the same pulls, input and scripted answers travel over a local socket, and the node's
// process renders on its serving thread. Pulled audio then arrives as interleaved floats
// at remoteFormat().

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/OutputUnit.h"

namespace audio {

class InterAppHost {
  public:
    InterAppHost() = default;
    ~InterAppHost();
    InterAppHost(const InterAppHost&) = delete;
    InterAppHost& operator=(const InterAppHost&) = delete;

    // What the node's transport-state call answers: beats, or a non-zero status.
    void scriptBeats(double cycleStart, double cycleEnd) {
        start_.store(cycleStart);
        end_.store(cycleEnd);
        failure_.store(0);
    }
    void scriptFailure(Status status) { failure_.store(status); }
    int transportCalls() const { return calls_.load(); }

    // The audio element 1 gets: fn(frames, data) fills the list (the node's input format).
    void setInput(std::function<void(uint32_t frames, BufferList* data)> input);

    // Connects to `unit` as the node `node` of a host reachable at `url`.
    Status connect(std::shared_ptr<OutputUnit> unit, const ComponentDescription& node,
                   const std::string& url);
    // Connects to the node `node` published by another process: the first one found in
    // `directory` (default interapp::directory()) that answers. noConnection when none does.
    Status connectRemote(const ComponentDescription& node, const std::string& url,
                         const std::string& directory = {});
    bool remote() const { return socket_ >= 0; }
    // The remote node's audio: interleaved float at its rate and channel count.
    const StreamFormat& remoteFormat() const { return remoteFormat_; }
    // The status of the last remote cycle that failed (0 while all succeeded); a broken
    // connection ends the pulls with noConnection.
    Status remoteStatus() const { return remoteStatus_.load(); }

    // Pulls cycles of `frames` frames on the host's thread, `cycles` of them (0: until
    // stop()); each pulled cycle goes to the sink when one is set.
    void startPulling(uint32_t frames, uint64_t cycles = 0,
                      std::function<void(const BufferList& data, RenderActionFlags flags)> sink = {});
    void stop();
    // Waits until a bounded run of pulls has finished.
    void waitUntilPulled() {
        if (thread_.joinable()) thread_.join();
    }
    uint64_t cyclesPulled() const { return pulled_.load(); }
    // Stops pulling and ends the connection; a remote node has reported the end to its
    // unit when this returns (or 5 s passed).
    void disconnect();

  private:
    static Status transportState(void* user, bool* isPlaying, bool* isRecording, bool* changed,
                                 double* sample, bool* isCycling, double* cycleStart, double* cycleEnd);
    static Status inputProc(void* ref, RenderActionFlags* flags, const TimeStamp* ts, uint32_t bus,
                            uint32_t frames, BufferList* data);

    std::shared_ptr<OutputUnit> unit_;
    std::atomic<double> start_{0};
    std::atomic<double> end_{0};
    std::atomic<Status> failure_{0};
    std::atomic<int> calls_{0};
    std::mutex inputMutex_;
    std::function<void(uint32_t, BufferList*)> input_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> pulled_{0};
    // Remote connection.
    void pullRemote(uint32_t frames, uint64_t cycles,
                    const std::function<void(const BufferList&, RenderActionFlags)>& sink);
    int socket_ = -1;
    bool unanswered_ = false;  // the pulling thread's, between runs
    StreamFormat remoteFormat_;
    std::atomic<Status> remoteStatus_{0};
};

}  // namespace audio
