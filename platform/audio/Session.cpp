/*
 * Keeps the process-wide audio session as a mutex-guarded record of category, options, activation,
 * preferred buffer duration and rate, record permission and observers. Setters check their input
 * before locking and report a refusal through an optional fnd::Error. post() copies the matching
 * observers under the lock and calls them after releasing it, so an observer may call back into
 * the session without deadlocking. Record permission is refreshed from fnd::PrivacyChoices before
 * each read, whenever that store's generation has changed.
 */
#include "platform/audio/Session.h"

#include "platform/foundation/PrivacyChoices.h"

namespace audio {

namespace {
constexpr const char* kSessionErrorDomain = "audio.session";
void fail(fnd::Error* error, int64_t code, const std::string& text) {
    if (error) *error = fnd::Error(kSessionErrorDomain, code, text);
}
}  // namespace

Session& Session::shared() {
    // The session is allocated once and never deleted, so it stays valid for code that runs during
    // static destruction.
    static Session& s = *new Session;
    return s;
}

bool Session::setCategory(Category category, uint32_t options, fnd::Error* error) {
    constexpr uint32_t known =
        optionMixWithOthers | optionDuckOthers | optionAllowBluetooth | optionDefaultToSpeaker;
    // Any bit outside the four known options refuses the whole call and leaves the stored category
    // unchanged: 0x10 fails, while 0x3 is accepted.
    if (options & ~known) {
        fail(error, -50, "Unknown audio session category options");
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    category_ = category;
    options_ = options;
    return true;
}

Session::Category Session::category() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return category_;
}

uint32_t Session::categoryOptions() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return options_;
}

bool Session::setActive(bool active, fnd::Error*) {
    std::lock_guard<std::mutex> guard(mutex_);
    active_ = active;
    return true;
}

bool Session::isActive() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return active_;
}

bool Session::setPreferredIOBufferDuration(double seconds, fnd::Error* error) {
    // The range is written negated, so NaN, which fails both comparisons, is refused too.
    if (!(seconds >= 0.0005 && seconds <= 0.5)) {
        fail(error, -50, "IO buffer duration out of range");
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    preferredIO_ = seconds;
    return true;
}

double Session::preferredIOBufferDuration() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return preferredIO_;
}

bool Session::setPreferredSampleRate(double rate, fnd::Error* error) {
    if (!(rate >= 8000 && rate <= 192000)) {
        fail(error, -50, "Sample rate out of range");
        return false;
    }
    bool changed;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // changed is decided under the lock, but the notification goes out after the lock is
        // released, because post() takes the same mutex. Setting the same rate again posts
        // nothing.
        changed = preferredRate_ != rate;
        preferredRate_ = rate;
    }
    if (changed) postRouteChange(RouteChangeReason::RouteConfigurationChange);
    return true;
}

double Session::preferredSampleRate() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return preferredRate_;
}

// The caller must hold mutex_. The mutable members let const readers refresh the cache.
void Session::takeInPrivacyChoiceLocked() const {
    const uint64_t generation = fnd::PrivacyChoices::generation();
    // The stored choice is re-read only on the first call or after the generation has moved. An
    // absent choice leaves permission_ as it was, so a prompt answer stands until a choice is
    // stored.
    if (!choiceChecked_ || choicesSeen_ != generation) {
        choiceChecked_ = true;
        choicesSeen_ = generation;
        if (auto allowed = fnd::PrivacyChoices::choice(fnd::PrivacyChoices::Service::Microphone))
            permission_ = *allowed ? RecordPermission::Granted : RecordPermission::Denied;
    }
}

Session::RecordPermission Session::recordPermission() const {
    std::lock_guard<std::mutex> guard(mutex_);
    takeInPrivacyChoiceLocked();
    return permission_;
}

void Session::requestRecordPermission(const std::function<void(bool)>& done) {
    bool granted;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        takeInPrivacyChoiceLocked();
        // Only an undetermined permission takes the configured answer; Denied or Granted is kept.
        // The callback runs after the lock is released, on the calling thread.
        if (permission_ == RecordPermission::Undetermined)
            permission_ = permissionAnswer_ ? RecordPermission::Granted : RecordPermission::Denied;
        granted = permission_ == RecordPermission::Granted;
    }
    if (done) done(granted);
}

void Session::setRecordPermissionAnswer(bool granted) {
    std::lock_guard<std::mutex> guard(mutex_);
    permissionAnswer_ = granted;
}

Session::Token Session::addInterruptionObserver(Observer observer) {
    std::lock_guard<std::mutex> guard(mutex_);
    observers_.push_back({nextToken_, true, std::move(observer)});
    // Both kinds draw tokens from one counter starting at 1, so removeObserver() needs no kind.
    return nextToken_++;
}

Session::Token Session::addRouteChangeObserver(Observer observer) {
    std::lock_guard<std::mutex> guard(mutex_);
    observers_.push_back({nextToken_, false, std::move(observer)});
    return nextToken_++;
}

void Session::removeObserver(Token token) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::erase_if(observers_, [&](const Entry& e) { return e.token == token; });
}

void Session::postInterruption(InterruptionType type, uint32_t options) {
    fnd::Dictionary info;
    info.set(interruptionTypeKey, fnd::Value(int64_t(type)));
    // Only an Ended interruption carries option bits such as interruptionOptionShouldResume.
    if (type == InterruptionType::Ended) info.set(interruptionOptionKey, fnd::Value(int64_t(options)));
    post(true, info);
}

void Session::postRouteChange(RouteChangeReason reason) {
    fnd::Dictionary info;
    info.set(routeChangeReasonKey, fnd::Value(int64_t(reason)));
    post(false, info);
}

void Session::post(bool interruption, const fnd::Dictionary& info) {
    std::vector<Observer> due;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& e : observers_)
            if (e.interruption == interruption) due.push_back(e.observer);
    }
    // An observer removed during delivery still gets this notification, because the copy was taken
    // before.
    for (const auto& o : due) o(info);
}

void Session::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    category_ = Category::SoloAmbient;
    options_ = 0;
    active_ = false;
    preferredIO_ = 1024.0 / 44100.0;
    preferredRate_ = 44100.0;
    permission_ = RecordPermission::Undetermined;
    // Clearing choiceChecked_ makes the next permission read consult the privacy choices again.
    choiceChecked_ = false;
    permissionAnswer_ = true;
    observers_.clear();
}

}  // namespace audio
