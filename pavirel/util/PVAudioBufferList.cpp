/*
 * Builds the SDK's stereo float stream format, and allocates, frees and zeroes buffer lists for
 * any stream format. Create sizes every buffer as frames × bytesPerFrame and zero-fills it. A
 * buffer of zero bytes keeps no data. On any failure Create hands the partly built list to
 * Release, which frees each buffer's data up to count and then the list. The two silence functions
 * skip buffers that have no data and write from the given frame offset without checking bounds.
 */
#include "pavirel/util/PVAudioBufferList.h"

#include <cstdlib>
#include <cstring>
#include <new>

audio::StreamFormat PVAudioStreamFormatStereoFloat(double sampleRate) {
    audio::StreamFormat f;
    f.sampleRate = sampleRate;
    f.formatID = audio::StreamFormat::linearPCM;
    f.formatFlags = 0x29;  // float, packed, non-interleaved
    // Sizes are per channel buffer: with one buffer per channel, one frame in a buffer is a single
    // 4-byte float.
    f.bytesPerPacket = 4;
    f.framesPerPacket = 1;
    f.bytesPerFrame = 4;
    f.channelsPerFrame = 2;
    f.bitsPerChannel = 32;
    f.reserved = 0;
    return f;
}

audio::BufferList* PVAudioBufferListCreate(const audio::StreamFormat& format, uint32_t frames) {
    const bool planar = format.formatFlags & audio::StreamFormat::flagIsNonInterleaved;
    const uint32_t buffers = planar ? format.channelsPerFrame : 1;
    // A non-interleaved format with more channels than the list's fixed buffer array would write
    // past it, so it is refused before anything is allocated.
    if (buffers > audio::BufferList::maxBuffers) return nullptr;
    auto* list = new (std::nothrow) audio::BufferList();
    if (!list) return nullptr;
    list->count = buffers;
    // The product is taken in 64 bits so it cannot wrap: 4096 frames at 4 bytes give 16384 bytes.
    // A product above 32 bits cannot fit the 32-bit byteSize and fails the whole create.
    const uint64_t bytes = uint64_t(frames) * format.bytesPerFrame;
    for (uint32_t i = 0; i < buffers; ++i) {
        list->buffers[i].channels = planar ? 1 : format.channelsPerFrame;
        list->buffers[i].byteSize = uint32_t(bytes);
        // Zero bytes leave byteSize 0 and move on to the next buffer. Too many bytes release the
        // list and return null.
        if (bytes == 0 || bytes > 0xFFFFFFFFu) {
            list->buffers[i].byteSize = 0;
            if (bytes == 0) continue;
            PVAudioBufferListRelease(list);
            return nullptr;
        }
        // calloc zero-fills, so a new list already holds silence.
        list->buffers[i].data = std::calloc(1, size_t(bytes));
        if (!list->buffers[i].data) {
            PVAudioBufferListRelease(list);
            return nullptr;
        }
    }
    return list;
}

void PVAudioBufferListRelease(audio::BufferList* list) {
    if (!list) return;
    for (uint32_t i = 0; i < list->count; ++i) std::free(list->buffers[i].data);
    delete list;
}

// The fixed 4 bytes per frame match only the SDK's float layout. Interleaved or other formats need
// the WithFormat variant.
void PVAudioBufferListSilence(audio::BufferList* list, uint32_t offset, uint32_t count) {
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->buffers[i].data)
            std::memset(static_cast<uint8_t*>(list->buffers[i].data) + size_t(offset) * 4, 0, size_t(count) * 4);
}

void PVAudioBufferListSilenceWithFormat(audio::BufferList* list, const audio::StreamFormat& format, uint32_t offset,
                                        uint32_t count) {
    // offset × bpf and count × bpf are computed in size_t, so large offsets do not wrap at 32
    // bits.
    const size_t bpf = format.bytesPerFrame;
    for (uint32_t i = 0; i < list->count; ++i)
        if (list->buffers[i].data)
            std::memset(static_cast<uint8_t*>(list->buffers[i].data) + offset * bpf, 0, count * bpf);
}
