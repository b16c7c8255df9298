#pragma once
// DBAnswerBudget — how much this app answers one peer: every answer it sends on request
// (a ping reply, a resource segment) spends from two buckets, one of answers and one of
// bytes, that refill at a steady rate up to a burst. A request that finds a bucket empty
// goes unanswered, so no peer (nor anyone forging its address) can make this app send
// more than the rates below, whatever it sends.
//
// What a caller may rely on:
// - A fresh budget holds a full burst; time is the dispatch clock (virtual in tests).
// - admit() spends only when both buckets hold enough; it answers whether it did.
// - While the peer is in a connection with this app (setInConnection), admit() always
//   admits and spends nothing: the hub's graph put it there, and its watchdog pings and
//   icon loads must never be starved by the limit meant for strangers. Out of the
//   connection again, it starts from a full burst.
// - pace() is for an answer sent in parts (a resource in segments): it spends a part's
//   bytes when the byte bucket holds them and answers 0, or spends nothing and answers the
//   seconds after which it will hold them. An answer of any size thus reaches the peer, at
//   no more than the byte rate once the burst is spent. A part larger than the burst waits
//   for a full bucket. In a connection it always answers 0.
// - Besides its own, every budget outside a connection spends from one byte bucket that
//   all of them share (kSharedBytesPerSecond, up to kSharedByteBurst): however many peers
//   ask at once, together they are sent no more than that. admit() needs both to hold the
//   bytes; pace() waits for both. The shared bucket starts full, and again whenever the
//   clock is found set back (a test's fresh virtual clock).
// - refused() counts the answers refused so far.
// - Any thread (a small lock of its own, then the shared bucket's).
#include <cstddef>
#include <cstdint>
#include <mutex>

class DBAnswerBudget {
  public:
    static constexpr double kAnswersPerSecond = 500;
    static constexpr double kAnswerBurst = 1000;
    static constexpr double kBytesPerSecond = 128 * 1024;
    static constexpr double kByteBurst = 512 * 1024;
    static constexpr double kSharedBytesPerSecond = 1024 * 1024;
    static constexpr double kSharedByteBurst = 4 * 1024 * 1024;

    bool admit(size_t bytes);
    double pace(size_t bytes);
    uint64_t refused() const;
    void setInConnection(bool inConnection);
    bool inConnection() const;

  private:
    void refill(double now);
    mutable std::mutex mutex_;
    bool started_ = false;
    bool inConnection_ = false;
    double last_ = 0;
    double answers_ = kAnswerBurst;
    double bytes_ = kByteBurst;
    uint64_t refused_ = 0;
};
