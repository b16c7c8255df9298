#pragma once
// PVRunDroppingExceptions — runs work that input from another app set going (a bus message
// handled on the listener thread or in a block on the main queue), so that nothing such
// input causes can end the process: an exception thrown by the work is logged with `what`
// and the rest of that work is dropped. Programming errors still stop the process through
// the assertion routines, which do not throw.

#include <exception>

#include "platform/foundation/Log.h"

template <class Work>
void PVRunDroppingExceptions(const char* what, Work&& work) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        fnd::logf(fnd::LogLevel::Error, "%s: dropped after an exception: %s", what, e.what());
    } catch (...) {
        fnd::logf(fnd::LogLevel::Error, "%s: dropped after an exception", what);
    }
}
