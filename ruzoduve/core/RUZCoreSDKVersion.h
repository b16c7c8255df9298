#pragma once
// The version of the Ruzoduve core, printed at the head of every SDK log line and sent
// with the core diagnostics.

inline constexpr const char* RUZCoreSDKVersion = "8.1.0";
