#pragma once
// ZVZInstallIdentifierModel — the crash reporter's own install UUID, sent in every report,
// replaced when the app's installation ID changes.
//
// Stored in the private defaults (RUZZVZStoredDefaults): "com.zerozidevez.iuuid" (the
// UUID, uppercase 8-4-4-4-12), "com.zerozidevez.install.iid" (lowercase hex SHA-256 of
// the last installation ID seen); the legacy "com.zerozidevez.install.adid" is removed.
//
// What a caller may rely on:
// - Made with a stored UUID, or a new one (stored) when there is none.
// - The first installation ID ever seen is only recorded; a later, different one makes a
//   new UUID. An error or an empty ID changes nothing.
// - regenerateInstallIDIfNeeded() blocks for at most 10 s on the clock and works from any
//   thread, the main thread included: the ID is observed on a private queue, and a wait
//   on the main thread keeps running the main loop, so work the installations client
//   queues there still runs. A completion that comes after the time-out still rotates.
// - installID() and setInstallID() may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"

class VADAradovazivuvs;
class RUZZVZStoredDefaults;

// Where the installation ID comes from: the installations client, or a test's fake. The
// completion must run on `queue`.
class ZVZInstallationIDSource {
  public:
    virtual ~ZVZInstallationIDSource() = default;
    using Completion =
        std::function<void(std::optional<std::string> identifier, std::optional<fnd::Error> error)>;
    virtual void installationID(const dispatch::Queue& queue, Completion completion) = 0;
};

class ZVZInstallIdentifierModel : public std::enable_shared_from_this<ZVZInstallIdentifierModel> {
    struct Tag {};

  public:
    static constexpr double kRegenerateTimeout = 10.0;

    static std::shared_ptr<ZVZInstallIdentifierModel> initWithInstallations(
        std::shared_ptr<VADAradovazivuvs> installations);
    static std::shared_ptr<ZVZInstallIdentifierModel> initWithInstallationIDSource(
        std::shared_ptr<ZVZInstallationIDSource> source, RUZZVZStoredDefaults* defaults = nullptr);
    ZVZInstallIdentifierModel(Tag, std::shared_ptr<ZVZInstallationIDSource> source,
                              RUZZVZStoredDefaults* defaults);

    std::string installID() const;
    void setInstallID(std::string installID);

    bool regenerateInstallIDIfNeeded();
    bool rotateZerozidevezInstallUUIDWithIID(const std::optional<std::string>& installationID,
                                             const std::optional<fnd::Error>& error);
    std::optional<std::string> readInstallationUUID() const;
    std::string generateInstallationUUID();

  private:
    RUZZVZStoredDefaults& defaults() const;

    const std::shared_ptr<ZVZInstallationIDSource> source_;
    RUZZVZStoredDefaults* const defaults_;
    const dispatch::Queue queue_;
    mutable std::mutex mutex_;
    std::string installID_;
};
