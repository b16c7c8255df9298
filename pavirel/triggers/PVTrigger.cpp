/*
 * Builds button triggers for the four system types and for a plain title and icon, and holds what
 * every trigger kind shares: the numeric identifier with its address fallback, state changes that
 * announce themselves, and storing an image's PNG with a resource host. setState() and the
 * per-state setters the factories call all end in postAttributeChanged(), so observers hear of
 * each such call synchronously. Each subclass writes its own record and uses storeImage() for the
 * image IDs inside it.
 */
#include "pavirel/triggers/PVTrigger.h"

#include <typeinfo>

#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/util/PVBuiltInImages.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

// The English text is the key looked up in the main bundle's localized strings.
std::string localizedTitle(const char* english) {
    return fnd::Bundle::main().localizedString(english, "", "");
}

}  // namespace

// Each per-state setter call below posts the attribute-changed notification on its own, before the
// trigger is returned. An unknown type returns before setSystemType(), so no trigger is made for
// it.
std::shared_ptr<PVButtonTrigger> PVTrigger::triggerWithSystemType(PVTriggerSystemType type, Block block) {
    std::shared_ptr<PVButtonTrigger> t;
    switch (type) {
        case PVTriggerSystemTypeRecord:
            t = PVButtonTrigger::buttonTriggerWithTitle(localizedTitle("Start Recording"),
                                                        PVBuiltInImageNamed("Record.png"), std::move(block));
            t->setColor(ui::Color(0.749, 0.0, 0.067, 1.0), PVTriggerStateSelected);
            t->setTitle(localizedTitle("Stop Recording"), PVTriggerStateSelected);
            t->setTitle(localizedTitle("Recording Primed"), PVTriggerStateAlternate);
            break;
        case PVTriggerSystemTypePlayPause:
            t = PVButtonTrigger::buttonTriggerWithTitle(localizedTitle("Stop Playback"),
                                                        PVBuiltInImageNamed("Play.png"), std::move(block));
            // setIcon(…, selected) has already given a white 0.5 selected tint here; the next line
            // stores the same colour through the per-state setter.
            t->setIcon(PVBuiltInImageNamed("Pause.png"), PVTriggerStateSelected);
            t->setColor(ui::Color::white(0.5), PVTriggerStateSelected);
            t->setTitle(localizedTitle("Start Playback"), PVTriggerStateSelected);
            break;
        case PVTriggerSystemTypeRewind:
            t = PVButtonTrigger::buttonTriggerWithTitle(localizedTitle("Rewind"),
                                                        PVBuiltInImageNamed("Rewind.png"), std::move(block));
            break;
        case PVTriggerSystemTypeSkip:
            t = PVButtonTrigger::buttonTriggerWithTitle(localizedTitle("Skip"),
                                                        PVBuiltInImageNamed("Skip.png"), std::move(block));
            break;
        default:
            fnd::log(fnd::LogLevel::Warning, "Warning: No such Pavirel trigger type");
            return nullptr;
    }
    t->setSystemType(type);
    return t;
}

std::shared_ptr<PVButtonTrigger> PVTrigger::triggerWithTitle(std::string title, ui::ImagePtr icon,
                                                             Block block) {
    return PVButtonTrigger::buttonTriggerWithTitle(std::move(title), std::move(icon), std::move(block));
}

uint32_t PVTrigger::numericIdentifier() const {
    // Zero means no identifier was set, so setNumericIdentifier(0) brings back the address
    // fallback.
    if (numericIdentifier_ != 0) return numericIdentifier_;
    // Only the low 32 bits of the address are kept: an object at 0x1_2345_6780 reports
    // 0x2345_6780.
    return uint32_t(reinterpret_cast<uintptr_t>(this));
}

void PVTrigger::setState(PVTriggerState state) {
    // The old state is not compared, so setting the same state again still posts and the
    // controller republishes the record.
    state_ = state;
    postAttributeChanged();
}

std::vector<uint8_t> PVTrigger::dataRepresentationWithResourceHost(PVPortResourceHost*) const {
    // typeid(...).name() is implementation-defined, so the class name in the message may be
    // mangled.
    throw fnd::Exception("NSInvalidArgumentException",
                         std::string("-[") + typeid(*this).name() +
                             " dataRepresentationWithResourceHost:]: unrecognized selector sent to instance");
}

void PVTrigger::postAttributeChanged() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    // When a shared_ptr owns the trigger, the notification's object is that shared_ptr; a trigger
    // not owned that way, such as a stack object in the tests or one still being constructed, is
    // sent as its raw address, so observers must handle either form.
    if (auto self = weak_from_this().lock())
        center.post(kPVTriggerAttributeChangedNotification, self);
    else
        center.post(kPVTriggerAttributeChangedNotification, static_cast<const void*>(this));
}

uint32_t PVTrigger::storeImage(PVPortResourceHost* host, const ui::ImagePtr& image) {
    // No host, no image or a failed PNG encoding all give resource ID 0, the ID a record holds for
    // no image.
    if (!host || !image) return 0;
    auto png = image->pngData();
    if (!png.ok()) return 0;
    // The PNG bytes are moved into a shared, read-only buffer handed to the host; the returned ID
    // is whatever the host assigns.
    return host->addImageResource(std::make_shared<const std::vector<uint8_t>>(std::move(*png)));
}
