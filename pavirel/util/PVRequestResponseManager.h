#pragma once
// PVRequestResponseManager — named remote calls between apps on the bus. A request (name,
// optional sub-name, optional property-list data) goes to a peer as the message dictionary
// {"request": {...}}; the peer's one listener for that name answers with {"response": ...}.
//
// What a caller may rely on:
// - Message IDs count 0, 1, 2, ... per manager across all peers.
// - A request with a response block gets exactly one call: the answer (data possibly
//   null, no error) or, 0.5 s after sending, the error "PVRequestResponseError" code 1.
// - Only a response from the peer the request went to completes it; others are dropped.
// - Every request received is answered, without "data" when nobody listens or the
//   listener has gone away. A listener under a bare name also gets every sub-name.
// - The tables and every callback live on the main queue: dictionaries delivered on
//   another thread move to main before they are looked at, and requests sent from another
//   thread register their block on main before the message leaves.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pavirel/util/PVRequestListener.h"
#include "pavirel/util/PVRequestPeer.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

inline constexpr const char* kPVRequestResponseErrorDomain = "PVRequestResponseError";

class PVRequestResponseManager : public fnd::Object {
  public:
    using ResponseBlock =
        std::function<void(const std::optional<fnd::Value>& data, const std::optional<fnd::Error>& error)>;
    static constexpr double kTimeout = 0.5;

    // The first manager ever made becomes the default manager for the life of the process.
    static std::shared_ptr<PVRequestResponseManager> make(
        std::shared_ptr<PVRequestResponseController> controller);
    static std::shared_ptr<PVRequestResponseManager> defaultManager();

    void sendRequest(const std::string& name, const std::optional<std::string>& subName,
                     const std::optional<fnd::Value>& data, const std::shared_ptr<PVRequestPeer>& peer,
                     ResponseBlock response);

    // One listener per name and sub-name; a second one (or a sub-named one under a name
    // held bare) is a programming error that logs and stops the process. A registration
    // under the name whose listener has gone away is replaced instead.
    void addListener(const std::weak_ptr<PVRequestListenerDelegate>& listener, const std::string& name,
                     const std::optional<std::string>& subName);
    // Removes the first registration (in registration order) of `listener`, one per call,
    // and every registration whose listener has gone away.
    void removeListener(const std::weak_ptr<PVRequestListenerDelegate>& listener);
    static std::string listenerIDForName(const std::string& name, const std::optional<std::string>& subName);
    // The registration under the bare name if there is one, else the one under the listener ID.
    const PVRequestListener* listenerForName(const std::string& name,
                                             const std::optional<std::string>& subName) const;

    // The inner dictionaries of received {"request": ...} / {"response": ...} messages.
    void didReceiveRequest(const fnd::Dictionary& request, const std::shared_ptr<PVRequestPeer>& peer);
    void didReceiveResponse(const fnd::Dictionary& response, const std::shared_ptr<PVRequestPeer>& peer);

    size_t waitingRequestCount() const { return waiting_.size(); }
    uint64_t nextMessageID() const { return idCounter_; }

  private:
    explicit PVRequestResponseManager(std::shared_ptr<PVRequestResponseController> controller)
        : controller_(std::move(controller)) {}
    struct Waiting {
        ResponseBlock block;
        std::weak_ptr<PVRequestPeer> peer;
        std::string name;
        std::string peerName;
    };
    void registerWaiting(uint64_t messageID, Waiting waiting);
    // Runs `work` now on main, else later on main (while this manager lives).
    void onMain(std::function<void(PVRequestResponseManager&)> work);
    void timeOut(uint64_t messageID);
    void answerRequest(const fnd::Dictionary& request, const std::shared_ptr<PVRequestPeer>& peer);
    void completeRequest(const fnd::Dictionary& response, const std::shared_ptr<PVRequestPeer>& peer);
    std::shared_ptr<PVRequestPeer> selfPeer() const;

    std::shared_ptr<PVRequestResponseController> controller_;
    std::atomic<uint64_t> idCounter_{0};
    std::map<uint64_t, Waiting> waiting_;  // main queue only
    std::vector<std::pair<std::string, PVRequestListener>>
        listeners_;  // main queue only, in registration order
};
