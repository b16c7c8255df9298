#pragma once
// audio::RealtimeSnapshot<T> — a value that a render thread reads without locking or
// waiting while other threads replace it.
//
// Two copies are kept. A writer (serialised by a mutex) fills the copy no reader is
// announced on, publishes it, and then waits until every reader has left the old copy;
// so once update() returns, no render thread still sees the old value. That is what lets
// a caller remove a render notification and then free what its reference points to.
// Readers never block: read() announces itself on the published copy and re-checks.

#include <atomic>
#include <mutex>
#include <thread>

namespace audio {

template <typename T>
class RealtimeSnapshot {
public:
    RealtimeSnapshot() = default;
    explicit RealtimeSnapshot(const T& initial) {
        copies_[0] = initial;
        copies_[1] = initial;
    }
    RealtimeSnapshot(const RealtimeSnapshot&) = delete;
    RealtimeSnapshot& operator=(const RealtimeSnapshot&) = delete;

    // Render thread: calls fn(const T&) with the current value. Lock-free, no waiting.
    template <typename Fn>
    void read(Fn&& fn) const {
        int index;
        for (;;) {
            index = published_.load();
            readers_[index].fetch_add(1);
            if (published_.load() == index) break;
            readers_[index].fetch_sub(1);  // a writer switched copies meanwhile
        }
        fn(copies_[index]);
        readers_[index].fetch_sub(1);
    }

    // Any non-render thread: edit(T&) changes a copy of the value, which then replaces it.
    // Returns after no reader can still see the previous value.
    template <typename Fn>
    void update(Fn&& edit) {
        std::lock_guard<std::mutex> guard(writer_);
        int current = published_.load();
        int next = 1 - current;
        while (readers_[next].load() != 0) std::this_thread::yield();  // a late reader of older data
        copies_[next] = copies_[current];
        edit(copies_[next]);
        published_.store(next);
        while (readers_[current].load() != 0) std::this_thread::yield();
    }

    // Writer side: the current value (no reader sync needed; writers are serialised).
    T value() const {
        std::lock_guard<std::mutex> guard(writer_);
        return copies_[published_.load()];
    }

private:
    T copies_[2]{};
    std::atomic<int> published_{0};
    mutable std::atomic<int> readers_[2]{0, 0};
    mutable std::mutex writer_;
};

}  // namespace audio
