#pragma once
// PVAudioUnitSourceReleaseRequest — a source an owner gave back (or still owes back, in
// the manager's missing-release list). The owner is only an identity: it is compared,
// never called. Made and read by the source manager only.

#include <memory>
#include <string>

#include "pavirel/ports/PVAudioUnitSource.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Log.h"

class PVAudioUnitSourceReleaseRequest {
  public:
    PVAudioUnitSourceReleaseRequest(std::shared_ptr<PVAudioUnitSource> source, const void* owner)
        : creationTime_(dispatch::Clock::now()), source_(std::move(source)), owner_(owner) {}

    double releaseAgeInSeconds() const { return dispatch::Clock::now() - creationTime_; }
    void resetCreationDate() { creationTime_ = dispatch::Clock::now(); }
    bool cleanupImmediately() const { return cleanupImmediately_; }
    void setCleanupImmediately(bool v) { cleanupImmediately_ = v; }
    const std::shared_ptr<PVAudioUnitSource>& source() const { return source_; }
    const void* owner() const { return owner_; }
    std::string description() const {
        auto p = source_ ? source_->port() : nullptr;
        return fnd::format("Release Request for Source %s (%s)",
                           source_ ? source_->description().c_str() : "(null)",
                           p ? p->name().c_str() : "(null)");
    }

  private:
    double creationTime_;
    bool cleanupImmediately_ = false;
    std::shared_ptr<PVAudioUnitSource> source_;
    const void* owner_;
};
