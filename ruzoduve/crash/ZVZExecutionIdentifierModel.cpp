/*
 * Builds the run's execution ID by removing the dashes from a generated UUID and lowercasing every
 * character.
 */
#include "ruzoduve/crash/ZVZExecutionIdentifierModel.h"

#include <algorithm>
#include <cctype>

#include "ruzoduve/crash/support/ZVZUtilities.h"

ZVZExecutionIdentifierModel::ZVZExecutionIdentifierModel() {
    std::string uuid = ZVZGenerateUUID();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    executionID_ = uuid;
}
