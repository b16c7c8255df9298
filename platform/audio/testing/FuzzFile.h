#pragma once
// The input of a fuzz target as a file: readers of media files take a path, so each input
// is written into one in-memory file (memfd) that lives as long as the process, and its
// /proc path is handed on. Header-only; for the *_fuzz.cpp programs.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/Log.h"

namespace audio::testing {

// The path of a file holding exactly `data`; "" when the file cannot be written. The log
// goes quiet on the first call (readers log every broken input).
inline std::string fuzzInputFile(const uint8_t* data, size_t size) {
    static int fd = [] {
        fnd::setStderrLevel(fnd::LogLevel::Fault);
        return ::memfd_create("lk-fuzz-input", 0);
    }();
    if (fd < 0 || ::ftruncate(fd, 0) != 0) return {};
    if (size > 0 && ::pwrite(fd, data, size, 0) != ssize_t(size)) return {};
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace audio::testing
