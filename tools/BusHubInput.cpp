/*
 * Drives the hub's audio receiver port. start() sets up hosting, unmutes the port, watches its
 * "connected" property and the hosted-unit notifications, and starts a BusHubReceiver that pulls
 * the port. follow() rebuilds a connection graph in which one node for the port takes every sender
 * as a source, then hands that node to the port. Every state change is funnelled to the main queue
 * and through reportChange(), which emits only when "connected" differs from the value last
 * reported. The callbacks hold the input weakly, so a shared_ptr must own it.
 */
#include "tools/BusHubInput.h"

#include <utility>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/dispatch/Queue.h"
#include "tools/BusHubEvents.h"
#include "tools/BusHubReceiver.h"

BusHubInput::BusHubInput(std::shared_ptr<PVAudioReceiverPort> port) : port_(std::move(port)) {}

BusHubInput::~BusHubInput() = default;

void BusHubInput::start(const std::string& hostURL) {
    // Called only for its effect; the returned shared manager is not kept.
    PVAudioUnitSourceManager::sharedManager();
    audio::OtherAppComponents::setHostURL(hostURL);
    port_->unmuteWithFadeDuration(0.05, nullptr);
    std::weak_ptr<BusHubInput> weak = weak_from_this();
    observation_ = port_->observe("connected", fnd::ObservingOptions::None, [weak](const auto&) {
        // Announced on whichever thread changed the mixer: reported from the main queue.
        dispatch::Queue::main().async([weak] {
            if (auto input = weak.lock()) input->reportChange();
        });
    });
    auto& center = fnd::NotificationCenter::defaultCenter();
    for (const auto& entry :
         {std::pair<const char*, const char*>{PVAudioReceiverPort::kPortInterAppAudioUnitConnectedNotification,
                                              "connected"},
          {PVAudioReceiverPort::kPortInterAppAudioUnitDisconnectedNotification, "disconnected"}}) {
        // Each observer captures its own state string, so one loop registers both notifications,
        // each with the text its event reports.
        const char* state = entry.second;
        tokens_.push_back(center.addObserver(entry.first, port_.get(), [state](const fnd::Notification& n) {
            const auto port = n.userInfo.objectAs<PVPort>("port");
            // A notification that carries no port object reports port 0.
            emit({{"event", "hosted"}, {"state", state}, {"port", port ? int64_t(port->numericIdentifier()) : 0}});
        }));
    }
    receiver_ = std::make_unique<BusHubReceiver>(port_);
    receiver_->start();
}

void BusHubInput::stop() {
    receiver_->stop();
    port_->setGraphNode(nullptr);
    observation_->invalidate();
}

void BusHubInput::reportChange() {
    const bool connected = port_->connected();
    // Compared with the last value reported, so repeated observations and the extra calls after
    // each graph change emit only real transitions.
    if (connected == connected_) return;
    connected_ = connected;
    emit({{"event", "receiver"}, {"connected", connected}, {"interAppAudio", port_->interAppAudioConnected()}});
}

void BusHubInput::follow(const std::vector<std::shared_ptr<PVPort>>& senders) {
    // Vector equality compares the shared_ptrs, so the same port objects in the same order count
    // as unchanged.
    if (senders == senders_) return;  // a graph sent again: nothing changes here
    senders_ = senders;
    // The nodes the port follows now stay alive until it has compared the new ones
    // with them (it holds its node weakly).
    const auto previousNodes = std::move(nodes_);
    graph_ = PVConnectionGraph::make();
    nodes_.clear();
    std::shared_ptr<PVConnectionGraphNode> mine;
    for (const auto& port : senders) {
        // The port's own node is made with the first sender only. With no senders `mine` stays
        // null, and setGraphNode(nullptr) takes the port out of any graph.
        if (!mine) {
            mine = std::make_shared<PVConnectionGraphNode>(port_, graph_);
            nodes_.push_back(mine);
        }
        auto upstream = std::make_shared<PVConnectionGraphNode>(port, graph_);
        // Only a raw pointer goes to addSource; nodes_ is what keeps the upstream node alive.
        mine->addSource(upstream.get());
        nodes_.push_back(upstream);
    }
    std::weak_ptr<BusHubInput> weak = weak_from_this();
    port_->setGraphNode(mine, [weak](const fnd::Error* error) {
        auto input = weak.lock();
        if (!input) return;
        // The sources are unmuted only in the completion, after the port has taken the node.
        input->port_->unmuteSourcesWithCompletion(nullptr);
        emit({{"event", "receiver-graph"},
              {"sources", input->port_->mixer()->sources().size()},
              {"error", error ? error->localizedDescription() : std::string()}});
        input->reportChange();
    });
    // Also reported without waiting for the completion; reportChange() emits nothing if the value
    // is unchanged.
    reportChange();
}

void BusHubInput::report() const {
    emit({{"event", "receiver-state"},
          {"connected", port_->connected()},
          {"interAppAudio", port_->interAppAudioConnected()},
          {"sources", port_->mixer()->sources().size()},
          {"blocks", receiver_->blocks()},
          {"worstPullSeconds", receiver_->worstPullSeconds()},
          {"worstLateSeconds", receiver_->worstLateSeconds()}});
}
