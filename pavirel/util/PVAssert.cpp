#include "pavirel/util/PVAssert.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(FILE* stream, const char* message, const char* file, int line) {
    std::fprintf(stream, "%s:%d: %s\n", file ? file : "", line, message ? message : "");
    std::fflush(stream);
    std::abort();
}

}  // namespace

bool PVAssertCondition(bool condition, const char* message, const char* file, int line) {
    if (!condition) fail(stderr, message, file, line);
    return false;
}

bool DBAssertCondition(bool condition, const char* message, const char* file, int line) {
    // Standard output is block-buffered on a pipe: without the flush the line would be
    // lost with the abort.
    if (!condition) fail(stdout, message, file, line);
    return false;
}
