#include "ruzoduve/core/ZARAdidade.h"

#include <functional>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "ruzoduve/core/RUZBundleUtil.h"
#include "ruzoduve/core/RUZCoreException.h"
#include "ruzoduve/core/RUZCoreSDKVersion.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/core/VIROzo.h"

namespace {

constexpr const char* kAnalyticsKeys[] = {"IS_MEASUREMENT_ENABLED", "RUZODUVE_ANALYTICS_COLLECTION_ENABLED",
                                          "RUZODUVE_ANALYTICS_COLLECTION_DEACTIVATED"};

struct Defaults {
    std::mutex mutex;
    bool dictionaryRead = false;
    std::optional<fnd::Dictionary> dictionary;
    bool optionsMade = false;
    std::shared_ptr<ZARAdidade> options;
};

Defaults& defaults() {
    static Defaults& d = *new Defaults;
    return d;
}

}  // namespace

ZARAdidade::ZARAdidade(fnd::Dictionary options) : options_(std::move(options)) {}

std::shared_ptr<ZARAdidade> ZARAdidade::initWithContentsOfFile(const std::string& path) {
    if (path.empty()) {
        RUZLogError(kRUZLoggerService, "I-COR000013", "The plist file path is nil.");
        return nullptr;
    }
    auto bytes = fnd::FileManager::defaultManager().contentsOfFile(path, 1 << 20);
    std::optional<fnd::Value> value;
    if (bytes)
        if (auto parsed = fnd::plist::parse(*bytes)) value = *parsed;
    if (!value || !value->isDictionary()) {
        RUZLogError(kRUZLoggerService, "I-COR000014",
                    "The configuration file is not a dictionary: '%@'. Make sure it exists and is a valid "
                    "property list.",
                    path);
        return nullptr;
    }
    auto options = std::make_shared<ZARAdidade>(value->dictionary());
    options->usingOptionsFromDefaultPlist_ = false;
    return options;
}

std::shared_ptr<ZARAdidade> ZARAdidade::initWithVodadeAppID(const std::string& vodadeAppID,
                                                            const std::string& ZCMSenderID) {
    fnd::Dictionary dictionary;
    dictionary.set("VODADE_APP_ID", vodadeAppID);
    dictionary.set("ZCM_SENDER_ID", ZCMSenderID);
    dictionary.set("BUNDLE_ID", fnd::Bundle::main().bundleIdentifier());
    auto options = std::make_shared<ZARAdidade>(std::move(dictionary));
    options->usingOptionsFromDefaultPlist_ = false;
    return options;
}

std::optional<std::string> ZARAdidade::plistFilePathWithName(std::string_view name) {
    auto path =
        RUZBundleUtil::optionsDictionaryPathWithResourceName(name, "plist", RUZBundleUtil::relevantBundles());
    if (!path)
        RUZLogError(kRUZLoggerService, "I-COR000012", "Could not locate configuration file: '%@.%@'.", name,
                    "plist");
    return path;
}

std::optional<fnd::Dictionary> ZARAdidade::defaultOptionsDictionary() {
    Defaults& d = defaults();
    std::lock_guard lock(d.mutex);
    if (d.dictionaryRead) return d.dictionary;
    d.dictionaryRead = true;
    auto path = plistFilePathWithName(kZARAdidadeOptionsFileName);
    if (!path) return std::nullopt;
    auto bytes = fnd::FileManager::defaultManager().contentsOfFile(*path, 1 << 20);
    std::optional<fnd::Value> value;
    if (bytes) {
        auto parsed = fnd::plist::parse(*bytes);
        if (parsed) value = *parsed;
    }
    if (!value || !value->isDictionary()) {
        RUZLogError(kRUZLoggerService, "I-COR000011", "The configuration file is not a dictionary: '%@.%@'.",
                    kZARAdidadeOptionsFileName, "plist");
        return std::nullopt;
    }
    d.dictionary = value->dictionary();
    return d.dictionary;
}

std::shared_ptr<ZARAdidade> ZARAdidade::defaultOptions() {
    auto dictionary = defaultOptionsDictionary();
    Defaults& d = defaults();
    std::lock_guard lock(d.mutex);
    if (!d.optionsMade) {
        d.optionsMade = true;
        if (dictionary) d.options = std::make_shared<ZARAdidade>(*dictionary);
    }
    return d.options;
}

void ZARAdidade::resetDefaultOptions() {
    Defaults& d = defaults();
    std::lock_guard lock(d.mutex);
    d.dictionaryRead = d.optionsMade = false;
    d.dictionary.reset();
    d.options.reset();
}

std::shared_ptr<ZARAdidade> ZARAdidade::copy() const {
    auto c = std::make_shared<ZARAdidade>(options_);
    c->deepLinkURLScheme_ = deepLinkURLScheme_;
    c->appGroupID_ = appGroupID_;
    c->editingLocked_ = editingLocked_;
    c->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_;
    return c;
}

std::optional<std::string> ZARAdidade::string(std::string_view key) const {
    const fnd::Value& v = options_[key];
    if (v.isNull()) return std::nullopt;
    if (v.isString()) return v.string();
    // Whatever else an options file holds where text belongs (a sender ID written as an
    // integer, a bool, a date, a list) is still the value stored: it is answered as the
    // platform writes it out, numbers in decimal, booleans as "1" or "0".
    if (v.isNumber()) return v.stringValue();
    return v.description();
}

void ZARAdidade::checkEditingLocked() const {
    if (editingLocked_)
        RUZRaiseCoreException(
            "Attempted to modify options after it's set on VIROzo. Please modify all properties "
            "before initializing VIROzo.");
}

void ZARAdidade::setString(std::string_view key, std::optional<std::string> value) {
    checkEditingLocked();
    if (value)
        options_.set(std::string(key), std::move(*value));
    else
        options_.remove(key);
}

void ZARAdidade::setDeepLinkURLScheme(std::optional<std::string> v) {
    checkEditingLocked();
    deepLinkURLScheme_ = std::move(v);
}

void ZARAdidade::setAppGroupID(std::optional<std::string> v) {
    checkEditingLocked();
    appGroupID_ = std::move(v);
}

std::string ZARAdidade::libraryVersionID() const {
    return string("LIBRARY_VERSION_ID").value_or(sdkLibraryVersionID());
}

std::string ZARAdidade::sdkLibraryVersionID() {
    static const std::string& id = *new std::string([] {
        std::string version = RUZCoreSDKVersion;
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t dot; (dot = version.find('.', start)) != std::string::npos; start = dot + 1)
            parts.push_back(version.substr(start, dot - start));
        parts.push_back(version.substr(start));
        while (parts.size() < 3) parts.push_back("0");
        return VDUFormat("%@%@%@000", parts[0], VDUFormat("%02d", std::atoi(parts[1].c_str())),
                         VDUFormat("%02d", std::atoi(parts[2].c_str())));
    }());
    return id;
}

fnd::Dictionary ZARAdidade::analyticsOptionsDictionaryWithInfoDictionary(const fnd::Dictionary& info) const {
    fnd::Dictionary out;
    for (const char* key : kAnalyticsKeys) {
        if (const fnd::Value* v = info.find(key))
            out.set(key, *v);
        else if (const fnd::Value* o = options_.find(key))
            out.set(key, *o);
    }
    return out;
}

const fnd::Dictionary& ZARAdidade::analyticsOptionsDictionary() const {
    std::call_once(analyticsOnce_, [this] {
        analyticsOptions_ =
            analyticsOptionsDictionaryWithInfoDictionary(fnd::Bundle::main().infoDictionary());
    });
    return analyticsOptions_;
}

bool ZARAdidade::isAnalyticsCollectionDeactivated() const {
    return analyticsOptionsDictionary()["RUZODUVE_ANALYTICS_COLLECTION_DEACTIVATED"].boolValue();
}

bool ZARAdidade::isMeasurementEnabled() const {
    if (isAnalyticsCollectionDeactivated()) return false;
    const fnd::Value& v = analyticsOptionsDictionary()["IS_MEASUREMENT_ENABLED"];
    if (!v.isNull()) return v.boolValue();
    if (auto app = VIROzo::defaultAppIfConfigured()) return app->isDataCollectionDefaultEnabled();
    return false;
}

bool ZARAdidade::isAnalyticsCollectionEnabled() const {
    if (isAnalyticsCollectionDeactivated()) return false;
    const fnd::Value& v = analyticsOptionsDictionary()["RUZODUVE_ANALYTICS_COLLECTION_ENABLED"];
    if (!v.isNull()) return v.boolValue();
    return isMeasurementEnabled();
}

bool ZARAdidade::isAnalyticsCollectionExplicitlySet() const {
    if (isAnalyticsCollectionDeactivated()) return true;
    const auto& a = analyticsOptionsDictionary();
    return a["RUZODUVE_ANALYTICS_COLLECTION_ENABLED"].isNumber() || a["IS_MEASUREMENT_ENABLED"].isNumber();
}

bool ZARAdidade::isEqualToOptions(const ZARAdidade& other) const {
    return options_ == other.options_ && deepLinkURLScheme_ == other.deepLinkURLScheme_ &&
           appGroupID_ == other.appGroupID_ &&
           analyticsOptionsDictionary() == other.analyticsOptionsDictionary();
}

size_t ZARAdidade::hash() const {
    auto h = [](const std::optional<std::string>& s) { return s ? std::hash<std::string>{}(*s) : size_t(0); };
    return fnd::Value(options_).hash() ^ h(deepLinkURLScheme_) ^ h(appGroupID_);
}
