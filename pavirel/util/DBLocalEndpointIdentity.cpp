#include "pavirel/util/DBLocalEndpointIdentity.h"

#include "pavirel/util/PVUtilities.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"

std::string DBLocalEndpointUniqueID(std::string_view endpointName,
                                    const std::optional<std::string>& hardwareAddress,
                                    fnd::UserDefaults& defaults) {
    if (PVNameIsPavirelApp(endpointName) && hardwareAddress && !hardwareAddress->empty())
        return *hardwareAddress;
    // A hub without a readable hardware address falls through to the persisted ID too: an
    // empty "deviceID" would make it indistinguishable from every other such hub.
    if (auto stored = defaults.stringForKey(kDBLocalEndpointIDKey); stored && !stored->empty())
        return *stored;
    std::string id = fnd::UUID::random().string();
    defaults.setString(kDBLocalEndpointIDKey, id);
    defaults.synchronize();
    return id;
}
