/*
 * Creates the engine's shared objects in EngineState and runs the audio session and output around
 * them. Each create step first checks EngineState and skips what already exists, so repeated calls
 * or a second host reuse the objects. routeEngineEvents records the listener's context, and the
 * destructor unhooks the engine's event callback only if that context is still the current one.
 * Session observers are kept as tokens for removal on destruction, and the output is started from
 * a zero idle count and stopped once the count passes kIdleBlocksBeforeStop.
 */
#include "app/player/EngineHost.h"
#include "app/player/PavirelWiring.h"

#include <algorithm>
#include <memory>

#include "app/player/Transport.h"
#include "engine/AudioEngineEventListener.h"
#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/EngineState.h"
#include "engine/SimpleSynth.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"
#include "platform/dsp/RealFFT.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Screen.h"

EngineHost::~EngineHost() {
    // Each observer added in startAudioSession is removed, so the session stops calling into a
    // transport through this host.
    for (uint64_t token : sessionObservers_) audio::Session::shared().removeObserver(token);
    // Engine events still queued for the screen are dropped by the listener's own end;
    // the hook itself must not keep naming a screen that is gone.
    EngineState& engine = EngineState::shared();
    // Only clears the hook if it still names this host's listener; a newer screen that routed
    // events since keeps its own.
    if (eventContext_ && engine.eventContext.load() == eventContext_) {
        engine.eventCallback.store(nullptr);
        engine.eventContext.store(nullptr);
    }
}

int32_t EngineHost::longerScreenSide() {
    ui::Rect b = ui::Screen::main().bounds();
    // The larger of width and height, so the value is the same in portrait and landscape.
    return int32_t(std::max(b.width(), b.height()));
}

void EngineHost::prepareInBackground() {
    dispatch::Queue::global(dispatch::Priority::High).async([] {
        // The planner is local and discarded; the work counts only through what planning leaves
        // behind beyond this instance.
        dsp::RealFFT planner;
        planner.setup(kVocoderLog2Size);
    });
}

void EngineHost::createSynth() {
    EngineState& engine = EngineState::shared();
    // Made once: an existing synth is kept as it is.
    if (engine.synth) return;
    auto synth = std::make_shared<SimpleSynth>();
    synth->setup(float(kSampleRate));
    engine.synth = synth;
}

void EngineHost::createEngineObjects() {
    EngineState& engine = EngineState::shared();
    if (!engine.vocoder) {
        auto vocoder = std::make_shared<StereoLockedVocoder>();
        // Analysis windows of 2^12 frames for two channels.
        vocoder->setup(kVocoderLog2Size, 2);
        engine.vocoder = vocoder;
    }
    // Buffers are sized when either one is empty.
    if (engine.workBuffer.empty() || engine.exportBuffer.empty()) engine.sizeBuffers();
    if (!engine.cache) {
        auto cache = std::make_shared<AudioFileCache>();
        // One overview value per column of the longer screen side, with the caches directory
        // passed for the cache's own use.
        cache->setup(kSampleRate, kFramesPerPoint, longerScreenSide(), kCacheSeconds,
                     fnd::FileManager::defaultManager().cachesDirectory());
        engine.cache = cache;
    }

    fnd::Error error;
    // A failure is only logged; the set-up goes on and the output is still created.
    if (!audio::Session::shared().setCategory(audio::Session::Category::PlayAndRecord,
                                              audio::Session::optionMixWithOthers, &error))
        fnd::logf(fnd::LogLevel::Error, "Couldn't set audio session category: %s",
                  error.localizedDescription().c_str());

    if (!engine.output) {
        auto output = std::make_shared<AudioOutput>();
        // The engine's render callback drives the output, with no user data passed.
        output->setup(kSampleRate, 2, kOutputBlockFrames, &engineRenderCallback, nullptr);
        // Watching for the first non-silent block happens only with start-up tracing on, and feeds
        // markFirstSound.
        if (fnd::LaunchTrace::enabled()) output->watchForFirstSound();
        engine.output = output;
    }
}

void EngineHost::routeEngineEvents(AudioEngineEventListener& listener) {
    EngineState& engine = EngineState::shared();
    // Each call replaces the previous listener, so the newest screen receives the engine's events.
    eventContext_ = listener.eventContext();
    engine.eventCallback.store(&postAudioEngineEvent);
    engine.eventContext.store(eventContext_);
}

void EngineHost::startAudioSession() {
    audio::Session& session = audio::Session::shared();
    // Sets the Playback category; when called after createEngineObjects it replaces the
    // PlayAndRecord category set there.
    session.setCategory(audio::Session::Category::Playback);
    // weak_from_this is empty unless the transport is owned by a shared_ptr; the observers then do
    // nothing. While it lives, they forward to it.
    std::weak_ptr<Transport> weak = transport_.weak_from_this();
    sessionObservers_.push_back(session.addRouteChangeObserver([weak](const fnd::Dictionary& info) {
        if (auto transport = weak.lock()) transport->audioSessionRouteChanged(info);
    }));
    sessionObservers_.push_back(session.addInterruptionObserver([weak](const fnd::Dictionary& info) {
        if (auto transport = weak.lock()) transport->audioSessionInterruption(info);
    }));
}

void EngineHost::startOutput() {
    EngineState& engine = EngineState::shared();
    // A count left from the last idle period would otherwise let stopOutputIfIdle stop the output
    // right after starting.
    engine.idleBlocks.store(0);
    if (engine.output) engine.output->start();
}

void EngineHost::stopOutputIfIdle() {
    EngineState& engine = EngineState::shared();
    // With kIdleBlocksBeforeStop at 4, the fifth idle block is the first that allows the stop; the
    // bus can still keep the output running.
    if (engine.output && engine.output->isRunning() && engine.idleBlocks.load() > kIdleBlocksBeforeStop &&
        !busKeepsOutputRunning())
        engine.output->stop();
}

void EngineHost::markFirstSound() {
    EngineState& engine = EngineState::shared();
    // Marks at most once, and only with an output and tracing enabled.
    if (firstSoundMarked_ || !engine.output || !fnd::LaunchTrace::enabled()) return;
    const double at = engine.output->firstSoundAt();
    // A time of zero or less means no sound yet; the next timer call tries again.
    if (at <= 0) return;
    firstSoundMarked_ = true;
    fnd::LaunchTrace::markAt("first-audible-block", at);
}

bool EngineHost::busKeepsOutputRunning() const {
    // The bus keeps the output running while the app is connected or a hub is running.
    return pavirel_.keepsOutputRunning();
}
