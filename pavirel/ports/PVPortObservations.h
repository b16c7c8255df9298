#pragma once
// PVPortObservations — the neighbouring ports in the graph a port published on the bus
// (sender and filter ports alike) observes: their "attributes" (which change what the port
// mutes for) and their "audioComponentDescription" and "peer" (which change how the port
// sees its node). Each port is observed once, however often it is added. Main thread.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "pavirel/ports/PVPort.h"

class PVPortObservations {
  public:
    PVPortObservations() = default;
    ~PVPortObservations() { stopAll(); }
    PVPortObservations(const PVPortObservations&) = delete;
    PVPortObservations& operator=(const PVPortObservations&) = delete;

    // Observes each of `ports` not observed yet (null entries are passed over): a change
    // of its attributes calls `attributesChanged`, one of its component description or
    // peer calls `nodeChanged`. The callbacks run on the observed port's change; they must
    // hold their own port weakly.
    void observe(const std::vector<std::shared_ptr<PVPort>>& ports,
                 const std::function<void()>& attributesChanged, const std::function<void()>& nodeChanged);
    void stopAll();
    // The union of the observed ports' attributes.
    uint8_t attributes() const;

  private:
    std::vector<std::pair<std::shared_ptr<PVPort>, std::vector<fnd::ObservationToken>>> observed_;
};
