#pragma once
// fnd::DeviceOrientation — how the device and its interface are turned, with the phone's
// numbers. A desktop has no sensor: the screen's aspect decides (wider than high:
// landscape, else portrait), and the UI layer reports it whenever the screen's size is
// set. Until then both read portrait.
//
// What a caller may rely on:
// - When an update flips an orientation, the matching notification is posted on
//   fnd::NotificationCenter::defaultCenter(), on the updating thread, after the new value
//   is readable: kDeviceOrientationDidChangeNotification and
//   kApplicationDidChangeStatusBarOrientationNotification. An update that changes
//   nothing posts nothing.
// - Any thread may read.

#include <atomic>
#include <cstdint>

namespace fnd {

inline constexpr const char* kDeviceOrientationDidChangeNotification = "ui.DeviceOrientationDidChange";
inline constexpr const char* kApplicationDidChangeStatusBarOrientationNotification =
    "ui.ApplicationDidChangeStatusBarOrientation";

class DeviceOrientation {
  public:
    // Device orientations.
    enum Device : int64_t {
        DeviceUnknown = 0,
        DevicePortrait = 1,
        DevicePortraitUpsideDown = 2,
        DeviceLandscapeLeft = 3,
        DeviceLandscapeRight = 4,
        DeviceFaceUp = 5,
        DeviceFaceDown = 6,
    };
    // Interface orientations (a device turned left shows its interface turned right).
    enum Interface : int64_t {
        InterfaceUnknown = 0,
        InterfacePortrait = 1,
        InterfacePortraitUpsideDown = 2,
        InterfaceLandscapeRight = 3,
        InterfaceLandscapeLeft = 4,
    };

    static DeviceOrientation& shared();

    int64_t deviceOrientation() const { return device_.load(); }
    int64_t interfaceOrientation() const { return interface_.load(); }

    // The screen's size in points.
    void updateForAspect(double width, double height);
    // Sets both (tests, and a platform that has a sensor).
    void setOrientations(int64_t device, int64_t interface);

  private:
    std::atomic<int64_t> device_{DevicePortrait};
    std::atomic<int64_t> interface_{InterfacePortrait};
};

}  // namespace fnd
