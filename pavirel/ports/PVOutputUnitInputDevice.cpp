/*
 * Opens a system remote-IO output unit used only for capture. create finds the component, enables
 * input on element 1 and turns output element 0 off, caps the frames per slice, initializes the
 * unit, and only then subscribes to session interruptions. If the unit cannot be made, create
 * still returns a device, but without a unit. Every method then returns uninitialized or does
 * nothing. wanted_ records that the source asked for capture, so an interruption's end restarts
 * the unit only if nobody stopped it in the meantime.
 */
#include "pavirel/ports/PVOutputUnitInputDevice.h"

#include "pavirel/util/PVAudioUtilities.h"
#include "platform/audio/Component.h"
#include "platform/dispatch/Queue.h"

namespace {
// Tag passed to PVLogOSStatus as the file name in log lines.
constexpr const char* kPVOutputUnitInputDeviceFile = "PVSystemInputSource";
}  // namespace

std::shared_ptr<PVOutputUnitInputDevice> PVOutputUnitInputDevice::create() {
    auto device = std::make_shared<PVOutputUnitInputDevice>();
    audio::ComponentDescription d{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                  audio::component::manufacturerSystem};
    audio::Component* component = audio::Component::find(d);
    std::shared_ptr<audio::Unit> unit;
    // A missing component is turned into invalidParameter, so both failures take the same logging
    // path.
    audio::Status s = component ? component->newInstance(&unit) : audio::status::invalidParameter;
    if (s) {
        PVLogOSStatus(s, "AudioComponentInstanceNew", kPVOutputUnitInputDeviceFile, __LINE__);
        // The device is returned without unit_, and every later call checks unit_ before touching
        // it.
        return device;
    }
    device->unit_ = std::dynamic_pointer_cast<audio::OutputUnit>(unit);
    // Element 1's input scope is the hardware input side. Failures here and below are logged but
    // do not stop the setup.
    if (auto st = device->unit_->setEnableIO(audio::Scope::Input, 1, true))
        PVLogOSStatus(st, "kAudioOutputUnitProperty_EnableIO", kPVOutputUnitInputDeviceFile, __LINE__);
    device->unit_->setEnableIO(audio::Scope::Output, 0, false);
    if (auto st = device->unit_->setMaximumFramesPerSlice(kPVMaximumFramesPerSlice))
        PVLogOSStatus(st, "AudioUnitSetProperty(kAudioUnitProperty_MaximumFramesPerSlice",
                      kPVOutputUnitInputDeviceFile, __LINE__);
    if (auto st = device->unit_->initialize())
        PVLogOSStatus(st, "AudioUnitInitialize", kPVOutputUnitInputDeviceFile, __LINE__);
    // weak_from_this yields an owner only once the object belongs to a shared_ptr, which
    // make_shared has already done above.
    device->observeSession();
    return device;
}

PVOutputUnitInputDevice::~PVOutputUnitInputDevice() {
    // A token of 0 means no observer was registered.
    if (interruptionToken_) audio::Session::shared().removeObserver(interruptionToken_);
    if (unit_) {
        unit_->stop();
        // The input callback is cleared so the stopped unit keeps no callback or refCon that
        // outlives this device.
        unit_->setInputCallback({});
    }
}

void PVOutputUnitInputDevice::observeSession() {
    std::weak_ptr<PVOutputUnitInputDevice> weak = weak_from_this();
    interruptionToken_ =
        audio::Session::shared().addInterruptionObserver([weak](const fnd::Dictionary& info) {
            auto device = weak.lock();
            if (!device || !device->unit_) return;
            const auto type = info[audio::Session::interruptionTypeKey].integerValue();
            if (type == int64_t(audio::Session::InterruptionType::Began)) {
                // wanted_ is left as it is, so the end of the interruption can restart capture.
                device->unit_->stop();
            } else if (info[audio::Session::interruptionOptionKey].integerValue() &
                       audio::Session::interruptionOptionShouldResume) {
                // The restart is posted to the main queue, and wanted_ is checked there, so a
                // stop() that runs before the block gets there wins.
                dispatch::Queue::main().async([weak] {
                    auto d = weak.lock();
                    if (!d || !d->wanted_ || !d->unit_) return;
                    if (auto s = d->unit_->start())
                        PVLogOSStatus(s, "AudioOutputUnitStart", kPVOutputUnitInputDeviceFile, __LINE__);
                });
            }
        });
}

uint32_t PVOutputUnitInputDevice::hardwareChannels() const {
    audio::StreamFormat hardware;
    // The hardware format is read from the input scope of element 1. No unit or a failed read
    // gives 0 channels.
    if (!unit_ || unit_->streamFormat(audio::Scope::Input, 1, &hardware)) return 0;
    return hardware.channelsPerFrame;
}

audio::Status PVOutputUnitInputDevice::setDeliveredFormat(const audio::StreamFormat& format) {
    if (!unit_) return audio::status::uninitialized;
    // Formats change only while the unit is stopped.
    const bool wasRunning = unit_->running();
    if (wasRunning) unit_->stop();
    // The output scope of element 1 is the side the app receives captured audio from.
    audio::Status s = unit_->setStreamFormat(audio::Scope::Output, 1, format);
    if (wasRunning) unit_->start();
    return s;
}

audio::Status PVOutputUnitInputDevice::setChannelMap(uint32_t left, uint32_t right) {
    if (!unit_) return audio::status::uninitialized;
    // The unit's channel map takes signed entries: left first, then right.
    return unit_->setChannelMap({int32_t(left), int32_t(right)});
}

audio::Status PVOutputUnitInputDevice::setInputCallback(audio::RenderProc proc, void* refCon) {
    if (!unit_) return audio::status::uninitialized;
    return unit_->setInputCallback({proc, refCon});
}

audio::Status PVOutputUnitInputDevice::renderInput(audio::RenderActionFlags* flags,
                                                   const audio::TimeStamp& timeStamp, uint32_t frames,
                                                   audio::BufferList* list) {
    if (!unit_) return audio::status::uninitialized;
    // Pulls the captured slice from element 1, the input element, into `list`.
    return unit_->render(flags, timeStamp, 1, frames, list);
}

audio::Status PVOutputUnitInputDevice::start() {
    if (!unit_) return audio::status::uninitialized;
    // wanted_ is set before the start is tried, so an interruption's end will try again even if
    // this start fails.
    wanted_ = true;
    return unit_->start();
}

void PVOutputUnitInputDevice::stop() {
    // wanted_ is cleared even when there is no unit, so no posted resume can restart it later.
    wanted_ = false;
    if (unit_) unit_->stop();
}
