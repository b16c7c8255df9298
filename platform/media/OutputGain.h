#pragma once
// media::OutputGain — the gain the app applies to its own output, 0 (silent) to 1 (full),
// set by the volume view and read by the audio path.
//
// What a caller may rely on:
// - value() is one relaxed atomic load: safe on a realtime render thread (no lock, no
//   allocation, no system call).
// - setValue() clamps to [0, 1] (NaN counts as 0), stores atomically and, when the value
//   changed, posts kOutputGainDidChangeNotification on the default centre from the calling
//   thread with the new value under "value". Starts at 1.

namespace media {

inline constexpr const char* kOutputGainDidChangeNotification = "media.OutputGainDidChange";

class OutputGain {
public:
    static float value();
    static void setValue(float gain);
};

}  // namespace media
