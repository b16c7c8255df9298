/*
 * Builds, once per process, the table that maps each numeric upload target to the URL its batches
 * are posted to. Three targets share a base URL, taken from the environment or the main bundle,
 * and differ only in their last path piece. One more target gets a fixed URL, and lookups of
 * targets outside the table yield no URL.
 */
#include "ruzoduve/data_transport/ZVRCOREndpoints.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/Bundle.h"

namespace {

std::string ZVRCOREndpointsBase() {
    std::string base;
    if (const char* env = std::getenv(kZVRCOREndpointsBaseURLEnvironmentKey); env && *env) {
        base = env;
    } else {
        auto value = fnd::Bundle::main().objectForInfoDictionaryKey(kZVRCOREndpointsBaseURLInfoKey);
        if (value.isString() && !value.string().empty()) base = value.string();
    }
    auto url = fnd::URL::parse(base);
    if (base.empty() || !url || (url->scheme() != "https" && url->scheme() != "http") || url->host().empty())
        base = "https://127.0.0.1:8743";
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// The upload path of a target, joined from its pieces.
std::string ZVRCOREndpointsPath(std::string_view name) {
    constexpr std::array<std::string_view, 2> kPrefix{"log", "v1"};
    std::string path;
    for (auto piece : kPrefix) path.append("/").append(piece);
    return path.append("/").append(name);
}

}  // namespace

std::map<int64_t, fnd::URL> ZVRCOREndpoints::buildUploadURLs() {
    std::map<int64_t, fnd::URL> urls;
    const std::string base = ZVRCOREndpointsBase();
    const std::pair<int64_t, std::string_view> targets[] = {{1000, "kvt"}, {1001, "zll"}, {1002, "csh"}};
    for (auto [target, name] : targets)
        if (auto url = fnd::URL::parse(base + ZVRCOREndpointsPath(name))) urls.emplace(target, *url);
    if (auto placeholder = fnd::URL::parse("https://127.0.0.1/dummy/api/very/long"))
        urls.emplace(1003, *placeholder);
    return urls;
}

const std::map<int64_t, fnd::URL>& ZVRCOREndpoints::uploadURLs() {
    // Built on first use under the language's thread-safe static initialization and never
    // destroyed; later changes to the configuration are not seen here.
    static const auto* urls = new std::map<int64_t, fnd::URL>(buildUploadURLs());
    return *urls;
}

std::optional<fnd::URL> ZVRCOREndpoints::uploadURLForTarget(int64_t target) {
    const auto& urls = uploadURLs();
    auto it = urls.find(target);
    if (it == urls.end()) return std::nullopt;
    return it->second;
}

std::string ZVRKVTBuildAPIKey() {
    // Kept as pieces, joined in an order of their own, so the key is not one string of the
    // binary.
    constexpr std::array<std::string_view, 6> kPieces{"qN4w",  "LkSp-t3lm", "Vx8dR2",
                                                      "h7Zc0", "Ya5mJ6pE",  "Ke1uB9s"};
    constexpr std::array<int, 6> kOrder{1, 3, 0, 5, 2, 4};
    std::string key;
    for (int i : kOrder) key.append(kPieces[size_t(i)]);
    return key;
}
