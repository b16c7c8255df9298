/*
 * Holds one RemoteCommand per kind, each stored in the slot given by its kind's enum value. send
 * stamps the event with the dispatch clock, fills in a default skip interval, and hands the event
 * to that command's perform.
 */
#include "platform/media/RemoteCommandCenter.h"

#include "platform/dispatch/Clock.h"
#include "platform/foundation/NotificationCenter.h"

namespace media {

RemoteCommandCenter& RemoteCommandCenter::shared() {
    // Made once and never deleted, so the reference stays valid for the life of the process.
    static RemoteCommandCenter* center = new RemoteCommandCenter();
    return *center;
}

RemoteCommandCenter::RemoteCommandCenter() { reset(); }

void RemoteCommandCenter::reset() {
    // Slot i gets the command whose kind is i, which matches the way command() indexes; replacing
    // a slot destroys the old command, so fetch commands again after a reset.
    for (size_t i = 0; i < commands_.size(); ++i)
        commands_[i] = std::make_unique<RemoteCommand>(static_cast<RemoteCommandKind>(i));
    // Posts once, with the center as the object, instead of once for each new command.
    fnd::NotificationCenter::defaultCenter().post(kRemoteCommandsDidChangeNotification, this);
}

RemoteCommand& RemoteCommandCenter::command(RemoteCommandKind kind) {
    return *commands_[static_cast<size_t>(kind)];
}

RemoteCommandStatus RemoteCommandCenter::send(RemoteCommandEvent event) {
    // Any timestamp the caller set is overwritten.
    event.timestamp = dispatch::Clock::now();
    RemoteCommand& c = command(event.command);
    // A skip with interval 0 and preferred intervals {5, 10} carries 5, an explicit 30 is kept,
    // and an empty preferred list leaves 0.
    if ((event.command == RemoteCommandKind::SkipForward || event.command == RemoteCommandKind::SkipBackward) &&
        event.interval == 0 && !c.preferredIntervals().empty())
        event.interval = c.preferredIntervals().front();
    return c.perform(event);
}

RemoteCommandStatus RemoteCommandCenter::sendChangePosition(double seconds) {
    RemoteCommandEvent e;
    e.command = RemoteCommandKind::ChangePlaybackPosition;
    // Negative positions clamp to 0: -3 becomes 0, while 42.5 passes through unchanged.
    e.positionTime = seconds < 0 ? 0 : seconds;
    return send(e);
}

}  // namespace media
