#include "ruzoduve/RuzoduveClassLoad.h"

#include <mutex>

#include "ruzoduve/core/VIROzo.h"

void RuzoduveLoadClasses() {
    static std::once_flag once;
    std::call_once(once, [] { VIROzo::load(); });
}
