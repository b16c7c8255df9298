#include "pavirel/types/PVPeerTrigger.h"

#include <gtest/gtest.h>

#include "pavirel/types/PVTriggerExtraInfo.h"
#include "pavirel/types/testing/PeerRecords.h"

namespace {

fnd::Data buttonWithTitles(const std::string& a, const std::string& b, const std::string& c) {
    fnd::Data r = pvtest::buttonRecord(9, 1).data();
    r[20] = 255;  // colour: red
    r[29] = uint8_t(a.size());
    r[31] = uint8_t(b.size());
    r[33] = uint8_t(c.size());
    for (const std::string* s : {&a, &b, &c}) r.insert(r.end(), s->begin(), s->end());
    return r;
}

fnd::Data variableRecord(double value, double maximum, double minimum) {
    fnd::Data r(43, 0);
    r[0] = 43;
    r[2] = 5;
    r[6] = 2;
    auto putDouble = [&](size_t at, double d) {
        uint64_t bits = std::bit_cast<uint64_t>(d);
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
    EXPECT_FALSE(button->alternateTitle());
    EXPECT_EQ(button->color(), (PVTriggerColor{1.0, 0, 0, 1}));
    EXPECT_FALSE(button->enableInPavirel());  // until extra info arrives
}

TEST(PVPeerTrigger, RefusedRecords) {
    fnd::Data shortTitles = buttonWithTitles("Title", "", "");
    shortTitles.pop_back();
    fnd::Data badType = pvtest::buttonRecord(1).data();
    badType[6] = 3;
    fnd::Data headerBeyondEnd = pvtest::buttonRecord(1).data();
    headerBeyondEnd[0] = 200;
    for (const fnd::Data& r : {fnd::Data{}, fnd::Data(7, 0), shortTitles, badType, headerBeyondEnd})
        EXPECT_EQ(PVPeerTrigger::remoteTriggerWithPeer(nullptr, r), nullptr);
    EXPECT_EQ(PVPeerTrigger::identifierFromDataRepresentation(fnd::Data(7, 0)), 0);
    EXPECT_EQ(PVPeerTrigger::identifierFromDataRepresentation(pvtest::buttonRecord(77).data()), 77);
}

TEST(PVPeerTrigger, ExtraInfoFieldsAndDefaults) {
    auto t = PVPeerTrigger::remoteTriggerWithPeer(nullptr, pvtest::buttonRecord(1).data());
    auto* button = dynamic_cast<PVPeerButtonTrigger*>(t.get());
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->loadExtraInfoFromDataRepresentation(std::nullopt));
    const uint8_t two[] = {3, 3};
    EXPECT_FALSE(button->loadExtraInfoFromDataRepresentation(std::span<const uint8_t>(two)));
    PVTriggerExtraInfo info;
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
    EXPECT_TRUE(button->enableInPavirel());
    EXPECT_TRUE(button->transposable());
    // Too short for the peer ID: it and every later field take their defaults.
    std::vector<uint8_t> cut(full.begin(), full.begin() + 8);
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
    EXPECT_FLOAT_EQ(variable->value(), 0.5f);
    EXPECT_FLOAT_EQ(variable->maximumValue(), 1.0f);
    EXPECT_FLOAT_EQ(variable->minimumValue(), 0.0f);
    EXPECT_FALSE(variable->title());
}

}  // namespace
