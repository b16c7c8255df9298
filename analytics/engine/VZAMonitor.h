#pragma once
// VZAMonitor — the one logger of the analytics library. Every analytics class logs a
// numbered message at a VZALogLevel (0 to 8) with up to three context objects through the
// process-wide instance VZAMonitor::shared().
//
// What a caller may rely on:
// - Any thread may log; a log call never blocks on output. A message whose level is
//   neither loggable nor monitorable costs only the level tests; levels of 8 and above
//   are dropped unless verbose logging is on.
// - A loggable message (the foundation logger prints its console level and the level is
//   not silent) is handed, in order, on the serial queue "VZAMonitorQueue", and formatted
//   there, to the console sink (VZAASLLogger) with the current log tag
//   ("<VezUzizadirare>" at creation) and the code printed as "I-VZA%06ld". The hand-off
//   holds the monitor weakly: a monitor that is gone logs nothing more.
// - Level, switches, tag and the encode flag may be read and set from any thread.
// - Every log call, dropped or not, is shown to a VZAMonitorCapture (VZAMonitorCapture.h).
// - A monitorable message feeds the health-monitor sample (VZAMonitoringSampledData),
//   kept in the suite "com.vodade.zav.measurement.monitor": only its key is made on the
//   caller's thread; encoding, sampling and saving run on the monitor queue.
// - At creation, unless the app is an App Store install, launch arguments and the stored
//   settings turn debug mode and verbose logging on or off (disabling arguments win; an
//   enabling one is remembered for later launches).
//
// Level table: 0-2 error (console 3), 3-5 warning (console 4), 6 notice (5), 7 debug (7),
// 8 verbose (7); silent levels 2 and 5; monitorable levels 1, 2, 4 and 5; any value
// outside 0-8 is silent and monitorable, console 4.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/engine/VZAASLLogger.h"
#include "analytics/engine/VZALogContext.h"
#include "analytics/engine/VZAMonitoringSampledData.h"
#include "analytics/model/VZAUserDefaults.h"
#include "platform/dispatch/Queue.h"

using VZALogLevel = int64_t;

class VZAMonitor : public std::enable_shared_from_this<VZAMonitor> {
  public:
    static constexpr const char* kSuiteName = "com.vodade.zav.measurement.monitor";
    static constexpr const char* kHealthMonitorKey = "/vodade/measurement/health_monitor";
    static constexpr const char* kMigrationStateKey = "/vodade/measurement/monitor_migration_state";
    static constexpr const char* kDebugModeKey = "/vodade/measurement/debug_mode";
    static constexpr const char* kVerboseLoggingKey = "/vodade/measurement/verbose_logging";

    // The process's monitor, which every analytics class logs through: made once, on first
    // use, for this library's version; never null, never destroyed (worker threads may still
    // log while the process exits).
    static const std::shared_ptr<VZAMonitor>& shared();
    // Level 6 and a new console sink.
    static std::shared_ptr<VZAMonitor> create(int64_t libraryVersion);
    // `random` draws the reservoir's odds (the system's source when empty).
    static std::shared_ptr<VZAMonitor> create(VZALogLevel logLevel, std::shared_ptr<VZAASLLogger> logger,
                                              int64_t libraryVersion,
                                              VZAMonitoringSampledData::RandomSource random = nullptr);
    ~VZAMonitor();

    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message);
    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                      VZALogContext context);
    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                      VZALogContext context1, VZALogContext context2);
    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                      VZALogContext context1, VZALogContext context2, VZALogContext context3);
    // The common body of the four above.
    void logWithLevel(VZALogLevel level, int64_t messageCode, std::string_view message,
                      const std::vector<VZALogContext>& contexts);

    // Switches. Debug mode: level 7 (6 when off), console level 7 (5), logs 24000 "Debug
    // mode is on" / 24001 "Debug mode is off" at level 7. Verbose logging: level 8 (7 or 6
    // when off), console level 7, logs 24003 / 24004 at level 8. Turning either on is
    // refused in an App Store install. The console level is left alone while the
    // foundation logger's own switches were given at launch (deferToFoundationLogger).
    void setDebugModeEnabled(bool enabled);
    void setVerboseLoggingEnabled(bool enabled);
    void setLogLevel(VZALogLevel level) { logLevel_.store(level); }
    VZALogLevel logLevel() const { return logLevel_.load(); }
    bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
    bool isVerboseLoggingEnabled() const { return verboseLoggingEnabled_.load(); }
    bool encodeContexts() const { return encodeContexts_.load(); }
    void setEncodeContexts(bool on) { encodeContexts_.store(on); }
    static constexpr const char* kDefaultLogTag = "<VezUzizadirare>";
    std::string logTag() const;
    void setLogTag(std::string tag);
    bool deferToFoundationLogger() const { return deferToFoundationLogger_.load(); }
    void setDeferToFoundationLogger(bool defer) { deferToFoundationLogger_.store(defer); }
    int64_t libraryVersion() const { return libraryVersion_; }
    const std::shared_ptr<VZAASLLogger>& logger() const { return logger_; }

    // Synchronous on the monitor queue (never call it from there): forgets the sample and
    // the stored debug switch, once every message handed off before has been handled.
    void clearMonitoringData();
    // Synchronous on the monitor queue: the sample to send with the next bundle, if any
    // (VZAMonitoringSampledData); the emptied sample is saved.
    std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                         double lastSampledTimestamp);
    // Synchronous on the monitor queue: the stored form of the open sample (null if none).
    fnd::Value sampledData();

    // "1", 'E' (levels 0-2) / 'W' (3-5) / '?', "_", the library version, ":" and the message.
    static std::string monitoringDataKeyWithMessage(std::string_view message, VZALogLevel level,
                                                    int64_t libraryVersion);
    // The first frame, from the third call-stack line on, that names a symbol containing
    // "VZA" (any case); else the exception's name.
    static std::string lastVZASymbolFromException(const VZALogException& exception);
    static std::optional<std::string> lastVZAFrameFromCallStack(
        const std::vector<std::string>& callStackSymbols);

    static bool isSilentLevel(VZALogLevel level);
    static bool isMonitorableLevel(VZALogLevel level);
    // The console text: "(Message was empty)" for an empty message; the message alone
    // without contexts; else the message with its conversions filled by the first contexts
    // (always as values: they are part of the text), then ": " and the contexts left over,
    // their descriptions (or their encoded forms) joined with ", ".
    static std::string stringWithLogMessage(std::string_view message, VZALogLevel level,
                                            const std::vector<VZALogContext>& contexts, bool encodeContexts);
    static std::string encodedStringWithContextArray(const std::vector<VZALogContext>& contexts,
                                                     bool insertSpaces);
    // A form of a context that carries no user value: "" for nil, "-" for a string, a
    // number of at most two digits as it is and a larger one as its decade ("100...999",
    // "-9999...-1000"), an error's domain ("-" without one), "?" for anything else.
    static std::string encodedStringWithContextObject(const VZALogContext& context);

  private:
    VZAMonitor(VZALogLevel logLevel, std::shared_ptr<VZAASLLogger> logger, int64_t libraryVersion,
               VZAMonitoringSampledData::RandomSource random);
    // Creation steps after construction: load the sample, then the switch decisions.
    void start();
    // On the monitor queue.
    void migrateStoredSample();
    void loadSampledData();
    void saveSampledData();
    // Writes the sample now when a save is queued (readers that wait on the queue see the
    // stores up to date).
    void flushPendingSave();

    std::atomic<VZALogLevel> logLevel_;
    std::shared_ptr<VZAASLLogger> logger_;
    dispatch::Queue monitorQueue_;
    const int64_t libraryVersion_;
    VZAMonitoringSampledData::RandomSource random_;
    std::unique_ptr<VZAMonitoringSampledData> monitoringSampledData_;  // on the queue only
    std::unique_ptr<VZAUserDefaults> monitorUserDefaults_;
    bool savePending_ = false;  // on the queue only
    std::atomic<bool> deferToFoundationLogger_{false};
    std::atomic<bool> debugModeEnabled_{false};
    std::atomic<bool> verboseLoggingEnabled_{false};
    std::atomic<bool> encodeContexts_{false};
    mutable std::mutex logTagMutex_;
    std::string logTag_ = kDefaultLogTag;
};
