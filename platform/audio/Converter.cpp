/*
 * Converts audio between linear PCM formats that differ in sample type (16- or 32-bit signed
 * integer, or 32-bit float), interleaving, channel count and sample rate. fill() pulls input from
 * the caller's procedure and decodes it to one float buffer per channel. It then either encodes
 * straight to the output or, when the rates differ, runs the audio through a FIFO and a polyphase
 * Kaiser-windowed sinc filter stepped by a 32.32 fixed-point position. The FIFO, the position and
 * the end-of-input flags persist between fill() calls, and reset() returns them to the start of a
 * stream.
 */
#include "platform/audio/Converter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio {
namespace {

enum class SampleKind { Int16, Int32, Float32, Unsupported };

SampleKind kindOf(const StreamFormat& f) {
    // Accepts only native little-endian linear PCM with one frame per packet, between one and
    // BufferList::maxBuffers channels, and a positive rate (the negated comparison also rejects
    // NaN). Frame and packet sizes must match the sample width exactly.
    if (!f.isLinearPCM() || (f.formatFlags & StreamFormat::flagIsBigEndian) || f.framesPerPacket != 1 ||
        f.channelsPerFrame == 0 || f.channelsPerFrame > BufferList::maxBuffers || !(f.sampleRate > 0))
        return SampleKind::Unsupported;
    const uint32_t bytes = f.bitsPerChannel / 8;
    if (f.bitsPerChannel % 8 || f.bytesPerFrame != bytes * f.channelsPerBuffer() || f.bytesPerPacket != f.bytesPerFrame)
        return SampleKind::Unsupported;
    if (f.isFloat()) return f.bitsPerChannel == 32 ? SampleKind::Float32 : SampleKind::Unsupported;
    if (!(f.formatFlags & StreamFormat::flagIsSignedInteger)) return SampleKind::Unsupported;
    if (f.bitsPerChannel == 16) return SampleKind::Int16;
    if (f.bitsPerChannel == 32) return SampleKind::Int32;
    return SampleKind::Unsupported;
}

float readSample(const void* base, SampleKind kind, size_t index) {
    switch (kind) {
    case SampleKind::Int16:
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to about 0.99997.
        return float(static_cast<const int16_t*>(base)[index]) * (1.0f / 32768.0f);
    case SampleKind::Int32:
        // Computed in double, because a float cannot hold every 32-bit value.
        return float(double(static_cast<const int32_t*>(base)[index]) * (1.0 / 2147483648.0));
    default:
        return static_cast<const float*>(base)[index];
    }
}

void writeSample(void* base, SampleKind kind, size_t index, float v) {
    switch (kind) {
    case SampleKind::Int16: {
        // Rounds before clamping: 1.0 gives 32768, which clamps to 32767, while -1.0 gives exactly
        // -32768.
        const float s = std::nearbyint(v * 32768.0f);
        static_cast<int16_t*>(base)[index] = int16_t(std::clamp(s, -32768.0f, 32767.0f));
        break;
    }
    case SampleKind::Int32: {
        // Double keeps full 32-bit precision; 1.0 scales to 2147483648 and clamps to 2147483647.
        const double s = std::nearbyint(double(v) * 2147483648.0);
        static_cast<int32_t*>(base)[index] = int32_t(std::clamp(s, -2147483648.0, 2147483647.0));
        break;
    }
    default:
        static_cast<float*>(base)[index] = v;
    }
}

// Computes the modified Bessel function I0 by its power series: each term is the previous one
// times (x/2k)², summed for k from 1 to 39.
double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

Converter::Converter(const StreamFormat& in, const StreamFormat& out) : in_(in), out_(out) {}
Converter::~Converter() = default;

Status Converter::create(const StreamFormat& input, const StreamFormat& output, std::unique_ptr<Converter>* out) {
    if (!out) return status::invalidParameter;
    // Cleared first, so every failure below leaves *out null.
    out->reset();
    if (kindOf(input) == SampleKind::Unsupported || kindOf(output) == SampleKind::Unsupported)
        return status::formatNotSupported;
    const uint32_t ci = input.channelsPerFrame, co = output.channelsPerFrame;
    // The allowed channel maps are equal counts, mono spread to any count, or stereo mixed to
    // mono; 2 to 4 or 4 to 2 is refused.
    if (!(ci == co || ci == 1 || (ci == 2 && co == 1))) return status::formatNotSupported;
    std::unique_ptr<Converter> c(new Converter(input, output));
    c->channels_ = co;
    // One kChunk-frame float buffer per output channel holds decoded frames between decode() and
    // encode().
    c->stage_.assign(co, std::vector<float>(kChunk));
    for (auto& s : c->stage_) c->stagePtrs_.push_back(s.data());
    if (c->convertsRate()) {
        c->makeFilter();
        c->fifoCapacity_ = kChunk + 2 * kHalfTaps + 2;
        c->fifo_.assign(co, std::vector<float>(c->fifoCapacity_));
        c->fifoPtrs_.resize(co);
        const double step = input.sampleRate / output.sampleRate;
        // The step is input frames per output frame in 32.32 fixed point. For 48000 to 44100 it is
        // about 1.088, so the position advances by about 1.088 × 2^32 per output frame.
        c->step_ = uint64_t(std::llround(step * 4294967296.0));
        // A step that rounds to zero, or a downsampling ratio above kChunk/4, is refused, and the
        // partly built converter is dropped.
        if (c->step_ == 0 || step > double(kChunk) / 4) return status::formatNotSupported;
    }
    c->reset();
    *out = std::move(c);
    return status::ok;
}

void Converter::makeFilter() {
    // Kaiser-windowed sinc; the cut-off follows the lower of the two Nyquist frequencies.
    const double cutoff = 0.94 * std::min(1.0, out_.sampleRate / in_.sampleRate);
    const double beta = 8.0;
    const int taps = int(2 * kHalfTaps);
    // The table has kPhases + 1 rows, so the row after the last phase fillResampled uses exists
    // for its interpolation.
    filter_.assign(size_t(kPhases + 1) * taps, 0.0f);
    const double norm = besselI0(beta);
    for (uint32_t p = 0; p <= kPhases; ++p) {
        const double frac = double(p) / kPhases;
        double sum = 0;
        std::vector<double> row(taps);
        for (int j = 0; j < taps; ++j) {
            // Tap kHalfTaps - 1 sits at -frac, the input frame at the integer part of the
            // position; the taps cover kHalfTaps - 1 frames behind it and kHalfTaps frames ahead.
            const double x = double(j - int(kHalfTaps) + 1) - frac;  // distance from the output position
            const double r = x / double(kHalfTaps);
            // A Kaiser window with beta 8, which is zero at and beyond kHalfTaps from the centre.
            const double w = std::fabs(r) >= 1 ? 0 : besselI0(beta * std::sqrt(1 - r * r)) / norm;
            const double a = std::numbers::pi * cutoff * x;
            const double sinc = x == 0 ? 1 : std::sin(a) / a;
            row[j] = cutoff * sinc * w;
            sum += row[j];
        }
        for (int j = 0; j < taps; ++j) filter_[p * taps + j] = float(row[j] / sum);  // unity gain at DC
    }
}

void Converter::reset() {
    fifoCount_ = 0;
    inputEnded_ = false;
    flushed_ = false;
    if (convertsRate()) {
        // Silence before the first frame, so output 0 can look back a full half filter.
        fifoCount_ = kHalfTaps - 1;
        for (auto& ch : fifo_) std::fill(ch.begin(), ch.end(), 0.0f);
        // The position starts at kHalfTaps - 1 (integer part in the high 32 bits). The first
        // output frame is therefore centred on the first real input frame, with the silent frames
        // filling its past.
        position_ = uint64_t(kHalfTaps - 1) << 32;
    }
}

void Converter::decode(const BufferList& list, uint32_t offset, uint32_t frames, float* const* dest) const {
    const SampleKind kind = kindOf(in_);
    const uint32_t ci = in_.channelsPerFrame;
    auto sample = [&](uint32_t ch, uint32_t i) {
        // Non-interleaved input has one buffer per channel; interleaved input holds all channels
        // in buffers[0] at index frame × channels + channel.
        if (in_.isNonInterleaved()) return readSample(list.buffers[ch].data, kind, i);
        return readSample(list.buffers[0].data, kind, size_t(i) * ci + ch);
    };
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t f = offset + i;
        if (ci == channels_) {
            for (uint32_t c = 0; c < channels_; ++c) dest[c][i] = sample(c, f);
        } else if (ci == 1) {
            const float v = sample(0, f);
            for (uint32_t c = 0; c < channels_; ++c) dest[c][i] = v;
        } else {
            // Stereo to mono takes the average of the two channels.
            dest[0][i] = 0.5f * (sample(0, f) + sample(1, f));
        }
    }
}

void Converter::encode(float* const* src, uint32_t frames, BufferList* list, uint32_t offset) const {
    const SampleKind kind = kindOf(out_);
    for (uint32_t c = 0; c < channels_; ++c) {
        for (uint32_t i = 0; i < frames; ++i) {
            if (out_.isNonInterleaved())
                writeSample(list->buffers[c].data, kind, offset + i, src[c][i]);
            else
                writeSample(list->buffers[0].data, kind, size_t(offset + i) * channels_ + c, src[c][i]);
        }
    }
}

namespace {
// Packets the supplied list really holds (a procedure that claims more is not trusted).
uint32_t packetsHeld(const BufferList& list, const StreamFormat& f, uint32_t claimed) {
    if (list.count < f.bufferCount()) return 0;
    uint32_t n = claimed;
    for (uint32_t b = 0; b < f.bufferCount(); ++b) {
        if (!list.buffers[b].data) return 0;
        // Caps the count at what each buffer's byteSize holds; too few buffers or null data give
        // zero, which ends the fill.
        n = std::min(n, list.buffers[b].byteSize / f.bytesPerFrame);
    }
    return n;
}
}  // namespace

Status Converter::fill(InputProc proc, void* userData, uint32_t* ioOutputPackets, BufferList* output) {
    if (!proc || !ioOutputPackets || !output) return status::invalidParameter;
    if (output->count < out_.bufferCount()) return status::invalidParameter;
    uint32_t room = *ioOutputPackets;
    for (uint32_t b = 0; b < out_.bufferCount(); ++b) {
        if (!output->buffers[b].data) return status::invalidParameter;
        room = std::min(room, output->buffers[b].byteSize / out_.bytesPerFrame);
    }
    *ioOutputPackets = room;
    return convertsRate() ? fillResampled(proc, userData, ioOutputPackets, output)
                          : fillStraight(proc, userData, ioOutputPackets, output);
}

Status Converter::fillStraight(InputProc proc, void* userData, uint32_t* ioOutputPackets, BufferList* output) {
    const uint32_t want = *ioOutputPackets;
    uint32_t made = 0;
    Status result = status::ok;
    while (made < want) {
        BufferList input;
        input.count = in_.bufferCount();
        uint32_t packets = want - made;
        // Asks for the frames still wanted; the procedure may set fewer.
        result = proc(this, &packets, &input, userData);
        packets = packetsHeld(input, in_, std::min(packets, want - made));
        for (uint32_t done = 0; done < packets;) {
            const uint32_t n = std::min(kChunk, packets - done);
            decode(input, done, n, stagePtrs_.data());
            encode(stagePtrs_.data(), n, output, made);
            done += n;
            made += n;
        }
        // Frames delivered along with an error status are still converted before the error is
        // returned; zero packets ends the fill early with ok and fewer frames made.
        if (result != status::ok || packets == 0) break;
    }
    *ioOutputPackets = made;
    return result;
}

Status Converter::fillResampled(InputProc proc, void* userData, uint32_t* ioOutputPackets, BufferList* output) {
    const uint32_t want = *ioOutputPackets;
    const uint32_t taps = 2 * kHalfTaps;
    uint32_t made = 0, staged = 0;
    Status result = status::ok;
    auto flushStage = [&] {
        // Encodes the staged frames at the output offset where they began, made - staged.
        encode(stagePtrs_.data(), staged, output, made - staged);
        staged = 0;
    };
    while (made < want) {
        const uint32_t index = uint32_t(position_ >> 32);
        // The filter reads frames index - (kHalfTaps - 1) through index + kHalfTaps, so the last
        // of these must already be in the FIFO.
        if (index + kHalfTaps >= fifoCount_) {
            // Not enough input ahead of this output frame: drop what lies behind the
            // filter, then pull more (or pad the end of the stream).
            const uint32_t drop = index - (kHalfTaps - 1);
            // After the shift the current frame sits at kHalfTaps - 1, the same place as after
            // reset().
            if (drop > 0) {
                for (auto& ch : fifo_) std::copy(ch.begin() + drop, ch.begin() + fifoCount_, ch.begin());
                fifoCount_ -= drop;
                position_ -= uint64_t(drop) << 32;
            }
            const uint32_t space = fifoCapacity_ - fifoCount_;
            if (inputEnded_) {
                if (flushed_) break;
                // Once input has ended, appends kHalfTaps + 1 silent frames a single time so the
                // filter's centre can reach the last real frames; after that, flushed_ ends
                // output.
                for (auto& ch : fifo_) std::fill(ch.begin() + fifoCount_, ch.begin() + fifoCount_ + kHalfTaps + 1, 0.0f);
                fifoCount_ += kHalfTaps + 1;
                flushed_ = true;
                continue;
            }
            BufferList input;
            input.count = in_.bufferCount();
            // Pulls at most one chunk, and never more than the FIFO has room for.
            uint32_t packets = std::min(kChunk, space);
            result = proc(this, &packets, &input, userData);
            packets = packetsHeld(input, in_, std::min(packets, space));
            for (uint32_t c = 0; c < channels_; ++c) fifoPtrs_[c] = fifo_[c].data() + fifoCount_;
            decode(input, 0, packets, fifoPtrs_.data());
            fifoCount_ += packets;
            if (result != status::ok) {
                // On an error, stops at once if the new frames still don't cover the filter;
                // otherwise it first produces what they allow.
                if (uint32_t(position_ >> 32) + kHalfTaps >= fifoCount_) break;
                continue;  // use what came with the status, then stop below
            }
            // An ok status with no packets marks the end of input, which triggers the silence
            // padding on the next pass.
            if (packets == 0) inputEnded_ = true;
            continue;
        }
        // The fractional position picks a filter phase from its top bits and a blend weight t from
        // the rest. For example, a fraction of 0.5 gives phase kPhases/2 with t = 0 when kPhases
        // is even.
        const uint32_t frac = uint32_t(position_);
        const uint64_t scaled = uint64_t(frac) * kPhases;
        const uint32_t phase = uint32_t(scaled >> 32);
        const float t = float(uint32_t(scaled)) * (1.0f / 4294967296.0f);
        const float* a = &filter_[size_t(phase) * taps];
        const float* b = a + taps;
        const uint32_t first = index - (kHalfTaps - 1);
        for (uint32_t c = 0; c < channels_; ++c) {
            const float* x = fifo_[c].data() + first;
            float sa = 0, sb = 0;
            for (uint32_t j = 0; j < taps; ++j) {
                sa += a[j] * x[j];
                sb += b[j] * x[j];
            }
            // Linear interpolation between the outputs of the adjacent phase rows a and b.
            stage_[c][staged] = sa + t * (sb - sa);
        }
        ++staged;
        ++made;
        position_ += step_;
        if (staged == kChunk) flushStage();
        // After an error, output continues only while the buffered input still covers the filter.
        if (result != status::ok && uint32_t(position_ >> 32) + kHalfTaps >= fifoCount_) break;
    }
    // Flushes any partial chunk before reporting how many frames were made.
    if (staged) flushStage();
    *ioOutputPackets = made;
    return result;
}

}  // namespace audio
