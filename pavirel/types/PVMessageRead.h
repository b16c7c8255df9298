#pragma once
// The outcome of reading a bus message: a view of its fields, or why it was refused.
//
// Every reader applies the same rule before it reads a field: the message is at least 3
// bytes, its payload offset P lies within it (and past the frame), its type byte is the
// reader's type, and the payload is at least the type's fixed part and its own header
// length (plus whatever variable lengths the type declares). A message that breaks the
// frame is refused as BadFrame, which is dropped without a word; a message of the right
// type that is too short or inconsistent is refused as Invalid, with the log line the
// dispatcher writes (or none, for the types that drop silently).
//
// Views point into the message bytes: they are valid as long as those bytes are.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pavirel/types/PVMessageBytes.h"

class PVRejectionLog;

enum class PVReadStatus { Ok, BadFrame, Invalid };

// Where a refused message is reported.
enum class PVLogChannel {
    None,       // silently dropped
    SystemLog,  // fnd::log, always written
    SDKLog,     // PVLog at level 1 (developer mode only)
};

class PVReadOutcome {
  public:
    PVReadStatus status() const { return status_; }
    bool ok() const { return status_ == PVReadStatus::Ok; }
    // The failure's log text with "%@" standing for the sending peer; null when silent.
    const char* logFormat() const { return logFormat_; }
    PVLogChannel channel() const { return logFormat_ ? channel_ : PVLogChannel::None; }
    // The failure's line with the peer's description in place of "%@"; empty when silent.
    std::string logLine(std::string_view peer) const;
    // Writes logLine(peer) where it belongs; silent failures write nothing. With `limit`,
    // only as often as it admits per peer and failure.
    void logFailure(std::string_view peer, PVRejectionLog* limit = nullptr) const;

  protected:
    PVReadOutcome() = default;
    PVReadOutcome(PVReadStatus status, const char* logFormat, PVLogChannel channel)
        : status_(status), logFormat_(logFormat), channel_(channel) {}

  private:
    PVReadStatus status_ = PVReadStatus::Ok;
    const char* logFormat_ = nullptr;
    PVLogChannel channel_ = PVLogChannel::None;
};

template <typename T>
class PVMessageRead : public PVReadOutcome {
  public:
    PVMessageRead(T value) : view_(std::move(value)) {}  // NOLINT: a successful read
    static PVMessageRead badFrame() {
        return PVMessageRead(PVReadStatus::BadFrame, nullptr, PVLogChannel::None);
    }
    static PVMessageRead invalid(const char* logFormat, PVLogChannel channel = PVLogChannel::SystemLog) {
        return PVMessageRead(PVReadStatus::Invalid, logFormat, channel);
    }

    explicit operator bool() const { return ok(); }
    const T& operator*() const { return *view_; }
    const T* operator->() const { return &*view_; }
    const std::optional<T>& view() const { return view_; }

  private:
    PVMessageRead(PVReadStatus status, const char* logFormat, PVLogChannel channel)
        : PVReadOutcome(status, logFormat, channel) {}
    std::optional<T> view_;
};

// The payload of a message of `type` under the frame rule (L >= 3, 3 <= P <= L, byte 2 is
// `type`), or nullopt.
std::optional<PVBytes> PVMessagePayload(PVBytes message, uint8_t type);
