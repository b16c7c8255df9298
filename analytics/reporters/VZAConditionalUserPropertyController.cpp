#include "analytics/reporters/VZAConditionalUserPropertyController.h"

#include "analytics/store/VZADatabase.h"

std::optional<std::vector<VZAEvent>> VZAConditionalUserPropertyController::processEventOnWorkerQueue(
    const VZAEvent& event, VZADatabase& database) {
    (void)event;
    (void)database;
    return std::vector<VZAEvent>{};
}
