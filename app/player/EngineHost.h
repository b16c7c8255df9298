#pragma once
// EngineHost — the engine objects and the audio session around them.
//
// The engine objects (reference-tone synth, vocoder, buffers, decoded-audio cache,
// output) are made once per process and kept in EngineState: a second player screen (a
// test, a relaunched view) finds and keeps them. The host also routes the engine's events
// to its screen, observes the audio session's route changes and interruptions for the
// transport, and stops the output once the engine has been idle for a while.
//
// Main thread only.

#include <cstdint>
#include <vector>

class AudioEngineEventListener;
class PavirelWiring;
class Transport;

class EngineHost {
public:
    static constexpr int32_t kSampleRate = 44100;
    static constexpr int32_t kFramesPerPoint = 441;
    static constexpr int32_t kVocoderLog2Size = 12;  // 4096-frame analysis windows
    static constexpr int32_t kVocoderFrame = 4096;
    static constexpr int32_t kOutputBlockFrames = 1024;
    static constexpr double kCacheSeconds = 5.0;
    // The output stops once the engine reports more idle blocks than this.
    static constexpr int32_t kIdleBlocksBeforeStop = 4;

    // `pavirel` says whether the bus needs the output; `transport` hears the audio
    // session's route changes and interruptions.
    EngineHost(PavirelWiring& pavirel, Transport& transport) : pavirel_(pavirel), transport_(transport) {}
    ~EngineHost();

    // Starts, on a worker, what makes createEngineObjects() quick on the main thread later:
    // the FFT planner learns the vocoder's sizes (planning a size again is then a lookup in
    // the planner's memory, not a search). Called once at process start; a set-up that
    // gets there first waits for the planner, then plans what is left itself.
    static void prepareInBackground();

    // The reference-tone synth, made before the rest so the screen can sound it early.
    void createSynth();
    // Vocoder, buffers, cache, the play-and-record session category and the output.
    void createEngineObjects();
    // The engine's events go to `listener` from now on (the newest screen wins).
    void routeEngineEvents(AudioEngineEventListener& listener);
    // The playback session category and the route-change and interruption observers.
    void startAudioSession();
    // Starts the output from a clean idle count.
    void startOutput();
    // Stops a running output after more than kIdleBlocksBeforeStop idle blocks, unless
    // the inter-app bus needs it running.
    void stopOutputIfIdle();
    // With start-up tracing on, writes the "first-audible-block" mark once the output has
    // handed the device its first non-silent frame (the device thread only notes the time;
    // it may not write). The player's timer calls it.
    void markFirstSound();

    // The longer side of the main screen in points: the overview envelope's length, one
    // value per column in either orientation.
    static int32_t longerScreenSide();

private:
    bool busKeepsOutputRunning() const;

    PavirelWiring& pavirel_;
    Transport& transport_;
    void* eventContext_ = nullptr;
    bool firstSoundMarked_ = false;
    std::vector<uint64_t> sessionObservers_;
};
