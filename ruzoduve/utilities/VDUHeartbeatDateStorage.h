#pragma once
// VDUHeartbeatDateStorage — the last date something was reported, per tag, in a small
// file under Application Support/Vodade/VIROzo (a secure keyed archive of one
// tag -> date dictionary).
//
// What a caller may rely on:
// - Reads and read-modify-writes are coordinated with fnd::FileCoordinator, so two stores
//   or two processes never interleave an update: each keeps the other's tags.
// - An unreadable, empty or undecodable file reads as having no dates; writes are atomic.
// - Thread-safe.

#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileCoordinator.h"
#include "platform/foundation/Value.h"

// The interface the heartbeat users take (the selector of the setter is spelled so).
class VDUHeartbeatDateStorable {
  public:
    virtual ~VDUHeartbeatDateStorable() = default;
    virtual std::optional<fnd::Date> heartbeatDateForTag(const std::string& tag) = 0;
    virtual bool setHearbeatDate(fnd::Date date, const std::string& tag) = 0;
};

class VDUHeartbeatDateStorage : public VDUHeartbeatDateStorable {
  public:
    explicit VDUHeartbeatDateStorage(std::string fileName);

    std::optional<fnd::Date> heartbeatDateForTag(const std::string& tag) override;
    bool setHearbeatDate(fnd::Date date, const std::string& tag) override;

    // The store's file (its directory is created on first use).
    std::string filePath();

  private:
    fnd::Dictionary readDictionary(const std::string& path);
    bool writeDictionary(const fnd::Dictionary& d, const std::string& path);

    std::string fileName_;
    fnd::FileCoordinator coordinator_;
};
