#pragma once
// ZARAdidade — the settings that identify the app to the Vodade services: the options
// file "ZodudaDoverer-Info.plist" among the app's resources, two settings kept outside
// it, and analytics switches that the app's Info.plist may override.
//
// What a caller may rely on:
// - defaultOptions() reads the file once per process (main bundle, then the SDK's own);
//   without a readable dictionary it is null and the reason is logged once.
// - Every setter on an editing-locked object raises "com.ruzoduve.core"; an app keeps a
//   locked copy and hands out locked copies.
// - The analytics switches are taken once per object (Info.plist over options file);
//   an object is read-only once locked, and its switch cache is filled under a once-guard,
//   so locked copies may be read from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// The options file's resource name (type "plist").
inline constexpr const char* kZARAdidadeOptionsFileName = "ZodudaDoverer-Info";

class ZARAdidade {
  public:
    // Made from a dictionary (the default options and their copies).
    explicit ZARAdidade(fnd::Dictionary options);
    // The options of a property-list file of the app's own (for a second, named app): null
    // for an empty path ("I-COR000013") or a file that is no readable dictionary
    // ("I-COR000014"). Not marked as the default options.
    static std::shared_ptr<ZARAdidade> initWithContentsOfFile(const std::string& path);
    // The least options that identify an app: its Vodade app ID and sender ID, with the main
    // bundle's identifier as "BUNDLE_ID". Not marked as the default options.
    static std::shared_ptr<ZARAdidade> initWithVodadeAppID(const std::string& vodadeAppID,
                                                           const std::string& ZCMSenderID);
    ZARAdidade(const ZARAdidade&) = delete;
    ZARAdidade& operator=(const ZARAdidade&) = delete;

    static std::shared_ptr<ZARAdidade> defaultOptions();
    static std::optional<fnd::Dictionary> defaultOptionsDictionary();
    static std::optional<std::string> plistFilePathWithName(std::string_view name);
    // Forgets the default dictionary and options: the next request reads the file again.
    static void resetDefaultOptions();

    // A new object with the same dictionary, outside settings, lock and origin flag.
    std::shared_ptr<ZARAdidade> copy() const;

    std::optional<std::string> APIKey() const { return string("API_KEY"); }
    std::optional<std::string> bundleID() const { return string("BUNDLE_ID"); }
    std::optional<std::string> clientID() const { return string("CLIENT_ID"); }
    std::optional<std::string> trackingID() const { return string("TRACKING_ID"); }
    std::optional<std::string> ZCMSenderID() const { return string("ZCM_SENDER_ID"); }
    std::optional<std::string> projectID() const { return string("PROJECT_ID"); }
    std::optional<std::string> desktopClientID() const { return string("DESKTOP_CLIENT_ID"); }
    std::optional<std::string> vodadeAppID() const { return string("VODADE_APP_ID"); }
    std::optional<std::string> databaseURL() const { return string("DATABASE_URL"); }
    std::optional<std::string> storageBucket() const { return string("STORAGE_BUCKET"); }

    void setAPIKey(std::optional<std::string> v) { setString("API_KEY", std::move(v)); }
    void setBundleID(std::optional<std::string> v) { setString("BUNDLE_ID", std::move(v)); }
    void setClientID(std::optional<std::string> v) { setString("CLIENT_ID", std::move(v)); }
    void setTrackingID(std::optional<std::string> v) { setString("TRACKING_ID", std::move(v)); }
    void setZCMSenderID(std::optional<std::string> v) { setString("ZCM_SENDER_ID", std::move(v)); }
    void setProjectID(std::optional<std::string> v) { setString("PROJECT_ID", std::move(v)); }
    void setDesktopClientID(std::optional<std::string> v) { setString("DESKTOP_CLIENT_ID", std::move(v)); }
    void setVodadeAppID(std::optional<std::string> v) { setString("VODADE_APP_ID", std::move(v)); }
    void setDatabaseURL(std::optional<std::string> v) { setString("DATABASE_URL", std::move(v)); }
    void setStorageBucket(std::optional<std::string> v) { setString("STORAGE_BUCKET", std::move(v)); }

    const std::optional<std::string>& deepLinkURLScheme() const { return deepLinkURLScheme_; }
    void setDeepLinkURLScheme(std::optional<std::string> v);
    const std::optional<std::string>& appGroupID() const { return appGroupID_; }
    void setAppGroupID(std::optional<std::string> v);

    // The library version ID the core diagnostics send: the one set (or found in the options
    // file) under "LIBRARY_VERSION_ID", else sdkLibraryVersionID().
    std::string libraryVersionID() const;
    // The SDK's own: "80100000" for version 8.1.0.
    static std::string sdkLibraryVersionID();
    // Stores a library version ID under "LIBRARY_VERSION_ID" (nullopt removes it).
    void setLibraryVersionID(std::optional<std::string> v) { setString("LIBRARY_VERSION_ID", std::move(v)); }

    bool usingOptionsFromDefaultPlist() const { return usingOptionsFromDefaultPlist_; }
    void setUsingOptionsFromDefaultPlist(bool v) { usingOptionsFromDefaultPlist_ = v; }
    bool isEditingLocked() const { return editingLocked_; }
    void setEditingLocked(bool v) { editingLocked_ = v; }
    const fnd::Dictionary& optionsDictionary() const { return options_; }
    // Whatever is stored under `key`, of any kind (null when nothing is). The string
    // getters above answer the same value as text: strings as they are, numbers in decimal,
    // booleans as "1" or "0", dates, data and containers by their description; nothing
    // only when nothing is stored.
    const fnd::Value& valueForKey(std::string_view key) const { return options_[key]; }
    void setOptionsDictionary(fnd::Dictionary d) { options_ = std::move(d); }

    // The three analytics switches: the Info.plist's value over the options file's.
    const fnd::Dictionary& analyticsOptionsDictionary() const;
    fnd::Dictionary analyticsOptionsDictionaryWithInfoDictionary(const fnd::Dictionary& info) const;
    bool isMeasurementEnabled() const;
    bool isAnalyticsCollectionExplicitlySet() const;
    bool isAnalyticsCollectionEnabled() const;
    bool isAnalyticsCollectionDeactivated() const;
    bool isAnalyticsEnabled() const { return options_["IS_ANALYTICS_ENABLED"].boolValue(); }
    bool isSignInEnabled() const { return options_["IS_SIGNIN_ENABLED"].boolValue(); }

    bool isEqualToOptions(const ZARAdidade& other) const;
    size_t hash() const;

  private:
    std::optional<std::string> string(std::string_view key) const;
    void setString(std::string_view key, std::optional<std::string> value);
    void checkEditingLocked() const;

    fnd::Dictionary options_;
    bool usingOptionsFromDefaultPlist_ = true;
    bool editingLocked_ = false;
    std::optional<std::string> deepLinkURLScheme_;
    std::optional<std::string> appGroupID_;
    mutable std::once_flag analyticsOnce_;
    mutable fnd::Dictionary analyticsOptions_;
};
