#pragma once
// LK_ASSERT(condition, sentence): a programming error. Logs "file:line: sentence" at
// fault level, flushes, and aborts.

#include <string>

namespace fnd {
[[noreturn]] void assertionFailed(const char* file, int line, const std::string& sentence);
}

#define LK_ASSERT(cond, sentence)                                          \
    do {                                                                   \
        if (!(cond)) [[unlikely]]                                          \
            ::fnd::assertionFailed(__FILE__, __LINE__, (sentence));        \
    } while (0)
