#pragma once
// BusHubApps — the apps on the bus as the hub sees them: the peer model's registry of the
// apps that appeared (with metadata), looked up by name, described as JSON and sent to.
// Main thread.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class DBPeer;
class PVPeer;
class PVRegistry;

class BusHubApps {
  public:
    explicit BusHubApps(std::shared_ptr<PVRegistry> registry);

    PVRegistry& registry() const { return *registry_; }

    // An app that appeared on the bus: added to the registry (or its bus peer renewed) and
    // reported as "appeared"; one without metadata is "ignored".
    void appeared(const std::shared_ptr<DBPeer>& bus);
    // The "peers" event: every app present.
    void list() const;

    // The present app of this name that can be sent to, or null.
    std::shared_ptr<PVPeer> app(const std::string& name) const;
    // The same; an "error" event for `command` when there is none.
    std::shared_ptr<PVPeer> appOrError(const std::string& name, const char* command) const;
    bool send(const std::shared_ptr<PVPeer>& peer, const std::vector<uint8_t>& message) const;

    nlohmann::json describe(const PVPeer& p) const;
    static std::string metadataText(const DBPeer& bus, const char* key);

  private:
    std::shared_ptr<PVRegistry> registry_;
};
