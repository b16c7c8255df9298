/*
 * Picks a kind's row from kVDUTransferLimits by the enum's position and copies its body limit,
 * idle time and total time onto a session configuration, leaving the configuration's other
 * settings as they came.
 */
#include "ruzoduve/utilities/VDUTransferLimits.h"

const VDUTransferLimits& VDUTransferLimits::forKind(VDUTransferKind kind) {
    return kVDUTransferLimits[static_cast<int>(kind)];
}

net::SessionConfiguration VDUTransferLimits::configured(net::SessionConfiguration configuration,
                                                        VDUTransferKind kind) {
    const auto& limits = forKind(kind);
    configuration.maximumResponseBodyBytes = limits.maximumBodyBytes;
    configuration.timeoutIntervalForRequest = limits.idleSeconds;
    configuration.timeoutIntervalForResource = limits.totalSeconds;
    return configuration;
}
