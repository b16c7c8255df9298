#pragma once
// The core's programming errors: exceptions named "com.ruzoduve.core" with a sentence as
// reason. Nothing catches them.

#include <string>

#include "platform/foundation/Error.h"

inline constexpr const char* kRUZCoreExceptionName = "com.ruzoduve.core";

[[noreturn]] inline void RUZRaiseCoreException(std::string reason) {
    throw fnd::Exception(kRUZCoreExceptionName, std::move(reason));
}

// Where the messages send developers for a configuration file and for help.
inline constexpr const char* kRUZConsoleAddress = "docs/ruzoduve.md#the-options-file";
inline constexpr const char* kRUZHelpAddress = "docs/ruzoduve.md#configuring-the-sdk";
