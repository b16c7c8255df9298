#pragma once
// PVMIDIPort — the base of the app's own MIDI ports (sender 3, filter 4, receiver 5): the
// controller it was added to, its own connected flag (following the graph node), its
// endpoint, and multi-instance support: a prototype stands for itself and fifteen copies
// "<name> 1" … "<name> 15" that the hub connects independently.
//
// What a caller may rely on:
// - launchState always answers 1; isHidden answers NO (PVPort's rule for MIDI types).
// - The instance blocks run on the main thread when the prototype or a copy becomes
//   connected or disconnected; after the disconnected block the port's context and
//   receiver block are cleared.
// - peer, isCoreMIDIPort and MIDIChannel set on a prototype apply to every copy.
// - outPacketListMaxSize stores at least 16,384.
// Main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/midi/PVMIDIPortController.h"
#include "pavirel/ports/PVPort.h"
#include "platform/foundation/KeyValueObservation.h"

class PVMIDIPort : public PVPort {
  public:
    using InstanceBlock = std::function<void(const std::shared_ptr<PVMIDIPort>& port)>;
    static constexpr int kInstanceCopies = 15;
    static constexpr uint64_t kMinimumOutPacketListSize = 16384;

    // A port of a MIDI type; with both blocks it becomes a multi-instance prototype.
    static std::shared_ptr<PVMIDIPort> make(const std::string& name, const std::string& title,
                                            PVPortType type, InstanceBlock connected = nullptr,
                                            InstanceBlock disconnected = nullptr);
    ~PVMIDIPort() override;

    std::shared_ptr<PVMIDIPortController> pavirelController() const { return controller_.lock(); }
    void wasAddedToPavirelController(const std::shared_ptr<PVMIDIPortController>& controller);
    void wasRemovedFromPavirelController(const std::shared_ptr<PVMIDIPortController>& controller);

    bool connected() const override { return connected_; }
    bool pavirelConnected() const { return connected_; }
    void setConnected(bool v) override;
    void setGraphNode(const std::shared_ptr<fnd::Object>& node) override;
    int32_t launchState() const override { return 1; }
    // The ports of the graph node's sources and destinations; none without a node.
    std::vector<std::shared_ptr<PVPort>> sources() const;
    std::vector<std::shared_ptr<PVPort>> destinations() const;

    void setPeer(const std::shared_ptr<PVPortPeer>& peer) override;
    void setIsCoreMIDIPort(bool v) override;
    uint8_t MIDIChannel() const { return channel_; }
    void setMIDIChannel(uint8_t channel);
    uint64_t outPacketListMaxSize() const { return outPacketListMaxSize_; }
    void setOutPacketListMaxSize(uint64_t size);

    // Refuses (logged, nothing changed) on a copy and on a port that is already a prototype.
    void setAllowsMultipleInstances(bool allows, InstanceBlock connected, InstanceBlock disconnected);
    bool allowsMultipleInstances() const { return allowsMultipleInstances_; }
    const std::vector<std::shared_ptr<PVMIDIPort>>& multiInstanceCopies() const { return copies_; }
    // A prototype: its copies; a copy: the prototype, then the other copies; else none.
    std::vector<std::shared_ptr<PVPort>> multiInstanceSiblings() const override;

  protected:
    PVMIDIPort() = default;
    // Name, title and type; the channel becomes 16. Call once from a factory, after the
    // object is owned by a shared pointer.
    void setUp(const std::string& name, const std::string& title, PVPortType type, InstanceBlock connected,
               InstanceBlock disconnected);
    // A new port of class T, set up as above, with `receiver` as its receiver block when given.
    template <typename T>
    static std::shared_ptr<T> build(const std::string& name, const std::string& title, PVPortType type,
                                    InstanceBlock connected, InstanceBlock disconnected,
                                    PVMIDIReceiverBlock receiver = nullptr) {
        std::shared_ptr<T> port(new T);
        port->setUp(name, title, type, std::move(connected), std::move(disconnected));
        if (receiver) port->setMIDIReceiverBlock(std::move(receiver));
        return port;
    }
    // A new port of this port's class, for a copy.
    virtual std::shared_ptr<PVMIDIPort> makeInstanceCopy() const;

  private:
    void createCopies();
    void connectedDidChange(const std::shared_ptr<PVMIDIPort>& port);
    // The controller's add (or remove) call of the port's kind.
    static void throughController(PVMIDIPortController& controller, const std::shared_ptr<PVMIDIPort>& port,
                                  bool add);

    std::weak_ptr<PVMIDIPortController> controller_;
    bool connected_ = false;
    uint8_t channel_ = 16;
    uint64_t outPacketListMaxSize_ = 0;
    bool allowsMultipleInstances_ = false;
    InstanceBlock instanceConnectedBlock_, instanceDisconnectedBlock_;
    std::vector<std::shared_ptr<PVMIDIPort>> copies_;
    std::weak_ptr<PVMIDIPort> prototype_;
    std::vector<fnd::ObservationToken> observations_;
};

// A port through which filtered MIDI arrives (type 4).
class PVMIDIFilterPort : public PVMIDIPort {
  public:
    static std::shared_ptr<PVMIDIFilterPort> make(const std::string& name, const std::string& title,
                                                  PVMIDIReceiverBlock receiver);
    static std::shared_ptr<PVMIDIFilterPort> make(const std::string& name, const std::string& title,
                                                  InstanceBlock connected, InstanceBlock disconnected);

  protected:
    std::shared_ptr<PVMIDIPort> makeInstanceCopy() const override;
};
