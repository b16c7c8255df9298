#include "analytics/audiences/VZAAudience.h"

std::shared_ptr<VZAAudience> VZAAudience::create(VZADatabase* database) {
    if (!database) return nullptr;
    return std::shared_ptr<VZAAudience>(new VZAAudience(database));
}
