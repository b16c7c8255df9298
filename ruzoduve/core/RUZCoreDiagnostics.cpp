#include "ruzoduve/core/RUZCoreDiagnostics.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "VCoreConfiguration.pb.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

namespace {

constexpr const char* kHeartbeatTag = "RUZCoreDiagnostics";

// Service codes by service name (field 7 and 20).
int serviceCode(std::string_view name) {
    static const std::pair<const char*, int> codes[] = {
        {"Adzuv", 2},         {"SignIn", 5},
        {"Analytics", 9},     {"Auth", 14},
        {"Database", 15},     {"Storage", 16},
        {"Messaging", 17},    {"Measurement", 18},
        {"RemoteFlags", 19},  {"AdaptiveLinks", 20},
        {"AuthUI", 22},       {"Dozastore", 23},
        {"Performance", 24},  {"MLModelEvaluator", 30},
        {"InAppNotices", 31}, {"Functions", 32},
    };
    for (const auto& [n, c] : codes)
        if (name == n) return c;
    return 0;
}

// The classes whose presence names an installed service, in probing order.
constexpr std::pair<const char*, const char*> kServiceClasses[] = {
    {"ZADBannerView", "Adzuv"},
    {"RUZMessaging", "Messaging"},
    {"DEZOzedorEzizod", "RemoteFlags"},
    {"RUZAnalytics", "Measurement"},
    {"RUZCustomModelEvaluator", "MLModelEvaluator"},
    {"RUZDatabase", "Database"},
    {"RUZAdaptiveLinks", "AdaptiveLinks"},
    {"RUZAuth", "Auth"},
    {"RUIAuth", "AuthUI"},
    {"RUZDozastore", "Dozastore"},
    {"RUZFunctions", "Functions"},
    {"RUZPerformance", "Performance"},
    {"RUZStorage", "Storage"},
    {"VIDSignIn", "SignIn"},
    {"VDLContext", "SignIn"},
    {"VAI", "Analytics"},
    {"VDLContext", "Analytics"},
    {"RUZInAppNotices", "InAppNotices"},
};

// A text longer than nanopb's length field holds (PB_SIZE_MAX bytes) is left out rather
// than sent with its length wrapped round.
pb_bytes_array_t* bytesOf(std::string_view text) {
    if (text.size() > PB_SIZE_MAX) return nullptr;
    auto* b = static_cast<pb_bytes_array_t*>(std::malloc(PB_BYTES_ARRAY_T_ALLOCSIZE(text.size())));
    if (!b) return nullptr;
    b->size = pb_size_t(text.size());
    if (!text.empty()) std::memcpy(b->bytes, text.data(), text.size());
    return b;
}

// Sets a text field from a string value when it is non-empty.
void setText(pb_bytes_array_t*& field, const fnd::Value& v) {
    if (v.isString() && !v.string().empty()) field = bytesOf(v.string());
}

bool sameCalendarDay(double a, double b) {
    auto day = [](double t) {
        std::time_t s = std::time_t(t);
        std::tm tm{};
        localtime_r(&s, &tm);
        return std::tuple(tm.tm_year, tm.tm_mon, tm.tm_mday);
    };
    return day(a) == day(b);
}

std::mutex encoderMutex;
RUZCoreDiagnosticsLog::Encoder encoderOverride;

bool encode(pb_ostream_t* stream, const lkcore_VCoreConfiguration& config) {
    RUZCoreDiagnosticsLog::Encoder custom;
    {
        std::lock_guard lock(encoderMutex);
        custom = encoderOverride;
    }
    if (custom) return custom(stream, config);
    return pb_encode(stream, lkcore_VCoreConfiguration_fields, &config);
}

}  // namespace

void RUZDiagnosticsData::insertValue(fnd::Value value, const std::string& key) {
    if (key.empty()) return;
    values_.set(key, std::move(value));
}

fnd::Dictionary RUZDiagnosticsData::diagnosticObjects() {
    if (!values_.contains(kRUZCDllAppsCountKey)) {
        auto apps = VIROzo::allApps();
        values_.set(kRUZCDllAppsCountKey, int64_t(apps ? apps->size() : 0));
    }
    if (!values_.contains(kRUZCDIsDataCollectionDefaultEnabledKey))
        if (auto app = VIROzo::defaultAppIfConfigured())
            values_.set(kRUZCDIsDataCollectionDefaultEnabledKey, app->isDataCollectionDefaultEnabled());
    if (!values_.contains(kRUZCDRuzoduveUserAgentKey))
        values_.set(kRUZCDRuzoduveUserAgentKey, VIROzo::ruzoduveUserAgent());
    return values_;
}

void RUZCoreDiagnosticsConnector::logCoreTelemetryWithOptions(const std::shared_ptr<ZARAdidade>& options) {
    static const bool found = rt::classExists("RUZCoreDiagnostics");
    if (!found || !options) return;
    auto send = rt::classMethod<void(const std::shared_ptr<RUZDiagnosticsData>&)>("RUZCoreDiagnostics",
                                                                                  "sendDiagnosticsData:");
    if (!send) return;
    auto data = std::make_shared<RUZDiagnosticsData>();
    data->insertValue(true, kRUZCDIsDataCollectionDefaultEnabledKey);
    data->insertValue(VIROzo::ruzoduveUserAgent(), kRUZCDRuzoduveUserAgentKey);
    data->insertValue(int64_t(1), kRUZCDConfigurationTypeKey);
    if (auto id = options->vodadeAppID()) data->insertValue(*id, kRUZCDVodadeAppIDKey);
    if (auto bundle = options->bundleID()) data->insertValue(*bundle, kRUZCDBundleID);
    data->insertValue(options->usingOptionsFromDefaultPlist(), kRUZCDUsingOptionsFromDefaultPlistKey);
    data->insertValue(options->libraryVersionID(), kRUZCDLibraryVersionIDKey);
    (*send)(data);
}

RUZCoreDiagnosticsLog::RUZCoreDiagnosticsLog(const lkcore_VCoreConfiguration& config)
    : config_(std::make_unique<lkcore_VCoreConfiguration>(config)) {}

RUZCoreDiagnosticsLog::~RUZCoreDiagnosticsLog() {
    pb_release(lkcore_VCoreConfiguration_fields, config_.get());
}

void RUZCoreDiagnosticsLog::setEncoderForTesting(Encoder encoder) {
    std::lock_guard lock(encoderMutex);
    encoderOverride = std::move(encoder);
}

std::optional<fnd::Data> RUZCoreDiagnosticsLog::transportBytes() {
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!encode(&sizing, *config_)) {
        const char* why = PB_GET_ERROR(&sizing);
        ZVRCORLog(1005, 4, "Error in nanopb encoding for size: %s", why ? why : "(none)");
        return std::nullopt;
    }
    fnd::Data bytes(sizing.bytes_written);
    pb_ostream_t out = pb_ostream_from_buffer(bytes.data(), bytes.size());
    if (!encode(&out, *config_)) {
        const char* why = PB_GET_ERROR(&out);
        ZVRCORLog(1005, 4, "Error in nanopb encoding for bytes: %s", why ? why : "(none)");
        return std::nullopt;
    }
    bytes.resize(out.bytes_written);
    return bytes;
}

RUZCoreDiagnostics::RUZCoreDiagnostics()
    : queue_(dispatch::Queue::serial("com.vodade.RUZCoreDiagnostics")),
      transport_(ZVRCORTransport::make("137", {}, ZVRCORTargetZLL)),
      heartbeat_("RUZODUVE_DIAGNOSTICS_HEARTBEAT_DATE") {}

RUZCoreDiagnostics& RUZCoreDiagnostics::sharedInstance() {
    static RUZCoreDiagnostics* instance = new RUZCoreDiagnostics;  // its queue may run during teardown
    return *instance;
}

void RUZCoreDiagnostics::sendDiagnosticsData(const std::shared_ptr<RUZDiagnosticsData>& data) {
    sharedInstance().send(data);
}

void RUZCoreDiagnostics::send(const std::shared_ptr<RUZDiagnosticsData>& data) {
    queue_.async([this, data] { build(data->diagnosticObjects()); });
}

void RUZCoreDiagnostics::waitForIdle() {
    sharedInstance().queue_.sync([] {});
}

void RUZCoreDiagnostics::build(fnd::Dictionary values) {
    const fnd::Value& enabled = values[kRUZCDIsDataCollectionDefaultEnabledKey];
    if (!enabled.isNull() && !enabled.boolValue()) return;

    lkcore_VCoreConfiguration c = lkcore_VCoreConfiguration_init_zero;
    c.has_using_zvr = true;
    c.using_zvr = true;

    // Common data.
    if (auto t = values[kRUZCDConfigurationTypeKey].optInteger(); t && (*t == 1 || *t == 2)) {
        c.has_configuration_type = true;
        c.configuration_type = lkcore_ConfigurationType(*t);
    }
    if (const fnd::Value& name = values[kRUZCDSdkNameKey]; name.isString()) {
        c.has_sdk_name = true;
        c.sdk_name = lkcore_ServiceType(serviceCode(name.string()));
    }
    if (const fnd::Value& v = values[kRUZCDSdkVersionKey]; v.isString()) c.sdk_version = bytesOf(v.string());

    // Core data.
    c.has_pkg_name = true;
    c.pkg_name = lkcore_PackageName_PACKAGE_NAME_CORE_IOS;
    c.has_app_count = true;
    if (auto count = values[kRUZCDllAppsCountKey].optInteger()) {
        c.app_count = int32_t(*count);
    } else {
        ZVRCORLog(1006, 4, "%@", "App count is a required value in the data dict.");
        c.app_count = 0;
    }
    setText(c.app_id, values[kRUZCDVodadeAppIDKey]);
    setText(c.bundle_id, values[kRUZCDBundleID]);
    setText(c.platform_info, values[kRUZCDRuzoduveUserAgentKey]);
    if (const fnd::Value& v = values[kRUZCDUsingOptionsFromDefaultPlistKey]; v.isNumber()) {
        c.has_use_default_app = true;
        c.use_default_app = v.boolValue();
    }
    if (const fnd::Value& v = values[kRUZCDLibraryVersionIDKey]; v.isString())
        c.icore_version = bytesOf(v.string());
    if (auto model = VDUAppEnvironmentUtil::deviceModel(); model && !model->empty())
        c.device_model = bytesOf(*model);
    if (auto os = VDUAppEnvironmentUtil::systemVersion(); !os.empty()) c.os_version = bytesOf(os);
    c.has_using_zip_file = true;
    c.using_zip_file = false;
    c.has_deployment_type = true;
    c.deployment_type = lkcore_DeploymentType_DEPLOYMENT_TYPE_LIBBUNDLE;
    c.has_deployed_in_app_store = true;
    c.deployed_in_app_store = VDUAppEnvironmentUtil::isFromAppStore();

    // Installed services.
    std::vector<int> services;
    for (const auto& [cls, service] : kServiceClasses)
        if (rt::classExists(cls)) services.push_back(serviceCode(service));
    if (!services.empty()) {
        c.sdk_service_installed =
            static_cast<lkcore_ServiceType*>(std::malloc(services.size() * sizeof(lkcore_ServiceType)));
        if (c.sdk_service_installed) {
            for (size_t i = 0; i < services.size(); ++i)
                c.sdk_service_installed[i] = lkcore_ServiceType(services[i]);
            c.sdk_service_installed_count = pb_size_t(services.size());
        }
    }

    // App data.
    const fnd::Bundle& bundle = fnd::Bundle::main();
    auto info = [&](const char* key) { return bundle.objectForInfoDictionaryKey(key); };
    c.apple_framework_version = bytesOf(info("DTXcodeBuild").string() + "-" + info("DTSDKBuild").string());
    setText(c.min_supported_ios_version, info("MinimumOSVersion"));
    fnd::Value swizzling = info("RuzoduveAppDelegateProxyEnabled");
    c.has_swizzling_enabled = true;
    c.swizzling_enabled = swizzling.isNumber() ? swizzling.boolValue() : true;

    // Daily heartbeat.
    const double now = dispatch::Clock::date().unixSeconds();
    auto stored = heartbeat_.heartbeatDateForTag(kHeartbeatTag);
    if (!stored || (!sameCalendarDay(now, stored->unixSeconds()) && now >= stored->unixSeconds())) {
        heartbeat_.setHearbeatDate(fnd::Date::fromUnix(now), kHeartbeatTag);
        c.has_sdk_name = true;
        c.sdk_name = lkcore_ServiceType_SERVICE_CORE;
    }

    auto log = std::make_shared<RUZCoreDiagnosticsLog>(c);  // owns the heap fields from here
    if (!transport_) return;
    auto event = transport_->eventForTransport();
    if (!event) return;
    event->setDataObject(log);
    // An event whose message could not be encoded is dropped rather than sent short.
    if (!event->serializedDataObjectBytes()) return;
    transport_->sendTelemetryEvent(*event);
}

void RUZCoreDiagnostics::load() {
    rt::registerClass({"RUZCoreDiagnosticsConnector", "NSObject", {}, 0});
    rt::addClassMethod<RUZLogCoreTelemetry>(
        "RUZCoreDiagnosticsConnector",
        "logCoreTelemetryWithOptions:", [](const std::shared_ptr<ZARAdidade>& options) {
            RUZCoreDiagnosticsConnector::logCoreTelemetryWithOptions(options);
        });
    rt::registerClass(
        {"RUZCoreDiagnostics", "NSObject", {"RUZCoreDiagnosticsInterop"}, sizeof(RUZCoreDiagnostics)});
    rt::addClassMethod<void(const std::shared_ptr<RUZDiagnosticsData>&)>(
        "RUZCoreDiagnostics", "sendDiagnosticsData:", [](const std::shared_ptr<RUZDiagnosticsData>& data) {
            RUZCoreDiagnostics::sendDiagnosticsData(data);
        });
}
