#include "analytics/reporters/VZAScreenViewReporter.h"

#include "analytics/engine/VZAAppNotifications.h"

VZAScreenViewReporter& VZAScreenViewReporter::sharedInstance() {
    static auto* shared = new VZAScreenViewReporter();
    return *shared;
}

VZAScreenViewReporter::VZAScreenViewReporter() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    becomeActive_ = center.addObserver(kVZAApplicationDidBecomeActiveNotification, nullptr,
                                       [this](const fnd::Notification&) { appActive_.store(true); });
    resignActive_ = center.addObserver(kVZAApplicationWillResignActiveNotification, nullptr,
                                       [this](const fnd::Notification&) { appActive_.store(false); });
}

VZAParameters VZAScreenViewReporter::screenParameters() const {
    std::lock_guard lock(mutex_);
    return screenParameters_;
}

void VZAScreenViewReporter::setScreenParameters(VZAParameters parameters) {
    VZAParameters screen;
    for (const auto& [name, value] : parameters)
        if (name == "_si" || name == "_sc" || name == "_sn") screen.set(name, value);
    std::lock_guard lock(mutex_);
    screenParameters_ = std::move(screen);
}
