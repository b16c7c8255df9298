/*
 * Builds errors of the audio file domain, turns FFmpeg error numbers into text, and sets up
 * FFmpeg's process-wide log callback and allocation cap once.
 */
#include "platform/audio/AudioFileError.h"

#include <cstdio>
#include <mutex>

#include "platform/foundation/Log.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace audio {

fnd::Error audioFileError(AudioFileErrorCode code, const std::string& description, const std::string& path) {
    fnd::Dictionary info;
    info.set(fnd::kErrorDescriptionKey, description);
    // An empty path leaves the key out of the user info.
    if (!path.empty()) info.set(fnd::kErrorFilePathKey, path);
    return fnd::Error(kAudioFileErrorDomain, static_cast<int64_t>(code), std::move(info));
}

std::string ffmpegErrorText(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

namespace {
void forwardFFmpegLine(void* avcl, int level, const char* fmt, va_list args) {
    // FFmpeg levels grow as severity falls, so this keeps only error, fatal and panic lines.
    if (level > AV_LOG_ERROR) return;
    char line[1024];
    int prefix = 1;
    va_list copy;
    // The line is formatted from a copy, leaving args as the caller passed it.
    va_copy(copy, args);
    av_log_format_line(avcl, level, fmt, copy, line, sizeof line, &prefix);
    va_end(copy);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) fnd::log(fnd::LogLevel::Debug, "ffmpeg: " + text);
}
}  // namespace

void prepareFFmpeg() {
    static std::once_flag once;
    // call_once makes concurrent first calls wait for a single setup.
    std::call_once(once, [] {
        av_log_set_callback(forwardFFmpegLine);
        av_max_alloc(kFFmpegMaxAllocation);
    });
}

}  // namespace audio
