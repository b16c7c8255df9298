/*
 * Converts audio between a source format and a 32-bit float format with one buffer per channel at
 * the same sample rate, using one converter for each direction. updateFormats derives the float
 * format, drops the old converters and the scratch list, and builds new converters only when the
 * two formats differ byte for byte; when they are equal, the conversion functions copy channel
 * data directly. Each conversion hands its whole input over once through oneShotInput, resets the
 * converter, and restores the client buffers' byte sizes. The scratch list is shared state that
 * each call points at the caller's channel arrays.
 */
#include "pavirel/util/PVFloatConverter.h"

#include <cstring>

#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVAudioUtilities.h"

namespace {

// oneShotInput returns this status once its single hand-over is done. The conversion functions
// accept it as success.
constexpr audio::Status kNoMoreData = -2222;

struct OneShot {
    const audio::BufferList* list;
    uint32_t frames;
    bool given;
};

// Hands the whole list over on the first call and reports the end of data after it.
audio::Status oneShotInput(audio::Converter*, uint32_t* ioPackets, audio::BufferList* ioData, void* user) {
    auto* s = static_cast<OneShot*>(user);
    if (s->given) {
        *ioPackets = 0;
        // On every call after the first, the converter gets zero packets and this status, which
        // ends its reading.
        return kNoMoreData;
    }
    s->given = true;
    *ioData = *s->list;
    *ioPackets = s->frames;
    return 0;
}

bool sameBytes(const audio::StreamFormat& a, const audio::StreamFormat& b) {
    // Every byte of the two records is compared, not field by field.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

PVFloatConverter::PVFloatConverter(const audio::StreamFormat& sourceFormat) : source_(sourceFormat) {
    updateFormats();
}

PVFloatConverter::~PVFloatConverter() = default;

void PVFloatConverter::setSourceFormat(const audio::StreamFormat& format) {
    // An identical format keeps the current converters and does not rebuild them.
    if (sameBytes(format, source_)) return;
    source_ = format;
    updateFormats();
}

void PVFloatConverter::setFloatFormatChannelsPerFrame(int32_t channels) {
    // The count is applied and the formats are rebuilt even when it has not changed. A value of 0
    // or less makes the float format follow the source's channel count.
    floatChannels_ = channels;
    updateFormats();
}

void PVFloatConverter::updateFormats() {
    float_ = {};
    float_.sampleRate = source_.sampleRate;
    float_.formatID = audio::StreamFormat::linearPCM;
    float_.formatFlags = 0x29;
    float_.bytesPerPacket = 4;
    float_.framesPerPacket = 1;
    float_.bytesPerFrame = 4;
    float_.channelsPerFrame = floatChannels_ > 0 ? uint32_t(floatChannels_) : source_.channelsPerFrame;
    float_.bitsPerChannel = 32;
    // The converters are dropped before the equality check, so equal formats leave none, and the
    // conversion functions copy instead of converting.
    toFloat_.reset();
    fromFloat_.reset();
    scratch_ = {};
    if (sameBytes(source_, float_)) return;
    // builds_ counts only the rebuilds that actually create converters.
    ++builds_;
    if (audio::Status s = audio::Converter::create(source_, float_, &toFloat_))
        PVLogOSStatus(s, "AudioConverterNew", "LTFloatConverter", __LINE__);
    if (audio::Status s = audio::Converter::create(float_, source_, &fromFloat_))
        PVLogOSStatus(s, "AudioConverterNew", "LTFloatConverter", __LINE__);
    // Each float channel gets one single-channel buffer, capped at the list's maximum. The data
    // pointers are filled in by each conversion call.
    scratch_.count = std::min<uint32_t>(float_.channelsPerFrame, audio::BufferList::maxBuffers);
    for (uint32_t i = 0; i < scratch_.count; ++i) scratch_.buffers[i].channels = 1;
}

bool PVFloatConverterToFloat(PVFloatConverter* c, audio::BufferList* client, float* const* channels,
                             uint32_t frames) {
    if (frames == 0) return true;
    const bool equal = sameBytes(c->source_, c->float_);
    if (equal) {
        // With equal formats, frames × 4 bytes are copied per channel, for as many channels as
        // both sides have.
        for (uint32_t i = 0; i < client->count && i < c->float_.channelsPerFrame; ++i)
            std::memcpy(channels[i], client->buffers[i].data, size_t(frames) * 4);
        return true;
    }
    // A missing converter, for example after a failed build, makes the conversion fail.
    if (!c->toFloat_) return false;
    // Each client buffer's byte size is changed for the call and restored to its own
    // value afterwards.
    uint32_t sizes[audio::BufferList::maxBuffers];
    for (uint32_t i = 0; i < client->count; ++i) {
        sizes[i] = client->buffers[i].byteSize;
        // Each client buffer's byte size is set to exactly the requested input: 256 frames at 4
        // bytes per frame gives 1024.
        client->buffers[i].byteSize = frames * c->source_.bytesPerFrame;
    }
    for (uint32_t i = 0; i < c->scratch_.count; ++i) {
        c->scratch_.buffers[i].data = channels[i];
        c->scratch_.buffers[i].byteSize = frames * 4;
    }
    OneShot input{client, frames, false};
    uint32_t made = frames;
    // made goes in as the frames wanted and comes back as the frames produced.
    const audio::Status s = c->toFloat_->fill(oneShotInput, &input, &made, &c->scratch_);
    // The reset clears state left from this call, so the next call starts from fresh input.
    c->toFloat_->reset();
    for (uint32_t i = 0; i < client->count; ++i) client->buffers[i].byteSize = sizes[i];
    // Success needs status 0 or kNoMoreData and exactly the requested frames. A zero status with a
    // short count is logged as -1.
    if ((s != 0 && s != kNoMoreData) || made != frames) {
        PVLogOSStatus(s ? s : -1, "AudioConverterConvertComplexBuffer", "LTFloatConverter", __LINE__);
        return false;
    }
    return true;
}

bool PVFloatConverterFromFloat(PVFloatConverter* c, float* const* channels, audio::BufferList* client,
                               uint32_t frames) {
    if (frames == 0) return true;
    if (sameBytes(c->source_, c->float_)) {
        for (uint32_t i = 0; i < client->count && i < c->float_.channelsPerFrame; ++i)
            std::memcpy(client->buffers[i].data, channels[i], size_t(frames) * 4);
        return true;
    }
    if (!c->fromFloat_) return false;
    // In this direction the scratch list, pointing at the caller's float channels, is the
    // converter's input.
    for (uint32_t i = 0; i < c->scratch_.count; ++i) {
        c->scratch_.buffers[i].data = channels[i];
        c->scratch_.buffers[i].byteSize = frames * 4;
    }
    uint32_t sizes[audio::BufferList::maxBuffers];
    for (uint32_t i = 0; i < client->count; ++i) {
        sizes[i] = client->buffers[i].byteSize;
        client->buffers[i].byteSize = frames * c->source_.bytesPerFrame;
    }
    OneShot input{&c->scratch_, frames, false};
    uint32_t made = frames;
    const audio::Status s = c->fromFloat_->fill(oneShotInput, &input, &made, client);
    c->fromFloat_->reset();
    for (uint32_t i = 0; i < client->count; ++i) client->buffers[i].byteSize = sizes[i];
    if ((s != 0 && s != kNoMoreData) || made != frames) {
        PVLogOSStatus(s ? s : -1, "AudioConverterConvertComplexBuffer", "LTFloatConverter", __LINE__);
        return false;
    }
    return true;
}

bool PVFloatConverterToFloatBufferList(PVFloatConverter* c, audio::BufferList* client, audio::BufferList* floatList,
                                       uint32_t frames) {
    // The float list must hold exactly one buffer per float channel.
    PVAssertCondition(floatList->count == c->floatingPointAudioDescription().channelsPerFrame,
                      "targetBuffer->mNumberBuffers == THIS->_floatAudioDescription.mChannelsPerFrame",
                      "PVFloatConverter", __LINE__);
    float* channels[audio::BufferList::maxBuffers];
    // Only the data pointers are passed on. The float list's byte sizes are not used.
    for (uint32_t i = 0; i < floatList->count; ++i) channels[i] = static_cast<float*>(floatList->buffers[i].data);
    return PVFloatConverterToFloat(c, client, channels, frames);
}

bool PVFloatConverterFromFloatBufferList(PVFloatConverter* c, audio::BufferList* floatList, audio::BufferList* client,
                                         uint32_t frames) {
    PVAssertCondition(floatList->count == c->floatingPointAudioDescription().channelsPerFrame,
                      "sourceBuffer->mNumberBuffers == THIS->_floatAudioDescription.mChannelsPerFrame",
                      "PVFloatConverter", __LINE__);
    float* channels[audio::BufferList::maxBuffers];
    for (uint32_t i = 0; i < floatList->count; ++i) channels[i] = static_cast<float*>(floatList->buffers[i].data);
    return PVFloatConverterFromFloat(c, channels, client, frames);
}
