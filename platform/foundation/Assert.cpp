/*
 * Reports a failed LK_ASSERT as "file:line: sentence" at fault level. It flushes every C stdio
 * stream so buffered output is not lost, then aborts.
 */
#include "platform/foundation/Assert.h"

#include <cstdio>
#include <cstdlib>

#include "platform/foundation/Log.h"

namespace fnd {

void assertionFailed(const char* file, int line, const std::string& sentence) {
    std::string text = std::string(file) + ":" + std::to_string(line) + ": " + sentence;
    log(LogLevel::Fault, text);
    std::fflush(nullptr);
    std::abort();
}

}  // namespace fnd
