#pragma once
// The SDK's float stream format and its owned buffer lists.
//
// Every float buffer list of the SDK is non-interleaved stereo 32-bit float: one buffer
// per channel, 4 bytes per frame in each. Creation and release allocate and free: never
// on a render thread. The silence functions may run anywhere and do no bounds checks:
// the caller keeps offset + count within the buffers.

#include <cstdint>

#include "platform/audio/Types.h"

audio::StreamFormat PVAudioStreamFormatStereoFloat(double sampleRate);

// A new list for `frames` frames of `format`: one single-channel buffer per channel when
// non-interleaved, else one buffer of every channel; zero-filled; a buffer of 0 bytes has
// a null data pointer. Null when an allocation fails or the format needs more buffers
// than a list holds (nothing is left allocated).
audio::BufferList* PVAudioBufferListCreate(const audio::StreamFormat& format, uint32_t frames);
// Frees every buffer's data, then the list (null: nothing).
void PVAudioBufferListRelease(audio::BufferList* list);

// Zeroes frames [offset, offset + count) of every buffer at 4 bytes per frame.
void PVAudioBufferListSilence(audio::BufferList* list, uint32_t offset, uint32_t count);
// The same at the format's bytes per frame.
void PVAudioBufferListSilenceWithFormat(audio::BufferList* list, const audio::StreamFormat& format,
                                        uint32_t offset, uint32_t count);
