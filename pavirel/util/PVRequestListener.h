#pragma once
// PVRequestListener — one registration with the request/response manager: who answers
// requests with a name (and, optionally, a sub-name). The listener is held weakly; once
// it has gone away the registration answers with no data until it is removed.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class PVRequestListenerDelegate {
  public:
    virtual ~PVRequestListenerDelegate() = default;
    // The response data for one request (nullopt: answer without data). `data` is the
    // request's data, or an empty dictionary when it had none. Main thread.
    virtual std::optional<fnd::Value> didReceiveRequest(const std::string& name,
                                                        const std::optional<std::string>& subName,
                                                        const fnd::Value& data) = 0;
};

class PVRequestListener {
  public:
    PVRequestListener(std::weak_ptr<PVRequestListenerDelegate> listener, std::string name,
                      std::optional<std::string> subName)
        : listener_(std::move(listener)), name_(std::move(name)), subName_(std::move(subName)) {}

    std::shared_ptr<PVRequestListenerDelegate> listener() const { return listener_.lock(); }
    void setListener(std::weak_ptr<PVRequestListenerDelegate> l) { listener_ = std::move(l); }
    // Whether this registration is for exactly `listener` (by owner, so also once it expired).
    bool isFor(const std::weak_ptr<PVRequestListenerDelegate>& listener) const {
        return !listener_.owner_before(listener) && !listener.owner_before(listener_);
    }
    bool listenerIsGone() const { return listener_.expired(); }
    const std::string& name() const { return name_; }
    const std::optional<std::string>& subName() const { return subName_; }

  private:
    std::weak_ptr<PVRequestListenerDelegate> listener_;
    std::string name_;
    std::optional<std::string> subName_;
};
