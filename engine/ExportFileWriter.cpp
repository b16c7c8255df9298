/*
 * Converts interleaved float blocks to 16-bit PCM in one staging buffer and hands that buffer to
 * an audio::AudioFileWriter when it fills or when the file closes. create opens the file and sizes
 * the buffer, write converts into it and flushes first when it is full, close flushes and finishes
 * the file, and cancel discards everything. The conversion takes an AVX-512 path at run time when
 * dsp::simdLevel allows it, and the scalar loop otherwise; both give the same values.
 */
#include "engine/ExportFileWriter.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/AudioFileError.h"
#include "platform/dsp/Simd.h"
#include "platform/foundation/Log.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The scalar conversion (see ExportFileWriter::convert), from sample `i` on.
void ExportFileWriterConvertFrom(const float* in, int16_t* pcm, int32_t i, int32_t count) {
    // One pass: scale, clip (NaN fails both comparisons and lands on 0), and convert to an
    // integer, which truncates towards zero already (and, unlike a call to trunc,
    // vectorizes).
    for (; i < count; ++i) {
        const float v = in[i] * 32767.0f;
        // v == v fails only for NaN. For example, 0.99999 × 32767 ≈ 32766.67 stays under the top
        // and truncates to 32766, while -1.5 gives -49150.5 and clips to -32768.
        const float c = v >= 32767.0f ? 32767.0f : v <= -32768.0f ? -32768.0f : (v == v ? v : 0.0f);
        pcm[i] = int16_t(int32_t(c));
    }
}

#if defined(__x86_64__)
// GCC 12's AVX-512 headers build some intrinsics on an undefined vector and then warn that
// it is (or may be) used uninitialized; nothing here reads it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// Sixteen samples a step, the same results: NaN is zeroed first, so that the minimum and
// maximum clip exactly as the comparisons do; the conversion truncates.
__attribute__((target("avx512f"))) void ExportFileWriterConvertAvx512(const float* in, int16_t* pcm,
                                                                      int32_t count) {
    const __m512 scale = _mm512_set1_ps(32767.0f);
    const __m512 top = _mm512_set1_ps(32767.0f);
    const __m512 bottom = _mm512_set1_ps(-32768.0f);
    int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512 v = _mm512_mul_ps(_mm512_loadu_ps(in + i), scale);
        // The mask bit is set only for lanes that aren't NaN, and maskz_mov zeroes the others, so
        // every lane reaching min and max holds a number.
        const __mmask16 number = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
        const __m512 c = _mm512_max_ps(_mm512_min_ps(_mm512_maskz_mov_ps(number, v), top), bottom);
        // The values are already clipped to the 16-bit range, so the saturating narrow only packs
        // them, and cvtt truncates toward zero like the scalar cast.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pcm + i),
                            _mm512_cvtsepi32_epi16(_mm512_cvttps_epi32(c)));
    }
    // Fewer than 16 samples remain here. For example, 226 samples take 14 vector steps, then 2
    // scalar ones from i = 224.
    ExportFileWriterConvertFrom(in, pcm, i, count);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

ExportFileWriter::~ExportFileWriter() {
    if (!file_) return;
    // Errors can only be logged here, since a destructor returns nothing.
    fnd::Status s = close();
    if (!s) fnd::log(fnd::LogLevel::Error, "ExportFileWriter: " + s.error().localizedDescription());
}

fnd::Status ExportFileWriter::create(const std::string& path, int32_t sampleRate, int32_t channels,
                                     int32_t maxFrames, audio::AudioFileType fileType) {
    // Reopening an open writer finishes the earlier file first; that file's failure is logged,
    // because the result reports on the new one.
    if (file_) {
        fnd::Status s = close();
        if (!s) fnd::log(fnd::LogLevel::Error, "ExportFileWriter: " + s.error().localizedDescription());
    }
    if (maxFrames < 1)
        return audio::audioFileError(audio::AudioFileErrorCode::InvalidArgument,
                                     "An export needs a block size of at least one frame.", path);
    auto created = audio::AudioFileWriter::create(path, fileType, sampleRate, channels);
    if (!created) return created.error();
    file_ = std::move(created.value());
    sampleRate_ = sampleRate;
    channels_ = channels;
    maxFrames_ = maxFrames;
    // The buffer holds the larger of maxFrames and kBufferFrames frames. For a 1024-frame stereo
    // block that is 2 × 32768 = 65536 samples.
    pcmSamples_.assign(size_t(channels) * size_t(std::max(maxFrames, kBufferFrames)), 0);
    bufferedFrames_ = 0;
    return {};
}

void ExportFileWriter::convert(const float* in, int16_t* pcm, int32_t count) {
#if defined(__x86_64__)
    if (dsp::simdLevel() >= dsp::SimdLevel::Avx512) return ExportFileWriterConvertAvx512(in, pcm, count);
#endif
    ExportFileWriterConvertFrom(in, pcm, 0, count);
}

fnd::Status ExportFileWriter::write(const float* samples, int32_t frames) {
    if (!file_)
        return audio::audioFileError(audio::AudioFileErrorCode::Closed, "No export file is open.");
    if (frames < 0 || (frames > 0 && !samples))
        return audio::audioFileError(audio::AudioFileErrorCode::InvalidArgument,
                                     "A write needs samples and a frame count.", file_->path());
    // Capacity in frames, at least kBufferFrames, so the file receives runs of at least that size.
    const int32_t capacity = int32_t(pcmSamples_.size() / size_t(channels_));
    int32_t done = 0;
    while (done < frames) {
        // A full buffer is flushed only when more frames arrive. A buffer that fills exactly waits
        // for the next write or for close.
        if (bufferedFrames_ == capacity) {
            fnd::Status s = flush();
            if (!s) return s;
        }
        // For example, with 32000 frames buffered and 5000 arriving, 768 fill the buffer, a flush
        // follows, and the remaining 4232 start the next run.
        const int32_t n = std::min(frames - done, capacity - bufferedFrames_);
        convert(samples + size_t(done) * size_t(channels_),
                pcmSamples_.data() + size_t(bufferedFrames_) * size_t(channels_), n * channels_);
        bufferedFrames_ += n;
        done += n;
    }
    return {};
}

fnd::Status ExportFileWriter::flush() {
    if (bufferedFrames_ == 0) return {};
    const int32_t n = bufferedFrames_;
    // The count is cleared before the file write, so the same frames are never handed over twice,
    // whether or not the write succeeds.
    bufferedFrames_ = 0;
    return file_->write(pcmSamples_.data(), n);
}

void ExportFileWriter::cancel() {
    if (!file_) return;
    file_->cancel();
    file_.reset();
    pcmSamples_.clear();
    bufferedFrames_ = 0;
}

fnd::Status ExportFileWriter::close() {
    if (!file_) return {};
    // The file is closed even when the flush fails, and the flush error takes the place of close's
    // result.
    fnd::Status flushed = flush();
    fnd::Status s = file_->close();
    if (!flushed) s = flushed;
    file_.reset();
    pcmSamples_.clear();
    // Unlike cancel, close also gives back the buffer's memory.
    pcmSamples_.shrink_to_fit();
    return s;
}
