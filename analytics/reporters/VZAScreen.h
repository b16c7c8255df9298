#pragma once
// VZAScreen — one screen of the app as analytics reports it: a name (none for a screen
// found from the view controllers), a class and an instance ID unique per screen object.
//
// What a caller may rely on:
// - Screens are shared by pointer: "the same screen" means the same object, and a view
//   controller keeps its screen, so returning to it reports the same instance ID.
// - copy() keeps name, class and instance ID only (both flags off, timestamp 0).
// - VZACurrentScreenParameters and VZAPreviousScreenParameters build the "_si"/"_sc"/"_sn"
//   and "_pi"/"_pc"/"_pn" parts of a screen-view event: the instance ID always, the class
//   and the name only when they pass the screen-value check (a bad or empty class is
//   logged for the new screen).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/model/VZAValue.h"

class VZAScreen {
  public:
    VZAScreen(std::optional<std::string> name, std::optional<std::string> className, int64_t instanceID)
        : name_(std::move(name)), className_(std::move(className)), instanceID_(instanceID) {}

    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& className() const { return className_; }
    int64_t instanceID() const { return instanceID_; }

    // Set by the app with setScreenName:screenClass:.
    bool isManuallySet() const { return manuallySet_; }
    void setManuallySet(bool set) { manuallySet_ = set; }
    // Came from a "screen_view" the app logged, at eventTimestamp() (seconds since 1970).
    bool isManuallyTracked() const { return manuallyTracked_; }
    void setManuallyTracked(bool tracked) { manuallyTracked_ = tracked; }
    double eventTimestamp() const { return eventTimestamp_; }
    void setEventTimestamp(double timestamp) { eventTimestamp_ = timestamp; }

    std::shared_ptr<VZAScreen> copy() const {
        return std::make_shared<VZAScreen>(name_, className_, instanceID_);
    }

  private:
    std::optional<std::string> name_;
    std::optional<std::string> className_;
    int64_t instanceID_;
    bool manuallySet_ = false;
    bool manuallyTracked_ = false;
    double eventTimestamp_ = 0;
};

// "_si", then "_sc" when the class passes the check (31014 for an empty class, 31015 with
// the failure code for a bad one, and then "_si" alone), then "_sn" when the name passes.
VZAParameters VZACurrentScreenParameters(const VZAScreen& screen);
// "_pi", "_pc" when the class is not empty and passes the check, "_pn" when the name does.
VZAParameters VZAPreviousScreenParameters(const VZAScreen& screen);
