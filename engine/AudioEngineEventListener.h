#pragma once
// AudioEngineEventListener — what receives the engine's events on the main thread.
//
// The engine's render path reports through a plain hook (context, event id) on the
// refill thread; postAudioEngineEvent() is the hook that hands the event to the main
// thread without allocating, locking or waiting: it queues the event in a fixed ring
// and wakes the main run loop through an event descriptor. There, the listener named by
// the context receives audioEngineEventListener(id) — unless it has been destroyed
// meanwhile, in which case the event is dropped (a listener unregisters itself when it
// dies, so a late event never reaches freed memory).
//
// Event ids: 1 = playback stopped at the song's start or end.

#include <cstdint>

class AudioEngineEventListener {
public:
    AudioEngineEventListener();
    virtual ~AudioEngineEventListener();
    AudioEngineEventListener(const AudioEngineEventListener&) = delete;
    AudioEngineEventListener& operator=(const AudioEngineEventListener&) = delete;

    // Called on the main thread with the id of one event.
    virtual void audioEngineEventListener(int32_t eventId) = 0;

    // The context to store beside the hook: this listener.
    void* eventContext() { return static_cast<void*>(this); }
};

// The engine's event hook: queues (context, eventId) for the main thread. Realtime-safe.
// `context` must be an AudioEngineEventListener's eventContext(). The ring holds 256
// events; events posted while it is full (the main thread has not drained it for that
// long) are dropped, and the next delivery logs how many were lost.
void postAudioEngineEvent(void* context, int32_t eventId);

// Delivers every queued event now (main thread); returns how many were delivered. The
// main run loop does this by itself; tests without a running loop may call it.
int deliverAudioEngineEvents();
