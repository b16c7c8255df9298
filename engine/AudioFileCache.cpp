#include "engine/AudioFileCache.h"

#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "engine/FastResampler.h"
#include "platform/dsp/Simd.h"
#include "platform/audio/AudioFileError.h"
#include "platform/audio/SongFile.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace {

constexpr float kSampleScale = 1.0f / 32767.0f;
// The gathered window starts this many frames before the read position, so that the
// resampler's taps around the first output frame have input.
constexpr int32_t kLeadFrames = 20;

// An anonymous file in `directory`: it has no name, and the system frees its blocks
// when the descriptor closes.
fnd::Result<int> createBlockFile(const std::string& directory) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without unnamed files: create one and unlink it at once.
    std::string pattern = (std::filesystem::path(directory) / ".blocks-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return fnd::Error::posix(errno, "The block file cannot be created in " + directory);
    ::unlink(name.data());
    return fd;
}

// 16-bit samples as floats (x kSampleScale), from sample `i` on.
void AudioFileCacheToFloat(const int16_t* in, float* out, int64_t i, int64_t count) {
    for (; i < count; ++i) out[i] = float(in[i]) * kSampleScale;
}

#if defined(__x86_64__)
// GCC 12's AVX-512 headers build some intrinsics on an undefined vector and then warn that
// it is (or may be) used uninitialized; nothing here reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// The same, sixteen samples a step (every step exact: widening, conversion, one product).
__attribute__((target("avx512f"))) void AudioFileCacheToFloatAvx512(const int16_t* in, float* out,
                                                                    int64_t count) {
    const __m512 scale = _mm512_set1_ps(kSampleScale);
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(s)), scale));
    }
    AudioFileCacheToFloat(in, out, i, count);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// The samples of a ring slot as floats, on the widest vectors the processor has.
void AudioFileCacheToFloatWide(const int16_t* in, float* out, int64_t count) {
#if defined(__x86_64__)
    if (dsp::simdLevel() >= dsp::SimdLevel::Avx512) return AudioFileCacheToFloatAvx512(in, out, count);
#endif
    AudioFileCacheToFloat(in, out, 0, count);
}

// pread to completion: what was read, short only at the end of the file; -1 with errno
// set on an error.
ssize_t readFully(int fd, void* data, size_t size, off_t offset) {
    auto* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, offset + off_t(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

AudioFileCache::AudioFileCache() = default;

AudioFileCache::~AudioFileCache() {
    close();
}

void AudioFileCache::setup(int32_t sampleRate, int32_t binFrames, int32_t overviewLength, double cacheSeconds,
                           std::string blockDirectory) {
    sampleRate_ = std::max(sampleRate, 1);
    binFrames_ = std::max(binFrames, 1);
    overviewLength_ = std::max(overviewLength, 1);
    blockDirectory_ = std::move(blockDirectory);
    waveformEnvelope_.setSpan(sampleRate_, std::max(sampleRate_ / binFrames_, 1), 2);
    overviewEnvelope_.setSpan(0, overviewLength_, 2);
    decodeStaging_.assign(kBlockSamples, 0);
    ringSlots_ = std::max(1, int32_t(std::ceil(double(sampleRate_) * cacheSeconds / kBlockFrames)));
    ring_.reset(new int16_t[size_t(ringSlots_) * kBlockSamples]);
    ringTags_.assign(size_t(ringSlots_), -1);
    // Left unset: read() gathers every frame it resamples first, and pages nobody touches
    // (an export reads through its own reader) cost nothing.
    gatherBuffer_ = std::make_unique_for_overwrite<float[]>(size_t(kGatherFrames) * 2);
    resampler_ = std::make_shared<FastResampler>();
    resampler_->init(2);
}

bool AudioFileCache::lockPolling(const std::stop_token* stop) const {
    for (;;) {
        if (mutex_.try_lock()) return true;
        if (stop && stop->stop_requested()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void AudioFileCache::setState(DecodeState state) {
    {
        std::lock_guard lock(stateMutex_);
        state_.store(state, std::memory_order_release);
    }
    stateChanged_.notify_all();
}

void AudioFileCache::markFailed(fnd::Error error, bool stopDecoding) {
    {
        std::lock_guard lock(stateMutex_);
        if (!decodeError_) decodeError_ = std::move(error);
        if (stopDecoding) state_.store(DecodeState::Failed, std::memory_order_release);
    }
    stateChanged_.notify_all();
}

std::optional<fnd::Error> AudioFileCache::decodeError() const {
    std::lock_guard lock(stateMutex_);
    return decodeError_;
}

bool AudioFileCache::waitUntilDecoded(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(stateMutex_);
    return stateChanged_.wait_for(
        lock, timeout, [&] { return state_.load(std::memory_order_acquire) != DecodeState::Decoding; });
}

int32_t AudioFileCache::blocksNeededForRead(int32_t startFrame, int32_t outFrames, float ratio) const {
    if (outFrames <= 0 || !(ratio > 0.0f) || !std::isfinite(ratio)) return 0;
    const double window = std::floor(float(outFrames) * ratio);
    // The last frame read() gathers: the window and the resampler's lead on both sides.
    const int64_t last = int64_t(startFrame) - kLeadFrames + int64_t(window) + 2 * kLeadFrames - 1;
    if (last < 0) return 0;
    return int32_t(std::min<int64_t>(last / kBlockFrames + 1, blockCount()));
}

bool AudioFileCache::waitForBlocks(int32_t blocks, const std::atomic<bool>* cancelled) const {
    std::unique_lock lock(stateMutex_);
    // Counted before decodedBlocks_ is first looked at (both sequentially consistent): a
    // block stored after that look is signalled, since its decoder then sees the count.
    blockWaiters_.fetch_add(1);
    struct Leave {
        std::atomic<int32_t>& waiters;
        ~Leave() { waiters.fetch_sub(1); }
    } leave{blockWaiters_};
    for (;;) {
        const DecodeState state = state_.load(std::memory_order_acquire);
        if (state == DecodeState::Closed) return false;  // no song, or not the song the reader began with
        if (decodedBlocks_.load() >= std::min(blocks, blockCount())) return true;
        if (state != DecodeState::Decoding) return false;
        if (cancelled && cancelled->load()) return false;
        stateChanged_.wait_for(lock, std::chrono::milliseconds(10));
    }
}

int AudioFileCache::blockFileDescriptor() const {
    lockPolling();
    const int fd = blockFile_;
    mutex_.unlock();
    return fd;
}

fnd::Result<int32_t> AudioFileCache::open(const std::string& path, int32_t maxFrames) {
    LK_ASSERT(resampler_ != nullptr, "AudioFileCache::open before setup");
    close();

    auto opened = audio::SongFile::open(path);
    if (!opened) return opened.error();
    std::unique_ptr<audio::SongFile> file = std::move(opened.value());
    fnd::Status format = file->setClientFormat(audio::StreamFormat::int16Interleaved(sampleRate_, 2));
    if (!format) return format.error();

    // The file's length at our rate, cut to the budget, at least 10 seconds.
    int64_t frames = file->clientLengthFrames();
    frames = std::min<int64_t>(frames, std::max(maxFrames, 0));
    frames = std::max<int64_t>(frames, int64_t(10) * sampleRate_);
    frames = std::min<int64_t>(frames, INT32_MAX - kBlockFrames);

    auto blockFile = createBlockFile(blockDirectory_);
    if (!blockFile) return blockFile.error();

    const int32_t songFrames = int32_t(frames);
    lockPolling();
    generation_.fetch_add(1, std::memory_order_acq_rel);
    songFrames_.store(songFrames, std::memory_order_release);
    // Every frame of the song is decoded: the last block is padded with zeros.
    blockCount_.store(int32_t((frames + kBlockFrames - 1) / kBlockFrames), std::memory_order_release);
    decodedBlocks_.store(0, std::memory_order_release);
    blockFile_ = *blockFile;
    mutex_.unlock();

    overviewEnvelope_.setSpan(songFrames, overviewLength_, 2);
    overviewEnvelope_.reset(overviewLength_);
    waveformEnvelope_.reset(songFrames / binFrames_);
    sourceFile_ = std::move(file);
    sourceEnded_ = false;
    activeDecodeHook_ = decodeHook_;
    {
        std::lock_guard lock(stateMutex_);
        decodeError_.reset();
        state_.store(DecodeState::Decoding, std::memory_order_release);
    }
    decoder_ = std::jthread([this](std::stop_token stop) { threadMain(std::move(stop)); });
    return songFrames;
}

void AudioFileCache::close() {
    if (decoder_.joinable()) {
        // Cancel under the lock: once the stop is requested there, the decoder writes no
        // further block. Then wait for it to leave before anything it uses goes away.
        lockPolling();
        decoder_.request_stop();
        mutex_.unlock();
        decoder_.join();
    }
    lockPolling();
    generation_.fetch_add(1, std::memory_order_acq_rel);
    songFrames_.store(0, std::memory_order_release);
    blockCount_.store(0, std::memory_order_release);
    decodedBlocks_.store(0, std::memory_order_release);
    if (blockFile_ >= 0) ::close(blockFile_);
    blockFile_ = -1;
    mutex_.unlock();
    sourceFile_.reset();
    waveformEnvelope_.reset(0);
    overviewEnvelope_.reset(0);
    setState(DecodeState::Closed);
}

void AudioFileCache::threadMain(std::stop_token stop) {
    fnd::log(fnd::LogLevel::Debug, "*** DECODE START");
    const std::clock_t started = std::clock();
    while (!stop.stop_requested() && decodedBlocks_.load(std::memory_order_relaxed) < blockCount_.load()) {
        if (!decodeNextBlock(stop)) break;
    }
    sourceFile_.reset();
    // Said however decoding ended, also when a close or a new song stopped it.
    fnd::log(fnd::LogLevel::Debug, "*** DECODE DONE");
    fnd::logf(fnd::LogLevel::Debug, "Elapsed: %ld", long(std::clock() - started));
    if (stop.stop_requested()) return;  // close() takes it from here
    if (state_.load(std::memory_order_acquire) == DecodeState::Decoding) setState(DecodeState::Decoded);
}

bool AudioFileCache::decodeNextBlock(const std::stop_token& stop) {
    const int32_t block = decodedBlocks_.load(std::memory_order_relaxed);
    const int32_t count = blockCount_.load(std::memory_order_relaxed);
    if (activeDecodeHook_) activeDecodeHook_(block, stop);
    if (stop.stop_requested()) return false;
    if (block % 1000 == 0) fnd::logf(fnd::LogLevel::Debug, "Decoding %d / %d", block, count);

    const int64_t want = std::min<int64_t>(
        int64_t(songFrames_.load(std::memory_order_relaxed)) - int64_t(block) * kBlockFrames, kBlockFrames);
    int64_t got = 0;
    while (sourceFile_ && !sourceEnded_ && got < want) {
        auto r = sourceFile_->read(decodeStaging_.data() + got * 2, want - got);
        if (!r) {
            const fnd::Error& e = r.error();
            fnd::logf(fnd::LogLevel::Error, "AudioFileCache::decodeNextBlock ExtAudioFileRead status: %d",
                      int(int16_t(e.code())));
            fnd::log(fnd::LogLevel::Error, "AudioFileCache: " + e.localizedDescription());
            markFailed(e, false);
            sourceEnded_ = true;
            break;
        }
        if (*r == 0) {
            sourceEnded_ = true;  // the song is shorter than its block file: silence follows
            break;
        }
        got += *r;
    }
    // Nothing of an earlier block may remain in the staging buffer.
    std::fill(decodeStaging_.begin() + got * 2, decodeStaging_.end(), int16_t(0));

    if (!lockPolling(&stop)) return false;
    if (stop.stop_requested()) {
        mutex_.unlock();
        return false;
    }
    const bool written = fnd::FileManager::writeAllAt(blockFile_, decodeStaging_.data(), size_t(kBlockBytes),
                                                      int64_t(block) * kBlockBytes);
    const int err = errno;
    if (written) decodedBlocks_.store(block + 1);
    mutex_.unlock();
    if (written && blockWaiters_.load() > 0) {
        // A reader waiting for this block (waitForBlocks) must not miss its arrival. With
        // nobody waiting, no wake-up: one per block costs both threads a system call.
        { std::lock_guard lock(stateMutex_); }
        stateChanged_.notify_all();
    }
    if (!written) {
        fnd::Error error = audio::audioFileError(
            audio::AudioFileErrorCode::WriteFailed,
            std::string("The decoded song could not be stored: ") + std::strerror(err) + ".");
        fnd::log(fnd::LogLevel::Error, "AudioFileCache: " + error.localizedDescription());
        markFailed(std::move(error), true);
        return false;
    }

    // The envelopes take the frames the file gave, not the padding: the waveform of a song
    // shorter than its block file (or cut short by its file) ends where the sound ends.
    waveformEnvelope_.add(decodeStaging_.data(), int32_t(got));
    overviewEnvelope_.add(decodeStaging_.data(), int32_t(got));
    if (block + 1 == count) sourceFile_.reset();
    return true;
}

void AudioFileCache::syncRing(uint32_t generation) {
    if (ringGeneration_ == generation) return;
    std::fill(ringTags_.begin(), ringTags_.end(), -1);
    ringGeneration_ = generation;
}

int32_t AudioFileCache::fetchBlock(int32_t block) {
    std::unique_lock reader(readerMutex_, std::try_to_lock);
    if (!reader || ringSlots_ == 0) return -1;
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    syncRing(generation);
    return fetchBlockIn(block, generation);
}

int32_t AudioFileCache::fetchBlockIn(int32_t block, uint32_t generation, int32_t ahead) {
    if (block < 0) return -1;
    const int32_t slot = block % ringSlots_;
    if (ringTags_[size_t(slot)] == block) return slot;

    lockPolling();
    // Only a block of the song this read started on, and only once it is written.
    const int32_t decoded = decodedBlocks_.load(std::memory_order_relaxed);
    if (generation_.load(std::memory_order_relaxed) != generation || blockFile_ < 0 || block >= decoded) {
        mutex_.unlock();
        return -1;
    }
    // The blocks read with it: those that follow in the file and in the ring (no wrap), up
    // to the first one already held. Every slot read into holds nothing valid while it is
    // rewritten: a failed read leaves them untagged.
    int32_t run = 1;
    while (run < ahead && slot + run < ringSlots_ && block + run < decoded &&
           ringTags_[size_t(slot + run)] != block + run)
        ++run;
    for (int32_t j = 0; j < run; ++j) ringTags_[size_t(slot + j)] = -1;
    int16_t* dst = ring_.get() + size_t(slot) * kBlockSamples;
    const ssize_t n = readFully(blockFile_, dst, size_t(run) * size_t(kBlockBytes), off_t(block) * kBlockBytes);
    mutex_.unlock();
    if (n < 0) return -1;
    // The first block: a short read leaves nothing of an earlier block behind. The blocks
    // after it only when read whole; the others are read again on their own when needed.
    const ssize_t first = std::min<ssize_t>(n, ssize_t(kBlockBytes));
    std::fill(dst + first / 2, dst + kBlockSamples, int16_t(0));
    ringTags_[size_t(slot)] = block;
    for (int32_t j = 1; j < run; ++j)
        if (n >= ssize_t(j + 1) * ssize_t(kBlockBytes)) ringTags_[size_t(slot + j)] = block + j;
    return slot;
}

void AudioFileCache::gather(float* out, int64_t firstFrame, int32_t frames) {
    gather(out, firstFrame, frames, generation_.load(std::memory_order_acquire));
}

void AudioFileCache::gather(float* out, int64_t firstFrame, int32_t frames, uint32_t generation) {
    if (frames <= 0) return;
    if (gatherHook_) gatherHook_();
    std::unique_lock reader(readerMutex_, std::try_to_lock);
    // The ring is synced only to the current song: blocks of an older one are gone for good.
    if (!reader || generation_.load(std::memory_order_acquire) != generation) {
        std::fill(out, out + size_t(frames) * 2, 0.0f);
        return;
    }
    syncRing(generation);
    // An open from here on is caught under the block file's lock by every fetch.
    // Consecutive gathers walk the song, usually forwards: on a miss the blocks that follow
    // come with one system call, while the ring still keeps the blocks just behind. (The
    // live read() fetches one block at a time: its callback's worst block stays small.)
    gatherIn(out, firstFrame, frames, generation, ringSlots_ >= 4 * kGatherReadAhead ? kGatherReadAhead : 1);
}

void AudioFileCache::gatherIn(float* out, int64_t firstFrame, int32_t frames, uint32_t generation, int32_t ahead) {
    const int64_t decoded = decodedBlocks_.load(std::memory_order_acquire);
    const int64_t end = firstFrame + frames;
    int64_t frame = firstFrame;
    while (frame < end) {
        float* dst = out + (frame - firstFrame) * 2;
        if (frame < 0) {
            const int64_t n = std::min<int64_t>(end, 0) - frame;
            std::fill(dst, dst + n * 2, 0.0f);
            frame += n;
            continue;
        }
        const int64_t block = frame / kBlockFrames;
        const int64_t offset = frame % kBlockFrames;
        const int64_t n = std::min(end - frame, kBlockFrames - offset);
        const int32_t slot = block < decoded ? fetchBlockIn(int32_t(block), generation, ahead) : -1;
        if (slot >= 0) {
            AudioFileCacheToFloatWide(ring_.get() + size_t(slot) * kBlockSamples + offset * 2, dst, n * 2);
        } else {
            std::fill(dst, dst + n * 2, 0.0f);
        }
        frame += n;
    }
}

void AudioFileCache::read(float* out, int32_t startFrame, int32_t outFrames, bool reverse, float ratio) {
    if (outFrames <= 0) return;
    const size_t outSamples = size_t(outFrames) * 2;
    auto silence = [&] { std::fill(out, out + outSamples, 0.0f); };
    if (!resampler_ || !(ratio > 0.0f) || !std::isfinite(ratio)) return silence();
    const double window = std::floor(float(outFrames) * ratio);
    if (window + 2 * kLeadFrames > kGatherFrames) return silence();
    const int32_t inFrames = int32_t(window) + 2 * kLeadFrames;

    std::unique_lock reader(readerMutex_, std::try_to_lock);
    if (!reader) return silence();
    const uint32_t generation = generation_.load(std::memory_order_acquire);
    syncRing(generation);

    // Frames startFrame - 20 ... go into gatherBuffer_: silence before the song and from
    // the first block not yet decoded on.
    float* gather = gatherBuffer_.get();
    gatherIn(gather, int64_t(startFrame) - kLeadFrames, inFrames, generation, 1);

    resampler_->process(gather, inFrames, out, outFrames, 1.0f / ratio, float(kLeadFrames));

    if (reverse) {
        for (int32_t i = 0, j = outFrames - 1; i < j; ++i, --j) {
            std::swap(out[2 * i], out[2 * j]);
            std::swap(out[2 * i + 1], out[2 * j + 1]);
        }
    }
}
