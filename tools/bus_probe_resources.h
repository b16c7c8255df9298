/*
 * Handles bus-probe's "serve" and "load" commands, given the verb, the rest of the command line,
 * the local endpoint, a peer lookup and a line printer. The resource host and the resource manager
 * are each made from the endpoint on first use and then reused, so the endpoint passed later does
 * not affect them. Load results come back later through the manager's completion, which reads the
 * file the manager stored.
 */
#pragma once
// bus-probe's resource commands: "serve FILE" registers a file's bytes with this app's
// resource host ("served ID bytes=N sha1=HEX", of the bytes it serves); "load PEER ID" loads that resource of
// another app through the resource manager ("loaded PEER ID bytes=N sha1=HEX file=PATH" or "load-failed PEER
// ID domain=D code=C").
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "pavirel/resources/PVPeerResourceHost.h"
#include "pavirel/resources/PVPeerResourceManager.h"
#include "pavirel/types/PVPeer.h"
#include "platform/foundation/FileManager.h"
#include "platform/security/Digest.h"

class ProbeResources {
  public:
    using Say = std::function<void(const std::string&)>;
    using PeerNamed = std::function<std::shared_ptr<PVPeer>(const std::string&)>;

    void command(const std::string& verb, std::istream& in, const std::shared_ptr<DBLocalEndpoint>& endpoint,
                 const PeerNamed& peerNamed, const Say& say) {
        if (verb == "serve") {
            std::string path;
            std::getline(in >> std::ws, path);
            // Reads at most 16u << 20 bytes (16 MiB); a file that cannot be read within that limit
            // reports serve-failed.
            auto bytes = fnd::FileManager::defaultManager().contentsOfFile(path, 16u << 20);
            if (!bytes.ok()) return say("serve-failed " + path);
            if (!host_) host_ = PVPeerResourceHost::make(endpoint);
            // The shared bytes stay in served_ for as long as this object lives, so the host can
            // keep serving them.
            served_.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)));
            const uint32_t id = host_->addImageResource(served_.back());
            // The reported size and SHA-1 are of the stored resource, so they can differ from
            // those of the file on disk.
            const auto stored = host_->resourceWithID(id);  // re-encoded through the platform image type
            say("served " + std::to_string(id) + " bytes=" + std::to_string(stored->size()) +
                " sha1=" + security::hexString(security::sha1(*stored)));
        } else if (verb == "load") {
            std::string peerName;
            uint32_t id = 0;
            in >> peerName >> id;
            auto peer = peerNamed(peerName);
            if (!peer) return say("load-failed " + peerName + " " + std::to_string(id) + " no-such-peer");
            if (!manager_) manager_ = PVPeerResourceManager::make(endpoint);
            // The completion captures a copy of the pointer, so it does not go through this
            // object.
            auto manager = manager_;
            manager_->startLoadOfResourceWithID(
                id, peer, [=](ui::ImagePtr image, const std::optional<fnd::Error>& e) {
                    const std::string what = peerName + " " + std::to_string(id);
                    // With no image and no error, the line reports an empty domain and code -1.
                    if (!image || e)
                        return say("load-failed " + what + " domain=" + (e ? e->domain() : "") +
                                   " code=" + std::to_string(e ? e->code() : -1));
                    const std::string path = manager->pathForResourceWithID(id, *peer);
                    auto file = fnd::FileManager::defaultManager().contentsOfFile(path);
                    // If the stored file cannot be read, the line reports 0 bytes and the SHA-1 of
                    // empty data.
                    const auto data = file.ok() ? *file : fnd::Data();
                    say("loaded " + what + " bytes=" + std::to_string(data.size()) +
                        " sha1=" + security::hexString(security::sha1(data)) + " file=" + path);
                });
        }
    }

  private:
    std::shared_ptr<PVPeerResourceHost> host_;
    std::shared_ptr<PVPeerResourceManager> manager_;
    std::vector<std::shared_ptr<const std::vector<uint8_t>>> served_;
};
