// Fuzzes the readers of trigger records another app publishes (the factory, the button and
// variable loads, the extra-info load and the identifier) and checks that what this app's
// writers make of a loaded trigger reads back equal.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "pavirel/triggers/PVAnimatedTrigger.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/triggers/PVVariableTrigger.h"
#include "pavirel/types/PVPeerTrigger.h"

namespace {

// Answers null for every ID, so icon lookups during fuzzing never decode image data.
struct NoImages : PVPeerImageResources {
    ui::ImagePtr imageResourceWithID(uint32_t, const std::shared_ptr<PVPeer>&) override { return nullptr; }
};

// Aborts, unlike assert, even in builds without debug checks, so the fuzzer records a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// Compares bit patterns, so a NaN that reads back as the same NaN passes, where operator== would
// fail.
bool sameFloat(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void roundTripButton(const PVPeerButtonTrigger& read, uint8_t controlType) {
    // Byte 6, the control type, picks the writer: 1 gets an animated trigger, so the rewritten
    // record keeps that type.
    std::shared_ptr<PVButtonTrigger> local =
        controlType == 1 ? std::make_shared<PVAnimatedTrigger>() : std::make_shared<PVButtonTrigger>();
    local->setNumericIdentifier(read.numericIdentifier());
    local->setState(read.state());
    local->setColor(read.color());
    local->setSelectedColor(read.selectedColor());
    local->setAlternateColor(read.alternateColor());
    local->setTitle(read.title());
    local->setSelectedTitle(read.selectedTitle());
    local->setAlternateTitle(read.alternateTitle());
    const std::vector<uint8_t> written = local->dataRepresentationWithResourceHost(nullptr);
    // The identifier reader must agree with what the writer put in bytes 2–5.
    check(PVPeerTrigger::identifierFromDataRepresentation(written) == local->numericIdentifier());
    auto again = PVPeerTrigger::remoteTriggerWithPeer(nullptr, written);
    auto* back = dynamic_cast<PVPeerButtonTrigger*>(again.get());
    check(back != nullptr);
    // A read identifier of 0 is not compared, so the check does not depend on what the local
    // trigger answers after being given 0.
    check(read.numericIdentifier() == 0 || back->numericIdentifier() == read.numericIdentifier());
    check(back->state() == read.state());
    check(back->color() == read.color() && back->selectedColor() == read.selectedColor() &&
          back->alternateColor() == read.alternateColor());
    check(back->title() == read.title() && back->selectedTitle() == read.selectedTitle() &&
          back->alternateTitle() == read.alternateTitle());
}

void roundTripExtraInfo(const PVPeerButtonTrigger& read) {
    PVButtonTrigger local;
    local.setMatrixCol(read.matrixColUntransposed());
    local.setMatrixRow(read.matrixRowUntransposed());
    local.setIsLocalOnlyTrigger(read.isLocalOnlyTrigger());
    local.setPeerShowingThisTrigger(read.peerShowingThisTrigger());
    local.setShowInPavirel(read.showInPavirel());
    local.setEnableInPavirel(read.enableInPavirel());
    local.setTransposable(read.transposable());
    // Rewrites the loaded extra-info fields and loads them again. Every field must survive,
    // including the 255 ↔ −1 column mapping.
    const std::vector<uint8_t> written = local.dataForExtraInfo();
    PVPeerButtonTrigger back;
    check(back.loadExtraInfoFromDataRepresentation(std::span<const uint8_t>(written)));
    check(back.matrixColUntransposed() == read.matrixColUntransposed() &&
          back.matrixRowUntransposed() == read.matrixRowUntransposed() &&
          back.isLocalOnlyTrigger() == read.isLocalOnlyTrigger() &&
          back.peerShowingThisTrigger() == read.peerShowingThisTrigger() &&
          back.showInPavirel() == read.showInPavirel() && back.enableInPavirel() == read.enableInPavirel() &&
          back.transposable() == read.transposable());
}

void roundTripVariable(const PVRemoteVariableTrigger& read) {
    PVVariableTrigger local;
    local.setNumericIdentifier(read.numericIdentifier());
    local.setState(read.state());
    local.setValue(read.value());
    local.setMinimumValue(read.minimumValue());
    local.setMaximumValue(read.maximumValue());
    local.setDisplayType(read.displayType());
    local.setTitle(read.title());
    auto again =
        PVPeerTrigger::remoteTriggerWithPeer(nullptr, local.dataRepresentationWithResourceHost(nullptr));
    auto* back = dynamic_cast<PVRemoteVariableTrigger*>(again.get());
    check(back != nullptr);
    check(read.numericIdentifier() == 0 || back->numericIdentifier() == read.numericIdentifier());
    check(back->state() == read.state() && back->displayType() == read.displayType());
    // Values pass through double on write and float on read, so they must come back bit for bit.
    check(sameFloat(back->value(), read.value()) && sameFloat(back->minimumValue(), read.minimumValue()) &&
          sameFloat(back->maximumValue(), read.maximumValue()));
    check(back->title() == read.title());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> record(data, size);
    // The identifier is read straight from the bytes, independent of the factory. The factory's
    // trigger must then report the same value.
    const int64_t id = PVPeerTrigger::identifierFromDataRepresentation(record);
    auto resources = std::make_shared<NoImages>();
    auto trigger = PVPeerTrigger::remoteTriggerWithPeer(nullptr, record, resources);
    if (trigger) {
        check(int64_t(trigger->numericIdentifier()) == id);
        (void)trigger->remoteResourceIDsToLoad();
        if (auto* button = dynamic_cast<PVPeerButtonTrigger*>(trigger.get())) {
            // record[6] is the control type, the byte that picks the animated writer.
            roundTripButton(*button, record[6]);
            (void)button->icon();
            (void)button->selectedIcon();
        } else if (auto* variable = dynamic_cast<PVRemoteVariableTrigger*>(trigger.get())) {
            roundTripVariable(*variable);
        }
    }
    // Each load on its own, whatever the control type says.
    PVPeerButtonTrigger button;
    (void)button.loadFromDataRepresentation(record);
    PVRemoteVariableTrigger variable;
    (void)variable.loadFromDataRepresentation(record);
    PVPeerTrigger base;
    (void)base.loadFromDataRepresentation(record);
    // The same bytes as an extra-info record.
    if (button.loadExtraInfoFromDataRepresentation(record)) roundTripExtraInfo(button);
    return 0;
}
