/*
 * Classifies and records one sender session's connection graphs by a stable 64-bit digest of their
 * bytes. check() judges a graph without changing state, while applied() starts afresh on another
 * sender or session and then stores the sequence and digest. The deque keeps digests in applied
 * order and the multiset counts them.
 */
#include "pavirel/controller/PVGraphReplayGuard.h"

#include <string_view>

#include "platform/foundation/StableHash.h"

uint64_t PVGraphReplayGuard::digest(std::span<const uint8_t> message) {
    return fnd::stableHash(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
}

PVGraphReplayGuard::Verdict PVGraphReplayGuard::check(const void* sender, uint64_t session, uint8_t sequence,
                                                      std::span<const uint8_t> message) const {
    // With no graph applied in this session, any graph is New.
    if (!follows(sender, session)) return Verdict::New;
    const uint64_t d = digest(message);
    if (sequence == *last_ && d == lastDigest_) return Verdict::Again;
    // Example: last 5, sequence 3 gives 2 (Stale); sequence 7 gives 254 and falls through.
    const uint8_t behind = uint8_t(*last_ - sequence);
    if (behind != 0 && behind < 128) return Verdict::Stale;
    // Ahead in serial arithmetic, or the last sequence with other bytes: an old graph whose
    // number has come round is still one the session applied.
    if (seen_.count(d)) return Verdict::Replayed;
    return Verdict::New;
}

void PVGraphReplayGuard::applied(const void* sender, uint64_t session, uint8_t sequence,
                                 std::span<const uint8_t> message) {
    if (!follows(sender, session)) {
        reset();
        sender_ = sender;
        session_ = session;
    }
    const uint64_t d = digest(message);
    last_ = sequence;
    // An empty order_ means nothing is stored yet, so lastDigest_'s reset value cannot pass for a
    // real repeat.
    if (d == lastDigest_ && !order_.empty()) return;
    lastDigest_ = d;
    order_.push_back(d);
    seen_.insert(d);
    if (order_.size() > kMemory) {
        // erase(find()) drops one copy only, so a digest applied twice stays remembered through
        // its later copy.
        seen_.erase(seen_.find(order_.front()));
        order_.pop_front();
    }
}

void PVGraphReplayGuard::reset() {
    sender_ = nullptr;
    session_ = 0;
    last_.reset();
    lastDigest_ = 0;
    order_.clear();
    seen_.clear();
}
