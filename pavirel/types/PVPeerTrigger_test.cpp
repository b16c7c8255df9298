/*
 * Loads another app's trigger records into button and variable triggers and checks titles,
 * colours, refused records, extra-info fields and their defaults, images with the blank fallback,
 * and equality. Records come from pvtest::buttonRecord or from local helpers that write fields at
 * the offsets the header documents. They go through remoteTriggerWithPeer, which picks the class
 * from the control type, mostly with a null peer. Extra-info bytes are loaded straight into a
 * button, either written by PVWriteTriggerExtraInfo or as short hand-made arrays, to show which
 * fields fall back to defaults.
 */
#include "pavirel/types/PVPeerTrigger.h"

#include <gtest/gtest.h>

#include <map>

#include "pavirel/types/PVTriggerExtraInfo.h"
#include "pavirel/types/testing/PeerRecords.h"

namespace {

// Builds a state-1 button with identifier 9, a red byte of 255 and three titles appended in
// normal, selected, alternate order.
fnd::Data buttonWithTitles(const std::string& a, const std::string& b, const std::string& c) {
    fnd::Data r = pvtest::buttonRecord(9, 1).data();
    r[20] = 255;  // colour: red
    // Only the low byte of each u16 length is written, so titles must be under 256 bytes.
    r[29] = uint8_t(a.size());
    r[31] = uint8_t(b.size());
    r[33] = uint8_t(c.size());
    for (const std::string* s : {&a, &b, &c}) r.insert(r.end(), s->begin(), s->end());
    return r;
}

// A variable record with identifier 5, taking its arguments in record order: value at 9, maximum
// at 17, minimum at 25.
fnd::Data variableRecord(double value, double maximum, double minimum) {
    fnd::Data r(43, 0);
    r[0] = 43;
    r[2] = 5;
    r[6] = 2;
    auto putDouble = [&](size_t at, double d) {
        uint64_t bits = std::bit_cast<uint64_t>(d);
        // The shift 56 − 8i writes the most significant byte first. For example, 1.0 (bits
        // 0x3FF0000000000000) puts 3F at `at` and F0 at `at`+1.
        for (int i = 0; i < 8; ++i) r[at + size_t(i)] = uint8_t(bits >> (56 - 8 * i));
    };
    putDouble(9, value);
    putDouble(17, maximum);
    putDouble(25, minimum);
    return r;
}

TEST(PVPeerTrigger, ButtonRecordWithTitles) {
    auto t = PVPeerTrigger::remoteTriggerWithPeer(nullptr, buttonWithTitles("A", "BC", ""));
    auto* button = dynamic_cast<PVPeerButtonTrigger*>(t.get());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->numericIdentifier(), 9u);
    EXPECT_EQ(button->state(), 1);
    EXPECT_EQ(button->title(), "A");
    EXPECT_EQ(button->selectedTitle(), "BC");
    // An empty title reads back as no title at all, not as an empty string.
    EXPECT_FALSE(button->alternateTitle());
    // The red byte 255 maps to a component of 1.0, and alpha is always 1.
    EXPECT_EQ(button->color(), (ui::Color{1.0, 0, 0, 1}));
    EXPECT_FALSE(button->enableInPavirel());  // until extra info arrives
}

// Refused records: empty, seven bytes (no state byte), titles one byte short, control type 3, and
// a header length of 200 reaching past the end.
TEST(PVPeerTrigger, RefusedRecords) {
    fnd::Data shortTitles = buttonWithTitles("Title", "", "");
    shortTitles.pop_back();
    fnd::Data badType = pvtest::buttonRecord(1).data();
    badType[6] = 3;
    fnd::Data headerBeyondEnd = pvtest::buttonRecord(1).data();
    headerBeyondEnd[0] = 200;
    for (const fnd::Data& r : {fnd::Data{}, fnd::Data(7, 0), shortTitles, badType, headerBeyondEnd})
        EXPECT_EQ(PVPeerTrigger::remoteTriggerWithPeer(nullptr, r), nullptr);
    // A seven-byte record already holds identifier bytes 2–5, yet it is unusable and yields 0.
    EXPECT_EQ(PVPeerTrigger::identifierFromDataRepresentation(fnd::Data(7, 0)), 0);
    EXPECT_EQ(PVPeerTrigger::identifierFromDataRepresentation(pvtest::buttonRecord(77).data()), 77);
}

TEST(PVPeerTrigger, ExtraInfoFieldsAndDefaults) {
    auto t = PVPeerTrigger::remoteTriggerWithPeer(nullptr, pvtest::buttonRecord(1).data());
    auto* button = dynamic_cast<PVPeerButtonTrigger*>(t.get());
    ASSERT_NE(button, nullptr);
    // Neither no record nor a two-byte record counts as loaded extra info.
    EXPECT_FALSE(button->loadExtraInfoFromDataRepresentation(std::nullopt));
    const uint8_t two[] = {3, 3};
    EXPECT_FALSE(button->loadExtraInfoFromDataRepresentation(std::span<const uint8_t>(two)));
    PVTriggerExtraInfo info;
    // A column byte of 255 reads back as −1, which isGroupedTrigger treats as not placed because
    // it needs both values ≥ 0.
    info.matrixColumn = 255;
    info.matrixRow = 2;
    info.peerID = 1234;
    info.showInHub = false;
    info.transposable = true;
    auto full = PVWriteTriggerExtraInfo(info);
    ASSERT_TRUE(button->loadExtraInfoFromDataRepresentation(std::span<const uint8_t>(full)));
    EXPECT_EQ(button->matrixColUntransposed(), -1);
    EXPECT_EQ(button->matrixRowUntransposed(), 2);
    EXPECT_EQ(button->peerShowingThisTrigger(), 1234u);
    EXPECT_FALSE(button->showInPavirel());
    // Any accepted extra info turns enableInPavirel on, even though the field written here says
    // nothing of it.
    EXPECT_TRUE(button->enableInPavirel());
    EXPECT_TRUE(button->transposable());
    // Too short for the peer ID: it and every later field take their defaults.
    std::vector<uint8_t> cut(full.begin(), full.begin() + 8);
    // Reloading resets fields the shorter record lacks: the peer ID returns from 1234 to 0, and
    // showInPavirel and transposable return to their defaults.
    ASSERT_TRUE(button->loadExtraInfoFromDataRepresentation(std::span<const uint8_t>(cut)));
    EXPECT_EQ(button->peerShowingThisTrigger(), 0u);
    EXPECT_TRUE(button->showInPavirel());
    EXPECT_FALSE(button->transposable());
}

TEST(PVPeerTrigger, VariableRecord) {
    auto t = PVPeerTrigger::remoteTriggerWithPeer(nullptr, variableRecord(0.5, 1.0, 0.0));
    auto* variable = dynamic_cast<PVRemoteVariableTrigger*>(t.get());
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(variable->numericIdentifier(), 5u);
    // The big-endian doubles are narrowed to floats on load.
    EXPECT_FLOAT_EQ(variable->value(), 0.5f);
    EXPECT_FLOAT_EQ(variable->maximumValue(), 1.0f);
    EXPECT_FLOAT_EQ(variable->minimumValue(), 0.0f);
    EXPECT_FALSE(variable->title());
}

// A resource manager that holds the images it was given and records what was asked.
struct FakeResources : PVPeerImageResources {
    // Images by resource ID. A test fills it later to show that icons are looked up on each call,
    // not kept.
    std::map<uint32_t, ui::ImagePtr> images;
    // Every ID asked for, in order, so a test can check that ID 0 never reaches the manager.
    std::vector<uint32_t> asked;
    ui::ImagePtr imageResourceWithID(uint32_t id, const std::shared_ptr<PVPeer>&) override {
        asked.push_back(id);
        auto it = images.find(id);
        return it == images.end() ? nullptr : it->second;
    }
};

// A button with identifier 4 whose three icon IDs are written low byte first at offsets 8, 12 and
// 16.
fnd::Data buttonWithIcons(uint32_t icon, uint32_t selected, uint32_t alternate) {
    fnd::Data r = pvtest::buttonRecord(4).data();
    for (int i = 0; i < 4; ++i) {
        r[8 + i] = uint8_t(icon >> (8 * i));
        r[12 + i] = uint8_t(selected >> (8 * i));
        r[16 + i] = uint8_t(alternate >> (8 * i));
    }
    return r;
}

TEST(PVPeerTrigger, ImagesComeFromTheResourceManagerWithABlankFallback) {
    auto resources = std::make_shared<FakeResources>();
    auto t = PVPeerTrigger::remoteTriggerWithPeer(nullptr, buttonWithIcons(11, 0, 13), resources);
    auto* button = dynamic_cast<PVPeerButtonTrigger*>(t.get());
    ASSERT_NE(button, nullptr);
    // Only the nonzero IDs not held yet are listed, in normal-then-alternate order; selected ID 0
    // is left out.
    EXPECT_EQ(button->remoteResourceIDsToLoad(), (std::vector<uint32_t>{11, 13}));
    // Icon not held: the app's "Blank-Trigger" image.
    ASSERT_NE(button->icon(), nullptr);
    EXPECT_EQ(button->icon(), ui::Image::named("Blank-Trigger"));
    EXPECT_EQ(button->selectedIcon(), nullptr);  // ID 0: none, and nothing asked
    EXPECT_EQ(button->alternateIcon(), nullptr);  // still loading
    auto eleven = ui::Image::blank(10, 10), thirteen = ui::Image::blank(20, 20);
    resources->images = {{11, eleven}, {13, thirteen}};
    // Once the manager holds the images, the same trigger answers them with no reload, and the
    // list of IDs to load empties.
    EXPECT_EQ(button->icon(), eleven);
    EXPECT_EQ(button->alternateIcon(), thirteen);
    EXPECT_TRUE(button->remoteResourceIDsToLoad().empty());
    for (uint32_t id : resources->asked) EXPECT_NE(id, 0u);

    fnd::Data v = variableRecord(0, 1, 0);
    v[33] = 21;  // minimum image
    v[37] = 22;  // maximum image
    auto variable = PVPeerTrigger::remoteTriggerWithPeer(nullptr, v, resources);
    EXPECT_EQ(variable->remoteResourceIDsToLoad(), (std::vector<uint32_t>{22, 21}));  // maximum first
    resources->images[22] = eleven;
    EXPECT_EQ(dynamic_cast<PVRemoteVariableTrigger&>(*variable).maximumImage(), eleven);
    // After 22 is held only 21 remains, so the list is worked out from what the manager holds at
    // each call.
    EXPECT_EQ(variable->remoteResourceIDsToLoad(), (std::vector<uint32_t>{21}));
}

// Three bytes give column and row 0, not the −1 defaults, so the button counts as grouped.
TEST(PVPeerTrigger, ThreeByteExtraInfoGivesDefaultsAndTranspositionSwaps) {
    auto t = PVPeerTrigger::remoteTriggerWithPeer(nullptr, pvtest::buttonRecord(1).data());
    auto* button = dynamic_cast<PVPeerButtonTrigger*>(t.get());
    ASSERT_NE(button, nullptr);
    const uint8_t three[] = {3, 3, 29};
    ASSERT_TRUE(button->loadExtraInfoFromDataRepresentation(std::span<const uint8_t>(three)));
    EXPECT_EQ(button->matrixColUntransposed(), 0);
    EXPECT_EQ(button->matrixRowUntransposed(), 0);
    EXPECT_FALSE(button->isLocalOnlyTrigger());
    EXPECT_EQ(button->peerShowingThisTrigger(), 0u);
    EXPECT_TRUE(button->showInPavirel());
    EXPECT_TRUE(button->enableInPavirel());
    EXPECT_FALSE(button->transposable());
    EXPECT_TRUE(button->isGroupedTrigger());

    // Bytes 3 and 4 set column 2 and row 5. Transposing swaps them in matrixCol and matrixRow but
    // not in the untransposed accessors.
    const uint8_t placed[] = {3, 3, 29, 2, 5};
    ASSERT_TRUE(button->loadExtraInfoFromDataRepresentation(std::span<const uint8_t>(placed)));
    button->setIsTransposed(true);
    EXPECT_EQ(button->matrixCol(), 5);
    EXPECT_EQ(button->matrixRow(), 2);
}

TEST(PVPeerTrigger, EqualityAndHash) {
    auto a = pvtest::peerWithMetadata("A", {});
    auto b = pvtest::peerWithMetadata("B", {});
    auto a1 = PVPeerTrigger::remoteTriggerWithPeer(a, pvtest::buttonRecord(1).data());
    auto a1again = PVPeerTrigger::remoteTriggerWithPeer(a, pvtest::buttonRecord(1).data());
    auto a2 = PVPeerTrigger::remoteTriggerWithPeer(a, pvtest::buttonRecord(2).data());
    auto b1 = PVPeerTrigger::remoteTriggerWithPeer(b, pvtest::buttonRecord(1).data());
    fnd::Data v = variableRecord(0, 1, 0);
    // Identifier 1 on a variable record: same app and number as a1, but another class, and unequal
    // in both directions.
    v[2] = 1;
    auto a1variable = PVPeerTrigger::remoteTriggerWithPeer(a, v);
    EXPECT_TRUE(a1->isEqual(*a1again));
    EXPECT_EQ(a1->hash(), a1again->hash());
    EXPECT_FALSE(a1->isEqual(*a2));
    EXPECT_FALSE(a1->isEqual(*b1));
    EXPECT_FALSE(a1->isEqual(*a1variable));
    EXPECT_FALSE(a1variable->isEqual(*a1));
    // The base class accepts any peer trigger of the same app and identifier.
    PVPeerTrigger base;
    base.setPeer(a);
    base.setNumericIdentifier(1);
    EXPECT_TRUE(base.isEqual(*a1));
    EXPECT_FALSE(a1->isEqual(base));
}

TEST(PVPeerTrigger, VariableValueIsTheNearestFloat) {
    auto t = PVPeerTrigger::remoteTriggerWithPeer(nullptr, variableRecord(0.1, 1.0, 0.0));
    auto* variable = dynamic_cast<PVRemoteVariableTrigger*>(t.get());
    ASSERT_NE(variable, nullptr);
    // The double 0.1 becomes the nearest float, so comparing with 0.1f exactly holds.
    EXPECT_EQ(variable->value(), 0.1f);
    // The same record as a button is refused by the button load.
    PVPeerButtonTrigger button;
    fnd::Data asButton = pvtest::buttonRecord(1).data();
    asButton[6] = 2;
    // A button's own load rejects control type 2, so the class cannot be bypassed by calling load
    // directly.
    EXPECT_FALSE(button.loadFromDataRepresentation(asButton));
}

}  // namespace
