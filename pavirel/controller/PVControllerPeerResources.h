#pragma once
// PVControllerPeerResources — the controller's images: the resource host that serves this
// app's icon and port/trigger images to others, and the resource manager that loads other
// apps' images for the connection panel.
//
// What a caller may rely on:
// - requestPeerImageResources() loads a peer's missing images strictly one at a time, the
//   app icon (ID 1) first, each finished load starting the next; each ID is asked for at
//   most once per call, and a failed load ends the chain.
// - The host and the manager are made on first use, on the controller's endpoint.
// Main thread.

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "pavirel/controller/PVControllerServices.h"

class PVPavirelController;
class PVPeerResourceHost;
class PVPeerResourceManager;

// One load chain over a peer's missing images.
class PVPeerImageChain : public std::enable_shared_from_this<PVPeerImageChain> {
  public:
    using IDs = std::function<std::set<uint32_t>()>;
    using Done = std::function<void(bool failed)>;
    using StartLoad = std::function<void(uint32_t id, Done done)>;
    static constexpr uint32_t kAppIconID = 1;

    // `missing` answers the IDs still to load; `start` loads one and reports its end;
    // `loaded` runs after each image that arrived.
    static void run(IDs missing, StartLoad start, std::function<void()> loaded);

  private:
    void step(bool imageArrived, bool failed);
    IDs missing_;
    StartLoad start_;
    std::function<void()> loaded_;
    std::set<uint32_t> requested_;
};

class PVControllerPeerResources : public PVControllerResources {
  public:
    static constexpr int32_t kRetriesForever = 2147483647;
    explicit PVControllerPeerResources(std::weak_ptr<PVPavirelController> controller)
        : controller_(std::move(controller)) {}
    ~PVControllerPeerResources() override;

    bool hasImageResource(uint32_t resourceID, const std::shared_ptr<PVPeer>& peer) override;
    void loadPeerIcon(const std::shared_ptr<PVPeer>& peer, Completion completion) override;
    void startLoadOfResource(uint32_t resourceID, const std::shared_ptr<PVPeer>& peer, int32_t retries,
                             Completion completion) override;
    void iconOfPeerDidChange(const std::shared_ptr<PVPeer>& peer) override;
    void requestPeerImageResources(const std::shared_ptr<PVPeer>& peer) override;
    std::shared_ptr<const ui::Image> appIconOfPeer(const std::shared_ptr<PVPeer>& peer) override;
    void setAppIconOfPeer(const std::shared_ptr<PVPeer>& peer,
                          std::shared_ptr<const ui::Image> icon) override;
    void addImageResource(const PVPortImage& image) override;
    void removeImageResource(const PVPortImage& image) override;
    PVPortResourceHost* resourceHost() override;
    uint32_t appIconResourceID() const override;
    void cancelAll() override;
    std::shared_ptr<PVPeerImageResources> peerImageResources() override;

    // The IDs of a peer's images still missing: its triggers' images, then its audio ports' icons.
    std::set<uint32_t> allResourcesToLoadForPeer(const std::shared_ptr<PVPeer>& peer);

  private:
    PVPeerResourceManager* manager();
    PVPeerResourceHost* host() const;
    std::weak_ptr<PVPavirelController> controller_;
    std::shared_ptr<PVPeerResourceManager> manager_;
    mutable std::shared_ptr<PVPeerResourceHost> host_;
    // Icons the hub handed over, by peer (the weak pointer tells a reused address apart).
    std::map<const PVPeer*, std::pair<std::weak_ptr<PVPeer>, std::shared_ptr<const ui::Image>>> delivered_;
};
