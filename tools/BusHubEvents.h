#pragma once
// The hub's events: every one is one JSON object on one line of standard output, with
// "event" naming it, flushed at once (a test reads them as they come).

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

inline void emit(nlohmann::json line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}
