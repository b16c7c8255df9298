#pragma once
// ui::Event — what the application delivers: touches, remote-control commands (media
// keys) and keys. A touch event carries every touch on the screen; the TouchSet handed
// to a responder holds only the touches of that delivery.

#include <string>

#include "platform/ui/Touch.h"

namespace ui {

enum class RemoteControlCommand {
    None, Play, Pause, Stop, TogglePlayPause, NextTrack, PreviousTrack,
    BeginSeekingBackward, EndSeekingBackward, BeginSeekingForward, EndSeekingForward
};

enum class Key {
    Other, Up, Down, Left, Right, Tab, Space, Return, Escape, Backspace, Home, End, F1,
    MediaPlay, MediaPause, MediaPlayPause, MediaStop, MediaNext, MediaPrevious
};

struct KeyEvent {
    Key key = Key::Other;
    bool shift = false, control = false, alt = false;
    std::string text;  // the character typed, when the key produces one
    double timestamp = 0;
};

class Event {
public:
    enum class Type { Touches, RemoteControl, Keys };

    Event(Type type, double timestamp) : type_(type), timestamp_(timestamp) {}

    Type type() const { return type_; }
    double timestamp() const { return timestamp_; }
    RemoteControlCommand remoteControlCommand() const { return command_; }
    void setRemoteControlCommand(RemoteControlCommand c) { command_ = c; }

    // Every touch in progress at this event.
    const TouchSet& allTouches() const { return all_; }
    // Touches that began in `view` (or a subview of it).
    TouchSet touchesForView(const View* view) const;
    void setAllTouches(TouchSet t) { all_ = std::move(t); }

private:
    Type type_;
    double timestamp_;
    RemoteControlCommand command_ = RemoteControlCommand::None;
    TouchSet all_;
};

}  // namespace ui
