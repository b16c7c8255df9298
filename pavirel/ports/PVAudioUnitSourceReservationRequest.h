/*
 * Keeps everything needed to answer a waiting request later: the port, sample rate, endpoint and
 * completion as given, the source when one was already known, and the time the request was made so
 * that its wait can be aged or restarted. The owner is kept weakly together with its raw address,
 * so a request can still be matched to its owner by identity after that owner is gone, while
 * owner() then returns null.
 */
#pragma once
// PVAudioUnitSourceReservationRequest — an owner waiting for the source of a port that is
// in use, being released or not ready yet. Made and read by the source manager only.

#include <functional>
#include <memory>
#include <string>

#include "pavirel/ports/PVAudioUnitSource.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Log.h"

class PVAudioUnitSourceReservationRequest {
  public:
    using Completion =
        std::function<void(const fnd::Error* error, std::shared_ptr<PVAudioUnitSource> source)>;

    PVAudioUnitSourceReservationRequest(std::shared_ptr<PVPort> port, double sampleRate,
                                        std::shared_ptr<PVAudioUnitSource> source,
                                        std::shared_ptr<DBLocalEndpoint> endpoint,
                                        std::shared_ptr<PVAudioUnitSourceOwner> owner, Completion completion)
        : creationTime_(dispatch::Clock::now()),
          port_(std::move(port)),
          sampleRate_(sampleRate),
          completion_(std::move(completion)),
          source_(std::move(source)),
          owner_(owner),
          ownerAddress_(owner.get()),
          endpoint_(std::move(endpoint)) {}

    // Seconds since construction or since the last resetCreationDate, read from the dispatch
    // clock.
    double reservationAgeInSeconds() const { return dispatch::Clock::now() - creationTime_; }
    // Makes the age count from now again, so the wait starts over.
    void resetCreationDate() { creationTime_ = dispatch::Clock::now(); }
    const std::shared_ptr<PVPort>& port() const { return port_; }
    double sampleRate() const { return sampleRate_; }
    const Completion& completion() const { return completion_; }
    // Replaces the callback given at construction.
    void setCompletion(Completion c) { completion_ = std::move(c); }
    const std::shared_ptr<PVAudioUnitSource>& source() const { return source_; }
    // The owner is held weakly: a waiting request does not keep it alive.
    std::shared_ptr<PVAudioUnitSourceOwner> owner() const { return owner_.lock(); }
    // Captured at construction and never changed, so it can still be compared after owner() has
    // started returning null.
    const void* ownerAddress() const { return ownerAddress_; }
    const std::shared_ptr<DBLocalEndpoint>& endpoint() const { return endpoint_; }
    std::string description() const {
        // Uses the source's own port rather than port_, so a request without a source prints
        // (null) for both fields.
        auto p = source_ ? source_->port() : nullptr;
        return fnd::format("Reservation Request for Source %s (%s)",
                           source_ ? source_->description().c_str() : "(null)",
                           p ? p->name().c_str() : "(null)");
    }

  private:
    double creationTime_;
    std::shared_ptr<PVPort> port_;
    double sampleRate_;
    Completion completion_;
    std::shared_ptr<PVAudioUnitSource> source_;
    // Weak, so a waiting request does not keep its owner alive.
    std::weak_ptr<PVAudioUnitSourceOwner> owner_;
    const void* ownerAddress_;
    std::shared_ptr<DBLocalEndpoint> endpoint_;
};
