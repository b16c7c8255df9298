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
//   renderAnswerLimit() (kRenderAnswerLimit unless set) and then answers renderTimeout (a
//   late answer is dropped before the next cycle's);
// - once the node's process ends or drops the connection, render() answers noConnection
//   and isInterAppConnected() is false; the connection is not made again;
// - the host's transport answers (hostCallbacks set with setHostCallbacks) are asked once
//   per cycle and handed to the node, so the node's transport-state calls see them;
// - the node renders at its own sample rate (remoteFormat()); a host whose output format
//   has another rate gets the audio converted to it (audio::Converter's windowed sinc,
//   its state carried from cycle to cycle, so the stream stays continuous), and an
//   effect's input is converted to the node's rate. The node's cycles then differ in size
//   from the host's (about one for each of the host's), and its sample times count its
//   own frames. Render still never allocates or locks: the converters are made when the
//   formats are set.
//
// Dropping the last owner ends the connection (the node's unit hears it disconnect).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/Converter.h"
#include "platform/audio/InterAppWire.h"
#include "platform/audio/Unit.h"

namespace audio {

class InterAppRemoteNode : public Unit {
  public:
    static constexpr double kRenderAnswerLimit = 0.25;  // seconds, real time

    // Lets another thread give up connect()s still waiting for the node's answer. After
    // cancel() returns, every such connection is shut down (the node sees its host gone)
    // and connect() answers initializationTimedOut, also when it starts only later. Any
    // thread.
    class PendingConnect {
      public:
        void cancel();
        bool cancelled() const;
        // Used by connect(): the socket cancel() shuts down, while it waits for the answer.
        // begin() is false when already cancelled; end() is false when cancelled meanwhile.
        bool begin(int socket);
        bool end();

      private:
        mutable std::mutex mutex_;
        int socket_ = -1;
        bool cancelled_ = false;
    };

    // Connects to the node published at `path` as the host reachable at `url`. The node's
    // answer is awaited until `deadline` on the dispatch clock (Clock::now()). On success
    // *out is a new, uninitialised unit; otherwise the status says why: componentNotFound
    // (nobody listens there any more), tooManyInstances (another host holds the node),
    // initializationTimedOut (no answer by the deadline), or what the node answered.
    //
    // A connection that is given up (by its deadline or through `pending`) is closed at
    // once: a stuck node's process, once it goes on, finds that host gone and is free for
    // the next one instead of serving a host nobody waits for.
    static Status connect(const std::string& path, const ComponentDescription& node, const std::string& url,
                          double deadline, std::shared_ptr<InterAppRemoteNode>* out,
                          PendingConnect* pending = nullptr);

    ~InterAppRemoteNode() override;

    // The node's own format: interleaved float at its rate and channel count.
    const StreamFormat& remoteFormat() const { return remoteFormat_; }
    void setHostCallbacks(const HostCallbacks& callbacks);
    // How long render() waits for the node's answer, in seconds of real time. A host that
    // renders ahead of time rather than to a device's deadline may wait longer. Any thread;
    // the next cycle waits so long.
    void setRenderAnswerLimit(double seconds) { answerLimit_.store(seconds, std::memory_order_relaxed); }
    double renderAnswerLimit() const { return answerLimit_.load(std::memory_order_relaxed); }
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
    // The host's cycle in progress (render thread).
    struct Cycle {
        TimeStamp stamp;
        Status transport = status::invalidProperty;  // a host that offers none
        double start = 0, end = 0;
    };

    bool isEffect() const;
    void silence(RenderActionFlags* flags, uint32_t frames, BufferList* data) const;
    // One node cycle of `frames` frames, with `inputChannels` channels of input from
    // inputWire_: ok when the node answered with audio (in *answer, which points into
    // answer_), renderTimeout, noConnection (the connection is then broken for good), or
    // the node's own status.
    Status exchange(uint32_t frames, double sampleTime, uint32_t inputChannels, interapp::RenderedMessage* answer);
    Status renderConverted(RenderActionFlags* flags, uint32_t frames, BufferList* data);
    // The converters' input procedures: the node's audio, and the host's input for an effect.
    static Status pullNode(Converter* converter, uint32_t* ioPackets, BufferList* ioData, void* userData);
    static Status pullHostInput(Converter* converter, uint32_t* ioPackets, BufferList* ioData, void* userData);
    // Fills inputWire_ with `frames` of the host's input at the node's rate; its channels.
    uint32_t pullConvertedInput(uint32_t frames);
    // Receives the answer to the request just sent, dropping answers owed to earlier cycles.
    ssize_t receiveAnswer();

    int socket_ = -1;
    StreamFormat remoteFormat_;
    std::atomic<bool> broken_{false};
    std::atomic<uint64_t> rendered_{0};
    std::atomic<double> answerLimit_{kRenderAnswerLimit};
    std::atomic<void*> hostUserData_{nullptr};
    std::atomic<HostCallbacks::TransportStateProc2> transportState_{nullptr};
    // Render thread only (sized before rendering starts).
    uint32_t owedAnswers_ = 0;
    interapp::Writer request_;
    std::vector<uint8_t> answer_;
    std::vector<float> input_;         // the effect's input, as the host's callback wrote it
    std::vector<float> inputWire_;     // ...interleaved for the node
    uint32_t maxFrames_ = 0;           // the largest cycle, either side
    Cycle cycle_;
    // Rate conversion (made by resizeBuffers, used by the render thread only).
    bool convertsRate_ = false;
    std::unique_ptr<Converter> converter_;       // node rate -> host format
    std::unique_ptr<Converter> inputConverter_;  // host input -> node rate (an effect)
    std::vector<float> converted_;               // one node cycle, in the host's channels
    uint32_t pullFrames_ = 0;
    bool nodeTimeKnown_ = false;
    double nodeSampleTime_ = 0;
    double hostInputSampleTime_ = 0;
};

}  // namespace audio
