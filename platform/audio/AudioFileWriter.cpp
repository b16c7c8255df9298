/*
 * Writes 16-bit interleaved PCM to a WAVE or an AAC-in-M4A file by way of a hidden temporary file
 * beside the destination, which is renamed over the destination only after a successful finish.
 * create() checks the arguments, makes the temporary file and either writes a provisional WAVE
 * header or builds the FFmpeg muxer and encoder. write() then appends samples: to the file
 * directly for WAVE, or through a FIFO that feeds whole AAC frames to the encoder. close() runs
 * finish() once, which rewrites the WAVE header or flushes the encoder and writes the trailer,
 * then syncs and renames. discard() closes and removes whatever is left. The first error is kept
 * in error_, and every later write or close returns it.
 */
#include "platform/audio/AudioFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/audio/AudioFileError.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
}

namespace audio {

namespace {
using Code = AudioFileErrorCode;
// The AAC bit rate in bits per second, for mono and stereo alike.
constexpr int kAacBitRate = 128000;
// The canonical WAVE header: RIFF, a 16-byte "fmt " chunk (PCM) and the "data" chunk's
// header. The samples follow it directly.
constexpr int kWaveHeaderBytes = 44;

// Stores the low `bytes` bytes of `v` in little-endian order, as the RIFF fields need; 0x1234 with
// 2 bytes gives 34 12.
void putLE(uint8_t* p, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The header of a 16-bit PCM WAVE file holding `dataBytes` bytes of samples. Sizes past
// the format's 32-bit fields are clamped (the format cannot say more).
void waveHeader(uint8_t* h, int sampleRate, int channels, int64_t dataBytes) {
    // The RIFF size field holds 36 + data, so data is capped at 0xFFFFFFFF - 36 to keep that sum
    // within 32 bits.
    const uint32_t data = uint32_t(std::min<int64_t>(dataBytes, 0xFFFFFFFFll - 36));
    std::memcpy(h, "RIFF", 4);
    // Example: one second of 44.1 kHz stereo is 176400 data bytes, so the RIFF size is 176436.
    putLE(h + 4, 36 + data, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    putLE(h + 16, 16, 4);
    putLE(h + 20, 1, 2);  // PCM
    putLE(h + 22, uint32_t(channels), 2);
    putLE(h + 24, uint32_t(sampleRate), 4);
    // The byte rate: 44100 Hz × 2 channels × 2 bytes = 176400.
    putLE(h + 28, uint32_t(sampleRate * channels * 2), 4);
    // The block align: the bytes in one frame, 4 for 16-bit stereo.
    putLE(h + 32, uint32_t(channels * 2), 2);
    putLE(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    putLE(h + 40, data, 4);
}

}  // namespace

// The M4A file's muxer and AAC encoder with its frame queue (a WAVE file has none).
struct AudioFileWriter::Encoder {
    // The muxer, which owns the output AVIOContext in pb once avio_open has run.
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    AVAudioFifo* fifo = nullptr;  // 16-bit interleaved frames waiting for a full AAC frame
    int channels = 0;
    int sampleRate = 0;
    // The presentation time of the next AAC frame, counted in samples, which matches the codec's
    // time base of 1/sampleRate.
    int64_t nextPts = 0;
    bool headerWritten = false;
    // Reusable interleaved buffer that the FIFO is read into before conversion.
    std::vector<int16_t> staging;

    // Frees everything in reverse order of use; each FFmpeg free call here takes a null pointer,
    // so a half-built Encoder can be destroyed.
    ~Encoder() {
        if (fifo) av_audio_fifo_free(fifo);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }

    // The I/O error the muxer's output has met, if any.
    int ioError() const { return format && format->pb ? format->pb->error : 0; }

    // av_write_frame can return success while the buffered output has already recorded a write
    // error, so pb->error is checked as well.
    int writePacket(AVPacket* pkt) {
        pkt->stream_index = stream->index;
        int r = av_write_frame(format, pkt);
        if (r >= 0 && ioError() < 0) r = ioError();
        return r;
    }

    // Sends `frame` (null = end of stream) and writes every packet the encoder returns.
    int encode(AVFrame* f) {
        // A null frame puts the encoder into draining mode; the loop below then collects every
        // remaining packet until AVERROR_EOF.
        int r = avcodec_send_frame(codec, f);
        if (r < 0) return r;
        for (;;) {
            r = avcodec_receive_packet(codec, packet);
            // EAGAIN means the encoder needs more input; both it and EOF mean that nothing more
            // can be collected now.
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
            if (r < 0) return r;
            // The muxer may have changed the stream's time base while it wrote the header, so
            // packet times are converted from the codec's 1/sampleRate.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            r = writePacket(packet);
            av_packet_unref(packet);
            if (r < 0) return r;
        }
    }

    // Encodes `frames` frames from the FIFO as one AAC frame.
    int encodeFromFifo(int frames) {
        // Each frame gets a fresh buffer, because the encoder may keep references to the previous
        // one.
        av_frame_unref(frame);
        frame->nb_samples = frames;
        frame->format = codec->sample_fmt;
        frame->sample_rate = sampleRate;
        int r = av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
        if (r < 0) return r;
        r = av_frame_get_buffer(frame, 0);
        if (r < 0) return r;
        staging.resize(size_t(frames) * size_t(channels));
        void* dst = staging.data();
        // Reads exactly `frames` frames; callers pass at most what the FIFO holds.
        av_audio_fifo_read(fifo, &dst, frames);
        for (int ch = 0; ch < channels; ++ch) {
            auto* plane = reinterpret_cast<float*>(frame->extended_data[ch]);
            for (int i = 0; i < frames; ++i)
                plane[i] = float(staging[size_t(i * channels + ch)]) * (1.0f / 32768.0f);
        }
        frame->pts = nextPts;
        nextPts += frames;
        return encode(frame);
    }
};

// A writer dropped without close() is finished here; since a destructor cannot return a failure,
// it is logged.
AudioFileWriter::~AudioFileWriter() {
    if (!closed_) {
        fnd::Status s = close();
        if (!s)
            fnd::log(fnd::LogLevel::Error,
                     "AudioFileWriter: " + path_ + ": " + s.error().localizedDescription());
    }
}

fnd::Result<std::unique_ptr<AudioFileWriter>> AudioFileWriter::create(const std::string& path,
                                                                      AudioFileType type, int sampleRate,
                                                                      int channels) {
    // Only 1 or 2 channels at 8–384 kHz are accepted, and AAC in M4A is limited to 96 kHz or
    // below.
    if (channels < 1 || channels > 2 || sampleRate < 8000 || sampleRate > 384000 ||
        (type == AudioFileType::M4a && sampleRate > 96000) || path.empty())
        return audioFileError(Code::InvalidArgument,
                              "An audio file needs 1 or 2 channels and a supported rate.", path);

    // Built before the temporary file exists; on any later failure, closed_ is set so that the
    // destructor does no finishing.
    std::unique_ptr<AudioFileWriter> w(new AudioFileWriter());
    w->path_ = path;
    w->type_ = type;
    w->clientFormat_ = StreamFormat::int16Interleaved(sampleRate, uint32_t(channels));
    if (type == AudioFileType::Wave) {
        // WAVE stores the client's 16-bit interleaved frames as they are.
        w->fileFormat_ = w->clientFormat_;
    } else {
        StreamFormat f;
        f.sampleRate = sampleRate;
        f.formatID = StreamFormat::aac;
        // In fileFormat_, the flags value 2 marks AAC-LC; each AAC packet holds 1024 frames.
        f.formatFlags = 2;  // AAC low complexity
        f.framesPerPacket = 1024;
        f.channelsPerFrame = uint32_t(channels);
        w->fileFormat_ = f;
    }

    // The hidden temporary file beside the destination.
    std::filesystem::path dest(path);
    std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
    // mkstemp replaces the XXXXXX in a name like ".song.m4a.partial-XXXXXX" inside the
    // destination's directory, so the later rename stays on one file system.
    std::string pattern = (dir / ("." + dest.filename().string() + ".partial-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        int err = errno;
        w->closed_ = true;
        return audioFileError(Code::CreateFailed,
                              std::string("The file cannot be created: ") + std::strerror(err) + ".", path);
    }
    // umask can only be read by setting it, so it is set and put back at once; fchmod then widens
    // mkstemp's 0600 to the usual 0666 less the umask.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    w->tempFd_ = fd;
    w->tempPath_ = name.data();

    if (type == AudioFileType::Wave) {
        // A WAVE file is its header and the samples as they come: written straight to
        // the file, without FFmpeg (which a WAVE export then never loads).
        uint8_t header[kWaveHeaderBytes];
        // The header is written with a data size of 0 first; finish() rewrites it with the real
        // size.
        waveHeader(header, sampleRate, channels, 0);
        if (!fnd::FileManager::writeAllAt(fd, header, sizeof header, 0)) {
            int err = errno;
            fnd::Error error = audioFileError(
                Code::CreateFailed,
                std::string("The file's header cannot be written: ") + std::strerror(err) + ".", path);
            w->error_ = error;
            w->closed_ = true;
            w->discard();
            return error;
        }
        return w;
    }

    // For M4A, the Encoder is handed to the writer before it is filled, so failCreate's discard()
    // frees whatever has been allocated so far.
    prepareFFmpeg();
    auto encoder = std::make_unique<Encoder>();
    Encoder& e = *encoder;
    w->encoder_ = std::move(encoder);
    e.channels = channels;
    e.sampleRate = sampleRate;
    // Maps a missing encoder to EncoderUnavailable and any other failure to CreateFailed, then
    // deletes the temporary file.
    auto failCreate = [&](const std::string& what, int r) -> fnd::Error {
        fnd::Error error =
            audioFileError(r == AVERROR_ENCODER_NOT_FOUND ? Code::EncoderUnavailable : Code::CreateFailed,
                           what + (r ? ": " + ffmpegErrorText(r) : std::string()) + ".", path);
        w->error_ = error;
        w->closed_ = true;
        w->discard();
        return error;
    };

    // The "ipod" muxer writes M4A; the temporary path is only a name here, and the file is opened
    // further down.
    int r = avformat_alloc_output_context2(&e.format, nullptr, "ipod", w->tempPath_.c_str());
    if (r < 0 || !e.format) return failCreate("The file's container cannot be prepared", r);
    e.stream = avformat_new_stream(e.format, nullptr);
    if (!e.stream) return failCreate("The file's audio track cannot be prepared", AVERROR(ENOMEM));
    e.stream->time_base = AVRational{1, sampleRate};
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    AVDictionary* muxerOptions = nullptr;

    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) return failCreate("No AAC encoder is available", AVERROR_ENCODER_NOT_FOUND);
    e.codec = avcodec_alloc_context3(aac);
    if (!e.codec) return failCreate("The AAC encoder cannot be prepared", AVERROR(ENOMEM));
    e.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    e.codec->sample_rate = sampleRate;
    av_channel_layout_copy(&e.codec->ch_layout, &layout);
    e.codec->bit_rate = kAacBitRate;
    e.codec->profile = FF_PROFILE_AAC_LOW;
    e.codec->time_base = AVRational{1, sampleRate};
    // Containers that want global headers get the AAC configuration in the codec's extradata
    // rather than in each packet.
    if (e.format->oformat->flags & AVFMT_GLOBALHEADER) e.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(e.codec, aac, nullptr);
    if (r < 0) return failCreate("The AAC encoder cannot be started", r);
    r = avcodec_parameters_from_context(e.stream->codecpar, e.codec);
    if (r < 0) return failCreate("The AAC track cannot be described", r);
    e.frame = av_frame_alloc();
    // The FIFO holds interleaved int16 samples and grows past its initial 4096 frames as needed.
    e.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_S16, channels, 4096);
    if (!e.frame || !e.fifo) return failCreate("Out of memory", AVERROR(ENOMEM));
    // Edit list in samples, so that the end of the audio is exact.
    av_dict_set_int(&muxerOptions, "movie_timescale", sampleRate, 0);
    av_channel_layout_uninit(&layout);
    e.packet = av_packet_alloc();
    if (!e.packet) {
        av_dict_free(&muxerOptions);
        return failCreate("Out of memory", AVERROR(ENOMEM));
    }

    // The "file:" prefix forces FFmpeg's file protocol, so a ':' in the path is not read as a
    // protocol name.
    r = avio_open(&e.format->pb, ("file:" + w->tempPath_).c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
        av_dict_free(&muxerOptions);
        return failCreate("The file cannot be opened for writing", r);
    }
    // The muxer takes the options it recognizes out of the dictionary, and whatever is left is
    // freed.
    r = avformat_write_header(e.format, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (r >= 0 && e.ioError() < 0) r = e.ioError();
    if (r < 0) return failCreate("The file's header cannot be written", r);
    e.headerWritten = true;
    return w;
}

// Keeps only the first error; later failures return that first error instead of their own.
fnd::Status AudioFileWriter::fail(fnd::Error error) {
    if (!error_) error_ = std::move(error);
    return *error_;
}

fnd::Status AudioFileWriter::write(const int16_t* samples, int64_t frames) {
    // After a failure, every write reports the same stored error.
    if (error_) return *error_;
    if (closed_) return audioFileError(Code::Closed, "The file is already closed.", path_);
    if (frames < 0 || (frames > 0 && !samples))
        return audioFileError(Code::InvalidArgument, "A write needs samples and a frame count.", path_);
    if (type_ == AudioFileType::Wave) {
        const size_t bytes = size_t(frames) * clientFormat_.bytesPerFrame;
        // Samples are placed right after the 44-byte header at the frame offset written so far, so
        // writes never depend on the file position.
        const off_t offset = off_t(kWaveHeaderBytes + framesWritten_ * int64_t(clientFormat_.bytesPerFrame));
        if (!fnd::FileManager::writeAllAt(tempFd_, samples, bytes, offset)) {
            int err = errno;
            return fail(audioFileError(
                Code::WriteFailed, std::string("The audio could not be written: ") + std::strerror(err) + ".",
                path_));
        }
        framesWritten_ += frames;
        return {};
    }
    Encoder& e = *encoder_;
    auto writeError = [&](int r) {
        return fail(audioFileError(Code::WriteFailed,
                                   "The audio could not be written: " + ffmpegErrorText(r) + ".", path_));
    };
    int64_t done = 0;
    while (done < frames) {
        // Chunks of at most 2^20 frames keep the count within the int that FFmpeg's FIFO calls
        // take.
        int n = int(std::min<int64_t>(frames - done, 1 << 20));
        void* src = const_cast<int16_t*>(samples + done * e.channels);
        if (av_audio_fifo_write(e.fifo, &src, n) < n) return writeError(AVERROR(ENOMEM));
        done += n;
        // Encodes whenever one full frame is waiting: writing 3000 frames with a 1024-frame size
        // encodes two frames and leaves 952 in the FIFO.
        while (av_audio_fifo_size(e.fifo) >= e.codec->frame_size) {
            int r = e.encodeFromFifo(e.codec->frame_size);
            if (r < 0) return writeError(r);
        }
    }
    // framesWritten_ counts the frames accepted by write, including those still waiting in the
    // FIFO.
    framesWritten_ += frames;
    return {};
}

fnd::Status AudioFileWriter::finish() {
    auto posixError = [&](const std::string& what) {
        int err = errno;
        return fail(audioFileError(Code::WriteFailed, what + ": " + std::strerror(err) + ".", path_));
    };
    if (type_ == AudioFileType::Wave) {
        uint8_t header[kWaveHeaderBytes];
        // The final size: framesWritten_ × bytesPerFrame, clamped by waveHeader.
        waveHeader(header, int(clientFormat_.sampleRate), int(clientFormat_.channelsPerFrame),
                   framesWritten_ * int64_t(clientFormat_.bytesPerFrame));
        if (!fnd::FileManager::writeAllAt(tempFd_, header, sizeof header, 0))
            return posixError("The file could not be finished");
        // The data is synced before the rename, so the destination never names a file whose
        // contents are not yet on disk.
        if (::fsync(tempFd_) != 0) return posixError("The file could not be flushed to disk");
        if (::rename(tempPath_.c_str(), path_.c_str()) != 0)
            return posixError("The file could not be moved into place");
        // Clearing the path stops discard() from unlinking the file that now has the destination's
        // name.
        tempPath_.clear();
        return {};
    }
    Encoder& e = *encoder_;
    auto finishError = [&](const std::string& what, int r) {
        return fail(audioFileError(Code::WriteFailed, what + ": " + ffmpegErrorText(r) + ".", path_));
    };
    int r = 0;
    if (e.codec) {
        int left = av_audio_fifo_size(e.fifo);
        // The leftover samples become one short final frame, and the null frame that follows
        // drains the encoder.
        if (left > 0 && (r = e.encodeFromFifo(left)) < 0)
            return finishError("The audio could not be encoded", r);
        if ((r = e.encode(nullptr)) < 0) return finishError("The audio could not be encoded", r);
    }
    if ((r = av_write_trailer(e.format)) < 0) return finishError("The file could not be finished", r);
    // Buffered output is pushed out before the I/O error check, so that a late write failure is
    // seen.
    avio_flush(e.format->pb);
    if ((r = e.ioError()) < 0) return finishError("The file could not be written", r);
    if ((r = avio_closep(&e.format->pb)) < 0) return finishError("The file could not be closed", r);
    // tempFd_ still refers to the file that the muxer wrote through its own handle, so fsync on it
    // flushes those bytes.
    if (::fsync(tempFd_) != 0) return finishError("The file could not be flushed to disk", AVERROR(errno));
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0)
        return finishError("The file could not be moved into place", AVERROR(errno));
    tempPath_.clear();
    return {};
}

// The Encoder is freed first, which closes FFmpeg's handle, then the descriptor is closed and the
// temporary file removed if it was not renamed.
void AudioFileWriter::discard() {
    encoder_.reset();
    if (tempFd_ >= 0) ::close(tempFd_);
    tempFd_ = -1;
    if (!tempPath_.empty()) ::unlink(tempPath_.c_str());
    tempPath_.clear();
}

// Abandons the file; a later close() returns this Closed error, or the earlier error if there was
// one.
void AudioFileWriter::cancel() {
    if (closed_) return;
    closed_ = true;
    if (!error_)
        error_ = audioFileError(Code::Closed, "The file was abandoned before it was finished.", path_);
    discard();
}

// Runs once: later calls return the stored outcome. finish() runs only when there is no error and
// an open encoder or WAVE descriptor, and discard() always follows.
fnd::Status AudioFileWriter::close() {
    if (closed_) return error_ ? fnd::Status(*error_) : fnd::Status();
    closed_ = true;
    if (!error_ && (encoder_ || (type_ == AudioFileType::Wave && tempFd_ >= 0))) {
        fnd::Status s = finish();
        if (!s) error_ = s.error();
    }
    discard();
    if (error_) return *error_;
    return {};
}

}  // namespace audio
