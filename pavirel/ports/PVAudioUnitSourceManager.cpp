/*
 * Keeps the list of hosted-unit sources, at most one created per port, and decides which owner
 * holds each. A request to acquire either answers at once with a source the owner already holds,
 * updates a waiting reservation, creates and starts a new source, retries later while the old
 * source is going away, or queues a reservation that the reservation timer hands over. Releases
 * queue release requests, which the cleanup timer turns into teardowns, one source at a time,
 * ending in finishTeardown, which removes the source from every list and set. Starting a source
 * runs a loader whose completion attaches the unit through setAudioUnit and sets the port's launch
 * state, counting failed launches on the peer. Timers and deferred work run on the main queue and
 * hold the manager only weakly.
 */
#include "pavirel/ports/PVAudioUnitSourceManager.h"

#include <algorithm>

#include "pavirel/ports/PVAudioUnitSourceReleaseRequest.h"
#include "pavirel/ports/PVAudioUnitSourceReservationRequest.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVRequestResponseManager.h"
#include "pavirel/util/PVUTKeyValueObserver.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"

namespace {

std::shared_ptr<PVAudioUnitSourceManager>& sourceManagerShared() {
    // The session outlives the shared manager (made first, destroyed last): sources stop
    // observing it when they go.
    audio::Session::shared();
    // The pointer is allocated once and never freed, so static destruction at exit never destroys
    // the shared manager; setSharedManager can still replace or reset it.
    static std::shared_ptr<PVAudioUnitSourceManager>& shared = *new std::shared_ptr<PVAudioUnitSourceManager>;
    return shared;
}

// Log helpers substitute "(null)" when the port or its peer is missing, so a log line never
// dereferences a null port.
std::string sourceManagerPeerName(const PVPort* port) {
    auto peer = port ? port->peer() : nullptr;
    return peer ? peer->name() : std::string("(null)");
}

std::string sourceManagerPortName(const PVPort* port) {
    return port ? port->name() : std::string("(null)");
}

std::string sourceManagerOwnerName(const void* owner) {
    return fnd::format("<owner %p>", owner);
}

// Null when the port is null or its peer is not a PVPeer; callers treat that as "no peer" and skip
// peer bookkeeping.
std::shared_ptr<PVPeer> sourceManagerPeer(const PVPort* port) {
    return port ? std::dynamic_pointer_cast<PVPeer>(port->peer()) : nullptr;
}

// A held source's address as the render thread's owner check sees it.
const void* sourceManagerOwnerOf(const PVAudioSource& source) {
    return PVAudioSourceGetOwner(&source);
}

}  // namespace

// The manager's observations of one source.
struct PVAudioUnitSourceManager::SourceObservations {
    // Tokens for the source's isReady and the peer's present and state observations; the peer is
    // held weakly, so unobserveSource removes the peer's two observations only while that peer
    // still exists.
    fnd::ObservationToken ready, present, state;
    std::weak_ptr<PVPeer> peer;
};

// Creates the shared manager lazily on first use; existingSharedManager only reads it and may
// return null.
std::shared_ptr<PVAudioUnitSourceManager> PVAudioUnitSourceManager::sharedManager() {
    auto& shared = sourceManagerShared();
    if (!shared) shared = create();
    return shared;
}

std::shared_ptr<PVAudioUnitSourceManager> PVAudioUnitSourceManager::existingSharedManager() {
    return sourceManagerShared();
}

// Replaces the shared instance; setting null makes the next sharedManager call create and start a
// new one.
void PVAudioUnitSourceManager::setSharedManager(std::shared_ptr<PVAudioUnitSourceManager> manager) {
    sourceManagerShared() = std::move(manager);
}

// start needs shared_from_this, so it can only run after make_shared; a manager constructed
// without create has no timers, route observer or foreground observer.
std::shared_ptr<PVAudioUnitSourceManager> PVAudioUnitSourceManager::create() {
    auto manager = std::make_shared<PVAudioUnitSourceManager>();
    manager->start();
    return manager;
}

PVAudioUnitSourceManager::PVAudioUnitSourceManager() {
    // Loaders are always made through this factory field, so startAudioSource never constructs a
    // loader directly.
    loaderFactory_ = [](const audio::ComponentDescription& d, std::shared_ptr<PVPeer> peer) {
        return std::make_shared<PVAudioUnitLoader>(d, std::move(peer));
    };
}

void PVAudioUnitSourceManager::start() {
    // Every timer and observer captures the manager weakly, so none keeps it alive; the destructor
    // cancels the timers and removes the observers.
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    processReservationsTimer_ = dispatch::TimerSource(dispatch::Queue::main());
    processReservationsTimer_.setHandler([weak] {
        if (auto m = weak.lock()) m->processReservations();
    });
    // Each timer first fires one interval after start and then repeats at that interval.
    processReservationsTimer_.schedule(kReservationInterval, kReservationInterval);
    processReservationsTimer_.start();
    cleanupSourcesTimer_ = dispatch::TimerSource(dispatch::Queue::main());
    cleanupSourcesTimer_.setHandler([weak] {
        if (auto m = weak.lock()) m->cleanupSources();
    });
    cleanupSourcesTimer_.schedule(kCleanupInterval, kCleanupInterval);
    cleanupSourcesTimer_.start();
    routeChangeToken_ = audio::Session::shared().addRouteChangeObserver([weak](const fnd::Dictionary&) {
        if (auto m = weak.lock()) m->audioRouteChange();
    });
    foregroundToken_ = fnd::NotificationCenter::defaultCenter().addObserver(
        ui::kApplicationWillEnterForegroundNotification, nullptr, [weak](const fnd::Notification&) {
            if (auto m = weak.lock()) m->applicationWillEnterForeground();
        });
}

// Pending starts are cancelled and queued cleanup callbacks are dropped without being called.
PVAudioUnitSourceManager::~PVAudioUnitSourceManager() {
    if (processReservationsTimer_) processReservationsTimer_.cancel();
    if (cleanupSourcesTimer_) cleanupSourcesTimer_.cancel();
    for (auto& p : pendingStarts_) p.second.cancel();
    cleanupCallbacks_.clear();
    reservations_.clear();
    releases_.clear();
    fnd::NotificationCenter::defaultCenter().removeObserver(foregroundToken_);
    if (routeChangeToken_) audio::Session::shared().removeObserver(routeChangeToken_);
}

// With a null peer nothing is sent and the response is never called.
void PVAudioUnitSourceManager::requestPeerExit(const std::shared_ptr<PVPeer>& peer,
                                               const std::string& message, PVPeer::ErrorBlock response) {
    if (peer) peer->requestExitWithMessage(message, std::move(response));
}

// ------------------------------------------------------------------ lookups

PVAudioUnitSourceManager::Source PVAudioUnitSourceManager::held(const PVAudioSource* source) const {
    // Looks up by pointer identity and returns the manager's own shared pointer, or null when the
    // manager does not hold the source.
    for (auto& s : sources_)
        if (s.get() == source) return s;
    return nullptr;
}

// Returns the first source for the port regardless of owner; audioUnitSourceForPort only creates a
// source when this finds none.
PVAudioUnitSourceManager::Source PVAudioUnitSourceManager::sourceForPort(const PVPort* port) const {
    for (auto& s : sources_)
        if (s->port().get() == port) return s;
    return nullptr;
}

// Matches the port and the render thread's owner address together, so another owner's source for
// the same port is not returned.
PVAudioUnitSourceManager::Source PVAudioUnitSourceManager::sourceForPort(const PVPort* port,
                                                                         const void* owner) const {
    for (auto& s : sources_)
        if (s->port().get() == port && sourceManagerOwnerOf(*s) == owner) return s;
    return nullptr;
}

PVAudioUnitSourceManager::Reservation PVAudioUnitSourceManager::reservationRequestFor(
    const PVPort* port, const void* owner) const {
    for (auto& r : reservations_)
        if (r->port().get() == port && r->ownerAddress() == owner) return r;
    return nullptr;
}

// The manager's own address counts as unowned: sources it took back in willReleaseOwner or
// cleanupSources can be handed over without a reservation.
bool PVAudioUnitSourceManager::sourceHasOwner(const Source& source) const {
    const void* owner = sourceManagerOwnerOf(*source);
    return owner && owner != ownerAddress();
}

bool PVAudioUnitSourceManager::sourceIsAboutToBeReleased(const Source& source) const {
    return std::any_of(releases_.begin(), releases_.end(),
                       [&](const Release& r) { return r->source() == source; });
}

bool PVAudioUnitSourceManager::hasMissingReleaseRequest(const std::shared_ptr<PVAudioSource>& source,
                                                        const void* owner) const {
    return std::any_of(missingReleases_.begin(), missingReleases_.end(), [&](const Release& r) {
        return r->source().get() == source.get() && r->owner() == owner;
    });
}

// Collects ports of other held sources on the same peer when one side is a sender and the other a
// filter; for example, instantiating peer P's filter port while P's sender port has a source
// yields that sender port. A port without a peer has no siblings.
std::vector<std::shared_ptr<PVPort>>
PVAudioUnitSourceManager::siblingsThatNeedToBeReleasedBeforePortIsInstantiated(const PVPort& port) const {
    std::vector<std::shared_ptr<PVPort>> siblings;
    const auto peer = port.peer();
    for (auto& s : sources_) {
        const auto& p = s->port();
        if (!p || p.get() == &port || !peer || p->peer() != peer) continue;
        const bool pair = (p->type() == PVPortTypeAudioSender && port.type() == PVPortTypeAudioFilter) ||
                          (p->type() == PVPortTypeAudioFilter && port.type() == PVPortTypeAudioSender);
        // A peer can have several sources on ports of one type, so the find keeps each port only
        // once.
        if (pair && std::find(siblings.begin(), siblings.end(), p) == siblings.end()) siblings.push_back(p);
    }
    return siblings;
}

// Besides answering, marks every pending release of a sibling as cleanupImmediately, so the next
// cleanup pass tears it down without waiting for the release delay.
bool PVAudioUnitSourceManager::portHasSiblingsThatNeedToBeReleasedFirst(const PVPort& port) {
    const auto siblings = siblingsThatNeedToBeReleasedBeforePortIsInstantiated(port);
    bool found = false;
    for (auto& r : releases_)
        if (std::find(siblings.begin(), siblings.end(), r->source()->port()) != siblings.end()) {
            r->setCleanupImmediately(true);
            found = true;
        }
    return found;
}

// Removes only the first matching request; the list is expected to hold at most one release per
// source.
void PVAudioUnitSourceManager::removeSourceFromReleaseRequests(const Source& source) {
    auto it = std::find_if(releases_.begin(), releases_.end(),
                           [&](const Release& r) { return r->source() == source; });
    if (it != releases_.end()) releases_.erase(it);
}

// A null owner matches a reservation from any owner; only the first match is removed.
void PVAudioUnitSourceManager::removeSourceFromReservationRequests(const Source& source, const void* owner) {
    auto it = std::find_if(reservations_.begin(), reservations_.end(), [&](const Reservation& r) {
        return r->source() == source && (!owner || r->ownerAddress() == owner);
    });
    if (it != reservations_.end()) reservations_.erase(it);
}

void PVAudioUnitSourceManager::removeSourceFromMissingReleaseRequests(const Source& source,
                                                                      const void* owner) {
    auto it = std::find_if(missingReleases_.begin(), missingReleases_.end(),
                           [&](const Release& r) { return r->source() == source && r->owner() == owner; });
    if (it == missingReleases_.end()) return;
    // The warning is logged before the erase, while the record still identifies the forgotten
    // release.
    PVLog(1, "Warning: Owner %s aquires new source but did forget to release source %s before.",
          sourceManagerOwnerName(sourceManagerOwnerOf(*source)).c_str(),
          source->port()->description().c_str());
    missingReleases_.erase(it);
}

// Restarting the age keeps requests from timing out because of the time a launch took;
// launchFinished calls both resets.
void PVAudioUnitSourceManager::resetTimeoutForReleaseRequestsOfSource(const Source& source) {
    for (auto& r : releases_)
        if (r->source() == source) r->resetCreationDate();
}

void PVAudioUnitSourceManager::resetTimeoutForReservationRequestsOfSource(const Source& source) {
    for (auto& r : reservations_)
        if (r->source() == source) r->resetCreationDate();
}

// Invariant: every reservation and release request refers to a source in sources_; any path that
// removes a source must drop its requests first.
void PVAudioUnitSourceManager::checkConsistency() const {
    for (auto& r : reservations_)
        LK_ASSERT(held(r->source().get()) != nullptr,
                  "A reservation request's source is held by the manager");
    for (auto& r : releases_)
        LK_ASSERT(held(r->source().get()) != nullptr, "A release request's source is held by the manager");
}

// Released sources are kept for kHubReleaseDelay only when running inside Pavirel, the port's
// launch state is not 8 and immediate teardown is off; a zero result makes releaseAudioSource
// schedule a cleanup pass at once.
double PVAudioUnitSourceManager::durationAfterSourceIsDeleted(const Source& source) const {
    const auto& port = source->port();
    if (isRunningInPavirel_ && port && port->launchState() != 8 && !tearDownSourcesWithoutDelay_)
        return kHubReleaseDelay;
    return 0;
}

// ------------------------------------------------------------------ acquiring

void PVAudioUnitSourceManager::audioUnitSourceForPort(const std::shared_ptr<PVPort>& port, double sampleRate,
                                                      const std::shared_ptr<DBLocalEndpoint>& endpoint,
                                                      const std::shared_ptr<PVAudioUnitSourceOwner>& owner,
                                                      SourceCompletion completion) {
    // The owner's address is the identity used by every lookup, reservation and release from here
    // on.
    const void* o = owner.get();
    PVLog(1, "%s tries to aquire audio source %s(%s)", sourceManagerOwnerName(o).c_str(),
          sourceManagerPeerName(port.get()).c_str(), sourceManagerPortName(port.get()).c_str());
    // First case: this owner already holds a live source for the port; cancel any release it
    // queued and any missing-release record, answer synchronously and relaunch the unit if needed.
    if (auto s = sourceForPort(port.get(), o); s && !s->willBeTornDown()) {
        removeSourceFromReleaseRequests(s);
        removeSourceFromMissingReleaseRequests(s, o);
        if (completion) completion(nullptr, s);
        PVLog(1, "Source %s is ready and will be returned.", port->description().c_str());
        checkConsistency();
        checkNeedsLaunch(s);
        return;
    }
    // Second case: this owner is already waiting with a reservation.
    if (auto r = reservationRequestFor(port.get(), o)) {
        // The owner asks again while it waits: it is answered once, with the newest
        // completion, when the source is handed over.
        removeSourceFromReleaseRequests(r->source());
        removeSourceFromMissingReleaseRequests(r->source(), o);
        r->setCompletion(std::move(completion));
        checkConsistency();
        return;
    }
    // Third case: no source exists for the port, so a new one is created, registered, observed and
    // started before being handed over.
    auto s = sourceForPort(port.get());
    if (!s) {
        checkConsistency();
        PVLog(1, "Instantiating new source for port %s(%s)", sourceManagerPeerName(port.get()).c_str(),
              sourceManagerPortName(port.get()).c_str());
        s = createNewSourceForPort(port, sampleRate, endpoint);
        // The launch state is set here even though startAudioSource may defer the launch behind
        // siblings.
        port->setLaunchState(2);
        sources_.push_back(s);
        observeSource(s);
        startAudioSource(s);
        s->setOwner(owner);
        // The completion runs synchronously with a source that is normally not ready yet;
        // readiness arrives later through the isReady observation.
        if (completion) completion(nullptr, s);
        checkConsistency();
        return;
    }
    // Fourth case: the existing source is going away; the whole call is repeated after
    // kRetryAcquireDelay, by when finishTeardown may have removed it and the third case creates a
    // new one.
    if (s->isTornDown() || s->willBeTornDown()) {
        std::weak_ptr<PVAudioUnitSourceManager> weak = self();
        dispatch::Queue::main().after(
            kRetryAcquireDelay, [weak, port, sampleRate, endpoint, owner, completion] {
                if (auto m = weak.lock())
                    m->audioUnitSourceForPort(port, sampleRate, endpoint, owner, completion);
            });
        checkConsistency();
        return;
    }
    // Fifth case: direct hand-over only when no cleanup pass is running, the source is ready and
    // it is unowned (or owned by the manager) or already this owner's. The reservation removal
    // without an owner drops the first reservation for this source from any owner.
    if (cleanUpInProgress_ == 0 && s->isReady() && (!sourceHasOwner(s) || sourceManagerOwnerOf(*s) == o)) {
        s->setOwner(owner);
        removeSourceFromReleaseRequests(s);
        removeSourceFromReservationRequests(s);
        removeSourceFromMissingReleaseRequests(s, o);
        if (completion) completion(nullptr, s);
        checkConsistency();
        return;
    }
    // Otherwise the owner waits; processReservations hands the source over once its holder
    // releases it or the reservation times out.
    PVLog(1, "Create reservation request for source of port %s(%s)",
          sourceManagerPeerName(port.get()).c_str(), sourceManagerPortName(port.get()).c_str());
    reservations_.push_back(std::make_shared<PVAudioUnitSourceReservationRequest>(
        port, sampleRate, s, endpoint, owner, std::move(completion)));
    checkConsistency();
}

// Convenience overload: passes no endpoint and drops the error before calling the caller's
// completion.
void PVAudioUnitSourceManager::audioUnitSourceForPort(
    const std::shared_ptr<PVPort>& port, double sampleRate,
    const std::shared_ptr<PVAudioUnitSourceOwner>& owner,
    std::function<void(std::shared_ptr<PVAudioSource>)> completion) {
    audioUnitSourceForPort(
        port, sampleRate, nullptr, owner,
        [completion = std::move(completion)](const fnd::Error*, std::shared_ptr<PVAudioUnitSource> s) {
            if (completion) completion(std::move(s));
        });
}

// Releases on behalf of whoever currently owns the source according to its function table.
void PVAudioUnitSourceManager::giveBackSource(const std::shared_ptr<PVAudioSource>& source) {
    if (source) releaseAudioSource(source, sourceManagerOwnerOf(*source), nullptr);
}

PVAudioUnitSourceManager::Source PVAudioUnitSourceManager::createNewSourceForPort(
    const std::shared_ptr<PVPort>& port, double rate, const std::shared_ptr<DBLocalEndpoint>& endpoint) {
    return PVAudioUnitSource::create(port, rate, endpoint);
}

void PVAudioUnitSourceManager::processReservations() {
    // Iterates over a copy because handled reservations are erased from reservations_ inside the
    // loop.
    const auto copy = reservations_;
    for (auto& r : copy) {
        const auto& s = r->source();
        auto owner = r->owner();
        if (!owner) {
            // Its owner went away without saying so: nobody waits any more.
            reservations_.erase(std::find(reservations_.begin(), reservations_.end(), r));
            continue;
        }
        // A source is free when nobody but the manager owns it or its owner has already queued a
        // release for it.
        const bool free = !sourceHasOwner(s) || sourceIsAboutToBeReleased(s);
        if (!free) {
            // A busy source is waited for up to a limit that depends on whether it is ready; after
            // that the current owner is recorded as having missed its release and the source is
            // taken from it anyway.
            const double limit = s->isReady() ? kReadyReservationTimeout : kNotReadyReservationTimeout;
            if (r->reservationAgeInSeconds() < limit) continue;
            missingReleases_.push_back(
                std::make_shared<PVAudioUnitSourceReleaseRequest>(s, sourceManagerOwnerOf(*s)));
            PVLog(1,
                  "Warning: Owner %s should have released source %s. But this has not happend. Please check "
                  "what "
                  "went wrong here.",
                  sourceManagerOwnerName(sourceManagerOwnerOf(*s)).c_str(), s->port()->description().c_str());
        }
        // Hand-over order: new owner first, then drop the reservation and any pending release so
        // the cleanup pass will not tear the source down, then relaunch if needed, and only then
        // run the completion.
        s->setOwner(owner);
        reservations_.erase(std::find(reservations_.begin(), reservations_.end(), r));
        removeSourceFromReleaseRequests(s);
        checkNeedsLaunch(s);
        if (r->completion()) r->completion()(nullptr, s);
        PVLog(1, "Owner %s did aquire source %s.", sourceManagerOwnerName(r->ownerAddress()).c_str(),
              s->port()->description().c_str());
    }
}

// ------------------------------------------------------------------ releasing

void PVAudioUnitSourceManager::releaseAudioSource(const std::shared_ptr<PVAudioSource>& source,
                                                  const void* owner,
                                                  std::function<void(const fnd::Error*)> completion) {
    // The lookup uses the manager's own shared pointer, because the caller's pointer may not be
    // one the manager holds.
    auto s = held(source.get());
    auto missing = std::find_if(missingReleases_.begin(), missingReleases_.end(), [&](const Release& r) {
        return r->source().get() == source.get() && r->owner() == owner;
    });
    // A late release from an owner that already lost the source only clears the missing-release
    // record; no new release is queued.
    if (missing != missingReleases_.end()) {
        missingReleases_.erase(missing);
        PVLog(1,
              "Warning: Owner %s has now released source %s. But this should happend earlier. Please check "
              "what "
              "went wrong here.",
              sourceManagerOwnerName(sourceManagerOwnerOf(*source)).c_str(),
              source->port()->description().c_str());
        if (completion) completion(nullptr);
        return;
    }
    // Sources of receiver ports are never released here, and the completion is not called.
    if (source->port() && source->port()->type() == PVPortTypeAudioReceiver) return;
    if (!s || s->isTornDown()) {
        PVLog(1,
              "Error while releasing audio source. Source does not exist anymore or is torn down. Please "
              "check why "
              "this happend.");
        if (completion) completion(nullptr);
        return;
    }
    PVLog(1, "%s releases audio Source %s", sourceManagerOwnerName(owner).c_str(),
          s->port()->description().c_str());
    // A source already marked for teardown needs no second release request.
    if (s->willBeTornDown()) {
        if (completion) completion(nullptr);
        return;
    }
    // Only the current owner disconnects the upstream sources; a release by a former owner leaves
    // them as they are.
    if (sourceManagerOwnerOf(*s) == owner && !s->sources().empty()) s->setSources({});
    releases_.push_back(std::make_shared<PVAudioUnitSourceReleaseRequest>(s, owner));
    // The stable sort groups requests by peer name while keeping arrival order within a peer;
    // cleanupSources walks releases in this order.
    std::stable_sort(releases_.begin(), releases_.end(), [](const Release& a, const Release& b) {
        return sourceManagerPeerName(a->source()->port().get()) <
               sourceManagerPeerName(b->source()->port().get());
    });
    // With no release delay a cleanup pass is queued on the main queue instead of waiting for the
    // cleanup timer.
    if (durationAfterSourceIsDeleted(s) == 0) {
        std::weak_ptr<PVAudioUnitSourceManager> weak = self();
        dispatch::Queue::main().async([weak] {
            if (auto m = weak.lock()) m->cleanupSources();
        });
    }
    // Any reservation this owner still had for the same source is dropped, since it has just given
    // the source up.
    removeSourceFromReservationRequests(s, owner);
    checkConsistency();
    if (completion) completion(nullptr);
}

// Drops every reservation, release and missing-release record of the departing owner, then the
// manager takes over each source it owned and queues a release under the manager's own address on
// a later main-queue turn.
void PVAudioUnitSourceManager::willReleaseOwner(const void* owner) {
    auto ownedBy = [owner](const void* o) { return o == owner; };
    reservations_.erase(std::remove_if(reservations_.begin(), reservations_.end(),
                                       [&](const Reservation& r) { return ownedBy(r->ownerAddress()); }),
                        reservations_.end());
    releases_.erase(std::remove_if(releases_.begin(), releases_.end(),
                                   [&](const Release& r) { return ownedBy(r->owner()); }),
                    releases_.end());
    missingReleases_.erase(std::remove_if(missingReleases_.begin(), missingReleases_.end(),
                                          [&](const Release& r) { return ownedBy(r->owner()); }),
                           missingReleases_.end());
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    for (auto& s : std::vector<Source>(sources_)) {
        if (sourceManagerOwnerOf(*s) != owner) continue;
        // Ownership moves before the deferred release, so the render thread's owner check never
        // sees the departing owner again.
        s->setOwner(self());
        dispatch::Queue::main().async([weak, s] {
            if (auto m = weak.lock()) m->releaseAudioSource(s, m->ownerAddress(), nullptr);
        });
    }
}

// ------------------------------------------------------------------ starting

void PVAudioUnitSourceManager::scheduleStart(const Source& source, double delay) {
    // Marking the source means the next startAudioSource skips the first sibling delay; the
    // assignment replaces the stored handle of any earlier pending start.
    scheduledForStart_.insert(source);
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    // The deferred start holds the source weakly, so a source removed in the meantime is not kept
    // alive or started.
    std::weak_ptr<PVAudioUnitSource> weakSource = source;
    pendingStarts_[source.get()] = dispatch::Queue::main().after(delay, [weak, weakSource] {
        auto m = weak.lock();
        auto s = weakSource.lock();
        if (m && s) m->startAudioSource(s);
    });
}

void PVAudioUnitSourceManager::startAudioSource(const Source& source) {
    // A source is never launched twice at once, and a source with a pending release is not
    // launched.
    if (launching_.count(source) || sourceIsAboutToBeReleased(source)) return;
    if (auto it = pendingStarts_.find(source.get()); it != pendingStarts_.end()) {
        it->second.cancel();
        pendingStarts_.erase(it);
    }
    const auto port = source->port();
    // Sibling handling takes two rounds: the first call with siblings present only delays by
    // kSiblingDelay; the scheduled retry then marks the siblings' releases for immediate cleanup
    // and delays again while any remain.
    if (!scheduledForStart_.count(source) &&
        !siblingsThatNeedToBeReleasedBeforePortIsInstantiated(*port).empty()) {
        scheduleStart(source, kSiblingDelay);
        return;
    }
    if (portHasSiblingsThatNeedToBeReleasedFirst(*port)) {
        scheduleStart(source, kSiblingReleaseDelay);
        return;
    }
    // cleanupSources stores a start date for sources of a peer it is tearing down; for example, a
    // date set kSiblingDelay ahead and reached 0.2 s later leaves kSiblingDelay minus 0.2 s to
    // wait.
    if (auto it = startDatesForSources_.find(port->uniqueIdentifier()); it != startDatesForSources_.end()) {
        const double wait = it->second - dispatch::Clock::now();
        if (wait > 0) {
            scheduleStart(source, wait);
            return;
        }
    }
    scheduledForStart_.erase(source);
    startDatesForSources_.erase(port->uniqueIdentifier());
    // The scheduling bookkeeping is cleared before this check, so a torn-down source leaves no
    // start entries behind.
    if (source->isTornDown()) return;
    launching_.insert(source);
    // Launch state 9 is kept as it is, so the start does not overwrite it.
    if (port->launchState() != 9) port->setLaunchState(2);
    PVLog(1, "Start to host Audio Unit %s(%s)", sourceManagerPeerName(port.get()).c_str(),
          port->name().c_str());
    auto peer = sourceManagerPeer(port.get());
    auto loader = loaderFactory_(port->audioComponentDescription(), peer);
    loader->setAttemptRecovery(isRunningInPavirel_);
    std::weak_ptr<PVPort> weakPort = port;
    // Whether the component type is local decides which failure state the port gets, here and in
    // launchFinished.
    const bool local = PVIsLocalAudioUnitType(port->audioComponentDescription().type);
    std::weak_ptr<PVAudioUnitLoader> weakLoader = loader;
    // The observer maps the loader's terminating and failed states onto the port's launch state
    // while the launch runs; both objects are captured weakly.
    auto observer =
        PVUTKeyValueObserver::addObserverOfObject(loader, "state", fnd::ObservingOptions::None,
                                                  [weakPort, weakLoader, local](const fnd::KeyValueChange&) {
                                                      auto p = weakPort.lock();
                                                      auto l = weakLoader.lock();
                                                      if (!p || !l) return;
                                                      if (l->state() == PVAudioUnitLoaderStateTerminating)
                                                          p->setLaunchState(9);
                                                      if (l->state() == PVAudioUnitLoaderStateFailed)
                                                          p->setLaunchState(local ? 11 : 3);
                                                  });
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    // The observer is removed before anything else; if the manager is gone the new unit is
    // disposed because nobody can attach it.
    loader->beginInstantiationWithCompletionBlock(
        [weak, source, observer](PVHostedAudioUnit unit, const std::optional<fnd::Error>& error) {
            PVUTKeyValueObserver::removeObserver(observer);
            auto m = weak.lock();
            if (!m) {
                PVHostedAudioUnitDispose(unit);
                return;
            }
            m->launchFinished(source, std::move(unit), error);
        });
}

void PVAudioUnitSourceManager::launchFinished(const Source& source, PVHostedAudioUnit unit,
                                              std::optional<fnd::Error> error) {
    launching_.erase(source);
    // Requests waiting on this source start their timeouts again, so a slow launch does not count
    // against them.
    resetTimeoutForReleaseRequestsOfSource(source);
    resetTimeoutForReservationRequestsOfSource(source);
    const auto port = source->port();
    auto peer = sourceManagerPeer(port.get());
    if (!error) {
        if (source->isTornDown()) {
            // Torn down while it launched: nobody will use this unit.
            PVHostedAudioUnitDispose(unit);
            return;
        }
        std::optional<fnd::Error> attachError;
        // On success the peer's failure count goes back to zero and the port gets launch state 1.
        if (source->setAudioUnit(unit, &attachError)) {
            if (peer) peer->setNumberOfFailedLaunches(0);
            port->setLaunchState(1);
            return;
        }
        // A unit that could not be set up is disposed on a background queue; without an attach
        // error the launch ends there, with no retry or failure state.
        dispatch::Queue::global(dispatch::Priority::Background).async([unit]() mutable {
            PVHostedAudioUnitDispose(unit, false);
        });
        if (!attachError) return;
        error = attachError;
    }
    // Without a peer the count starts at the limit, so no retry happens; for example, a peer with
    // no earlier failures gets 1, which is under any limit above 1, so the source is started again
    // at once.
    const uint64_t failures = peer ? peer->numberOfFailedLaunches() + 1 : kMaximumFailedLaunches;
    if (peer) peer->setNumberOfFailedLaunches(failures);
    if (failures < kMaximumFailedLaunches) {
        fnd::log(fnd::format("Retrying %s start after error: %s", sourceManagerPeerName(port.get()).c_str(),
                             error->localizedDescription().c_str()));
        startAudioSource(source);
        return;
    }
    // Out of retries: too many instances, a local component type and everything else each give a
    // different final launch state; launch state 6 is left as it is.
    if (error->domain() == fnd::kOSStatusErrorDomain && error->code() == audio::status::tooManyInstances) {
        port->setLaunchState(5);
    } else if (PVIsLocalAudioUnitType(port->audioComponentDescription().type)) {
        port->setLaunchState(11);
    } else if (port->launchState() != 6) {
        port->setLaunchState(3);
        // The port is set to launch state 6 later, when peerPresenceDidChange sees the presence
        // change.
        if (peer && peer->present()) sourcesNeedToGetUnPresent_.insert(source);
    }
}

void PVAudioUnitSourceManager::terminateAndRestartSource(const Source& source) {
    const auto port = source->port();
    auto peer = sourceManagerPeer(port.get());
    if (!peer) return;
    if (peer->preventTermination()) {
        fnd::log(fnd::format("Termination of %s prevented by settings", peer->name().c_str()));
        return;
    }
    // The launch state 9 set here blocks further MIDI restarts in sourceDidGetMIDITimeout and is
    // kept by startAudioSource and readyStateDidChange.
    port->setLaunchState(9);
    // Clearing the MIDI failure flag lets the state observer, which reacts only when the flag goes
    // from clear to set, report the next failure.
    peer->setState(peer->state() & ~PVPeerStateFlags(kMIDIFailureFlag));
    fnd::log(fnd::format("Requesting termination of %s", peer->name().c_str()));
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    // On success the source is started again through startAudioSource; on failure the port gets
    // launch state 11 and no restart follows.
    requestPeerExit(peer, "Pavirel requesting restart due to Core MIDI error",
                    [weak, source, peer](const std::optional<fnd::Error>& error) {
                        auto m = weak.lock();
                        if (!m) return;
                        if (error) {
                            fnd::log(fnd::format("Restart of %s failed: %s", peer->name().c_str(),
                                                 error->description().c_str()));
                            source->port()->setLaunchState(11);
                            return;
                        }
                        m->startAudioSource(source);
                    });
}

// ------------------------------------------------------------------ cleanup

void PVAudioUnitSourceManager::cleanupSources() {
    // At most one pass runs at a time, none while cleanup is stopped, and none while a teardown
    // from an earlier pass is still finishing.
    if (cleanUpInProgress_ != 0 || cleanupStopped_ != 0 || isCurrentlyTearingDownASource_) return;
    // Reservations are handled first: a reserved source is handed over and its release dropped, so
    // it is not torn down below.
    processReservations();
    // The counter is 1 for the pass itself and grows by one per teardown; finishTeardown and the
    // pass end each decrement it, and finalizeCleanup runs when it reaches 0, for example 1 to 2
    // at a teardown, 2 to 1 at the pass end and 1 to 0 when the teardown finishes.
    cleanUpInProgress_ = 1;
    const auto copy = releases_;
    for (auto& r : copy) {
        // After a teardown has begun the loop stops, unless that teardown already finished
        // synchronously and cleared the flag.
        if (isCurrentlyTearingDownASource_) break;
        const auto s = r->source();
        // A source still launching is skipped and its release age restarted, so it is not torn
        // down mid-launch.
        if (launching_.count(s)) {
            r->resetCreationDate();
            continue;
        }
        if (s->willBeTornDown()) continue;
        // Releases younger than the source's delay wait for a later pass unless a sibling start
        // marked them for immediate cleanup.
        if (!r->cleanupImmediately() && r->releaseAgeInSeconds() < durationAfterSourceIsDeleted(s)) continue;
        const auto port = s->port();
        // Marking the source first makes audioUnitSourceForPort retry and releaseAudioSource
        // ignore it from here on.
        s->setWillBeTornDown(true);
        tearingDown_.insert(s);
        isCurrentlyTearingDownASource_ = true;
        PVLog(1, "Starting to teardown source %s(%s)", sourceManagerPeerName(port.get()).c_str(),
              sourceManagerPortName(port.get()).c_str());
        if (!s->isTornDown()) unobserveSource(s);
        // The manager takes ownership, so the previous owner's render-thread checks no longer
        // match.
        s->setOwner(self());
        if (port->launchState() != 8) port->setLaunchState(0);
        // Sources of the same peer waiting to start are held back for kSiblingDelay from now.
        for (auto& waiting : scheduledForStart_)
            if (waiting->port() && waiting->port()->peer() == port->peer())
                startDatesForSources_[waiting->port()->uniqueIdentifier()] =
                    dispatch::Clock::now() + kSiblingDelay;
        // The request leaves releases_ before the teardown, while the source itself stays in
        // sources_ until finishTeardown.
        releases_.erase(std::find(releases_.begin(), releases_.end(), r));
        ++cleanUpInProgress_;
        auto peer = sourceManagerPeer(port.get());
        if (peer && !peer->isAUXPeer() && PVRequestResponseManager::defaultManager()) {
            PVLog(1, "Send IAA will disconnect request to source %s(%s)", peer->name().c_str(),
                  port->name().c_str());
            // The answer (or the request's own time-out) finishes the teardown; the watchdog
            // finishes it when the request cannot be sent (its peer no bus peer).
            auto finished = std::make_shared<bool>(false);
            std::weak_ptr<PVAudioUnitSourceManager> weak = self();
            std::weak_ptr<PVAudioUnitSource> weakSource = s;  // the manager keeps it until then
            auto finish = [weak, weakSource, finished] {
                if (*finished) return;
                *finished = true;
                auto m = weak.lock();
                auto source = weakSource.lock();
                if (m && source) m->finishTeardown(source);
            };
            port->sendIAAWillDisconnectRequest([finish](const std::optional<fnd::Error>&) { finish(); });
            // No watchdog is armed when the request's callback already ran synchronously.
            if (!*finished) dispatch::Queue::main().after(kWillDisconnectWatchdog, finish);
        } else {
            // An auxiliary peer's port, one whose app is gone, or no bus to ask on: nobody
            // to wait for.
            finishTeardown(s);
        }
    }
    // Ends the pass's own share of the counter; teardowns still in flight finish it later.
    if (--cleanUpInProgress_ == 0) finalizeCleanup();
    checkConsistency();
}

// The completion clears the one-teardown flag, takes the source out of every list and set and then
// finishes the pass count.
void PVAudioUnitSourceManager::finishTeardown(const Source& source) {
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    source->tearDown([weak, source](const fnd::Error*) {
        auto m = weak.lock();
        if (!m) return;
        m->isCurrentlyTearingDownASource_ = false;
        PVLog(1, "Finishing teardown for source %s(%s)", sourceManagerPeerName(source->port().get()).c_str(),
              sourceManagerPortName(source->port().get()).c_str());
        m->checkConsistency();
        source->setOwner(nullptr);
        // Runs after the owner is cleared, so a source that was running gets its port launch state
        // updated once more.
        m->readyStateDidChange(source);
        m->removeSourceFromReleaseRequests(source);
        m->removeSourceFromReservationRequests(source);
        m->sources_.erase(std::remove(m->sources_.begin(), m->sources_.end(), source), m->sources_.end());
        m->runningSources_.erase(source);
        m->scheduledForStart_.erase(source);
        m->sourcesNeedToGetUnPresent_.erase(source);
        m->tearingDown_.erase(source);
        // The guard keeps the counter from going below 0 when no pass is counting this teardown.
        if (m->cleanUpInProgress_ > 0 && --m->cleanUpInProgress_ == 0) m->finalizeCleanup();
        m->checkConsistency();
    });
}

// The callbacks are moved out first, so ones added while they run wait for the next cleanup; each
// is called on a later main-queue turn with no error.
void PVAudioUnitSourceManager::finalizeCleanup() {
    auto callbacks = std::move(cleanupCallbacks_);
    cleanupCallbacks_.clear();
    for (auto& c : callbacks) dispatch::Queue::main().async([c] { c(nullptr); });
}

// ------------------------------------------------------------------ state changes

void PVAudioUnitSourceManager::readyStateDidChange(const Source& source) {
    // A ready source joins runningSources_. One that stops while running, is not torn down, runs
    // inside Pavirel and is not in launch state 8 asks its peer for a state update and gets launch
    // state 8 with the Pavirel 2 SDK, else 11. For a ready port in state 1 the state stays 1 and
    // nothing is set.
    const auto port = source->port();
    int32_t state = port->launchState();
    if (source->isReady()) {
        runningSources_.insert(source);
    } else if (runningSources_.count(source) && !source->isTornDown() && isRunningInPavirel_ && state != 8) {
        auto peer = sourceManagerPeer(port.get());
        if (peer) peer->setNeedsStateUpdate(true);
        runningSources_.erase(source);
        if (peer && peer->hasPavirel2SDK()) {
            port->setLaunchState(8);
            return;
        }
        state = 11;
    }
    // Launch state 9 is never overwritten here, and an unchanged state is not set again.
    if (port->launchState() != 9 && port->launchState() != state) port->setLaunchState(state);
}

void PVAudioUnitSourceManager::peerPresenceDidChange(const Source& source) {
    // Only sources that launchFinished marked after failing while their peer was present are
    // changed here.
    if (!sourcesNeedToGetUnPresent_.count(source)) return;
    source->port()->setLaunchState(6);
    sourcesNeedToGetUnPresent_.erase(source);
}

void PVAudioUnitSourceManager::sourceDidGetMIDITimeout(const Source& source) {
    // Ignored during a termination (launch state 9) or once the manager no longer holds the
    // source.
    if (source->port()->launchState() == 9 || !held(source.get())) return;
    fnd::log(fnd::format("Restarting %s to address MIDI failure",
                         sourceManagerPeerName(source->port().get()).c_str()));
    terminateAndRestartSource(source);
}

void PVAudioUnitSourceManager::checkNeedsLaunch(const Source& source) {
    auto peer = sourceManagerPeer(source->port().get());
    // Only sources of peers with the Pavirel 2 SDK in launch state 7 and not already launching are
    // started again, on a later main-queue turn.
    if (!peer || !peer->hasPavirel2SDK() || launching_.count(source) || source->port()->launchState() != 7)
        return;
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    dispatch::Queue::main().async([weak, source] {
        if (auto m = weak.lock()) m->startAudioSource(source);
    });
}

void PVAudioUnitSourceManager::applicationWillEnterForeground() {
    // A copy is iterated because startAudioSource can change sources_ indirectly; each source in
    // launch state 6 moves to 7 and is started.
    for (auto& s : std::vector<Source>(sources_)) {
        if (s->port()->launchState() != 6) continue;
        s->port()->setLaunchState(7);
        startAudioSource(s);
    }
}

void PVAudioUnitSourceManager::audioRouteChange() {
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    // The rate is read on a later main-queue turn, after the route change has been handled;
    // sources with a pending release keep their rate.
    dispatch::Queue::main().async([weak] {
        auto m = weak.lock();
        if (!m) return;
        const double rate = audio::Session::shared().sampleRate();
        for (auto& s : std::vector<Source>(m->sources_))
            if (!m->sourceIsAboutToBeReleased(s)) s->setSampleRate(rate);
    });
}

void PVAudioUnitSourceManager::observeSource(const Source& source) {
    auto o = std::make_shared<SourceObservations>();
    std::weak_ptr<PVAudioUnitSourceManager> weak = self();
    std::weak_ptr<PVAudioUnitSource> weakSource = source;
    // onMain bounces a member handler to the main queue with weak references, so an observation
    // arriving after the manager or source is gone does nothing.
    auto onMain = [weak, weakSource](void (PVAudioUnitSourceManager::*handler)(const Source&)) {
        dispatch::Queue::main().async([weak, weakSource, handler] {
            auto m = weak.lock();
            auto s = weakSource.lock();
            if (m && s) (m.get()->*handler)(s);
        });
    };
    o->ready = source->observe("isReady", fnd::ObservingOptions::None, [onMain](const fnd::KeyValueChange&) {
        onMain(&PVAudioUnitSourceManager::readyStateDidChange);
    });
    // The port's peer is observed directly: its presence and its state flags.
    auto peer = sourceManagerPeer(source->port().get());
    if (peer) {
        o->peer = peer;
        o->present =
            peer->observe("present", fnd::ObservingOptions::None, [onMain](const fnd::KeyValueChange&) {
                onMain(&PVAudioUnitSourceManager::peerPresenceDidChange);
            });
        // Old and new values are requested so the handler can react only when the MIDI failure
        // flag goes from clear to set while the port is in launch state 1.
        o->state = peer->observe("state", fnd::ObservingOptions::Old | fnd::ObservingOptions::New,
                                 [weak, weakSource](const fnd::KeyValueChange& change) {
                                     const uint64_t before = change.oldValue.unsignedValue();
                                     const uint64_t after = change.newValue.unsignedValue();
                                     dispatch::Queue::main().async([weak, weakSource, before, after] {
                                         auto m = weak.lock();
                                         auto s = weakSource.lock();
                                         if (!m || !s) return;
                                         if (!(before & kMIDIFailureFlag) && (after & kMIDIFailureFlag) &&
                                             s->port()->launchState() == 1)
                                             m->sourceDidGetMIDITimeout(s);
                                     });
                                 });
    }
    // One entry per source; observing the same source again replaces the stored tokens without
    // removing the old observations.
    observations_[source.get()] = o;
}

// Missing entries are ignored, so unobserving twice is harmless; the peer's observations are
// removed only while the weakly held peer still exists.
void PVAudioUnitSourceManager::unobserveSource(const Source& source) {
    auto it = observations_.find(source.get());
    if (it == observations_.end()) return;
    source->removeObserver(it->second->ready);
    if (auto peer = it->second->peer.lock()) {
        peer->removeObserver(it->second->present);
        peer->removeObserver(it->second->state);
    }
    observations_.erase(it);
}
