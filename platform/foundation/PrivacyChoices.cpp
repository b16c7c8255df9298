/*
 * Stores each service's answer as a Bool under a fixed key in the "PrivacyChoices" user-defaults
 * suite and reads back only that suite's persistent domain. After each write it bumps a
 * process-wide counter, so a caller holding a cached status can tell that some choice changed.
 */
#include "platform/foundation/PrivacyChoices.h"

#include <atomic>

#include "platform/foundation/UserDefaults.h"

namespace fnd {

namespace {
std::atomic<uint64_t>& privacyChoicesGeneration() {
    // The counter is never freed, so it stays valid even for code that runs during static
    // destruction.
    static std::atomic<uint64_t>* g = new std::atomic<uint64_t>(0);
    return *g;
}
}  // namespace

const char* PrivacyChoices::key(Service service) {
    switch (service) {
        case Service::MusicLibrary:
            return "musicLibrary";
        case Service::Photos:
            return "photos";
        case Service::Camera:
            return "camera";
        case Service::Microphone:
            return "microphone";
    }
    return "unknown";
}

std::optional<bool> PrivacyChoices::choice(Service service) {
    // The stored value only: a registered default of the app is no answer of the user's.
    const Dictionary stored = UserDefaults::suite(kSuiteName)->persistentDomain();
    const Value* v = stored.find(key(service));
    // A missing key, or a value of any other kind such as the string "true", counts as no choice.
    if (!v || v->kind() != Value::Kind::Bool) return std::nullopt;
    return v->boolValue();
}

void PrivacyChoices::setChoice(Service service, bool allowed) {
    auto suite = UserDefaults::suite(kSuiteName);
    suite->setBool(key(service), allowed);
    suite->synchronize();
    // The bump comes after synchronize(), so a reader that sees the new generation finds the
    // choice already written to the suite.
    privacyChoicesGeneration().fetch_add(1, std::memory_order_acq_rel);
}

uint64_t PrivacyChoices::generation() {
    return privacyChoicesGeneration().load(std::memory_order_acquire);
}

}  // namespace fnd
