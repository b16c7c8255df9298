#pragma once
// audio::InterAppRemoteNode — another process's published inter-app node, hosted here as
// a unit (what OtherAppComponents hands a host for a node it found in the inter-app
// directory). Every render cycle travels to the node's process (InterAppNodeServer), which
// renders the published unit on its serving thread and answers with the audio; this unit
// writes it in the output format the host set, mapping channels (a mono node fills every
// channel). An effect node's input element 0 is pulled through the host's render callback
// and sent along.
//
// A caller may rely on:
// - render() never allocates or locks; it waits for the node's answer at most
//   kRenderAnswerLimit and then answers renderTimeout (a late answer is dropped before the
//   next cycle's);
// - once the node's process ends or drops the connection, render() answers noConnection
//   and isInterAppConnected() is false; the connection is not made again;
// - the host's transport answers (hostCallbacks set with setHostCallbacks) are asked once
//   per cycle and handed to the node, so the node's transport-state calls see them;
// - the node renders at its own sample rate (remoteFormat()); the audio is not converted
//   to another rate, so a host renders it in a format at that rate.
//
// Dropping the last owner ends the connection (the node's unit hears it disconnect).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/InterAppWire.h"
#include "platform/audio/Unit.h"

namespace audio {

class InterAppRemoteNode : public Unit {
  public:
    static constexpr double kRenderAnswerLimit = 0.25;  // seconds, real time

    // Connects to the node published at `path` as the host reachable at `url`. The node's
    // answer is awaited until `deadline` on the dispatch clock (Clock::now()). On success
    // *out is a new, uninitialised unit; otherwise the status says why: componentNotFound
    // (nobody listens there any more), tooManyInstances (another host holds the node),
    // initializationTimedOut (no answer by the deadline), or what the node answered.
    static Status connect(const std::string& path, const ComponentDescription& node, const std::string& url,
                          double deadline, std::shared_ptr<InterAppRemoteNode>* out);

    ~InterAppRemoteNode() override;

    // The node's own format: interleaved float at its rate and channel count.
    const StreamFormat& remoteFormat() const { return remoteFormat_; }
    void setHostCallbacks(const HostCallbacks& callbacks);
    // Cycles the node answered so far.
    uint64_t cyclesRendered() const { return rendered_.load(std::memory_order_relaxed); }

    Status isInterAppConnected(bool* out) const override;
    Status nodeComponentDescription(ComponentDescription* out) const override;
    Status hostCallbacks(HostCallbacks* out) const override;
    Status elementCountInScope(Scope scope, uint32_t* out) const override;
    Status render(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t bus, uint32_t frames,
                  BufferList* data) override;

    InterAppRemoteNode(const ComponentDescription& description, int socket, const StreamFormat& remote);

  protected:
    void resizeBuffers() override;

  private:
    bool isEffect() const;
    // Receives the answer to the request just sent, dropping answers owed to earlier cycles.
    ssize_t receiveAnswer();

    int socket_ = -1;
    StreamFormat remoteFormat_;
    std::atomic<bool> broken_{false};
    std::atomic<uint64_t> rendered_{0};
    std::atomic<void*> hostUserData_{nullptr};
    std::atomic<HostCallbacks::TransportStateProc2> transportState_{nullptr};
    // Render thread only (sized before rendering starts).
    uint32_t owedAnswers_ = 0;
    interapp::Writer request_;
    std::vector<uint8_t> answer_;
    std::vector<float> input_;         // the effect's input, as the host's callback wrote it
    std::vector<float> inputWire_;     // ...interleaved for the node
};

}  // namespace audio
