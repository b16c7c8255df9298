#pragma once
// PVRegistrationMetadata — the flat dictionary by which this app tells the others who it
// is: versions, launch URL, capabilities, display name and icon, one record per trigger
// and per port, the app's switches and its table of inter-app launch URLs. It is rebuilt
// in full on every change and handed to the local endpoint, which publishes it.
//
// What a caller may rely on:
// - Keys appear in one fixed order; every value is text or data (booleans "1"/"0",
//   integers as decimal text).
// - Port keys count only the ports written under them ("outputs[0]", "outputs[1]", ...,
//   no gaps); extra-info keys share their trigger's index, so they may have gaps.
// - Remote triggers and intermediate input/output ports appear only once the discovery
//   registry is ready for full metadata; an unconnected multi-instance copy never does.
// - "iaaPeerURLs" is the binary property list of the app's own launch-URL table in
//   slices of at most 200 bytes.
// Main thread.

#include <memory>

#include "pavirel/controller/PVControllerServices.h"
#include "platform/foundation/Value.h"

class PVPavirelController;

class PVRegistrationMetadata : public PVControllerMetadata {
  public:
    static constexpr int kMetadataVersion = 3;
    static constexpr int64_t kCapabilities = 1;

    explicit PVRegistrationMetadata(std::weak_ptr<PVPavirelController> controller)
        : controller_(std::move(controller)) {}

    void updateRegistrationMetadata() override;
    // A new dictionary of the controller's current state (empty without a controller).
    fnd::Dictionary registrationMetadata() const;
    // The six port keys of the controller's own ports.
    static void writePortMetadata(const PVPavirelController& controller, fnd::Dictionary& into);

  private:
    std::weak_ptr<PVPavirelController> controller_;
};
