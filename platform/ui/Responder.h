#pragma once
// ui::Responder — an object in the chain that touches, remote-control commands and keys
// travel along. A view's next responder is its controller (when one manages it) or its
// superview; a window's is the application; the application's is its delegate. The
// default handlers pass the event to the next responder.

#include "platform/foundation/Object.h"
#include "platform/ui/Event.h"

namespace ui {

class Responder : public fnd::Object {
public:
    virtual Responder* nextResponder() const { return nullptr; }

    virtual void touchesBegan(const TouchSet& touches, const Event& event);
    virtual void touchesMoved(const TouchSet& touches, const Event& event);
    virtual void touchesEnded(const TouchSet& touches, const Event& event);
    virtual void touchesCancelled(const TouchSet& touches, const Event& event);
    virtual void remoteControlReceived(const Event& event);
    // Returns true when the key was handled.
    virtual bool keyPressed(const KeyEvent& key);

    // The first responder receives keys and remote-control commands first.
    virtual bool canBecomeFirstResponder() const { return false; }
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;
};

}  // namespace ui
