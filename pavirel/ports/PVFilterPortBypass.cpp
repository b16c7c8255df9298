/*
 * Carries a hosted unit's input past the unit within one render cycle: capture() stores it in a
 * ring and replay() writes it to the output, converting when the two formats differ. configure()
 * sets the formats and builds the ring, the converter and the scratch list that the render calls
 * and the converter's input callback share.
 */
#include "pavirel/ports/PVFilterPortBypass.h"

#include <algorithm>

#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"

namespace {
constexpr const char* kPVFilterPortBypassFile = "PVAudioFilterPort";
}  // namespace

void PVFilterPortBypass::configure(const audio::StreamFormat& inputFormat,
                                   const audio::StreamFormat& outputFormat) {
    // Drops the previous ring, converter and scratch list, and with them any captured audio.
    release();
    input_ = inputFormat;
    output_ = outputFormat;
    // The ring holds kRingFrames frames. The max keeps a zero frame size from giving an empty
    // ring.
    PVBInit(&ring_, std::max<uint32_t>(1, inputFormat.bytesPerFrame) * kRingFrames);
    PVBSetAtomic(&ring_, false);  // capture and replay share the unit's render thread
    if (!(inputFormat == outputFormat)) {
        if (auto s = audio::Converter::create(inputFormat, outputFormat, &converter_)) {
            PVLogOSStatus(s, "AudioConverterNew", kPVFilterPortBypassFile, __LINE__);
            // A converter that could not be made is dropped, so replay() plays silence for these
            // formats.
            converter_.reset();
        }
        scratch_ = PVAudioBufferListCreate(inputFormat, kMaxFrames);
    }
}

void PVFilterPortBypass::release() {
    PVBCleanup(&ring_);
    converter_.reset();
    PVAudioBufferListRelease(scratch_);
    scratch_ = nullptr;
}

uint32_t PVFilterPortBypass::framesHeld() {
    return ring_.buffer ? PVBPeekBL(&ring_, nullptr, input_) : 0;
}

void PVFilterPortBypass::capture(const audio::BufferList* input, uint32_t frames) {
    if (!ring_.buffer || !input) return;
    PVBCopyBL(&ring_, input, nullptr, frames, input_);
}

void PVFilterPortBypass::replay(audio::BufferList* output, uint32_t frames) {
    if (!ring_.buffer || !output) return;
    uint32_t made = std::min(frames, kMaxFrames);
    if (converter_) {
        const audio::Status s = converter_->fill(PVAudioFilterPortBypassInputProc, this, &made, output);
        // Running out of input ends the fill early on purpose, so that status is not logged.
        if (s != 0 && s != kPVFilterPortBypassNoInput)
            PVLogOSStatus(s, "AudioConverterConvertComplexBuffer", kPVFilterPortBypassFile, __LINE__);
    } else if (input_ == output_) {
        PVBDequeueBLFrames(&ring_, &made, output, nullptr, input_);
    } else {
        made = 0;  // formats the converter refused: silence rather than misread bytes
        PVBClear(&ring_);
    }
    // With 512 frames asked and 200 obtained, frames 200 to 511 become silence.
    if (made < frames) PVAudioBufferListSilenceWithFormat(output, output_, made, frames - made);
}

audio::Status PVAudioFilterPortBypassInputProc(audio::Converter*, uint32_t* ioPackets,
                                               audio::BufferList* ioData, void* ref) {
    auto* b = static_cast<PVFilterPortBypass*>(ref);
    // The scratch list holds only kMaxFrames frames, so no more than that are taken per call.
    uint32_t take = std::min(*ioPackets, PVFilterPortBypass::kMaxFrames);
    *ioData = *b->scratch_;
    PVBDequeueBLFrames(&b->ring_, &take, ioData, nullptr, b->input_);
    for (uint32_t i = 0; i < ioData->count; ++i) ioData->buffers[i].byteSize = take * b->input_.bytesPerFrame;
    *ioPackets = take;
    return take == 0 ? kPVFilterPortBypassNoInput : 0;
}
