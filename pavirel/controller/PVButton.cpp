/*
 * Routes one control-event registration to a replaceable action and sizes the button image.
 * setTarget swaps action and context on every call but registers again only when the event mask
 * changes; triggerAction runs a copy of the action while holding the button strongly.
 */
#include "pavirel/controller/PVButton.h"

#include <cmath>

PVButton::~PVButton() {
    action_ = nullptr;
    context_.reset();
}

void PVButton::setTarget(Action action, std::shared_ptr<fnd::Object> context, unsigned events) {
    action_ = std::move(action);
    context_ = std::move(context);
    // Already registered for these events: the existing handler reads action_ when it fires, so it
    // needs no replacement.
    if (registration_ != 0 && events == events_) return;
    if (registration_ != 0) removeTarget(registration_);
    events_ = events;
    // The control keeps the registration; the button reaches itself through it only while
    // it is alive, which the control guarantees by owning the registration.
    registration_ = addTarget(events, [this](ui::Control&) { triggerAction(); });
}

void PVButton::triggerAction() {
    if (action_) {
        auto keep = std::static_pointer_cast<PVButton>(shared_from_this());
        Action action = action_;
        action(*this);
    }
}

ui::Rect PVButton::imageRectForContentRect(const ui::Rect& content) const {
    ui::ImagePtr image = currentImage();
    if (!image) image = this->image(ui::StateNormal);
    if (!image) return ui::Button::imageRectForContentRect(content);
    const double s = iconScale_ == 0 ? 1 : iconScale_;
    const double w = s * image->size().width, h = s * image->size().height;
    return {content.x() + std::round((content.width() - w) / 2),
            content.y() + std::round((content.height() - h) / 2), w, h};
}
