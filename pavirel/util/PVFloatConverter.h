#pragma once
// PVFloatConverter — converts audio between a linear PCM client format and
// non-interleaved 32-bit float at the same rate (the SDK's mixing, ramping and metering
// format).
//
// Format changes (setSourceFormat, setFloatFormatChannelsPerFrame) run on a non-render
// thread and rebuild the converters; the conversion functions run on one render thread,
// allocate nothing, and must not overlap a format change (the owner serialises them).
// When the client format already is the float format the functions copy.

#include <cstdint>
#include <memory>

#include "platform/audio/Converter.h"
#include "platform/audio/Types.h"

class PVFloatConverter {
public:
    explicit PVFloatConverter(const audio::StreamFormat& sourceFormat);
    ~PVFloatConverter();

    void setSourceFormat(const audio::StreamFormat& format);  // nothing when equal
    const audio::StreamFormat& sourceFormat() const { return source_; }
    // 0: as many float channels as the client format has. Always rebuilds.
    void setFloatFormatChannelsPerFrame(int32_t channels);
    int32_t floatFormatChannelsPerFrame() const { return floatChannels_; }
    const audio::StreamFormat& floatingPointAudioDescription() const { return float_; }
    void updateFormats();

    // How many times updateFormats has built converters (for tests of the rebuild rules).
    int buildCount() const { return builds_; }

private:
    friend bool PVFloatConverterToFloat(PVFloatConverter*, audio::BufferList*, float* const*, uint32_t);
    friend bool PVFloatConverterFromFloat(PVFloatConverter*, float* const*, audio::BufferList*, uint32_t);

    audio::StreamFormat source_;
    audio::StreamFormat float_;
    std::unique_ptr<audio::Converter> toFloat_;
    std::unique_ptr<audio::Converter> fromFloat_;
    audio::BufferList scratch_;
    int32_t floatChannels_ = 0;
    int builds_ = 0;
};

// Client list -> float channels (one address per float channel). YES on success.
bool PVFloatConverterToFloat(PVFloatConverter* converter, audio::BufferList* client, float* const* channels,
                             uint32_t frames);
bool PVFloatConverterToFloatBufferList(PVFloatConverter* converter, audio::BufferList* client,
                                       audio::BufferList* floatList, uint32_t frames);
// Float channels -> client list.
bool PVFloatConverterFromFloat(PVFloatConverter* converter, float* const* channels, audio::BufferList* client,
                               uint32_t frames);
bool PVFloatConverterFromFloatBufferList(PVFloatConverter* converter, audio::BufferList* floatList,
                                         audio::BufferList* client, uint32_t frames);
