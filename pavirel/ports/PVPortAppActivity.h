#pragma once
// PVPortAppActivity — what a port published on the bus (sender and filter ports alike)
// knows of its app: whether the app is in the background, whether it has other active
// receiver or sender/filter ports, and from that whether the port was recently
// disconnected from the bus (the app went quiet in the background; the port stays muted
// until the app comes back or one of its ports is active again). Main thread.

class PVPortAppActivity {
  public:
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
