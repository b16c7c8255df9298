#pragma once
// Test fixture: another app's generator as a receiver port meets it on the bus. The app
// "Synth" (SDK 3.1.0, present) has one audio sender port, "Synth Out", whose component is
// a stand-in generator registered among the nodes other apps publish; the source manager
// is made anew for the test (a receiver's graph set-up asks the shared one). `Base` is the
// test's own fixture (its clock lives there, made before and dropped after these members).

#include <memory>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/types/PVPeer.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/StandInNode.h"

namespace pvtest {

template <class Base>
class RemoteGeneratorFixture : public Base {
  protected:
    void setUpRemoteGenerator(const audio::ComponentDescription& description) {
        description_ = description;
        PVAudioSourceSetProvider(nullptr);  // the set-up asks the source manager
        PVAudioUnitSourceManager::setSharedManager(PVAudioUnitSourceManager::create());
        audio::OtherAppComponents::registerNode(description, "Synth", [](const audio::ComponentDescription& d) {
            return std::make_shared<audio::StandInNode>(d, audio::StandInNode::Kind::Generator);
        });
        peer = PVPeer::localStandInPeerWithName("Synth", std::nullopt, std::nullopt, "3.1.0");
        peer->setPresent(true);
        remote = std::make_shared<PVPort>();
        remote->setType(PVPortTypeAudioSender);
        remote->setName("Synth Out");
        remote->setAudioComponentDescription(description);
        remote->setPeer(peer);
    }
    // Once what hosted the generator is gone and its fades have run.
    void tearDownRemoteGenerator() {
        PVAudioUnitSourceManager::setSharedManager(nullptr);
        audio::OtherAppComponents::unregister(description_);
    }
    // The nodes of the graph in which the generator feeds the receiver (the port holds its
    // node weakly: the fixture keeps them); the caller hands receiverNode to the port.
    void makeReceiverNodes() {
        receiverNode = std::make_shared<PVConnectionGraphNode>(receiver, graph);
        remoteNode = std::make_shared<PVConnectionGraphNode>(remote, graph);
        receiverNode->addSource(remoteNode.get());
    }

    std::shared_ptr<PVPeer> peer;
    std::shared_ptr<PVPort> remote;
    std::shared_ptr<PVAudioReceiverPort> receiver;
    std::shared_ptr<PVConnectionGraph> graph = PVConnectionGraph::make();
    std::shared_ptr<PVConnectionGraphNode> receiverNode, remoteNode;

  private:
    audio::ComponentDescription description_{};
};

}  // namespace pvtest
