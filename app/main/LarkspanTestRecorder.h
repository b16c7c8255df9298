#pragma once
// LarkspanTestRecorder — what the player's output unit renders, kept as a WAVE file: the
// reference an end-to-end test compares with what another process received from the
// player (the same cycles, not a second rendering of the song). Built into `larkspan` only
// with the test build switch (LK_TEST_CRASH), started by LarkspanTestInput's "record".
//
// A caller may rely on:
// - the tap is a post-render notification added behind the unit's existing ones, so it
//   keeps what the unit finally hands on: to its device, or to a host in another process
//   that drives it;
// - it keeps the first `seconds` of rendered frames from the next cycle on, as 16-bit
//   stereo at the unit's client rate (a mono client fills both channels);
// - the notification never allocates, locks or waits (the buffer is made by start());
// - finishIfFull() (main thread) removes the tap once the buffer is full and writes the
//   file; only one recording runs at a time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/OutputUnit.h"

class LarkspanTestRecorder {
  public:
    // Never destroyed: the unit's render thread may reach it until the tap is removed.
    static LarkspanTestRecorder& shared();

    // Starts a recording of `seconds` into `path`; false when one is running, the unit's
    // client format is not one it reads (float or 16-bit), or the tap cannot be added.
    bool start(const std::shared_ptr<audio::OutputUnit>& unit, double seconds, const std::string& path);
    // Nothing while recording (or when none runs); once full, the tap is gone and the
    // answer says whether the file was written.
    std::optional<bool> finishIfFull();
    const std::string& path() const { return path_; }

  private:
    static audio::Status notify(void* refCon, audio::RenderActionFlags* flags,
                                const audio::TimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                                audio::BufferList* data);

    std::shared_ptr<audio::OutputUnit> unit_;  // main thread
    audio::StreamFormat format_;
    std::string path_;
    std::vector<float> frames_;  // interleaved stereo, sized by start()
    uint64_t capacity_ = 0;
    std::atomic<uint64_t> written_{0};  // render thread writes, main thread reads
};
