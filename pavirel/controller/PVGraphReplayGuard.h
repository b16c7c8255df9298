#pragma once
// PVGraphReplayGuard — decides whether a signed connection graph from the controller peer
// is new, the current one again, or an old one sent anew. A hub's signature never expires
// and covers neither its sender nor a time, so the guard is what keeps a captured graph
// from turning the app back to an earlier state.
//
// What a caller may rely on:
// - The guard follows one sender session at a time: a session is the sender's identity
//   (compared, never used) together with its bus session number (DBPeer::session(), which
//   grows each time the peer reappears on the bus, as a restarted hub does). A graph of
//   another session than the one followed starts afresh, so a hub that quit and came back
//   is obeyed at its first graph although its sequence numbers began again.
// - Within a session a graph is Stale when its sequence lies 1 to 127 behind the last one
//   applied (8-bit serial arithmetic), Replayed when its bytes are those of a graph applied
//   earlier in the session that is not the last one, Again when it is the last one byte for
//   byte, and New otherwise. The memory of applied graphs covers the last kMemory graphs of
//   the session, so an old graph does not count as new again when the 8-bit sequence has
//   come round (128 or more graphs later).
// - check() changes nothing; applied() records a graph that the caller acted on.
// Main thread.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_set>

class PVGraphReplayGuard {
  public:
    enum class Verdict { New, Again, Stale, Replayed };
    static constexpr size_t kMemory = 65536;

    Verdict check(const void* sender, uint64_t session, uint8_t sequence, std::span<const uint8_t> message) const;
    void applied(const void* sender, uint64_t session, uint8_t sequence, std::span<const uint8_t> message);
    // Forgets the session followed (the controller left).
    void reset();

  private:
    static uint64_t digest(std::span<const uint8_t> message);
    bool follows(const void* sender, uint64_t session) const {
        return sender_ == sender && session_ == session && last_.has_value();
    }

    const void* sender_ = nullptr;
    uint64_t session_ = 0;
    std::optional<uint8_t> last_;
    uint64_t lastDigest_ = 0;
    std::deque<uint64_t> order_;
    std::unordered_multiset<uint64_t> seen_;
};
