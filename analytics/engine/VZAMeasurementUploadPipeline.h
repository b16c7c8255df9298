#pragma once
// VZAMeasurementUploadPipeline — the controller's upload planner: it owns the bundle builder
// and the uploader, made on the worker queue once the controller's database and remote
// configuration exist (and made anew when the controller replaces either), and wires them
// to the controller: identifier gating with the consent of the moment, the configuration's
// expiry and fetch, the background task, and engagement user properties through the
// controller's user-property path.
//
// What a caller may rely on:
// - Every method runs on the controller's worker queue. Before the components exist
//   nothing is planned or sent and uploadData() ends the background task at once.
// - The upload alarm is the controller's "Measurement timer". While collection is off
//   nothing is planned or sent: the alarm stays cancelled and stored data stays stored,
//   also when the switch comes while an upload is out (its answer starts nothing more).
// - While a configuration fetch is in flight (the controller's pending flag) no upload
//   starts and the network is reported busy.
// - The background task begun when the app resigns lasts only while a request is out:
//   an upload cycle that sends nothing (an empty queue, an upload planned for later, no
//   network, a failure) ends it, and so does the end of the last request.
// - The pipeline holds the controller weakly; the controller owns the pipeline.

#include <memory>
#include <optional>

#include "analytics/engine/VZAUploadPlanner.h"
#include "platform/foundation/URL.h"

class VZABundleBuilder;
class VZADatabase;
class VZAMeasurement;
class VZARemoteConfig;
class VZAUploader;

class VZAMeasurementUploadPipeline : public VZAUploadPlanner {
  public:
    // `uploadURL`: where bundles go (the service endpoint of the moment by default).
    explicit VZAMeasurementUploadPipeline(std::optional<fnd::URL> uploadURL);
    VZAMeasurementUploadPipeline();
    ~VZAMeasurementUploadPipeline() override;

    void attach(std::weak_ptr<VZAMeasurement> measurement) { measurement_ = std::move(measurement); }
    // Lets go of the builder and uploader, which refer to the controller's database; the
    // controller calls it as it goes.
    void detach();

    // VZAUploadPlanner
    void updateSchedule() override;
    void uploadData() override;
    bool isNetworkReadyForRequest() override;

    void uploadDataOrRegisterAlarm() override;
    bool hasDataToUpload();
    bool bundleRawEvents() override;
    bool shouldUseBackgroundSession();
    // Device uptime at which uploads were suspended; 0 ends a suspension.
    void setSuspendedUploadTimestamp(double uptime);

    // Null until the controller's components exist.
    VZAUploader* uploader();
    // Ends the controller's background task unless an upload or a configuration fetch is
    // out: nothing is left to finish before the app may be suspended or end. Called when
    // an upload cycle or a request of the controller's (a fetch) has concluded.
    void endBackgroundTaskUnlessSending();

  private:
    // True (and the alarm cancelled) while the controller's collection is off.
    static bool isCollectionOff(VZAMeasurement& m);
    // Makes (or re-makes) the builder and uploader for the controller's components; false
    // while they do not exist.
    bool ensure();

    std::weak_ptr<VZAMeasurement> measurement_;
    std::optional<fnd::URL> uploadURL_;
    VZADatabase* database_ = nullptr;
    std::shared_ptr<VZARemoteConfig> config_;
    std::unique_ptr<VZABundleBuilder> builder_;
    std::shared_ptr<VZAUploader> uploader_;
};
