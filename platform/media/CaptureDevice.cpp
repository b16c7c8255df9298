/*
 * Lists the cameras to record from. A test override, when set, answers alone; otherwise a
 * generated lavfi camera named by an environment variable comes first, then each V4L2 source that
 * libavdevice lists, each paired with the default microphones. defaultDevice takes the first
 * entry, and the authorization object is a process-wide singleton.
 */
#include "platform/media/CaptureDevice.h"

#include <cstdlib>
#include <mutex>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

namespace media {

namespace {

// devices is nullopt while real discovery applies; mutex guards it against setDevicesForTesting on
// other threads.
struct CaptureDeviceOverride {
    std::mutex mutex;
    std::optional<std::vector<CaptureDevice>> devices;
};

CaptureDeviceOverride& captureDeviceOverride() {
    // Allocated once and never freed, so the object still exists while other statics are
    // destroyed.
    static CaptureDeviceOverride* o = new CaptureDeviceOverride;
    return *o;
}

}  // namespace

AccessAuthorization& CaptureDevice::videoAuthorization() {
    // The same never-freed singleton: one authorization state per process, read from that
    // environment variable for the camera service.
    static AccessAuthorization* a = new AccessAuthorization("LARKSPAN_CAMERA_AUTHORIZATION", fnd::PrivacyChoices::Service::Camera);
    return *a;
}

std::vector<CaptureInput> CaptureDevice::defaultMicrophones() {
    // PulseAudio comes first, then ALSA; CaptureSession::startRecording opens the first of these
    // that works.
    return {{"pulse", "default"}, {"alsa", "default"}};
}

std::vector<CaptureDevice> CaptureDevice::devices() {
    {
        CaptureDeviceOverride& o = captureDeviceOverride();
        std::lock_guard lock(o.mutex);
        // A copy is returned under the lock, so later overrides do not change lists already handed
        // out.
        if (o.devices) return *o.devices;
    }
    static std::once_flag registered;
    // The device input formats must be registered before av_find_input_format can find
    // video4linux2.
    std::call_once(registered, [] { avdevice_register_all(); });
    std::vector<CaptureDevice> found;
    // A set but empty variable counts as unset.
    if (const char* graph = std::getenv("LARKSPAN_GENERATED_CAMERA"); graph && graph[0]) {
        // A machine without a camera can still be shown recording: FFmpeg's generated
        // pictures (and a tone for the microphone) through the same capture.
        CaptureDevice generated;
        generated.name = "Generated camera";
        generated.video = {"lavfi", graph};
        generated.microphones = {{"lavfi", "sine=frequency=440:sample_rate=48000,arealtime"}};
        found.push_back(std::move(generated));
    }
    const AVInputFormat* v4l2 = av_find_input_format("video4linux2");
    // This FFmpeg build has no V4L2 input: only the generated camera, if any.
    if (!v4l2) return found;
    AVDeviceInfoList* list = nullptr;
    // Lists the /dev/video* nodes that capture video (not output or metadata nodes).
    if (avdevice_list_input_sources(v4l2, nullptr, nullptr, &list) < 0 || !list) {
        // Frees whatever the failed call may have left behind before returning.
        avdevice_free_list_devices(&list);
        return found;
    }
    for (int i = 0; i < list->nb_devices; ++i) {
        const AVDeviceInfo* info = list->devices[i];
        // An entry with no node name has nothing to open, so it is skipped.
        if (!info || !info->device_name) continue;
        CaptureDevice device;
        device.name = info->device_description ? info->device_description : info->device_name;
        device.video = {"video4linux2", info->device_name};
        device.microphones = defaultMicrophones();
        found.push_back(std::move(device));
    }
    avdevice_free_list_devices(&list);
    return found;
}

std::optional<CaptureDevice> CaptureDevice::defaultDevice() {
    std::vector<CaptureDevice> all = devices();
    // No cameras gives nullopt, which makes isCameraAvailable false.
    if (all.empty()) return std::nullopt;
    return all.front();
}

void CaptureDevice::setDevicesForTesting(std::optional<std::vector<CaptureDevice>> devices) {
    CaptureDeviceOverride& o = captureDeviceOverride();
    std::lock_guard lock(o.mutex);
    o.devices = std::move(devices);
}

}  // namespace media
