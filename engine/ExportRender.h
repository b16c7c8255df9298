#pragma once
// ExportRender — the offline render of an export: the song between loop in and loop out
// (the whole song when no loop points are set) at the state's speed, pitch and audio
// mode, through the same chain as playback (song windows resampled for the pitch, audio
// mode, vocoder), one 1024-frame block at a time into a sink, faster than real time. The
// windows come from a ResampledWindowReader, which resamples each song frame once per grid
// (three): each lies within a sixth of a resampled frame of where playback would read it.
//
// The render owns the engine objects while it runs: it calls EngineState::beginExport()
// first (so the live output is silent and leaves the state alone) and endExport() last.
// It moves playPos along as it goes (the screen's playhead follows) and restores it at
// the end; rate ends at 0. The vocoder is reset before and after, and publishes no
// spectrum while the render runs (the views keep the one published last). It neither
// wraps at loop out nor stops at the song's end: beyond the song it renders silence. Four
// extra blocks of silence at the end flush the vocoder's latency into the file.
//
// A song still being decoded is waited for: before each read the render waits until the
// decoder has passed every frame that read takes, so an export started right after a song
// was opened holds the song's audio, never silence in its place. When decoding ends without
// reaching them (a failed decode, the song closed), or another song is opened meanwhile,
// the render stops with songError instead of writing silence or the other song.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/foundation/Error.h"

struct EngineState;

class ExportRender {
public:
    struct Result {
        int32_t blocks = 0;      // blocks handed to the sink
        bool cancelled = false;  // stopped before the end: cancelled, the sink or the song failed
        bool sinkStopped = false;
        std::optional<fnd::Error> songError;  // the song could not be read to the end
    };
    // Receives each block: 1024 interleaved stereo frames. Returns false to stop (e.g. a
    // failed write); the render then ends as if cancelled.
    using Sink = std::function<bool(const float* block, int32_t frames)>;
    // Called after each block with i / n, kept within 0...1 (1 when n is 0).
    using Progress = std::function<void(float progress)>;

    // The length of the export in seconds: (loopOut - loopIn) at the speed (source frames
    // per output frame; backwards counts as forwards); 5 s when the speed is 0 or not a
    // number, or the span is empty. The one formula for the render's block count and the
    // player's size estimate.
    static float estimateDuration(float speed, int64_t loopIn, int64_t loopOut);
    static float estimateDuration(const EngineState& state);

    // Runs the render. `cancelled` is checked after every block (null: never).
    static Result run(EngineState& state, const Sink& sink, const std::atomic<bool>* cancelled = nullptr,
                      const Progress& progress = {});
};
