#pragma once
// VZAUploadPlanner — what the measurement controller asks of bundling and upload. The
// controller never bundles or uploads itself: after each handled event it asks for the
// upload to be re-planned, and when the app resigns active it asks for an upload now.
// Both are called on the analytics worker queue.

class VZAUploadPlanner {
  public:
    virtual ~VZAUploadPlanner() = default;
    // Re-arms or cancels the upload alarm for what is stored now.
    virtual void updateSchedule() = 0;
    // Bundles what is waiting and sends it now; ends the controller's background task when
    // done or when there is nothing to send.
    virtual void uploadData() = 0;
    // Whether a configuration fetch may go out now (no request in flight, network up).
    virtual bool isNetworkReadyForRequest() = 0;
    // Sends now when connected and something waits, else re-plans.
    virtual void uploadDataOrRegisterAlarm() { updateSchedule(); }
    // Makes at most one bundle from the waiting raw events; true when a group was consumed.
    virtual bool bundleRawEvents() { return false; }
};
