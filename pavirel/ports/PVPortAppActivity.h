#pragma once
// PVPortAppActivity — what a port published on the bus (sender and filter ports alike)
// knows of its app: whether the app is in the background, whether it has other active
// receiver or sender/filter ports, and from that whether the port was recently
// disconnected from the bus (the app went quiet in the background; the port stays muted
// until the app comes back or one of its ports is active again). Main thread.

// How a port stands besides its app's activity, for muted().
struct PVPortMuteInputs {
    bool pavirel = false;                  // connected through the hub's graph
    bool interAppAudio = false;            // connected through inter-app audio
    bool sharingUnit = false;              // sharing its audio unit with the connected port
    bool appUnit = false;                  // around the app's own output unit
    bool mutedByPavirel = false;           // the hub mutes it
    bool nodeWithoutDestinations = false;  // in the graph, with nobody downstream
    bool downstreamPlaysItself = false;    // a downstream port plays the audio it takes (attribute 0x1)
};

class PVPortAppActivity {
  public:
    // Whether a port in `in` mutes its own output: where its unit is shared or the app's
    // unit serves inter-app audio only the hub mutes it; otherwise a port recently
    // disconnected (with no active receiver), one nobody downstream takes audio from, one
    // whose downstream plays the audio itself, and an own unit heard only over inter-app
    // audio are muted.
    bool muted(const PVPortMuteInputs& in) const {
        if (in.sharingUnit || (in.interAppAudio && in.appUnit)) return in.pavirel && in.mutedByPavirel;
        if (recentlyDisconnected_ && !activeReceiver_) return true;
        if (in.nodeWithoutDestinations || in.downstreamPlaysItself) return true;
        if (in.interAppAudio && !in.pavirel && !in.appUnit) return true;
        return in.pavirel && in.mutedByPavirel;
    }

    void setInBackground(bool v) { inBackground_ = v; }
    bool hasActiveReceiverPort() const { return activeReceiver_; }
    void setHasActiveReceiverPort(bool v) {
        activeReceiver_ = v;
        update();
    }
    bool hasActiveSenderOrFilterPort() const { return activeSenderOrFilter_; }
    void setHasActiveSenderOrFilterPort(bool v) {
        activeSenderOrFilter_ = v;
        update();
    }
    bool recentlyDisconnected() const { return recentlyDisconnected_; }
    // The app came to the foreground: returns whether that ended a recent disconnection.
    bool enterForeground() {
        if (!recentlyDisconnected_) return false;
        recentlyDisconnected_ = false;
        return true;
    }

  private:
    void update() {
        if (inBackground_ && !activeReceiver_ && !activeSenderOrFilter_)
            recentlyDisconnected_ = true;
        else if (activeReceiver_ || activeSenderOrFilter_)
            recentlyDisconnected_ = false;
    }

    bool inBackground_ = false;
    bool activeReceiver_ = false;
    bool activeSenderOrFilter_ = false;
    bool recentlyDisconnected_ = false;
};
