#pragma once
// fnd::Device — the identity of the device the app believes it runs on: a tablet of the
// phone platform, never the Linux host, so every code path that asks for the system
// version, the model or the interface idiom takes its device branch.
//
// The profile comes from "device.plist" in the main bundle's resources (keys
// "ModelIdentifier", "Model", "SystemName", "SystemVersion", "SystemBuild",
// "InterfaceIdiom" ("pad" or "phone"), "DeviceName"), then from the environment, which
// wins: LARKSPAN_DEVICE_MODEL (model identifier, "iPhone12,1"), LARKSPAN_DEVICE_MODEL_NAME,
// LARKSPAN_SYSTEM_NAME, LARKSPAN_SYSTEM_VERSION, LARKSPAN_SYSTEM_BUILD,
// LARKSPAN_DEVICE_IDIOM, LARKSPAN_DEVICE_NAME and LARKSPAN_VENDOR_ID. A missing or
// unreadable profile, or a value that makes no sense, falls back to the built-in profile
// with a log line; loading never fails.
//
// The vendor identifier is a name-based UUID of the host's machine id, so it is stable
// across runs of this installation and differs between machines.

#include <optional>
#include <string>

#include "platform/foundation/UUID.h"

namespace fnd {

enum class UserInterfaceIdiom { Unspecified = -1, Phone = 0, Pad = 1 };

struct OperatingSystemVersion {
    int major = 0, minor = 0, patch = 0;
    auto operator<=>(const OperatingSystemVersion&) const = default;
    // "17.4" or "17.4.1"; nullopt when the text is no version.
    static std::optional<OperatingSystemVersion> parse(const std::string& text);
};

class Device {
  public:
    // The process's device, loaded on first use from the main bundle's resources.
    static Device current();
    // Replaces the process's device (nullopt reloads it on next use), for tests.
    static void setCurrent(std::optional<Device> device);
    // Loads the profile from a resources directory, applying the environment overrides.
    static Device load(const std::string& resourcesDirectory);
    // The built-in profile.
    static Device defaults();

    const std::string& name() const { return name_; }
    const std::string& model() const { return model_; }  // "iPad"
    const std::string& localizedModel() const { return model_; }
    const std::string& modelIdentifier() const { return modelIdentifier_; }  // "iPad8,1"
    const std::string& systemName() const { return systemName_; }
    const std::string& systemVersion() const { return systemVersion_; }
    const std::string& systemBuild() const { return systemBuild_; }
    OperatingSystemVersion operatingSystemVersion() const;
    UserInterfaceIdiom userInterfaceIdiom() const { return idiom_; }
    const UUID& identifierForVendor() const { return vendorIdentifier_; }
    bool isSimulator() const { return false; }

  private:
    std::string name_, model_, modelIdentifier_, systemName_, systemVersion_, systemBuild_;
    UserInterfaceIdiom idiom_ = UserInterfaceIdiom::Pad;
    UUID vendorIdentifier_;
};

}  // namespace fnd
