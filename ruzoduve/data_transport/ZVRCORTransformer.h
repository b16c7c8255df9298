#pragma once
// ZVRCORTransformer — takes every event a transport sends, runs the transport's
// transformers on its queue "com.vodade.ZVRCORTransformer" and has the target's storage
// (from the registrar) write the result, all inside a background task "ZVRTransformer"
// that ends when the completion has been called.
//
// The completion runs exactly once: from the storage (on its queue) once the event is
// written or refused; with false and no error when a transformer drops the event; with
// false and an error (domain "ZVRCORTransformer", code 2) when no storage serves the
// target. transformEvent is virtual so tests can stand in a recorder (setSharedInstance).

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"

class ZVRCOREvent;
class ZVRCORRegistrar;

// Answers the event to send on (possibly changed), or null to drop it.
class ZVRCOREventTransformer {
  public:
    virtual ~ZVRCOREventTransformer() = default;
    virtual std::shared_ptr<ZVRCOREvent> transformZVREvent(std::shared_ptr<ZVRCOREvent> event) = 0;
};

class ZVRCORTransformer : public ZVRCORLifecycleProtocol {
  public:
    using Completion = std::function<void(bool written, std::optional<fnd::Error> error)>;
    static constexpr const char* kErrorDomain = "ZVRCORTransformer";

    // With the shared application and registrar.
    ZVRCORTransformer();
    ZVRCORTransformer(ZVRCORApplicationProtocol& application, std::shared_ptr<ZVRCORRegistrar> registrar);
    ~ZVRCORTransformer() override = default;

    virtual void transformEvent(std::shared_ptr<ZVRCOREvent> event,
                                const std::vector<std::shared_ptr<ZVRCOREventTransformer>>& transformers,
                                Completion completion);
    // Returns once every transform already queued has been handed to its storage.
    void appWillTerminate(ZVRCORApplicationProtocol& app) override;

    const dispatch::Queue& eventWritingQueue() const { return eventWritingQueue_; }
    ZVRCORApplicationProtocol& application() const { return application_; }

    static std::shared_ptr<ZVRCORTransformer> sharedInstance();
    static void setSharedInstance(std::shared_ptr<ZVRCORTransformer> transformer);

  private:
    dispatch::Queue eventWritingQueue_;
    ZVRCORApplicationProtocol& application_;
    std::shared_ptr<ZVRCORRegistrar> registrar_;
};
