#pragma once
// EngineState — the engine's one transport state, and the render path that turns it
// into sound, one 1024-frame block at a time.
//
// The player writes the fields from the main thread; the producer (engineRenderCallback,
// run by AudioOutput's refill) reads them once per block, ramps the rate towards its
// target, reads a window of the song around the position through the cache (pitch),
// applies the audio mode, lets the vocoder produce one hop (speed), advances the
// position with loop wrap and the song-end rules, and adds the reference tone.
//
// A caller may rely on:
// - every field shared with the render path is atomic; a block uses the values it sees;
// - the render path's own updates of playPos, rate and playState never overwrite a value
//   the main thread stored during the same block (a seek is never lost), and while no song
//   is loaded the render path leaves the position alone (the loader sets it, restores the
//   song's own, and only then publishes the song);
// - between beginExport() and endExport() no live block touches the engine objects:
//   beginExport() returns only once a live block in progress has finished;
// - the engine objects, workBuffer and exportBuffer are set before the output starts and
//   are not replaced while it runs.
//
// Positions are signed 64-bit counts of 1/256 frame at 44,100 Hz; one block at rate 1
// moves 262,144 units. Rates are source frames per output frame, within -18 to 18.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class StereoLockedVocoder;
class AudioFileCache;
class AudioOutput;
class SimpleSynth;

enum class PlayState : int32_t { Stop = 0, Play = 1, Rewind = 2, FastForward = 3 };

// Other values leave the signal untouched.
enum class AudioMode : int32_t { Stereo = 0, MonoLeft = 1, MonoRight = 2, LeftMinusRight = 3, Mono = 4 };

// The engine's event hook: (context, event id), called on the refill thread.
using AudioEngineEventCallback = void (*)(void* context, int32_t eventId);

struct EngineState {
    static constexpr int32_t kSampleRate = 44100;
    static constexpr int32_t kChannels = 2;
    static constexpr int32_t kBlockFrames = 1024;
    static constexpr int32_t kWindowFrames = 4096;
    static constexpr int64_t kBlockAdvance = 262144;            // 1024 frames x 256
    static constexpr int64_t kMaxPosition = 121927680000;       // 3 hours
    static constexpr float kMaxRate = 18.0f;
    static constexpr int32_t kEventSongEnd = 1;
    static constexpr int32_t kBypassAfterBlocks = 43;           // 44th qualifying block bypasses

    // The process-wide state the player drives (the engine's producer uses it when its
    // user data is null). Created once and never destroyed: stop its output before main
    // returns.
    static EngineState& shared();

    EngineState() = default;
    // Stops a running output before the objects it renders from go (the members are then
    // released synth, output, cache, vocoder, then the buffers).
    ~EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    std::atomic<PlayState> playState{PlayState::Stop};
    std::atomic<int64_t> playPos{0};
    std::atomic<int64_t> loopIn{0};
    std::atomic<int64_t> loopOut{0};
    std::atomic<bool> loopEnabled{false};
    std::atomic<float> rate{0.0f};
    std::atomic<float> speed{1.0f};
    std::atomic<float> pitchShiftCents{0.0f};
    std::atomic<AudioMode> audioMode{AudioMode::Stereo};
    std::atomic<int32_t> maskNote{0};
    std::atomic<bool> scrubbing{false};
    std::atomic<int64_t> scrubTarget{0};
    std::atomic<int32_t> idleBlocks{0};
    std::atomic<bool> blockRendered{false};
    std::atomic<bool> bypassEngaged{false};
    std::atomic<int32_t> bypassBlocks{0};
    std::atomic<bool> songLoaded{false};
    std::atomic<bool> exportRunning{false};
    std::atomic<bool> useTransientLock{true};
    std::atomic<bool> useAutoBypass{true};

    std::vector<float> workBuffer;    // 4096 interleaved stereo frames (8192 floats)
    std::vector<float> exportBuffer;  // 1024 interleaved stereo frames (2048 floats)

    std::shared_ptr<StereoLockedVocoder> vocoder;
    std::shared_ptr<AudioFileCache> cache;
    std::shared_ptr<AudioOutput> output;
    std::shared_ptr<SimpleSynth> synth;

    std::atomic<AudioEngineEventCallback> eventCallback{nullptr};
    std::atomic<void*> eventContext{nullptr};

    // Sizes workBuffer (8192 floats) and exportBuffer (2048 floats, cleared).
    void sizeBuffers();

    // min(song length x 256, kMaxPosition); 0 without a cache.
    int64_t songEnd() const;
    // A count of frames (outside input: a stored record, a remote's interval) as a position,
    // truncated; not a number is 0, and values beyond 64 bits are held at its ends.
    static int64_t positionFromFrames(double frames);

    // One block of 1024 interleaved stereo frames into `out` (2048 floats).
    void render(float* out);
    // Moves `rate` one block towards its target; returns the new rate.
    float updateEngineRate();
    // Advances playPos by one block with loop wrap and the song-end rules; may call the
    // event hook.
    void advanceEnginePosition();

    // Hands the engine objects to an offline render: sets exportRunning once no live
    // block is in progress (every later live block is silence and leaves the state alone).
    void beginExport();
    // Gives them back: clears exportRunning once the live path cannot be mid-block.
    void endExport();

    // The start-up values of every field (objects and buffers are kept). For tests and
    // tools that reuse one state; not while an output runs.
    void resetTransport();
};

// The engine's AudioOutputProducer: one block from the state given as user data, or from
// EngineState::shared() when it is null.
void engineRenderCallback(void* userData, float* out);

// Rewrites 4096 interleaved stereo frames in place for `mode` (see AudioMode).
void applyAudioMode(float* buffer, AudioMode mode);
