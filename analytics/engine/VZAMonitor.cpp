#include "analytics/engine/VZAMonitor.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "analytics/engine/VZAMonitorCapture.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

namespace {

// The long long value of a number context (doubles truncate and saturate; NaN is 0).
int64_t vzaMonitorLongLong(const fnd::Value& value) {
    if (value.kind() == fnd::Value::Kind::Double) {
        double d = value.doubleValue();
        if (std::isnan(d)) return 0;
        if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    if (value.kind() == fnd::Value::Kind::UInt) {
        uint64_t u = value.unsignedValue();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(u);
    }
    return value.isBool() ? (value.boolValue() ? 1 : 0) : value.integerValue();
}

std::string vzaMonitorEncodedNumber(int64_t v) {
    char text[64];
    if (v >= -99 && v <= 99) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
        return text;
    }
    // The decade of |v|, counted in integers so that no power of ten is misjudged and the
    // upper end of the largest decade (19 digits) does not overflow.
    uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    uint64_t p = 1;
    while (magnitude / p >= 10) p *= 10;
    unsigned long long upper = static_cast<unsigned long long>(p) * 10 - 1;  // at most 10^19 - 1
    if (v > 0)
        std::snprintf(text, sizeof text, "%llu...%llu", static_cast<unsigned long long>(p), upper);
    else
        std::snprintf(text, sizeof text, "-%llu...-%llu", upper, static_cast<unsigned long long>(p));
    return text;
}

}  // namespace

std::shared_ptr<VZAMonitor> VZAMonitor::create(int64_t libraryVersion) {
    return create(6, std::make_shared<VZAASLLogger>(), libraryVersion);
}

std::shared_ptr<VZAMonitor> VZAMonitor::create(VZALogLevel logLevel, std::shared_ptr<VZAASLLogger> logger,
                                               int64_t libraryVersion) {
    return std::shared_ptr<VZAMonitor>(new VZAMonitor(logLevel, std::move(logger), libraryVersion));
}

VZAMonitor::VZAMonitor(VZALogLevel logLevel, std::shared_ptr<VZAASLLogger> logger, int64_t libraryVersion)
    : logLevel_(logLevel),
      logger_(logger ? std::move(logger) : std::make_shared<VZAASLLogger>()),
      monitorQueue_(dispatch::Queue::serial("VZAMonitorQueue",
                                            dispatch::Queue::global(dispatch::Priority::Background))),
      libraryVersion_(libraryVersion) {}

VZAMonitor::~VZAMonitor() = default;

void VZAMonitor::logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message) {
    logWithLevel(level, messageCode, message, std::vector<VZALogContext>{});
}

void VZAMonitor::logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                              VZALogContext context) {
    logWithLevel(level, messageCode, message, std::vector<VZALogContext>{std::move(context)});
}

void VZAMonitor::logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                              VZALogContext context1, VZALogContext context2) {
    logWithLevel(level, messageCode, message,
                 std::vector<VZALogContext>{std::move(context1), std::move(context2)});
}

void VZAMonitor::logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                              VZALogContext context1, VZALogContext context2, VZALogContext context3) {
    logWithLevel(level, messageCode, message,
                 std::vector<VZALogContext>{std::move(context1), std::move(context2), std::move(context3)});
}

void VZAMonitor::logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                              const std::vector<VZALogContext>& contexts) {
    VZAMonitorCapture::record({level, messageCode, std::string(message), contexts});
    const bool loggable =
        VDULoggerIsLoggableLevel(VZAASLLogger::VDULoggerLevelFromLogLevel(level)) && !isSilentLevel(level);
    if (!loggable && !isMonitorableLevel(level)) return;
    if (level >= 8 && !isVerboseLoggingEnabled()) return;
    if (!loggable) return;  // sampling for the health monitor joins here
    std::string text = stringWithLogMessage(message, level, contexts, encodeContexts());
    std::weak_ptr<VZAMonitor> weak = weak_from_this();
    monitorQueue_.async([weak, text = std::move(text), tag = logTag(), messageCode, level] {
        if (auto self = weak.lock()) self->logger_->logMessage(text, tag, messageCode, level);
    });
}

void VZAMonitor::setDebugModeEnabled(bool enabled) {
    if (enabled && VDUAppEnvironmentUtil::isFromAppStore()) enabled = false;
    if (enabled) {
        logLevel_.store(7);
        if (!deferToFoundationLogger()) VDUSetLoggerLevel(VDULoggerLevelDebug);
        logWithLevel(7, 24000, "Debug mode is on");
    } else {
        logLevel_.store(6);
        if (!deferToFoundationLogger()) VDUSetLoggerLevel(VDULoggerLevelNotice);
        logWithLevel(7, 24001, "Debug mode is off");
    }
    debugModeEnabled_.store(enabled);
}

void VZAMonitor::setVerboseLoggingEnabled(bool enabled) {
    if (enabled && VDUAppEnvironmentUtil::isFromAppStore()) enabled = false;
    if (enabled) {
        logLevel_.store(8);
        if (!deferToFoundationLogger()) VDUSetLoggerLevel(VDULoggerLevelDebug);
        logWithLevel(8, 24003, "Verbose logging is on");
    } else {
        VZALogLevel level = isDebugModeEnabled() ? 7 : 6;
        logLevel_.store(level);
        if (!deferToFoundationLogger()) VDUSetLoggerLevel(VZAASLLogger::VDULoggerLevelFromLogLevel(level));
        logWithLevel(8, 24004, "Verbose logging is off");
    }
    verboseLoggingEnabled_.store(enabled);
}

std::string VZAMonitor::logTag() const {
    std::lock_guard lock(logTagMutex_);
    return logTag_;
}

void VZAMonitor::setLogTag(std::string tag) {
    std::lock_guard lock(logTagMutex_);
    logTag_ = std::move(tag);
}

void VZAMonitor::clearMonitoringData() {
    monitorQueue_.sync([] {});
}

bool VZAMonitor::isSilentLevel(VZALogLevel level) {
    if (level < 0 || level > 8) return true;
    return (0x24 >> level) & 1;
}

bool VZAMonitor::isMonitorableLevel(VZALogLevel level) {
    if (level < 0 || level > 8) return true;
    return (0x36 >> level) & 1;
}

std::string VZAMonitor::stringWithLogMessage(std::string_view message, VZALogLevel,
                                             const std::vector<VZALogContext>& contexts,
                                             bool encodeContexts) {
    std::string text = message.empty() ? std::string("(Message was empty)") : std::string(message);
    if (contexts.empty()) return text;
    text += ": ";
    if (encodeContexts) return text + encodedStringWithContextArray(contexts, true);
    for (size_t i = 0; i < contexts.size(); ++i) {
        if (i > 0) text += ", ";
        text += contexts[i].description();
    }
    return text;
}

std::string VZAMonitor::encodedStringWithContextArray(const std::vector<VZALogContext>& contexts,
                                                      bool insertSpaces) {
    std::string text;
    for (size_t i = 0; i < contexts.size(); ++i) {
        if (i > 0) text += insertSpaces ? ", " : ",";
        text += encodedStringWithContextObject(contexts[i]);
    }
    return text;
}

std::string VZAMonitor::encodedStringWithContextObject(const VZALogContext& context) {
    if (const fnd::Error* error = context.error()) return error->domain().empty() ? "-" : error->domain();
    const fnd::Value& value = *context.value();
    if (value.isNull()) return "";
    if (value.isString()) return "-";
    if (value.isNumber()) return vzaMonitorEncodedNumber(vzaMonitorLongLong(value));
    return "?";
}
