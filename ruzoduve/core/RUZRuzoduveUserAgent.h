#pragma once
// RUZRuzoduveUserAgent — one space-separated string of "name/version" pairs naming every
// registered SDK library and describing the environment (platform, SDK build, App Store
// build, deployment, device, OS version, Swift runtime, tools build). Environment pairs
// replace library entries of the same name; pairs without a value are left out; the
// pairs are sorted case-insensitively. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class RUZRuzoduveUserAgent {
  public:
    void setValue(std::string version, std::string component);
    std::string ruzoduveUserAgent();
    const fnd::Dictionary& environmentComponents();
    static fnd::Dictionary currentEnvironmentComponents();
    void reset();

  private:
    std::mutex mutex_;
    fnd::Dictionary valuesByComponent_;
    std::optional<fnd::Dictionary> environment_;
    std::optional<std::string> cached_;
};
