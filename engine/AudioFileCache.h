#pragma once
// AudioFileCache — the current song, decoded once into a block file on a thread of its
// own, read back as windows at any pitch ratio, forwards or backwards.
//
// The block file is an anonymous temporary file in the cache directory given to setup():
// block b (from 0) holds song frames b * 4096 ... b * 4096 + 4095 as interleaved 16-bit
// little-endian stereo at byte offset b * 16,384, no header; the last block is padded
// with zeros. While decoding, the decoder also builds two min/max envelopes (waveform and
// overview) that the views read while they fill. They summarise the frames the file gave,
// never the padding: past the end of a short (or short-ended) song, and in a last point
// the song leaves incomplete, they stay 0, so the waveform ends where the sound ends.
//
// A caller may rely on:
// - open() refuses (returns an error, starts nothing) a file it cannot open or decode;
//   otherwise it returns the song's length in frames: the file's length at this rate,
//   cut to maxFrames, and never below 10 seconds (a shorter song ends in silence);
// - a song never receives another song's blocks: close() (and so open()) stops the old
//   decoder thread and waits for it before the file changes, and a read that overlaps an
//   open or close yields silence for the blocks it could not take from the current song;
// - read() never waits for the decoder: frames not yet decoded read as silence and read
//   as audio once the decoder has passed them; it never allocates and never blocks in a
//   plain lock (it polls try_lock, sleeping 1 ms between tries, like every user of the
//   block file's lock), and two reads never run at once: a read that finds another in
//   progress yields silence;
// - open() and close() are called from one thread (the main thread); read() from one
//   reading thread at a time (the render path or the export render);
// - decoding ends early only on a failed write to the block file (disk full): the song
//   is then marked failed (decodeState(), decodeError()), and what was written stays
//   readable. A file that ends before its stated length is marked too; the rest of the
//   song is silence.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/Envelope.h"
#include "platform/foundation/Error.h"

namespace audio {
class SongFile;
}
class FastResampler;

class AudioFileCache {
public:
    static constexpr int32_t kBlockFrames = 4096;
    static constexpr int32_t kBlockSamples = kBlockFrames * 2;
    static constexpr int64_t kBlockBytes = kBlockSamples * 2;
    // Frames a single read can gather: floor(outFrames * ratio) + 40 must fit.
    static constexpr int32_t kGatherFrames = 41000;
    // Blocks gather() reads with one system call when it misses the ring (a run of missing
    // decoded blocks, if the ring holds at least four such runs).
    static constexpr int32_t kGatherReadAhead = 8;

    enum class DecodeState { Closed, Decoding, Decoded, Failed };

    AudioFileCache();
    ~AudioFileCache();
    AudioFileCache(const AudioFileCache&) = delete;
    AudioFileCache& operator=(const AudioFileCache&) = delete;

    // Sizes every buffer: rate of the decoded song, frames per waveform point, points of
    // the overview, seconds of audio the read ring keeps; blockDirectory is where the
    // block file lives (the sandbox's Caches, so that its size counts against the disk).
    void setup(int32_t sampleRate, int32_t binFrames, int32_t overviewLength, double cacheSeconds,
               std::string blockDirectory);

    // Opens the song at `path` and starts decoding it; returns songFrames (see above).
    fnd::Result<int32_t> open(const std::string& path, int32_t maxFrames);
    // Stops decoding and forgets the song; envelopes keep their sizes, zero-filled.
    void close();

    // Fills outFrames interleaved stereo frames of `out` from the song around startFrame,
    // resampled by `ratio` (source frames per output frame), reversed when asked. The
    // gathered window starts 20 frames before startFrame. A request whose window exceeds
    // kGatherFrames, or whose ratio is not positive and finite, yields silence.
    void read(float* out, int32_t startFrame, int32_t outFrames, bool reverse, float ratio);
    // Fills `frames` interleaved stereo frames of `out` with song frames firstFrame ...
    // as decoded, not resampled: silence before the song, for blocks not decoded yet, and
    // while another read is in progress (the same rules as read()).
    void gather(float* out, int64_t firstFrame, int32_t frames);
    // The same for a reader that spans many gathers (see generation()): frames of the song
    // of `generation` only. Once another song is opened, or this one closed, every frame is
    // silence, even for a gather that overlaps the open: frames of two songs never meet in
    // what the reader holds.
    void gather(float* out, int64_t firstFrame, int32_t frames, uint32_t generation);
    // The ring slot holding block b, fetching it from the block file when needed; -1 when
    // the block is not readable (not decoded yet, or the song changed meanwhile).
    int32_t fetchBlock(int32_t block);

    int32_t sampleRate() const { return sampleRate_; }
    int32_t songFrames() const { return songFrames_.load(std::memory_order_acquire); }
    int32_t blockCount() const { return blockCount_.load(std::memory_order_acquire); }
    int32_t decodedBlocks() const { return decodedBlocks_.load(std::memory_order_acquire); }
    // Changes with every open() and close(): a reader that spans many reads (an offline
    // render) compares it to tell that the song it began with is still the one it reads.
    uint32_t generation() const { return generation_.load(std::memory_order_acquire); }
    int32_t ringSlots() const { return ringSlots_; }
    DecodeState decodeState() const { return state_.load(std::memory_order_acquire); }
    // Why decoding failed or fell short, if it did.
    std::optional<fnd::Error> decodeError() const;
    // Waits (bounded) until decoding has ended (decoded, failed or closed); true if it has.
    bool waitUntilDecoded(std::chrono::milliseconds timeout) const;
    // The number of blocks that must be decoded before read(startFrame, outFrames, _,
    // ratio) gathers nothing but decoded audio (0 when the window lies before the song;
    // at most blockCount()).
    int32_t blocksNeededForRead(int32_t startFrame, int32_t outFrames, float ratio) const;
    // Waits until `blocks` blocks are decoded, for a reader that must not take silence in
    // place of audio the decoder has not reached yet (an offline render). Returns true once
    // they are; false when decoding ended without them (failed or closed) or when
    // `cancelled` became true (checked at least every 10 ms).
    bool waitForBlocks(int32_t blocks, const std::atomic<bool>* cancelled) const;

    // Written by the decoder, read by the views (see Envelope).
    const Envelope& waveformEnvelope() const { return waveformEnvelope_; }
    const Envelope& overviewEnvelope() const { return overviewEnvelope_; }

    // The block file's descriptor (-1 when closed), for inspection only.
    int blockFileDescriptor() const;
    // Called on the decoder thread before each block is decoded, with the block number
    // and the thread's stop token (requested when the song closes); lets a test hold the
    // decoder at a chosen point. Takes effect at the next open().
    using DecodeHook = std::function<void(int32_t block, const std::stop_token& stop)>;
    void setDecodeHook(DecodeHook hook) { decodeHook_ = std::move(hook); }
    // Called on the reading thread as gather() begins, before it looks at the song; lets a
    // test hold a reader at that point while a song opens. Set only while no read runs.
    using GatherHook = std::function<void()>;
    void setGatherHook(GatherHook hook) { gatherHook_ = std::move(hook); }

private:
    void threadMain(std::stop_token stop);
    bool decodeNextBlock(const std::stop_token& stop);
    // The ring slot holding `block`, read from the block file on a miss together with up to
    // ahead - 1 following blocks that are decoded, missing and in the slots that follow.
    int32_t fetchBlockIn(int32_t block, uint32_t generation, int32_t ahead = 1);
    // gather() for a reader that holds readerMutex_ and has synced the ring.
    // Misses read up to `ahead` blocks at once (see fetchBlockIn).
    void gatherIn(float* out, int64_t firstFrame, int32_t frames, uint32_t generation, int32_t ahead);
    void syncRing(uint32_t generation);
    void markFailed(fnd::Error error, bool stopDecoding);
    void setState(DecodeState state);
    // Locks `mutex_` by polling try_lock; gives up (false) when `stop` is requested.
    bool lockPolling(const std::stop_token* stop = nullptr) const;

    // The block file: contents, descriptor and the song's identity change only under it.
    mutable std::mutex mutex_;
    int32_t sampleRate_ = 44100;
    std::atomic<int32_t> songFrames_{0};
    std::atomic<int32_t> blockCount_{0};
    std::atomic<int32_t> decodedBlocks_{0};
    // Counts opens and closes; a reader keeps blocks only of the generation it started in.
    std::atomic<uint32_t> generation_{0};
    std::atomic<DecodeState> state_{DecodeState::Closed};
    std::unique_ptr<audio::SongFile> sourceFile_;  // decoder thread only while it runs
    bool sourceEnded_ = false;                     // decoder thread only while it runs
    std::vector<int16_t> decodeStaging_;
    int blockFile_ = -1;
    std::string blockDirectory_;

    // The reader's side: one reader at a time (readerMutex_ is only ever try-locked).
    std::mutex readerMutex_;
    int32_t ringSlots_ = 0;
    // Blocks as the block file holds them (16-bit), read straight into their slot and
    // scaled to floats only as they are gathered: no staging copy, and half the memory a
    // ring of floats would pass through the caches. Not cleared when made: a slot is read
    // only once a whole block is written into it, and memory left untouched costs nothing
    // until the reader first fills it (set-up runs on the main thread at launch).
    std::unique_ptr<int16_t[]> ring_;
    std::vector<int32_t> ringTags_;
    uint32_t ringGeneration_ = 0;  // the generation whose blocks the ring holds
    std::unique_ptr<float[]> gatherBuffer_;
    std::shared_ptr<FastResampler> resampler_;

    int32_t overviewLength_ = 0;
    int32_t binFrames_ = 441;
    Envelope waveformEnvelope_;
    Envelope overviewEnvelope_;

    // Decoder thread and its end.
    std::jthread decoder_;
    DecodeHook decodeHook_;        // set by the owner
    DecodeHook activeDecodeHook_;  // the decoder thread's copy, taken at open()
    GatherHook gatherHook_;        // set by the owner
    mutable std::mutex stateMutex_;
    mutable std::condition_variable stateChanged_;
    std::optional<fnd::Error> decodeError_;  // under stateMutex_
    // Readers inside waitForBlocks(): the decoder signals a new block only to them.
    mutable std::atomic<int32_t> blockWaiters_{0};
};
