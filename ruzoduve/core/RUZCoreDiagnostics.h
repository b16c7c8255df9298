#pragma once
// The core's configuration telemetry: on each activation of an app whose data collection
// is on, RUZCoreDiagnosticsConnector collects the app's data and RUZCoreDiagnostics builds
// one VCoreConfiguration message (nanopb) on its serial queue and sends it as a telemetry
// event (mapping "137", target 1001). At most one message per calendar day carries the
// heartbeat (sdk_name 1), counted from the date in "RUZODUVE_DIAGNOSTICS_HEARTBEAT_DATE".
//
// A message that cannot be encoded is not sent (the encoder's error is logged).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"
#include "ruzoduve/utilities/VDUHeartbeatDateStorage.h"

struct pb_ostream_s;
struct _lkcore_VCoreConfiguration;
class ZARAdidade;

inline constexpr const char* kRUZCDIsDataCollectionDefaultEnabledKey =
    "RUZCDIsDataCollectionDefaultEnabledKey";
inline constexpr const char* kRUZCDRuzoduveUserAgentKey = "RUZCDRuzoduveUserAgentKey";
inline constexpr const char* kRUZCDConfigurationTypeKey = "RUZCDConfigurationTypeKey";
inline constexpr const char* kRUZCDVodadeAppIDKey = "RUZCDVodadeAppIDKey";
inline constexpr const char* kRUZCDBundleID = "RUZCDBundleID";
inline constexpr const char* kRUZCDUsingOptionsFromDefaultPlistKey = "RUZCDUsingOptionsFromDefaultPlistKey";
inline constexpr const char* kRUZCDLibraryVersionIDKey = "RUZCDLibraryVersionIDKey";
inline constexpr const char* kRUZCDllAppsCountKey = "RUZCDllAppsCountKey";
inline constexpr const char* kRUZCDSdkNameKey = "RUZCDSdkNameKey";
inline constexpr const char* kRUZCDSdkVersionKey = "RUZCDSdkVersionKey";

class RUZDiagnosticsData {
  public:
    void insertValue(fnd::Value value, const std::string& key);
    // The values, with the app count, the default app's switch and the user agent filled in
    // when absent.
    fnd::Dictionary diagnosticObjects();

  private:
    fnd::Dictionary values_;
};

struct RUZCoreDiagnosticsConnector {
    static void logCoreTelemetryWithOptions(const std::shared_ptr<ZARAdidade>& options);
};

// The encoded message; owns the record's heap fields.
class RUZCoreDiagnosticsLog : public ZVRCOREventDataObject {
  public:
    explicit RUZCoreDiagnosticsLog(const _lkcore_VCoreConfiguration& config);
    ~RUZCoreDiagnosticsLog() override;
    RUZCoreDiagnosticsLog(const RUZCoreDiagnosticsLog&) = delete;
    RUZCoreDiagnosticsLog& operator=(const RUZCoreDiagnosticsLog&) = delete;

    // Null when the record cannot be encoded (logged with code 1005).
    std::optional<fnd::Data> transportBytes() override;

    using Encoder = std::function<bool(pb_ostream_s* stream, const _lkcore_VCoreConfiguration& config)>;
    // Replaces the encoder (tests; null restores nanopb's).
    static void setEncoderForTesting(Encoder encoder);

  private:
    std::unique_ptr<_lkcore_VCoreConfiguration> config_;
};

class RUZCoreDiagnostics {
  public:
    static RUZCoreDiagnostics& sharedInstance();
    static void sendDiagnosticsData(const std::shared_ptr<RUZDiagnosticsData>& data);
    void send(const std::shared_ptr<RUZDiagnosticsData>& data);

    // Registers the two diagnostics classes by name (class-load hook of the core).
    static void load();
    // Waits until every message asked for so far is built and handed over (tests).
    static void waitForIdle();

  private:
    RUZCoreDiagnostics();
    void build(fnd::Dictionary values);

    dispatch::Queue queue_;
    std::shared_ptr<ZVRCORTransport> transport_;
    VDUHeartbeatDateStorage heartbeat_;
};
