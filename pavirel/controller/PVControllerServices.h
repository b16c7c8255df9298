#pragma once
// What the controller needs of services that live outside this directory: the peer
// resource manager and resource host (images of ports and peers), the applier of the hub's
// connection graph, and the registration metadata writer. The controller is complete without
// them: each has a do-nothing default here, and the classes that do the work plug in through
// PVPavirelController::Environment. Tests use doubles. Main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/ports/PVPortPeer.h"
#include "platform/foundation/Error.h"
#include "platform/ui/Image.h"

class PVConnectionGraph;
class PVPeer;
class PVPeerImageResources;
class PVPort;
namespace ui {
class Image;
}

// The peer resource manager and resource host as the controller uses them.
class PVControllerResources {
  public:
    using Completion = std::function<void(const std::optional<fnd::Error>&)>;
    static constexpr uint32_t kAppIconResourceID = 1;
    virtual ~PVControllerResources() = default;
    // Whether the manager already holds image resource `resourceID` of `peer`.
    virtual bool hasImageResource(uint32_t /*resourceID*/, const std::shared_ptr<PVPeer>& /*peer*/) {
        return false;
    }
    // Loads the peer's icon; `completion` runs once on the main queue (nullopt: loaded).
    virtual void loadPeerIcon(const std::shared_ptr<PVPeer>& /*peer*/, Completion completion) {
        completion(std::nullopt);
    }
    // Starts a load of one resource with retries after a failed icon load.
    virtual void startLoadOfResource(uint32_t /*resourceID*/, const std::shared_ptr<PVPeer>& /*peer*/,
                                     int32_t /*retries*/, Completion /*completion*/) {}
    // The peer's icon has arrived (or changed).
    virtual void iconOfPeerDidChange(const std::shared_ptr<PVPeer>& /*peer*/) {}
    // Asks for the images a peer's ports and triggers show.
    virtual void requestPeerImageResources(const std::shared_ptr<PVPeer>& /*peer*/) {}
    // The resource host: images this app serves to others.
    virtual void addImageResource(const PVPortImage& /*image*/) {}
    virtual void removeImageResource(const PVPortImage& /*image*/) {}
    virtual PVPortResourceHost* resourceHost() { return nullptr; }
    // The peer's app icon when it has arrived (null otherwise): one the hub handed over for
    // it, else its own, else the one the controller peer serves under its appIconResourceID.
    virtual std::shared_ptr<const ui::Image> appIconOfPeer(const std::shared_ptr<PVPeer>& /*peer*/) {
        return nullptr;
    }
    // An icon the hub handed over for a peer (null: forget it).
    virtual void setAppIconOfPeer(const std::shared_ptr<PVPeer>& /*peer*/,
                                  std::shared_ptr<const ui::Image> /*icon*/) {}
    // The resource host's content-based ID of the app icon (meaningful with a host).
    virtual uint32_t appIconResourceID() const { return kAppIconResourceID; }
    virtual void cancelAll() {}
    // What loads other apps' images, handed to every peer (null: none).
    virtual std::shared_ptr<PVPeerImageResources> peerImageResources() { return nullptr; }
};

// The hub's connection graph as the controller core uses it. The graph model and its
// application belong to the graph layer.
class PVControllerGraph {
  public:
    virtual ~PVControllerGraph() = default;
    // Whether a connection graph is in force.
    virtual bool hasGraph() const { return false; }
    // A copy of the graph in force in which `port` took the place of the port with the same
    // unique identifier (taking over its recursive sources and destinations), applied at
    // once. NO (nothing applied) when no graph is in force or no port was replaced.
    virtual bool replacePortAndApply(const std::shared_ptr<PVPort>& /*port*/) { return false; }
    // Applies an empty graph (the controller peer has gone).
    virtual void applyEmptyGraph() {}
    // Refreshes the recursive sources and destinations of the graph in force.
    virtual void updateSourcesAndDestinationsRecursive() {}
    // Pushes the graph's connection state into the own ports.
    virtual void updatePortConnectionStatus() {}
    // Whether a graph is being applied (connection-change notices wait meanwhile).
    virtual bool updateInProgress() const { return false; }
    // This app is a node of the graph in force.
    virtual bool inPavirelConnectionGraph() const { return false; }
    // The peers connected to this app in the graph in force.
    virtual std::vector<std::shared_ptr<PVPeer>> connectedPeers() const { return {}; }
    // The other apps' ports connected to this app in the graph in force.
    virtual std::vector<std::shared_ptr<PVPort>> connectedPorts() const { return {}; }
    // Applies a graph the hub sent (null: an empty graph); `completion` runs once the graph
    // is in force, and never for a graph superseded while it waited.
    virtual void applyConnectionGraph(const std::shared_ptr<PVConnectionGraph>& /*graph*/,
                                      std::function<void()> completion) {
        if (completion) completion();
    }
    // This app's ports that exchange data with `peer` in the graph in force.
    virtual std::vector<std::shared_ptr<PVPort>> activePortsConnectedToPeer(
        const std::shared_ptr<PVPeer>& /*peer*/) const {
        return {};
    }
};

// Takes in the message dictionaries apps send each other (requests, responses, posted
// notifications, the hub's peer information).
class PVControllerMessageDictionaries {
  public:
    virtual ~PVControllerMessageDictionaries() = default;
    // `peer` is null when no registered app has the sender's identifier.
    virtual void didReceiveMessageDictionary(const fnd::Value& /*dictionary*/,
                                             const std::shared_ptr<PVPeer>& /*peer*/) {}
};

// Writes the app's registration metadata to the endpoint.
class PVControllerMetadata {
  public:
    virtual ~PVControllerMetadata() = default;
    virtual void updateRegistrationMetadata() {}
};
