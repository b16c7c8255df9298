/*
 * Holds, for each neighbouring port, the tokens of its observers on "attributes",
 * "audioComponentDescription" and "peer", so that stopAll() removes exactly those. The destructor
 * calls stopAll().
 */
#include "pavirel/ports/PVPortObservations.h"

#include <algorithm>

void PVPortObservations::observe(const std::vector<std::shared_ptr<PVPort>>& ports,
                                 const std::function<void()>& attributesChanged,
                                 const std::function<void()>& nodeChanged) {
    for (auto& port : ports) {
        // A linear search by pointer makes a repeated port a no-op.
        if (!port ||
            std::any_of(observed_.begin(), observed_.end(), [&](auto& o) { return o.first == port; }))
            continue;
        std::vector<fnd::ObservationToken> tokens;
        // Each observer holds its own copy of the callback, so the caller's std::function may go
        // out of scope.
        tokens.push_back(port->observe("attributes", fnd::ObservingOptions{},
                                       [attributesChanged](auto&&...) { attributesChanged(); }));
        for (const char* key : {"audioComponentDescription", "peer"})
            tokens.push_back(
                port->observe(key, fnd::ObservingOptions{}, [nodeChanged](auto&&...) { nodeChanged(); }));
        observed_.emplace_back(port, std::move(tokens));
    }
}

void PVPortObservations::stopAll() {
    for (auto& [port, tokens] : observed_)
        for (auto& t : tokens) port->removeObserver(t);
    observed_.clear();
}

// ORs every observed port's attribute bits together. With no ports observed, the result is 0.
uint8_t PVPortObservations::attributes() const {
    uint8_t attrs = 0;
    for (const auto& o : observed_) attrs |= o.first->attributes();
    return attrs;
}
