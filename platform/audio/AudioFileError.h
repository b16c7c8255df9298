#pragma once
// Errors of the audio file layer (SongFile, AudioFileWriter): one domain, one code per
// kind of failure, and a description a person can read ("The file is empty.").

#include <cstddef>
#include <string>

#include "platform/foundation/Error.h"

namespace audio {

inline constexpr const char* kAudioFileErrorDomain = "audio.file";

enum class AudioFileErrorCode : int {
    NotFound = 1,        // no file at the path
    NotReadable,         // the file exists but cannot be opened for reading
    Empty,               // the file has no bytes
    UnsupportedFormat,   // not a container or codec we can read
    NoAudioTrack,        // a media file without an audio stream
    InvalidData,         // the audio cannot be decoded
    NoAudio,             // decodes to zero frames
    Truncated,           // the file ends before the length its header states
    ReadFailed,          // an I/O error while reading
    BadClientFormat,     // a client format the reader cannot produce
    CreateFailed,        // an output file could not be created
    EncoderUnavailable,  // no encoder for the requested file type
    WriteFailed,         // an I/O or encoder error while writing or finishing a file
    InvalidArgument,     // a call made with arguments out of range
    Closed,              // a write after close
};

// An error of this domain; `path` (when given) goes into the user info.
fnd::Error audioFileError(AudioFileErrorCode code, const std::string& description,
                          const std::string& path = {});

// FFmpeg's text for one of its error numbers.
std::string ffmpegErrorText(int err);

// Readies FFmpeg for files from outside, once per process (safe to call any number of
// times from any thread): routes its own log lines (errors and worse) into the system
// log at debug level, and caps any single allocation it makes at kFFmpegMaxAllocation,
// so that a small crafted file cannot make a demuxer reserve gigabytes for a size its
// header merely claims (a RIFF chunk "of 4 GB" in a 300-byte WAVE file).
inline constexpr size_t kFFmpegMaxAllocation = size_t(256) << 20;
void prepareFFmpeg();

}  // namespace audio
