#pragma once
// Test helper: a tools/bus-hub child process (see BusPeerProgram: its own sandbox, commands
// through a named pipe, bounded waits) and its JSON event lines. An app trusts the hub's
// graphs once trustIn() has put the hub's public key into that app's sandbox.

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pavirel/util/PVHubTrustStore.h"
#include "tests/testing/BusPeerProgram.h"

namespace lktest {

class BusHub : public BusPeerProgram {
  public:
    using Json = nlohmann::json;
    BusHub(const std::filesystem::path& dir, uint16_t discoveryPort, std::vector<std::string> args = {},
           std::vector<std::string> extraEnv = {})
        : BusPeerProgram(std::string(LK_BINARY_DIR) + "/tools/bus-hub", dir, "hub", discoveryPort,
                         std::move(args), std::move(extraEnv)) {}

    // The next event named `name` after the one last returned that `match` accepts, waiting
    // at most `seconds` (times kLoadAllowance, as every wait on a child); null when none came.
    Json next(const std::string& name, const std::function<bool(const Json&)>& match = {},
              double seconds = 15) {
        const auto deadline = after(seconds * kLoadAllowance);
        for (;;) {
            auto& lines = child().lines;
            for (; cursor_ < lines.size(); ++cursor_) {
                Json j = Json::parse(lines[cursor_], nullptr, false);
                if (j.is_discarded() || j.value("event", "") != name || (match && !match(j))) continue;
                ++cursor_;
                return j;
            }
            const double left =
                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return nullptr;
            // Reads one more line at least (or times out).
            const size_t before = lines.size();
            child().waitFor("\n-never-", std::min(left, 0.2));
            if (lines.size() == before && std::chrono::steady_clock::now() >= deadline) return nullptr;
        }
    }
    // Copies the hub's public key (named by its "ready" event, which must have been read)
    // into the hub trust store of the app whose sandbox is `sandbox`.
    bool trustIn(const std::filesystem::path& sandbox) {
        std::string key;
        for (const auto& l : child().lines) {
            Json j = Json::parse(l, nullptr, false);
            if (!j.is_discarded() && j.value("event", "") == "ready") key = j.value("publicKey", "");
        }
        if (key.empty()) return false;
        const auto store = sandbox / "Library/Preferences" / PVHubTrustStore::kDirectoryName;
        std::error_code ec;
        std::filesystem::create_directories(store, ec);
        std::filesystem::copy_file(key, store / (std::string("bus-hub") + PVHubTrustStore::kKeyExtension),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    }
    // Every event named `name` read so far.
    size_t countEvents(const std::string& name) const {
        size_t n = 0;
        for (const auto& l : const_cast<BusHub*>(this)->child().lines) {
            Json j = Json::parse(l, nullptr, false);
            n += !j.is_discarded() && j.value("event", "") == name;
        }
        return n;
    }

  private:
    size_t cursor_ = 0;
};

}  // namespace lktest
