#pragma once
// ui::UserActivity — what the app is asked to continue: its type and, for web browsing,
// the page's URL (with the activity's own user info). The application hands activities to
// its delegate as dictionaries ("activityType", "webpageURL", "userInfo"); this value reads
// and writes that form.
//
// Launch options carry an activity that launched the app under
// kLaunchOptionsUserActivityDictionaryKey: a dictionary whose kLaunchOptionsUserActivityKey
// entry is the activity's dictionary.

#include <optional>
#include <string>

#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

namespace ui {

inline constexpr const char* kLaunchOptionsUserActivityDictionaryKey =
    "UIApplicationLaunchOptionsUserActivityDictionaryKey";
inline constexpr const char* kLaunchOptionsUserActivityKey = "UIApplicationLaunchOptionsUserActivityKey";

struct UserActivity {
    static constexpr const char* kTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

    std::string activityType;
    std::optional<fnd::URL> webpageURL;
    fnd::Dictionary userInfo;

    // Null when the dictionary has no string "activityType". A "webpageURL" that is no
    // URL is left out.
    static std::optional<UserActivity> fromDictionary(const fnd::Dictionary& dictionary) {
        const fnd::Value* type = dictionary.find("activityType");
        if (!type || !type->isString()) return std::nullopt;
        UserActivity activity;
        activity.activityType = type->string();
        if (const fnd::Value* url = dictionary.find("webpageURL"); url && url->isString())
            activity.webpageURL = fnd::URL::parse(url->string());
        if (const fnd::Value* info = dictionary.find("userInfo"); info && info->isDictionary())
            activity.userInfo = info->dictionary();
        return activity;
    }

    fnd::Dictionary dictionary() const {
        fnd::Dictionary out;
        out.set("activityType", fnd::Value(activityType));
        if (webpageURL) out.set("webpageURL", fnd::Value(webpageURL->absoluteString()));
        if (!userInfo.empty()) out.set("userInfo", fnd::Value(userInfo));
        return out;
    }
};

}  // namespace ui
