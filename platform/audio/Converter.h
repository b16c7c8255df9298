#pragma once
// audio::Converter — converts linear PCM between layouts, sample types, channel counts
// and sample rates, pulling its input through a procedure (the pull model).
//
// Formats: packed linear PCM, native byte order, one frame per packet: 16-bit and 32-bit
// signed integers, 32-bit float; interleaved or one buffer per channel; 1 to 8 channels.
// Channel rule: equal counts map channel to channel; mono feeds every output channel the
// same samples; stereo to mono is the mean of left and right. Other pairs are refused
// (formatNotSupported). Integers scale by 1/32768 and 1/2^31; float to integer rounds to
// the nearest value and clamps.
//
// Sample-rate conversion: a polyphase windowed-sinc filter (32 taps, 256 phases with
// linear interpolation between them) whose state carries across fills, so converting in
// pieces of any size gives exactly the samples of one conversion of the whole. Output
// frame n sits at input time n x inRate / outRate: no delay, but the filter reads
// primeFrames() input frames ahead of that point; when the input ends, the converter
// pads that many zero frames so the last input reaches the output.
//
// A caller may rely on: fill() allocates nothing (buffers are made by create()), never
// locks, and may run on a render thread; one converter serves one thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/audio/Types.h"

namespace audio {

class Converter {
public:
    // Asked for *ioPackets packets of input: set *ioPackets to the packets supplied and
    // point ioData's buffers (count and layout of the input format) at them. Supplying 0
    // packets ends the input. A non-zero status ends this fill with what was made (packets
    // supplied with it are still used) and fill() returns that status; the next fill asks
    // again.
    using InputProc = Status (*)(Converter* converter, uint32_t* ioPackets, BufferList* ioData, void* userData);

    static Status create(const StreamFormat& input, const StreamFormat& output, std::unique_ptr<Converter>* out);
    ~Converter();

    // Fills up to *ioOutputPackets frames into `output` (buffers with room, in the output
    // format) and sets *ioOutputPackets to the frames made.
    Status fill(InputProc proc, void* userData, uint32_t* ioOutputPackets, BufferList* output);

    // Forgets buffered input and filter state (the next fill starts a new stream).
    void reset();

    const StreamFormat& inputFormat() const { return in_; }
    const StreamFormat& outputFormat() const { return out_; }
    bool convertsRate() const { return in_.sampleRate != out_.sampleRate; }
    // Input frames the filter reads ahead of the output position (0 without rate change).
    uint32_t primeFrames() const { return convertsRate() ? kHalfTaps : 0; }

    static constexpr uint32_t kHalfTaps = 16;
    static constexpr uint32_t kPhases = 256;
    static constexpr uint32_t kChunk = 1024;  // frames converted per internal step

private:
    Converter(const StreamFormat& in, const StreamFormat& out);
    void decode(const BufferList& list, uint32_t offset, uint32_t frames, float* const* dest) const;
    void encode(float* const* src, uint32_t frames, BufferList* list, uint32_t offset) const;
    void makeFilter();
    Status fillStraight(InputProc proc, void* userData, uint32_t* ioOutputPackets, BufferList* output);
    Status fillResampled(InputProc proc, void* userData, uint32_t* ioOutputPackets, BufferList* output);

    StreamFormat in_;
    StreamFormat out_;
    uint32_t channels_ = 0;                   // channels after mapping (the output's)
    std::vector<std::vector<float>> stage_;   // per output channel, kChunk frames
    std::vector<float*> stagePtrs_;
    // Rate conversion state.
    std::vector<float> filter_;               // (kPhases + 1) x 2 kHalfTaps coefficients
    std::vector<std::vector<float>> fifo_;    // per channel: input not yet used
    std::vector<float*> fifoPtrs_;
    uint32_t fifoCapacity_ = 0;
    uint32_t fifoCount_ = 0;
    uint64_t position_ = 0;                   // fifo index of the next output, 32.32 fixed point
    uint64_t step_ = 0;                       // input frames per output frame, 32.32
    bool inputEnded_ = false;
    bool flushed_ = false;
};

}  // namespace audio
