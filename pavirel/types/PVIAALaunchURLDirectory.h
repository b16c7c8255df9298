#pragma once
// PVIAALaunchURLDirectory — where a peer finds the inter-app launch URL the hub published
// for it and asks to hear when that URL changes, and where a hosted source records the
// URL it reached another app by: the process's launch-URL manager, the first one a
// controller makes, installed here for the rest of the process. The model and the ports
// reach the manager only through this, so they need nothing of the controller.
// Main thread (install and shared() may be called from any thread).

#include <memory>
#include <optional>
#include <string>

class PVIAALaunchURLManagerDelegate;
class PVPeer;

class PVIAALaunchURLDirectory {
  public:
    virtual ~PVIAALaunchURLDirectory() = default;

    virtual std::optional<std::string> iaaLaunchURLForPeer(const std::shared_ptr<PVPeer>& peer) const = 0;
    // The URL through which this app hosts `peer`'s unit (nullopt: it hosts it no more).
    virtual void setIAALaunchURL(const std::optional<std::string>& url, const std::shared_ptr<PVPeer>& peer) = 0;
    // `delegate` (held weakly) hears before and after `peer`'s URL changes.
    virtual void addDelegate(const std::shared_ptr<PVIAALaunchURLManagerDelegate>& delegate,
                             const std::shared_ptr<PVPeer>& peer) = 0;
    // By address, so that a peer being destroyed can still leave.
    virtual void removeDelegate(const PVIAALaunchURLManagerDelegate* delegate, const PVPeer* peer) = 0;

    // The process's directory; null until one is installed.
    static std::shared_ptr<PVIAALaunchURLDirectory> shared();
    // Installs `directory` unless one is installed already (true when it was). An installed
    // directory is never let go: peers ask for it in their destructors, also at exit.
    static bool install(std::shared_ptr<PVIAALaunchURLDirectory> directory);
};
