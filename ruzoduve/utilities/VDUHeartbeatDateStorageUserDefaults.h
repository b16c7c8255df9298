#pragma once
// VDUHeartbeatDateStorageUserDefaults — the last date something was reported, per tag, kept
// as one tag -> date dictionary under a key of a user-defaults suite (where a file of its
// own is not wanted).
//
// What a caller may rely on:
// - setHearbeatDate() answers true only once the dictionary is on disk; when the suite
//   cannot be written (a full or read-only disk) it answers false and the store keeps
//   answering what the disk holds.
// - A value under the key that is no dictionary, and entries that are no dates, read as
//   no date. Read-modify-writes over one suite and key never interleave, whichever object
//   makes them: two objects over the same suite and key are the same store within a
//   process.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ruzoduve/utilities/VDUHeartbeatDateStorage.h"
#include "ruzoduve/utilities/VDUUserDefaults.h"

class VDUHeartbeatDateStorageUserDefaults : public VDUHeartbeatDateStorable {
  public:
    VDUHeartbeatDateStorageUserDefaults(std::shared_ptr<VDUUserDefaults> defaults, std::string key);

    std::optional<fnd::Date> heartbeatDateForTag(const std::string& tag) override;
    bool setHearbeatDate(fnd::Date date, const std::string& tag) override;

  private:
    fnd::Dictionary dictionary() const;

    std::shared_ptr<VDUUserDefaults> defaults_;
    std::string key_;
    std::mutex& mutex_;  // shared by every object over this suite and key
};
