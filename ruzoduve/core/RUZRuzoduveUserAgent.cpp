/*
 * Builds the user-agent string from library versions given to setValue plus an environment
 * dictionary that is computed once. The joined string is cached until setValue or reset clears it.
 * One mutex guards all state.
 */
#include "ruzoduve/core/RUZRuzoduveUserAgent.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/CaselessText.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

namespace {

// The current locale's case-insensitive order, ties broken by the exact text so the result
// is stable.
bool RUZRuzoduveUserAgentLess(const std::string& a, const std::string& b) {
    // For example, "swift/true" sorts before "Xcode/1" by the caseless comparison. "B/1" and "b/1"
    // compare equal caselessly and fall back to byte order, which puts "B/1" first.
    const int order = fnd::caseless::localizedCompare(a, b);
    return order != 0 ? order < 0 : a < b;
}

}  // namespace

void RUZRuzoduveUserAgent::setValue(std::string version, std::string component) {
    std::lock_guard lock(mutex_);
    valuesByComponent_.set(std::move(component), std::move(version));
    cached_.reset();
}

fnd::Dictionary RUZRuzoduveUserAgent::currentEnvironmentComponents() {
    fnd::Dictionary env;
    // The build keys are added only when Info.plist holds them as strings.
    auto info = [](const char* key) { return fnd::Bundle::main().objectForInfoDictionaryKey(key); };
    env.set("apple-platform", VDUAppEnvironmentUtil::applePlatform());
    if (auto v = info("DTSDKBuild"); v.isString()) env.set("apple-sdk", v.string());
    env.set("appstore", VDUAppEnvironmentUtil::isFromAppStore() ? "true" : "false");
    env.set("deploy", VDUAppEnvironmentUtil::deploymentType());
    if (auto model = VDUAppEnvironmentUtil::deviceModel()) env.set("device", *model);
    env.set("os-version", VDUAppEnvironmentUtil::systemVersion());
    env.set("swift", VDUAppEnvironmentUtil::hasSwiftRuntime() ? "true" : "false");
    if (auto v = info("DTXcodeBuild"); v.isString()) env.set("xcode", v.string());
    return env;
}

const fnd::Dictionary& RUZRuzoduveUserAgent::environmentComponents() {
    std::lock_guard lock(mutex_);
    // Computed on first use and kept for the object's lifetime; reset does not recompute it.
    if (!environment_) environment_ = currentEnvironmentComponents();
    return *environment_;
}

std::string RUZRuzoduveUserAgent::ruzoduveUserAgent() {
    // Called before taking mutex_ because environmentComponents locks mutex_ itself, and
    // std::mutex is not recursive.
    const fnd::Dictionary& env = environmentComponents();
    std::lock_guard lock(mutex_);
    if (cached_) return *cached_;
    fnd::Dictionary all = valuesByComponent_;
    // Environment entries overwrite library entries of the same name. For example, {ruzo-ios:
    // 8.1.0} merged with {swift: true} yields "ruzo-ios/8.1.0 swift/true" after sorting.
    for (const auto& [k, v] : env) all.set(k, v);
    std::vector<std::string> pairs;
    for (const auto& [k, v] : all) pairs.push_back(k + "/" + v.stringValue());
    std::sort(pairs.begin(), pairs.end(), RUZRuzoduveUserAgentLess);
    std::string out;
    for (const auto& p : pairs) {
        if (!out.empty()) out += ' ';
        out += p;
    }
    cached_ = out;
    return out;
}

void RUZRuzoduveUserAgent::reset() {
    // The environment is read outside the lock. It then replaces every library entry, including
    // the "ruzo-ios" one, and the cached string is cleared.
    auto env = currentEnvironmentComponents();
    std::lock_guard lock(mutex_);
    valuesByComponent_ = env;
    cached_.reset();
}
