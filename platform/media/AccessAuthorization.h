#pragma once
// media::AccessAuthorization — one permission the user gives the app (the photo library,
// the camera). On the desktop it is granted; $<variable> ("notDetermined", "restricted",
// "denied", "authorized") and tests may say otherwise, and the user's choice on the app's
// privacy settings page (fnd::PrivacyChoices) says otherwise over both.
//
// A caller may rely on: request() answers on the main queue, always later than the call;
// while the status is not determined the user's answer (for tests: the one set) becomes
// the status, so the user is asked once; a choice the user makes on the settings page is
// the status from the next status() or request() on. Thread-safe.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/PrivacyChoices.h"

namespace media {

class AccessAuthorization {
  public:
    // The platform's values: authorised is 3.
    enum class Status { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };

    explicit AccessAuthorization(std::string environmentVariable,
                                 std::optional<fnd::PrivacyChoices::Service> service = std::nullopt)
        : variable_(std::move(environmentVariable)), service_(service) {}

    Status status() const;
    void request(std::function<void(Status)> completion);
    // How many times the user was asked (a prompt shown) since the last reset.
    int promptsShown() const;

    // Tests: the status now and what the user answers when asked while it is not determined.
    void setForTesting(Status status, Status answer = Status::Authorized);
    // Back to the desktop's (and the environment's) answer.
    void resetForTesting();

    static std::optional<Status> parse(const char* text);

  private:
    void decideLocked() const;

    std::string variable_;
    std::optional<fnd::PrivacyChoices::Service> service_;
    mutable std::mutex mutex_;
    mutable bool decided_ = false;
    mutable uint64_t choicesSeen_ = 0;  // the settings page's generation last taken in
    mutable Status status_ = Status::Authorized;
    Status answer_ = Status::Authorized;
    int prompts_ = 0;
};

}  // namespace media
