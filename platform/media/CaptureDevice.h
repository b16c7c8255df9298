#pragma once
// media::CaptureDevice — a camera the app can record from: an FFmpeg input device for the
// pictures (a V4L2 node such as /dev/video0) and the sound inputs to try, in order, for
// the microphone.
//
// A caller may rely on:
// - devices() lists the machine's V4L2 video capture devices (libavdevice's list of the
//   "video4linux2" input), each with the default audio input (PulseAudio's, then ALSA's)
//   as its microphone; an empty list means there is no camera;
// - $LARKSPAN_GENERATED_CAMERA, an FFmpeg filter graph ("testsrc2=size=640x480:rate=30,
//   realtime"), puts a generated camera with a 440 Hz tone for its microphone first in the
//   list, for machines without a camera;
// - a device here is only a description: nothing is opened until a CaptureSession opens it;
// - the camera's permission is $LARKSPAN_CAMERA_AUTHORIZATION (see AccessAuthorization).
// Thread-safe.

#include <optional>
#include <string>
#include <vector>

#include "platform/media/AccessAuthorization.h"

namespace media {

// One FFmpeg input: the input device's name ("video4linux2", "pulse", "alsa", "lavfi") and
// what to open on it (a device node, a sound device name, a filter graph).
struct CaptureInput {
    std::string format;
    std::string url;
    bool operator==(const CaptureInput&) const = default;
};

class CaptureDevice {
  public:
    std::string name;  // as the system describes it
    CaptureInput video;
    // Tried in order when recording starts; none that opens records silence.
    std::vector<CaptureInput> microphones;

    static AccessAuthorization& videoAuthorization();

    // The cameras on this machine (see above).
    static std::vector<CaptureDevice> devices();
    // The first of devices(), or none.
    static std::optional<CaptureDevice> defaultDevice();
    static bool isCameraAvailable() { return defaultDevice().has_value(); }
    // The default audio input as capture inputs, in the order they are tried.
    static std::vector<CaptureInput> defaultMicrophones();

    // Tests: the devices that discovery answers instead of the machine's (nullopt: the
    // machine's own again).
    static void setDevicesForTesting(std::optional<std::vector<CaptureDevice>> devices);
};

}  // namespace media
