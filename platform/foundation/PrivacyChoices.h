#pragma once
// fnd::PrivacyChoices — the user's standing answers about what the app may reach (music
// library, photos, camera, microphone), as the desktop's settings page for the app sets
// them. They stand for the phone's privacy settings: a refusal given at a prompt is undone
// here, and only here.
//
// A caller may rely on:
// - choice() is the answer the user set on the page, nullopt when the user never set one
//   (then the permission keeps the answer given at its prompt, or the environment's, or
//   the desktop's default: granted);
// - a choice is on disk (a suite of the sandbox's preferences, "PrivacyChoices") before
//   setChoice() returns, so it holds at the next launch;
// - generation() changes with every setChoice(): a permission that cached its status
//   compares it to take a new choice in at its next use;
// - thread-safe.

#include <cstdint>
#include <optional>

namespace fnd {

class PrivacyChoices {
  public:
    enum class Service { MusicLibrary, Photos, Camera, Microphone };
    static constexpr const char* kSuiteName = "PrivacyChoices";

    static std::optional<bool> choice(Service service);
    static void setChoice(Service service, bool allowed);
    static uint64_t generation();

    // The key a service's choice is stored under.
    static const char* key(Service service);
};

}  // namespace fnd
