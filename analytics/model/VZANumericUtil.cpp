/*
 * Draws a signed 64-bit number from the platform's secure random source, answering 0 after a
 * logged warning if the source fails.
 */
#include "analytics/model/VZANumericUtil.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "analytics/engine/VZAMonitor.h"
#include "platform/security/SecureRandom.h"

int64_t VZANumericUtil::randomInt64() {
    std::array<uint8_t, 8> bytes{};
    if (!security::randomBytes(bytes)) {
        VZAMonitor::shared()->logWithLevel(5, 26004, "Unable to generate random integer",
                                           std::string(std::strerror(errno)));
        return 0;
    }
    int64_t value;
    // The bytes are copied as they are, so any 64-bit pattern can result, negatives included.
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}
