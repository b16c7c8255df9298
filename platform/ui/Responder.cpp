/*
 * Default handlers forward each touch, remote-control and key event to nextResponder, so an event
 * climbs the chain until an override takes it. At the end of the chain the event is dropped, and
 * keyPressed reports false. First-responder status is kept by the shared Application, not by the
 * responder.
 */
#include "platform/ui/Responder.h"

#include "platform/ui/Application.h"

namespace ui {

void Responder::touchesBegan(const TouchSet& touches, const Event& event) {
    if (Responder* n = nextResponder()) n->touchesBegan(touches, event);
}

void Responder::touchesMoved(const TouchSet& touches, const Event& event) {
    if (Responder* n = nextResponder()) n->touchesMoved(touches, event);
}

void Responder::touchesEnded(const TouchSet& touches, const Event& event) {
    if (Responder* n = nextResponder()) n->touchesEnded(touches, event);
}

void Responder::touchesCancelled(const TouchSet& touches, const Event& event) {
    if (Responder* n = nextResponder()) n->touchesCancelled(touches, event);
}

void Responder::remoteControlReceived(const Event& event) {
    if (Responder* n = nextResponder()) n->remoteControlReceived(event);
}

bool Responder::keyPressed(const KeyEvent& key) {
    if (Responder* n = nextResponder()) return n->keyPressed(key);
    return false;
}

bool Responder::becomeFirstResponder() {
    if (!canBecomeFirstResponder()) return false;
    Application::shared().setFirstResponder(this);
    return true;
}

bool Responder::resignFirstResponder() {
    // Clears the application's first responder only if it is this one, and reports true either
    // way.
    if (isFirstResponder()) Application::shared().setFirstResponder(nullptr);
    return true;
}

bool Responder::isFirstResponder() const { return Application::shared().firstResponder() == this; }

}  // namespace ui
