#pragma once
// PVPeerActivation — bringing another app (or this one) to the front.
//
// What a caller may rely on:
// - A target on this device (or without a bus peer) is opened by its launch URL while this
//   app is active; otherwise the other apps that can do it are asked with the 13-type
//   message (never the target itself, and only apps on the target's device).
// - Launch URLs come from other apps and are outside input: only a URL whose scheme ends in
//   ".pavirel" is opened; any other is logged and dropped.
// - activate(peer, delay, completion): the completion runs once: at once when the target
//   is in the front already, when it comes to the front, or delay + 10 s later with
//   "PVPavirelControllerErrorDomain" code 1 ("Launching peer %@ timed out.").
// Main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/KeyValueObservation.h"

class PVPavirelController;
class PVPeer;
class PVPort;

// Whether the URL's scheme ends in ".pavirel" (the scheme every bus app registers).
bool PVURLHasPavirelScheme(const std::string& url);

class PVPeerActivation {
  public:
    using Completion = std::function<void(const std::optional<fnd::Error>&)>;
    static constexpr double kActivationTimeout = 10.0;
    static constexpr int64_t kTimedOutErrorCode = 1;

    explicit PVPeerActivation(PVPavirelController& controller) : c_(controller) {}

    void executeActivatePeer(const std::shared_ptr<PVPeer>& target);
    void activatePeer(const std::shared_ptr<PVPeer>& target, double delay, Completion completion);
    void activatePeer(const std::shared_ptr<PVPeer>& target, double delay, Completion completion,
                      bool launchPavirelFirst);
    void activatePort(const std::shared_ptr<PVPort>& port);
    static bool openPeerLaunchURL(const std::string& url);

  private:
    struct Pending;
    PVPavirelController& c_;
    dispatch::Cancellable delayed_;
};
