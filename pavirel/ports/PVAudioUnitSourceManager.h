#pragma once
// PVAudioUnitSourceManager — the one owner of every hosted-unit source in the process.
// Consumers (a receiver port's mixer, a hosted effect's upstream mixer) ask it for the
// source of another app's port and give it back when done; the manager creates and
// starts sources through the loader, hands a source from one owner to the next without
// instantiating the unit again, tears released sources down at its next cleanup pass,
// restarts a peer app whose unit failed, and keeps each hosted port's launchState:
// 0 not hosted, 1 running, 2 launching, 3 failed, 5 no further instance, 6 waiting for
// the foreground, 7 retrying after it, 8 no longer managed (hub), 9 restarting the peer,
// 11 failed for good.
//
// A caller may rely on:
// - every completion runs on the main thread, with the source (the error is always null);
// - an owner that does not give back a source another owner waits for loses it after
//   2.0 s (20.0 s while the source is not ready), and a missing-release record remembers it;
// - a teardown always finishes: when the port's app does not answer the will-disconnect
//   request, or the port has no peer, the source is torn down anyway;
// - a released source is torn down at the next pass without waiting when nobody can be
//   asked first (no peer, an auxiliary peer, or no bus in this process) and this app is
//   not the hub.
//
// Main thread only. Make the process's instance with sharedManager(); tests make their
// own with create() and install it with setSharedManager().

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pavirel/ports/PVAudioSource.h"
#include "pavirel/ports/PVAudioUnitLoader.h"
#include "pavirel/ports/PVAudioUnitSource.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/foundation/NotificationCenter.h"

class PVAudioUnitSourceReservationRequest;
class PVAudioUnitSourceReleaseRequest;

class PVAudioUnitSourceManager : public fnd::Object,
                                 public PVAudioUnitSourceOwner,
                                 public PVAudioUnitSourceProvider {
  public:
    using SourceCompletion =
        std::function<void(const fnd::Error* error, std::shared_ptr<PVAudioUnitSource> source)>;
    using LoaderFactory = std::function<std::shared_ptr<PVAudioUnitLoader>(const audio::ComponentDescription&,
                                                                           std::shared_ptr<PVPeer>)>;

    static constexpr double kReservationInterval = 0.1;
    static constexpr double kCleanupInterval = 1.0;
    static constexpr double kReadyReservationTimeout = 2.0;
    static constexpr double kNotReadyReservationTimeout = 20.0;
    static constexpr double kHubReleaseDelay = 1.5;
    static constexpr double kSiblingDelay = 2.0;
    static constexpr double kSiblingReleaseDelay = 1.0;
    static constexpr double kRetryAcquireDelay = 0.1;
    static constexpr double kWillDisconnectWatchdog = 1.0;
    static constexpr uint64_t kMaximumFailedLaunches = 5;
    static constexpr uint32_t kMIDIFailureFlag = 0x2000;

    static std::shared_ptr<PVAudioUnitSourceManager> sharedManager();
    // The shared instance when one was made (never makes it).
    static std::shared_ptr<PVAudioUnitSourceManager> existingSharedManager();
    static void setSharedManager(std::shared_ptr<PVAudioUnitSourceManager> manager);
    static std::shared_ptr<PVAudioUnitSourceManager> create();
    PVAudioUnitSourceManager();  // use create()
    ~PVAudioUnitSourceManager() override;

    // --- Owners.
    void audioUnitSourceForPort(const std::shared_ptr<PVPort>& port, double sampleRate,
                                const std::shared_ptr<DBLocalEndpoint>& endpoint,
                                const std::shared_ptr<PVAudioUnitSourceOwner>& owner,
                                SourceCompletion completion);
    void releaseAudioSource(const std::shared_ptr<PVAudioSource>& source, const void* owner,
                            std::function<void(const fnd::Error*)> completion);
    void willReleaseOwner(const void* owner);

    // --- PVAudioUnitSourceProvider (the source set-up).
    void audioUnitSourceForPort(const std::shared_ptr<PVPort>& port, double sampleRate,
                                const std::shared_ptr<PVAudioUnitSourceOwner>& owner,
                                std::function<void(std::shared_ptr<PVAudioSource>)> completion) override;
    void giveBackSource(const std::shared_ptr<PVAudioSource>& source) override;

    bool isRunningInPavirel() const { return isRunningInPavirel_; }
    void setIsRunningInPavirel(bool v) { isRunningInPavirel_ = v; }
    bool isReadyToRunOwnedSources() const override { return false; }
    const std::vector<std::shared_ptr<PVAudioUnitSource>>& sources() const { return sources_; }
    void setLoaderFactory(LoaderFactory factory) { loaderFactory_ = std::move(factory); }

    // --- Passes and events (timers and notifications call them; tests may too).
    void processReservations();
    void cleanupSources();
    void applicationWillEnterForeground();
    void audioRouteChange();

    // --- Inspection.
    bool holds(const PVAudioSource* source) const { return held(source) != nullptr; }
    size_t reservationCount() const { return reservations_.size(); }
    size_t releaseRequestCount() const { return releases_.size(); }
    bool hasMissingReleaseRequest(const std::shared_ptr<PVAudioSource>& source, const void* owner) const;
    bool isLaunching(const std::shared_ptr<PVAudioUnitSource>& source) const {
        return launching_.count(source) > 0;
    }
    bool isScheduledForStart(const std::shared_ptr<PVAudioUnitSource>& source) const {
        return scheduledForStart_.count(source) > 0;
    }

  protected:
    // Starts the timers and observations (create() calls it).
    void start();
    // Asks the peer's app to quit (the bus); tests stand in for it.
    virtual void requestPeerExit(const std::shared_ptr<PVPeer>& peer, const std::string& message,
                                 PVPeer::ErrorBlock response);

  private:
    using Source = std::shared_ptr<PVAudioUnitSource>;
    using Reservation = std::shared_ptr<PVAudioUnitSourceReservationRequest>;
    using Release = std::shared_ptr<PVAudioUnitSourceReleaseRequest>;
    struct SourceObservations;

    std::shared_ptr<PVAudioUnitSourceManager> self() {
        return std::static_pointer_cast<PVAudioUnitSourceManager>(shared_from_this());
    }
    const void* ownerAddress() const { return static_cast<const PVAudioUnitSourceOwner*>(this); }
    Source createNewSourceForPort(const std::shared_ptr<PVPort>& port, double rate,
                                  const std::shared_ptr<DBLocalEndpoint>& endpoint);
    void startAudioSource(const Source& source);
    void scheduleStart(const Source& source, double delay);
    void launchFinished(const Source& source, PVHostedAudioUnit unit, std::optional<fnd::Error> error);
    void terminateAndRestartSource(const Source& source);
    void finishTeardown(const Source& source);
    void finalizeCleanup();
    void readyStateDidChange(const Source& source);
    void peerPresenceDidChange(const Source& source);
    void sourceDidGetMIDITimeout(const Source& source);
    void checkNeedsLaunch(const Source& source);
    void checkConsistency() const;
    double durationAfterSourceIsDeleted(const Source& source) const;
    void observeSource(const Source& source);
    void unobserveSource(const Source& source);

    Source held(const PVAudioSource* source) const;
    Source sourceForPort(const PVPort* port) const;
    Source sourceForPort(const PVPort* port, const void* owner) const;
    Reservation reservationRequestFor(const PVPort* port, const void* owner) const;
    bool sourceHasOwner(const Source& source) const;
    bool sourceIsAboutToBeReleased(const Source& source) const;
    std::vector<std::shared_ptr<PVPort>> siblingsThatNeedToBeReleasedBeforePortIsInstantiated(
        const PVPort& port) const;
    bool portHasSiblingsThatNeedToBeReleasedFirst(const PVPort& port);
    void removeSourceFromReleaseRequests(const Source& source);
    void removeSourceFromReservationRequests(const Source& source, const void* owner = nullptr);
    void removeSourceFromMissingReleaseRequests(const Source& source, const void* owner);
    void resetTimeoutForReleaseRequestsOfSource(const Source& source);
    void resetTimeoutForReservationRequestsOfSource(const Source& source);

    std::vector<Source> sources_;
    std::set<Source> runningSources_;
    std::vector<Reservation> reservations_;
    dispatch::TimerSource processReservationsTimer_;
    dispatch::TimerSource cleanupSourcesTimer_;
    uint64_t cleanUpInProgress_ = 0;
    int64_t cleanupStopped_ = 0;
    std::vector<Release> releases_;
    std::vector<std::function<void(const fnd::Error*)>> cleanupCallbacks_;
    std::set<Source> launching_;
    std::vector<Release> missingReleases_;
    bool isCurrentlyTearingDownASource_ = false;
    std::set<Source> sourcesNeedToGetUnPresent_;
    std::map<uint32_t, double> startDatesForSources_;
    std::set<Source> scheduledForStart_;
    std::set<Source> tearingDown_;  // kept alive until their teardown finishes
    std::map<const PVAudioUnitSource*, dispatch::Cancellable> pendingStarts_;
    bool tearDownSourcesWithoutDelay_ = false;
    bool isRunningInPavirel_ = false;
    std::map<const PVAudioUnitSource*, std::shared_ptr<SourceObservations>> observations_;
    fnd::NotificationCenter::Token foregroundToken_;
    uint64_t routeChangeToken_ = 0;
    LoaderFactory loaderFactory_;
};
