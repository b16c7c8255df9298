#pragma once
// VDUTransferLimits — how much and how long the SDKs' requests may take, one row per kind
// of request, applied to the URL session that runs it (net::Session holds every transfer to
// them: see Session.h). Servers, proxies and captive portals are not trusted to answer
// small or quick: a body over the limit (counted after decoding, in memory or on disk) or
// a transfer over its total time fails like a lost connection, so whatever the request
// carried stays queued.
//
// The idle time is the request's own timeout where a client sets one; the analytics rows
// follow its client, whose timeout bounds the whole transfer.

#include <cstdint>

#include "platform/net/Session.h"

enum class VDUTransferKind {
    TelemetryUpload,
    CrashSettings,
    Installations,
    AnalyticsUpload,
    AnalyticsDownload
};

struct VDUTransferLimits {
    uint64_t maximumBodyBytes = 0;
    double idleSeconds = 0;
    double totalSeconds = 0;

    // The row of the table below.
    static const VDUTransferLimits& forKind(VDUTransferKind kind);
    // The configuration of a session that runs requests of this kind.
    static net::SessionConfiguration configured(net::SessionConfiguration configuration,
                                                VDUTransferKind kind);
};

// The limits, in VDUTransferKind order: body bytes (after decoding), idle and total seconds.
inline constexpr VDUTransferLimits kVDUTransferLimits[] = {
    {64 << 10, 60, 120},  // TelemetryUpload: batches; the answer is a wait time
    {256 << 10, 10, 30},  // CrashSettings: a settings document is about 250 bytes
    {64 << 10, 60, 120},  // Installations: register, tokens (a few kB), delete
    {64 << 10, 60, 60},   // AnalyticsUpload: bundles; the answer is not read
    {2 << 20, 60, 60},    // AnalyticsDownload: measurement configuration, deep links
};
