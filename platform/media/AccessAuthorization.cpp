/*
 * Decides and caches one permission's status under a mutex. The first decision reads the
 * environment variable. When a service is given, the user's privacy choice for it overrides the
 * status whenever the choices' generation has moved. request() turns a not-determined status into
 * the stored answer and counts the prompt, then posts the status to the main queue outside the
 * lock.
 */
#include "platform/media/AccessAuthorization.h"

#include <cstdlib>
#include <cstring>

#include "platform/dispatch/Queue.h"

namespace media {

// Absent or unknown text gives nullopt, so the caller's default applies.
std::optional<AccessAuthorization::Status> AccessAuthorization::parse(const char* text) {
    if (!text) return std::nullopt;
    if (std::strcmp(text, "notDetermined") == 0) return Status::NotDetermined;
    if (std::strcmp(text, "restricted") == 0) return Status::Restricted;
    if (std::strcmp(text, "denied") == 0) return Status::Denied;
    if (std::strcmp(text, "authorized") == 0) return Status::Authorized;
    return std::nullopt;
}

// Runs with mutex_ held. The environment is read only on the first decision. Later generation
// changes only ask the privacy choice again, so a status set by a test survives until the user
// makes a choice. With no choice for the service, the status stays as it was.
void AccessAuthorization::decideLocked() const {
    const uint64_t generation = fnd::PrivacyChoices::generation();
    if (decided_ && choicesSeen_ == generation) return;
    const bool first = !decided_;
    decided_ = true;
    choicesSeen_ = generation;
    if (service_) {
        if (auto allowed = fnd::PrivacyChoices::choice(*service_)) {
            status_ = *allowed ? Status::Authorized : Status::Denied;
            return;
        }
    }
    if (first) status_ = parse(std::getenv(variable_.c_str())).value_or(Status::Authorized);
}

AccessAuthorization::Status AccessAuthorization::status() const {
    std::lock_guard lock(mutex_);
    decideLocked();
    return status_;
}

int AccessAuthorization::promptsShown() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

void AccessAuthorization::request(std::function<void(Status)> completion) {
    Status answer;
    {
        std::lock_guard lock(mutex_);
        decideLocked();
        if (status_ == Status::NotDetermined) {
            // The user answers the prompt once; the answer stays.
            ++prompts_;
            status_ = answer_;
        }
        answer = status_;
    }
    if (!completion) return;
    // Posted even when the status was already known, so the completion always runs after request()
    // returns.
    dispatch::Queue::main().async([completion = std::move(completion), answer] { completion(answer); });
}

void AccessAuthorization::setForTesting(Status status, Status answer) {
    std::lock_guard lock(mutex_);
    decided_ = true;
    choicesSeen_ = fnd::PrivacyChoices::generation();  // until the user's next choice
    status_ = status;
    answer_ = answer;
    prompts_ = 0;
}

void AccessAuthorization::resetForTesting() {
    std::lock_guard lock(mutex_);
    decided_ = false;
    answer_ = Status::Authorized;
    prompts_ = 0;
}

}  // namespace media
