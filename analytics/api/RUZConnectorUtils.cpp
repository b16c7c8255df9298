/*
 * Holds the fixed tables of origins, event names, parameter keys and user-property names, along
 * with the predicates that check a name or origin against them. Each table is built on its first
 * call into a heap object that is never freed, so the returned references stay valid while the
 * process exits. The set type uses std::less<>, so a std::string_view can be looked up without
 * building a std::string. User-property names are also searched with regular expressions, which
 * are compiled once from blacklistedUserPropertyPatterns() and reused on every later call.
 */
#include "analytics/api/RUZConnectorUtils.h"

#include <regex>

namespace {

using RUZConnectorUtilsSet = std::set<std::string, std::less<>>;

// The patterns are compiled on the first call, under the language's one-time initialization of
// function-local statics. Every later call returns the same compiled vector.
const std::vector<std::regex>& RUZConnectorUtilsCompiledPatterns() {
    static const auto* compiled = [] {
        auto* out = new std::vector<std::regex>();
        for (const auto& pattern : RUZConnectorUtils::blacklistedUserPropertyPatterns())
            out->emplace_back(pattern, std::regex::ECMAScript);
        return out;
    }();
    return *compiled;
}

}  // namespace

// The tables live for the process: components may still ask while it exits.
const RUZConnectorUtilsSet& RUZConnectorUtils::allowedListenerOrigins() {
    static const auto* set = new RUZConnectorUtilsSet{"ziam", "crash", "zlx"};
    return *set;
}

const RUZConnectorUtilsSet& RUZConnectorUtils::blacklistedOrigins() {
    static const auto* set = new RUZConnectorUtilsSet{"auto", "app", "az"};
    return *set;
}

const RUZConnectorUtilsSet& RUZConnectorUtils::blacklistedEventNames() {
    static const auto* set = new RUZConnectorUtilsSet{"_e", "_f", "_iap", "_s", "_au"};
    return *set;
}

const RUZConnectorUtilsSet& RUZConnectorUtils::blacklistedParameters() {
    static const auto* set = new RUZConnectorUtilsSet{"_r", "_dbg"};
    return *set;
}

const RUZConnectorUtilsSet& RUZConnectorUtils::blacklistedUserProperties() {
    static const auto* set = new RUZConnectorUtilsSet{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
    return *set;
}

const std::vector<std::string>& RUZConnectorUtils::blacklistedUserPropertyPatterns() {
    // Both patterns are anchored at both ends and use upper-case [A-Z], so the whole name must
    // match. For example, "_ltv_USD" matches, while "_ltv_usd", "_ltv_USDX" and "x_ltv_USD" do
    // not. The second pattern matches "_cc1" to "_cc5" only, so "_cc0", "_cc6" and "_cc12" pass.
    static const auto* patterns = new std::vector<std::string>{"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"};
    return *patterns;
}

const RUZConnectorUtilsSet& RUZConnectorUtils::hiddenEventNames() {
    static const auto* set = new RUZConnectorUtilsSet{
        "_xa",   "_xu", "_aq",      "_aa",        "_ai",           "_ac",          "campaign_details",
        "_iapx", "_ug", "_exp_set", "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
    return *set;
}

bool RUZConnectorUtils::isOriginAllowed(std::string_view origin) {
    // This is a blacklist: any origin not listed passes, including the empty string.
    return !blacklistedOrigins().contains(origin);
}

bool RUZConnectorUtils::isAppOrigin(std::string_view origin) {
    // The prefix needs the '+', so "apple" does not count as the app.
    return origin == "app" || origin.starts_with("app+");
}

bool RUZConnectorUtils::isListenerOriginAllowed(std::string_view origin) {
    return allowedListenerOrigins().contains(origin);
}

bool RUZConnectorUtils::isEventNameAllowedForListeners(std::string_view name) {
    return !hiddenEventNames().contains(name);
}

bool RUZConnectorUtils::shouldLogEventWithName(std::string_view name, const fnd::Dictionary& parameters) {
    // The empty name is rejected first. The loop then walks the blacklisted keys rather than the
    // parameters, so each check costs one lookup per blacklisted key, whatever the size of the
    // dictionary.
    if (name.empty() || blacklistedEventNames().contains(name)) return false;
    for (const auto& key : blacklistedParameters())
        if (parameters.contains(key)) return false;
    return true;
}

bool RUZConnectorUtils::isUserPropertyAllowed(std::string_view name, std::string_view origin) {
    if (name.empty()) return false;
    // "_ln" is decided before the blacklist lookup because it is also in that set. Put after the
    // lookup, it would be refused for every origin.
    if (name == "_ln") return origin == "zcm" || origin == "ziam";
    if (blacklistedUserProperties().contains(name)) return false;
    // The name is copied into a std::string because regex_search is called here with a string
    // argument.
    const std::string text(name);
    for (const auto& pattern : RUZConnectorUtilsCompiledPatterns())
        if (std::regex_search(text, pattern)) return false;
    return true;
}
