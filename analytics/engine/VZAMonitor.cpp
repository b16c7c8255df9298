/*
 * Routes the library's log calls. Each call goes to a VZAMonitorCapture when one is active. If its
 * level is loggable, it is formatted and written through a logger on a serial background queue. If
 * its level is monitorable, it is counted into sampled data under a key built from message, level
 * and library version. The sampled data lives in its own defaults suite. It is loaded on the queue
 * at start, after any old copy in standard defaults is migrated, and saved once per burst through
 * savePending_. Debug and verbose modes come from launch arguments or stored flags and set both
 * logLevel_ and the logger's level.
 */
#include "analytics/engine/VZAMonitor.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "analytics/engine/VZAMonitorCapture.h"
#include "analytics/identity/VZAAEU.h"
#include "analytics/identity/VZALibraryVersion.h"
#include "analytics/model/VZAMeasurementError.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/utilities/VDUFormat.h"

namespace {

// The long long value of a number context (doubles truncate and saturate; NaN is 0).
int64_t vzaMonitorLongLong(const fnd::Value& value) {
    if (value.kind() == fnd::Value::Kind::Double) {
        double d = value.doubleValue();
        if (std::isnan(d)) return 0;
        // 9223372036854775807.0 rounds to 2^63 as a double, so >= catches exactly the out-of-range
        // values. For example, 1e19 gives INT64_MAX, while -3.7 truncates toward zero to -3.
        if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    // Unsigned values above INT64_MAX saturate instead of wrapping negative.
    if (value.kind() == fnd::Value::Kind::UInt) {
        uint64_t u = value.unsignedValue();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(u);
    }
    // Bools give 1 or 0; every other kind goes through integerValue().
    return value.isBool() ? (value.boolValue() ? 1 : 0) : value.integerValue();
}

// Small values print as they are. Others print as the decade that holds them: 12345 gives p =
// 10000 and upper = 99999, so "10000...99999". -500 gives magnitude 500, so "-999...-100".
std::string vzaMonitorEncodedNumber(int64_t v) {
    char text[64];
    if (v >= -99 && v <= 99) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v));
        return text;
    }
    // The decade of |v|, counted in integers so that no power of ten is misjudged and the
    // upper end of the largest decade (19 digits) does not overflow.
    uint64_t magnitude = v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    // p grows by tens while magnitude / p is at least 10. For INT64_MIN the magnitude is 2^63,
    // obtained by unsigned negation, so p ends at 10^18.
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

// Created on the first call, with the version parsed from the library version string. The pointer
// is heap-allocated and never destroyed, so the monitor outlives static destruction.
const std::shared_ptr<VZAMonitor>& VZAMonitor::shared() {
    static const auto* shared =
        new std::shared_ptr<VZAMonitor>(create(VZALibraryVersionNumber(kVZALibraryVersionString)));
    return *shared;
}

// Uses log level 6 and a fresh logger.
std::shared_ptr<VZAMonitor> VZAMonitor::create(int64_t libraryVersion) {
    return create(6, std::make_shared<VZAASLLogger>(), libraryVersion);
}

std::shared_ptr<VZAMonitor> VZAMonitor::create(VZALogLevel logLevel, std::shared_ptr<VZAASLLogger> logger,
                                               int64_t libraryVersion,
                                               VZAMonitoringSampledData::RandomSource random) {
    auto monitor = std::shared_ptr<VZAMonitor>(
        new VZAMonitor(logLevel, std::move(logger), libraryVersion, std::move(random)));
    // start() needs weak_from_this, so it may only run once a shared_ptr owns the monitor, which
    // is why it is called here rather than in the constructor.
    monitor->start();
    return monitor;
}

// A null logger is replaced by a default one. The sampled data starts empty until loadSampledData
// replaces it on the queue. random_ is kept so every later reload uses the same source.
VZAMonitor::VZAMonitor(VZALogLevel logLevel, std::shared_ptr<VZAASLLogger> logger, int64_t libraryVersion,
                       VZAMonitoringSampledData::RandomSource random)
    : logLevel_(logLevel),
      logger_(logger ? std::move(logger) : std::make_shared<VZAASLLogger>()),
      monitorQueue_(dispatch::Queue::serial("VZAMonitorQueue",
                                            dispatch::Queue::global(dispatch::Priority::Background))),
      libraryVersion_(libraryVersion),
      random_(std::move(random)),
      monitoringSampledData_(std::make_unique<VZAMonitoringSampledData>(fnd::Value(), random_)),
      monitorUserDefaults_(std::make_unique<VZAUserDefaults>(kSuiteName)) {}

// Migration runs before loading on the same serial queue, so the load reads data that migration
// has already moved. Under isFAS() it returns before any launch argument or stored flag can change
// the debug or verbose modes.
void VZAMonitor::start() {
    std::weak_ptr<VZAMonitor> weak = weak_from_this();
    monitorQueue_.async([weak] {
        if (auto self = weak.lock()) {
            self->migrateStoredSample();
            self->loadSampledData();
        }
    });
    if (VZAAEU::isFAS()) return;
    const fnd::ProcessInfo& process = fnd::ProcessInfo::shared();
    auto given = [&process](std::initializer_list<const char*> arguments) {
        for (const char* argument : arguments) {
            if (process.hasArgument(argument)) return true;
        }
        return false;
    };
    // Defers to the foundation logger only when one of these two arguments is given and that
    // runtime class exists.
    setDeferToFoundationLogger(given({"-VIVOzezeDisabled", "-VIVOzezeEnabled"}) &&
                               rt::classExists("VERErizuvidaziza"));
    VZAUserDefaults& standard = VZAUserDefaults::standardUserDefaults();
    // Disabling arguments take precedence over both the stored flag and the enabling arguments.
    // With neither kind given and no flag stored, the mode is left as it is.
    if (given({"-noVZAAnalyticsDebugEnabled", "-noRUZAnalyticsDebugEnabled", "-VIVOzezeDisabled"})) {
        setDebugModeEnabled(false);
    } else if (standard.boolForKey(kDebugModeKey) ||
               given({"-VZAAnalyticsDebugEnabled", "-RUZAnalyticsDebugEnabled", "-VIVOzezeEnabled"})) {
        setDebugModeEnabled(true);
    }
    if (given({"-VZAAnalyticsVerboseLoggingDisabled", "-RUZAnalyticsVerboseLoggingDisabled"})) {
        setVerboseLoggingEnabled(false);
    } else if (standard.boolForKey(kVerboseLoggingKey) ||
               given({"-VZAAnalyticsVerboseLoggingEnabled", "-RUZAnalyticsVerboseLoggingEnabled"})) {
        setVerboseLoggingEnabled(true);
    }
}

// A persisted state machine, 0 to 1 to 2. State 0 copies the old array into the monitor's own
// suite only if the suite holds none. State 1 deletes the old key from standard defaults. Each
// step is synchronized before the state advances, so an interrupted run resumes at the step it
// missed. State 2 does nothing.
void VZAMonitor::migrateStoredSample() {
    VZAUserDefaults& standard = VZAUserDefaults::standardUserDefaults();
    int64_t state = monitorUserDefaults_->objectForKey(kMigrationStateKey).integerValue();
    if (state == 0) {
        fnd::Value old = standard.objectForKey(kHealthMonitorKey);
        if (old.isArray() && monitorUserDefaults_->objectForKey(kHealthMonitorKey).isNull()) {
            monitorUserDefaults_->setObject(old, kHealthMonitorKey);
        }
        monitorUserDefaults_->setInteger(1, kMigrationStateKey);
        monitorUserDefaults_->synchronize();
        state = 1;
    }
    if (state == 1) {
        standard.removeObjectForKey(kHealthMonitorKey);
        standard.synchronize();
        monitorUserDefaults_->setInteger(2, kMigrationStateKey);
        monitorUserDefaults_->synchronize();
    }
}

// Rebuilds the data from the stored value, discarding in-memory updates not yet saved;
// clearMonitoringData relies on this to empty it.
void VZAMonitor::loadSampledData() {
    monitoringSampledData_ = std::make_unique<VZAMonitoringSampledData>(
        monitorUserDefaults_->objectForKey(kHealthMonitorKey), random_);
}

void VZAMonitor::saveSampledData() {
    monitorUserDefaults_->setObject(monitoringSampledData_->sampledData(), kHealthMonitorKey);
    monitorUserDefaults_->synchronize();
}

VZAMonitor::~VZAMonitor() = default;

// Each overload packs its contexts into a vector and forwards to the vector form.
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
    // Capture sees every call before any level filtering.
    if (VZAMonitorCapture::isActive())
        VZAMonitorCapture::record({level, messageCode, std::string(message), contexts});
    const bool loggable =
        VDULoggerIsLoggableLevel(VZAASLLogger::VDULoggerLevelFromLogLevel(level)) && !isSilentLevel(level);
    // Using the masks below, level 2 is silent but monitorable: it writes no log text yet is still
    // counted.
    if (!loggable && !isMonitorableLevel(level)) return;
    // Levels 8 and above are dropped, for monitoring as well, unless verbose logging is on.
    if (level >= 8 && !isVerboseLoggingEnabled()) return;
    std::weak_ptr<VZAMonitor> weak = weak_from_this();
    if (loggable) {
        // The text is made on the monitor queue: the caller pays only for the copies.
        monitorQueue_.async([weak, message = std::string(message), contexts, encode = encodeContexts(),
                             tag = logTag(), messageCode, level] {
            if (auto self = weak.lock())
                self->logger_->logMessage(stringWithLogMessage(message, level, contexts, encode), tag,
                                          messageCode, level);
        });
    }
    if (isMonitorableLevel(level)) {
        // The key is built on the caller's thread and the contexts are copied into the task, so
        // the caller's vector may go away.
        std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
        monitorQueue_.async([weak, key = std::move(key), contexts] {
            auto self = weak.lock();
            if (!self) return;
            // The contexts are encoded without spaces, and the joined text of any error contexts
            // is appended after a comma.
            std::string context = encodedStringWithContextArray(contexts, false);
            std::vector<fnd::Error> errors;
            for (const VZALogContext& c : contexts) {
                if (const fnd::Error* error = c.error()) errors.push_back(*error);
            }
            if (std::string joined = VZAJoinMonitorContexts(errors); !joined.empty()) context += "," + joined;
            self->monitoringSampledData_->insertOrUpdateSampledDataWithKey(key, context);
            // One write for a burst: the save queued behind the updates already waiting
            // stores them all.
            if (!self->savePending_) {
                self->savePending_ = true;
                self->monitorQueue_.async([weak] {
                    if (auto monitor = weak.lock()) monitor->flushPendingSave();
                });
            }
        });
    }
}

std::string VZAMonitor::monitoringDataKeyWithMessage(std::string_view message, VZALogLevel level,
                                                     int64_t libraryVersion) {
    // Example: level 1, version 123 and message "Failed" give "1E_123:Failed". Levels outside 0 to
    // 5 get '?'.
    char letter = level >= 0 && level <= 2 ? 'E' : level >= 3 && level <= 5 ? 'W' : '?';
    std::string key = "1";
    key += letter;
    key += "_" + std::to_string(libraryVersion) + ":";
    key += message;
    return key;
}

std::optional<std::string> VZAMonitor::lastVZAFrameFromCallStack(
    const std::vector<std::string>& callStackSymbols) {
    return VZALogContext::lastVZAFrameFromCallStack(callStackSymbols);
}

std::string VZAMonitor::lastVZASymbolFromException(const VZALogException& exception) {
    // With fewer than three stack symbols, the exception's name is used; otherwise its last frame
    // is used, falling back to the name.
    if (exception.callStackSymbols.size() < 3) return exception.name;
    return lastVZAFrameFromCallStack(exception.callStackSymbols).value_or(exception.name);
}

std::optional<std::string> VZAMonitor::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriod, double lastSampledTimestamp) {
    // Runs synchronously on the queue. When a sample is returned, the dispatched state is saved at
    // once and the pending save is cancelled; otherwise any pending save is flushed.
    return monitorQueue_.sync([&]() -> std::optional<std::string> {
        auto result = monitoringSampledData_->monitoringDataForDispatchWithSamplePeriod(samplePeriod,
                                                                                        lastSampledTimestamp);
        if (result) {
            savePending_ = false;
            saveSampledData();
        } else {
            flushPendingSave();
        }
        return result;
    });
}

fnd::Value VZAMonitor::sampledData() {
    // Flushes first so that the value returned and the stored value agree.
    return monitorQueue_.sync([this] {
        flushPendingSave();
        return monitoringSampledData_->sampledData();
    });
}

// Runs on the monitor queue, where savePending_ is read and written.
void VZAMonitor::flushPendingSave() {
    if (!savePending_) return;
    savePending_ = false;
    saveSampledData();
}

void VZAMonitor::setDebugModeEnabled(bool enabled) {
    // Under isFAS() debug mode is always forced off.
    if (enabled && VZAAEU::isFAS()) enabled = false;
    if (enabled) {
        logLevel_.store(7);
        if (!deferToFoundationLogger()) VDUSetLoggerLevel(VDULoggerLevelDebug);
        VZAUserDefaults::standardUserDefaults().setBool(true, kDebugModeKey);
        logWithLevel(7, 24000, "Debug mode is on");
    } else {
        logLevel_.store(6);
        if (!deferToFoundationLogger()) VDUSetLoggerLevel(VDULoggerLevelNotice);
        VZAUserDefaults::standardUserDefaults().removeObjectForKey(kDebugModeKey);
        logWithLevel(7, 24001, "Debug mode is off");
    }
    debugModeEnabled_.store(enabled);
}

void VZAMonitor::setVerboseLoggingEnabled(bool enabled) {
    if (enabled && VZAAEU::isFAS()) enabled = false;
    if (enabled) {
        logLevel_.store(8);
        if (!deferToFoundationLogger()) VDUSetLoggerLevel(VDULoggerLevelDebug);
        VZAUserDefaults::standardUserDefaults().setBool(true, kVerboseLoggingKey);
        logWithLevel(8, 24003, "Verbose logging is on");
    } else {
        // Turning verbose off falls back to level 7 if debug mode is on and to 6 otherwise.
        VZALogLevel level = isDebugModeEnabled() ? 7 : 6;
        logLevel_.store(level);
        if (!deferToFoundationLogger()) VDUSetLoggerLevel(VZAASLLogger::VDULoggerLevelFromLogLevel(level));
        VZAUserDefaults::standardUserDefaults().removeObjectForKey(kVerboseLoggingKey);
        logWithLevel(8, 24004, "Verbose logging is off");
    }
    verboseLoggingEnabled_.store(enabled);
}

// The tag is guarded by a mutex because log calls read it from any thread.
std::string VZAMonitor::logTag() const {
    std::lock_guard lock(logTagMutex_);
    return logTag_;
}

void VZAMonitor::setLogTag(std::string tag) {
    std::lock_guard lock(logTagMutex_);
    logTag_ = std::move(tag);
}

void VZAMonitor::clearMonitoringData() {
    // Synchronous, so it finishes before returning. It cancels a pending save, removes the debug
    // flag and the stored data from both suites, then reloads, which leaves the in-memory data
    // empty.
    monitorQueue_.sync([this] {
        savePending_ = false;
        VZAUserDefaults& standard = VZAUserDefaults::standardUserDefaults();
        standard.removeObjectForKey(kDebugModeKey);
        standard.removeObjectForKey(kHealthMonitorKey);
        monitorUserDefaults_->removeObjectForKey(kHealthMonitorKey);
        loadSampledData();
    });
}

bool VZAMonitor::isSilentLevel(VZALogLevel level) {
    if (level < 0 || level > 8) return true;
    // 0x24 has bits 2 and 5 set, so levels 2 and 5 are silent. Levels outside 0 to 8 are silent
    // too.
    return (0x24 >> level) & 1;
}

bool VZAMonitor::isMonitorableLevel(VZALogLevel level) {
    if (level < 0 || level > 8) return true;
    // 0x36 has bits 1, 2, 4 and 5 set, so those levels are monitorable, along with every level
    // outside 0 to 8.
    return (0x36 >> level) & 1;
}

namespace {

// The length of the printf conversion (or "%@") that starts at `at` (a '%'), 0 when none
// does; "%%" is no conversion.
size_t VZAMonitorConversionLength(std::string_view text, size_t at) {
    // Scans flags, width, precision and length modifiers, then requires a conversion letter.
    // "%-08.3lld" has length 9; "%5k" gives 0.
    size_t i = at + 1;
    while (i < text.size() && std::strchr("-+#0", text[i])) ++i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '*')) ++i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '*')) ++i;
    }
    while (i < text.size() && std::strchr("hlLqjzt", text[i])) ++i;
    if (i >= text.size() || !std::strchr("@diouxXeEfgGcsp", text[i])) return 0;
    return i - at + 1;
}

// One context formatted by one conversion: a number by a numeric conversion keeps its
// width and flags; anything else prints its description.
std::string VZAMonitorFormatted(std::string_view conversion, const VZALogContext& context) {
    // Only numbers meeting a numeric conversion keep their width and flags. Floating conversions
    // take doubleValue(); every other numeric conversion, "x" included, is formatted as a signed
    // integer.
    const char kind = conversion.back();
    const fnd::Value* value = context.value();
    if (value && value->isNumber() && kind != '@' && kind != 's' && kind != 'c' && kind != 'p') {
        VDUFormatArg arg;
        if (std::strchr("eEfgG", kind)) {
            arg.kind = VDUArgKind::Floating;
            arg.d = value->doubleValue();
        } else {
            arg.kind = VDUArgKind::Signed;
            arg.i = value->integerValue();
        }
        const VDUFormatArg args[] = {arg};
        return VDUFormatArgs(conversion, args);
    }
    return context.description();
}

}  // namespace

std::string VZAMonitor::stringWithLogMessage(std::string_view message, VZALogLevel,
                                             const std::vector<VZALogContext>& contexts,
                                             bool encodeContexts) {
    // Example: "Took %d ms" with the numbers 42 and 12345, encoded, gives "Took 42 ms:
    // 10000...99999".
    if (message.empty()) message = "(Message was empty)";
    // The message is a format: its conversions ("%@", "%d", "%lld" ...) take the contexts
    // in order; contexts left over follow after ": ". A literal "%%" prints "%".
    std::string text;
    size_t used = 0;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] != '%') {
            text += message[i];
            continue;
        }
        if (i + 1 < message.size() && message[i + 1] == '%') {
            text += '%';
            ++i;
            continue;
        }
        const size_t length = VZAMonitorConversionLength(message, i);
        // A '%' that starts no valid conversion, or that comes after the contexts have run out, is
        // copied as text, and the rest of its spec follows character by character.
        if (length == 0 || used >= contexts.size()) {
            text += message[i];
            continue;
        }
        const VZALogContext& context = contexts[used++];
        // A filled value is part of the message text: it prints even when contexts are
        // encoded.
        text += VZAMonitorFormatted(message.substr(i, length), context);
        i += length - 1;
    }
    // When every context was consumed, no ": " suffix is added.
    if (used == contexts.size()) return text;
    text += ": ";
    const std::vector<VZALogContext> rest(contexts.begin() + static_cast<std::ptrdiff_t>(used),
                                          contexts.end());
    if (encodeContexts) return text + encodedStringWithContextArray(rest, true);
    for (size_t i = 0; i < rest.size(); ++i) {
        if (i > 0) text += ", ";
        text += rest[i].description();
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
    // An error encodes as its domain, and an exception as its last symbol. Each gives "-" when
    // that text is empty.
    if (const fnd::Error* error = context.error()) return error->domain().empty() ? "-" : error->domain();
    if (const VZALogException* exception = context.exception()) {
        std::string symbol = lastVZASymbolFromException(*exception);
        return symbol.empty() ? "-" : symbol;
    }
    const fnd::Value& value = *context.value();
    // Null encodes as empty and strings as "-". Numbers go through the decade encoding, and any
    // other kind becomes "?".
    if (value.isNull()) return "";
    if (value.isString()) return "-";
    if (value.isNumber()) return vzaMonitorEncodedNumber(vzaMonitorLongLong(value));
    return "?";
}
