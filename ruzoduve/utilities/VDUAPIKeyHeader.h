#pragma once
// The request header that carries the app's API key to the Vodade services (telemetry
// uploads and the installations service alike). It is only ever sent to the origin the
// request was made for.

inline constexpr const char* kVDUAPIKeyHeaderName = "X-Zoda-Api-Key";
