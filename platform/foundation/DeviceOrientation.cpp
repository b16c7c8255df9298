/*
 * Keeps one process-wide pair of device and interface orientations and derives it from the
 * screen's aspect. setOrientations swaps each value atomically and posts a notification only for
 * the value that changed.
 */
#include "platform/foundation/DeviceOrientation.h"

#include "platform/foundation/NotificationCenter.h"

namespace fnd {

DeviceOrientation& DeviceOrientation::shared() {
    // Made on the heap and never destroyed, so it stays usable while the process exits.
    static DeviceOrientation& orientation = *new DeviceOrientation;
    return orientation;
}

void DeviceOrientation::updateForAspect(double width, double height) {
    // Rejects zero, negative and NaN sizes, since NaN fails every comparison.
    if (!(width > 0) || !(height > 0)) return;
    // A square screen counts as portrait. For example, 1024×768 gives device landscape-left and
    // interface landscape-right.
    if (width > height)
        setOrientations(DeviceLandscapeLeft, InterfaceLandscapeRight);
    else
        setOrientations(DevicePortrait, InterfacePortrait);
}

void DeviceOrientation::setOrientations(int64_t device, int64_t interface) {
    // exchange returns the old value, so the store and the change test happen in one atomic step.
    bool deviceChanged = device_.exchange(device) != device;
    bool interfaceChanged = interface_.exchange(interface) != interface;
    if (deviceChanged) NotificationCenter::defaultCenter().post(kDeviceOrientationDidChangeNotification);
    if (interfaceChanged)
        NotificationCenter::defaultCenter().post(kApplicationDidChangeStatusBarOrientationNotification);
}

}  // namespace fnd
