#pragma once
// audio::OtherAppComponents — the components other apps on this device offer to hosts:
// inter-app nodes (remote generator, instrument, effect and music effect types 'aurg',
// 'auri', 'aurx', 'aurm', found through Component like every unit) and audio unit
// extensions (any other type, made as AudioUnitV3 objects).
//
// The nodes other processes publish (InterAppNodeServer's sockets in the inter-app
// directory) are found by Component::find for a remote type: each live one is a component
// named after its process; a socket left by a process that ended is skipped, and a node
// whose process is gone is no longer found. Instantiating one connects to it
// (InterAppRemoteNode) and answers componentNotFound when its process went away,
// tooManyInstances when another host holds it, and initializationTimedOut when it does
// not answer within kConnectAnswerLimit on the dispatch clock.
//
// Tests can also register in-process stand-ins and script how instantiations go (also for
// a found node): fail with a status a number of times, take a while, or hang until
// released — the way a stuck or suspended app behaves. A stand-in takes precedence over a
// published node of the same description.
//
// Instantiation is asynchronous: the completion runs on a worker thread (never the
// caller's), exactly once per request, unless the request hangs and is never released.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/Component.h"
#include "platform/audio/InterAppRemoteNode.h"
#include "platform/audio/Types.h"

namespace audio {

class AudioUnitV3;

namespace status {
inline constexpr Status componentNotFound = -66751;  // no such component is installed
inline constexpr Status tooManyInstances = -66750;
inline constexpr Status instanceInvalidated = -66749;
inline constexpr Status initializationTimedOut = -66747;
inline constexpr Status renderTimeout = -66745;
}  // namespace status

// How the next instantiations of one component go. Any thread.
class InstantiationScript {
  public:
    // The next `times` instantiations fail with `status`.
    void failNext(Status status, int times = 1);
    // While set, instantiations wait until release() (a stuck app).
    void setHang(bool hang);
    // Instantiations complete `seconds` later on the dispatch clock.
    void setDelay(double seconds);
    // Completes every waiting instantiation as if the app had answered: with a new
    // instance, or with `status` when it is not ok.
    void release(Status status = status::ok);

    int instantiations() const;  // requests made so far
    int waiting() const;         // requests hanging now

    struct Pending {
        std::function<void()> succeed;
        std::function<void(Status)> fail;
    };
    // Decides what a new request does: answer now with `status` (0: make an instance),
    // or hang (true). Used by OtherAppComponents.
    bool begin(Pending pending, Status* status, double* delay);

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<Status, int>> failures_;
    bool hang_ = false;
    double delay_ = 0;
    int count_ = 0;
    std::vector<Pending> waiting_;
};

class OtherAppComponents {
  public:
    static constexpr double kConnectAnswerLimit = 30;  // seconds for a node's first answer

    // A node another process publishes.
    struct PublishedNode {
        ComponentDescription description;
        std::string path;  // its socket
        int pid = 0;
        std::string name;  // its process's name
    };
    // The live nodes in `directory` (default interapp::directory()), this process's own
    // left out, in name order.
    static std::vector<PublishedNode> publishedNodes(const std::string& directory = {});
    // Makes the published nodes components and withdraws those that went away.
    static void refreshPublishedNodes();
    // The URL a node hosted from here is told its host has (empty by default).
    static void setHostURL(const std::string& url);

    using NodeFactory = std::function<std::shared_ptr<Unit>(const ComponentDescription&)>;
    using ExtensionFactory = std::function<std::shared_ptr<AudioUnitV3>(const ComponentDescription&)>;
    using NodeCompletion = std::function<void(std::shared_ptr<Unit> unit, Status status)>;
    using ExtensionCompletion = std::function<void(std::shared_ptr<AudioUnitV3> unit, Status status)>;

    // Registers (or replaces) another app's inter-app node or extension; the script of
    // its instantiations starts empty (every request succeeds at once).
    static std::shared_ptr<InstantiationScript> registerNode(const ComponentDescription& description,
                                                             const std::string& name, NodeFactory factory);
    static std::shared_ptr<InstantiationScript> registerExtension(const ComponentDescription& description,
                                                                  const std::string& name,
                                                                  ExtensionFactory factory);
    // The app was deleted: its components are no longer found.
    static void unregister(const ComponentDescription& description);
    // The script of a registered component; null when none.
    static std::shared_ptr<InstantiationScript> script(const ComponentDescription& description);
    static bool isRemoteType(FourCC type);

    // Instantiates a node found through Component::find (options: none defined). Cancelling
    // what it returns gives up the wait for a published node's answer: its connection is
    // closed at once (so the node, stuck now, is free for the next host once it goes on)
    // and the completion answers initializationTimedOut, unless the node answered before.
    using Request = InterAppRemoteNode::PendingConnect;
    static std::shared_ptr<Request> instantiate(const Component* component, uint32_t options,
                                                NodeCompletion completion);
    // Instantiates the first registered extension matching `description`;
    // componentNotFound when there is none.
    static void instantiateExtension(const ComponentDescription& description, uint32_t options,
                                     ExtensionCompletion completion);
};

}  // namespace audio
