// Local triggers: defaults, per-state setters and their notifications, the records they
// publish (byte for byte) and the way another app reads them back.
#include <gtest/gtest.h>

#include <cstring>

#include "pavirel/triggers/PVAnimatedTrigger.h"
#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/triggers/PVVariableTrigger.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "pavirel/util/PVBuiltInImages.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies n bytes starting at offset at. The caller must keep at + n within b.size(), because the
// iterators are not checked.
Bytes slice(const Bytes& b, size_t at, size_t n) {
    return Bytes(b.begin() + at, b.begin() + at + n);
}

// Counts "PVTriggerAttributeChangedNotification" posts for one trigger.
struct ChangeCounter {
    // The observer is filtered to t as the sender. The lambda captures this, so the counter must
    // stay at one address for its whole life. The destructor removes the observer, so no later
    // post reaches a destroyed counter.
    explicit ChangeCounter(const std::shared_ptr<PVTrigger>& t)
        : token(fnd::NotificationCenter::defaultCenter().addObserver(
              kPVTriggerAttributeChangedNotification, std::static_pointer_cast<fnd::Object>(t),
              [this](const fnd::Notification&) { ++count; })) {}
    ~ChangeCounter() { fnd::NotificationCenter::defaultCenter().removeObserver(token); }
    int count = 0;
    fnd::NotificationCenter::Token token;
};

// Keeps images under IDs counted from 100, and remembers their PNG bytes.
struct StoringHost : PVPortResourceHost {
    std::vector<PVPortImage> stored;
    uint32_t addImageResource(const PVPortImage& image) override {
        stored.push_back(image);
        // The size is read after the push, so the first image gets 101 and the second gets 102.
        // These are the IDs the icon test expects.
        return 100 + uint32_t(stored.size());
    }
};

// The title is cleared after construction, so the three title lengths are 0 and the record is only
// the 35-byte header.
TEST(PVButtonTrigger, FreshButtonWritesDefaultColoursAndA35ByteRecord) {
    auto t = PVButtonTrigger::buttonTriggerWithTitle("", nullptr, nullptr);
    t->setTitle(std::nullopt);
    t->setNumericIdentifier(0x01020304);
    const Bytes r = t->dataRepresentationWithResourceHost(nullptr);
    ASSERT_EQ(r.size(), 35u);
    // Bytes 0–1 hold the length 35, and bytes 2–5 hold the identifier low byte first. Byte 6 is
    // the control type, 0 for a plain button (the animated test reads 1 there). Byte 7 is 0 for a
    // fresh button.
    EXPECT_EQ(slice(r, 0, 8), (Bytes{35, 0, 4, 3, 2, 1, 0, 0}));
    EXPECT_EQ(slice(r, 8, 12), Bytes(12, 0));  // no icons
    // Three RGB triplets in the order normal, selected, alternate, one byte per component. The
    // normal 0x66 is 102, which is 0.4 × 255 from the default white(0.4).
    EXPECT_EQ(slice(r, 20, 9), (Bytes{0x66, 0x66, 0x66, 0x00, 0x00, 0x00, 0x5E, 0x90, 0x1B}));
    // Three 16-bit title lengths in the same state order, all 0 here.
    EXPECT_EQ(slice(r, 29, 6), Bytes(6, 0));
}

TEST(PVButtonTrigger, MissingTintsFallBack) {
    struct Case {
        const char* what;
        std::optional<ui::Color> color, selected, alternate;
        Bytes expected;
    } cases[] = {
        {"selected and alternate none: the normal colour three times",
         ui::Color(1, 0.5, 0),
         std::nullopt,
         std::nullopt,
         {255, 127, 0, 255, 127, 0, 255, 127, 0}},
        {"no colour at all: 128 grey",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         {128, 128, 128, 128, 128, 128, 128, 128, 128}},
        {"components out of range keep their low 8 bits",
         ui::Color(2.0, -0.5, 1.0),
         ui::Color(0, 0, 0),
         ui::Color(0.1, 0.2, 0.3),
         {0xFE, 0x81, 0xFF, 0, 0, 0, 25, 51, 76}},
    };
    // Each component is scaled by 255, truncated, and keeps only its low 8 bits. For example, 0.5
    // gives 127. 2.0 gives 510, which becomes 0xFE. −0.5 gives −127, which becomes 0x81. 0.1, 0.2
    // and 0.3 give 25, 51 and 76.
    for (const Case& c : cases) {
        // Each case uses a fresh button, so the colours set in one case cannot leak into the next.
        PVButtonTrigger t;
        t.setColor(c.color);
        t.setSelectedColor(c.selected);
        t.setAlternateColor(c.alternate);
        EXPECT_EQ(slice(t.dataRepresentationWithResourceHost(nullptr), 20, 9), c.expected) << c.what;
    }
    // A NaN component is written as 0.
    EXPECT_EQ(PVButtonTrigger::extractComponentsFromColor(ui::Color(NAN, 0.5, 1)),
              (std::array<uint8_t, 3>{0, 127, 255}));
}

TEST(PVButtonTrigger, TitlesFollowTheHeaderBackToBack) {
    auto t = PVButtonTrigger::buttonTriggerWithTitle("A", nullptr, nullptr);
    t->setTitle(std::string("BC"), PVTriggerStateSelected);
    // The titles follow the header in state order with no separators: "A" then "BC". That gives 35
    // + 3 = 38 bytes.
    const Bytes r = t->dataRepresentationWithResourceHost(nullptr);
    ASSERT_EQ(r.size(), 38u);
    // The little-endian lengths are 1 for normal, 0 for alternate and 2 for selected.
    EXPECT_EQ(slice(r, 29, 6), (Bytes{1, 0, 2, 0, 0, 0}));
    EXPECT_EQ(slice(r, 35, 3), (Bytes{'A', 'B', 'C'}));
}

TEST(PVButtonTrigger, OverlongTitleIsCutOnACodePointBoundary) {
    // 65,534 ASCII bytes then a two-byte letter: the letter would end at 65,536, so it goes.
    std::string title(65534, 'x');
    // 65,534 + 2 = 65,536 bytes is over the 65,535 limit, so the letter and everything after it
    // are dropped, rather than keeping a lone lead byte.
    title += "\xC3\xA9";  // é
    title += "tail";
    auto t = PVButtonTrigger::buttonTriggerWithTitle(title, nullptr, nullptr);
    const Bytes r = t->dataRepresentationWithResourceHost(nullptr);
    ASSERT_EQ(r.size(), 35u + 65534u);
    // Bytes 29–30 are the normal title length, low byte first.
    EXPECT_EQ(r[29] | r[30] << 8, 65534);
    // Another app reads it back whole, and the title is valid UTF-8.
    auto back = PVPeerTrigger::remoteTriggerWithPeer(nullptr, r);
    auto* button = dynamic_cast<PVPeerButtonTrigger*>(back.get());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->title(), std::string(65534, 'x'));
}

TEST(PVButtonTrigger, IconsGoThroughTheResourceHost) {
    auto t = PVButtonTrigger::buttonTriggerWithTitle("Play", PVBuiltInImageNamed("Play.png"), nullptr);
    t->setIcon(PVBuiltInImageNamed("Pause.png"), PVTriggerStateAlternate);
    StoringHost host;
    const Bytes r = t->dataRepresentationWithResourceHost(&host);
    // The icon IDs are in the order normal (101), selected (0, since none was set) and alternate
    // (102). So the host receives the normal icon first.
    EXPECT_EQ(slice(r, 8, 12), (Bytes{101, 0, 0, 0, 0, 0, 0, 0, 102, 0, 0, 0}));
    ASSERT_EQ(host.stored.size(), 2u);
    // The host keeps the PNG bytes. Decoding the first one gives back the normal icon, which is 42
    // pixels wide.
    auto decoded = ui::Image::fromData(*host.stored[0]);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ((*decoded)->pixelWidth(), 42);
    // Without a host every icon writes 0.
    EXPECT_EQ(slice(t->dataRepresentationWithResourceHost(nullptr), 8, 12), Bytes(12, 0));
}

TEST(PVButtonTrigger, PerStateSettersRefuseStateTwoYetNotify) {
    auto t = std::make_shared<PVButtonTrigger>();
    ChangeCounter changes(t);
    fnd::LogCapture log;
    auto icon = PVBuiltInImageNamed("Record.png");
    // State 2 and the unknown state 7 are refused: nothing is stored and a warning is logged. Each
    // call still posts a notification, so the count becomes 3.
    t->setIcon(icon, PVTriggerStateInactive);
    t->setTitle(std::string("Nope"), PVTriggerStateInactive);
    t->setColor(ui::Color::red(), 7);
    EXPECT_EQ(changes.count, 3);
    EXPECT_EQ(t->icon(), nullptr);
    EXPECT_FALSE(t->title());
    // The colour stays at its default white(0.4), because the red for state 7 was refused.
    EXPECT_EQ(t->color(), ui::Color::white(0.4));
    EXPECT_TRUE(log.contains("Warning: Setting icon for this trigger state not supported"));
    EXPECT_TRUE(log.contains("Warning: Setting title for this trigger state not supported"));
    EXPECT_TRUE(log.contains("Warning: Setting color for this trigger state not supported"));

    // The getters answer the normal value for state 2 and unknown states, no fallbacks else.
    t->setIcon(icon, PVTriggerStateNormal);
    // A getter for state 2 or for an unknown state answers the normal value. The alternate state
    // has no such fallback.
    EXPECT_EQ(t->iconForState(PVTriggerStateInactive), icon);
    EXPECT_EQ(t->iconForState(42), icon);
    EXPECT_EQ(t->iconForState(PVTriggerStateAlternate), nullptr);
    // Plain setters store silently.
    const int before = changes.count;
    t->setTitle(std::optional<std::string>("Quiet"));
    t->setMatrixCol(3);
    EXPECT_EQ(changes.count, before);
    // setState always notifies; setEnableInPavirel only on a change.
    t->setState(PVTriggerStateNormal);
    // Enable starts true, so only the second call changes it. setState posts one notification and
    // this call posts one, which gives before + 2.
    t->setEnableInPavirel(true);
    t->setEnableInPavirel(false);
    EXPECT_EQ(changes.count, before + 2);
}

TEST(PVButtonTrigger, SelectedIconBringsHalfGreyUnlessATintWasGiven) {
    PVButtonTrigger plain;
    // Setting a selected icon with no selected tint set before it also sets the selected tint to
    // half grey.
    plain.setIcon(PVBuiltInImageNamed("Pause.png"), PVTriggerStateSelected);
    EXPECT_EQ(plain.selectedColor(), ui::Color::white(0.5));

    PVButtonTrigger given;
    // The tint is set before the icon. This order is what keeps red; setting the icon first would
    // have brought grey.
    given.setColor(ui::Color::red(), PVTriggerStateSelected);
    given.setIcon(PVBuiltInImageNamed("Pause.png"), PVTriggerStateSelected);
    EXPECT_EQ(given.selectedColor(), ui::Color::red());
}

TEST(PVButtonTrigger, SystemTypes) {
    auto record = PVTrigger::triggerWithSystemType(PVTriggerSystemTypeRecord, nullptr);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->systemType(), PVTriggerSystemTypeRecord);
    EXPECT_EQ(record->title(), "Start Recording");
    EXPECT_EQ(record->selectedTitle(), "Stop Recording");
    EXPECT_EQ(record->alternateTitle(), "Recording Primed");
    EXPECT_EQ(record->icon(), PVBuiltInImageNamed("Record.png"));
    EXPECT_EQ(record->selectedColor(), ui::Color(0.749, 0.0, 0.067, 1.0));

    auto play = PVTrigger::triggerWithSystemType(PVTriggerSystemTypePlayPause, nullptr);
    EXPECT_EQ(play->title(), "Stop Playback");
    EXPECT_EQ(play->selectedTitle(), "Start Playback");
    EXPECT_EQ(play->icon(), PVBuiltInImageNamed("Play.png"));
    EXPECT_EQ(play->selectedIcon(), PVBuiltInImageNamed("Pause.png"));
    EXPECT_EQ(play->selectedColor(), ui::Color::white(0.5));

    EXPECT_EQ(PVTrigger::triggerWithSystemType(PVTriggerSystemTypeRewind, nullptr)->icon(),
              PVBuiltInImageNamed("Rewind.png"));
    EXPECT_EQ(PVTrigger::triggerWithSystemType(PVTriggerSystemTypeSkip, nullptr)->title(), "Skip");

    fnd::LogCapture log;
    // 5 is not a known system type, so the factory returns null and logs a warning.
    EXPECT_EQ(PVTrigger::triggerWithSystemType(5, nullptr), nullptr);
    EXPECT_TRUE(log.contains("Warning: No such Pavirel trigger type"));
}

TEST(PVButtonTrigger, NumericIdentifierFallsBackToTheAddress) {
    PVButtonTrigger t;
    // With no identifier set, the identifier is the low 32 bits of the object's address. It is
    // unique among live triggers but not stable across runs.
    EXPECT_EQ(t.numericIdentifier(), uint32_t(reinterpret_cast<uintptr_t>(&t)));
    t.setNumericIdentifier(77);
    EXPECT_EQ(t.numericIdentifier(), 77u);
}

TEST(PVButtonTrigger, ExtraInfoRecord) {
    PVButtonTrigger t;
    t.setPeerShowingThisTrigger(0x0A0B0C0D);
    t.setIsLocalOnlyTrigger(true);
    t.setTransposable(true);
    t.setShowInPavirel(false);
    // Row 300 keeps its low 8 bits, 44. The column is still −1 and is written as 255.
    t.setMatrixRow(300);  // low 8 bits
    // The peer ID 0x0A0B0C0D appears at bytes 6–9, low byte first.
    EXPECT_EQ(t.dataForExtraInfo(), (Bytes{3, 3, 29, 255, 44, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0, 1, 1}));
}

TEST(PVButtonTrigger, ControlEventBlocksRunPerBitInOrder) {
    auto t = std::make_shared<PVButtonTrigger>();
    std::vector<std::string> ran;
    // A block can be registered for several event bits at once.
    t->addBlock([&](PVTrigger&, const auto&) { ran.push_back("a"); }, (1ull << 0) | (1ull << 6));
    t->addBlock([&](PVTrigger&, const auto&) { ran.push_back("b"); }, 1ull << 0);
    t->addBlock([&](PVTrigger&, const auto&) { ran.push_back("c"); }, 1ull << 63);
    // The set bits run from lowest to highest, and each bit's blocks run in the order they were
    // added. Bit 0 runs a and b, bit 6 runs a, bit 63 runs c.
    t->uiControlEventsReceived((1ull << 63) | (1ull << 6) | 1ull, {});
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "a", "c"}));
    // The argument is a bit index, not a mask: bit 0 has two blocks, bit 5 has none.
    EXPECT_EQ(t->blockCountForControlEvent(0), 2u);
    EXPECT_EQ(t->blockCountForControlEvent(5), 0u);
}

TEST(PVTrigger, EqualityIsClassOrSubclassAndIdentifier) {
    PVButtonTrigger button;
    PVAnimatedTrigger animated;
    PVVariableTrigger variable;
    for (PVTrigger* t : std::initializer_list<PVTrigger*>{&button, &animated, &variable})
        t->setNumericIdentifier(9);
    // Equal means the same identifier and the other trigger is of the receiver's class or a
    // subclass of it. So the relation is not symmetric.
    EXPECT_TRUE(button.isEqual(animated));   // a subclass of the button
    EXPECT_FALSE(animated.isEqual(button));  // not the other way round
    EXPECT_FALSE(button.isEqual(variable));
    animated.setNumericIdentifier(10);
    EXPECT_FALSE(button.isEqual(animated));
}

TEST(PVTrigger, BaseClassHasNoRecord) {
    struct Bare : PVTrigger {};
    Bare bare;
    // Only subclasses write records; the base writer throws.
    EXPECT_THROW(bare.dataRepresentationWithResourceHost(nullptr), fnd::Exception);
}

TEST(PVAnimatedTrigger, FramesBecomeTheIconAndUnknownFramesAreIgnored) {
    auto first = PVBuiltInImageNamed("Play.png"), second = PVBuiltInImageNamed("Pause.png");
    auto t = PVAnimatedTrigger::animatedTriggerWithTitle("Loop", first, nullptr);
    // The animated trigger writes control type 1. The record check at the end reads it back at
    // byte 6.
    EXPECT_EQ(t->controlType(), 1);
    EXPECT_EQ(t->title(), "Loop");
    t->registerNewFrame(second, 2);
    ChangeCounter changes(t);
    // A registered frame ID swaps the icon and posts once.
    t->setCurrentFrameIdentifier(2);
    EXPECT_EQ(t->icon(), second);
    EXPECT_EQ(changes.count, 1);
    pvtest::DebugLevel debug(10);
    fnd::LogCapture log;
    // An unregistered ID is stored anyway, but the icon keeps the last frame and a warning is
    // logged. The warning is looked for only after the debug level is raised to 10.
    t->setCurrentFrameIdentifier(3);
    EXPECT_EQ(t->icon(), second);
    EXPECT_EQ(t->currentFrameIdentifier(), 3u);
    EXPECT_TRUE(log.contains("Warning: No such animated trigger frame for identifier 3"));
    EXPECT_EQ(t->dataRepresentationWithResourceHost(nullptr)[6], 1);
}

TEST(PVVariableTrigger, RecordCarriesBigEndianDoubles) {
    auto t = PVVariableTrigger::variableTriggerWithTitle("Gain", nullptr);
    ChangeCounter changes(t);
    // Setting the identifier does not post, so only the value and display-type setters count
    // toward the 2.
    t->setNumericIdentifier(7);
    t->setValue(0.5);
    t->setDisplayType(0x1FF);
    EXPECT_EQ(changes.count, 2);
    const Bytes r = t->dataRepresentationWithResourceHost(nullptr);
    ASSERT_EQ(r.size(), 43u + 4u);
    EXPECT_EQ(slice(r, 0, 9), (Bytes{43, 0, 7, 0, 0, 0, 2, 0, 0xFF}));
    // The maximum keeps its default 1.0. The minimum keeps 0.0 and is written as eight zero bytes.
    EXPECT_EQ(slice(r, 9, 8), (Bytes{0x3F, 0xE0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(r, 17, 8), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(r, 25, 8), Bytes(8, 0));
    // The title starts right after its length at byte 41, giving 43 header bytes plus 4.
    EXPECT_EQ(slice(r, 41, 6), (Bytes{4, 0, 'G', 'a', 'i', 'n'}));
}

TEST(PVTriggerRecords, WhatWeWriteAnotherAppReadsBack) {
    auto button = PVButtonTrigger::buttonTriggerWithTitle("Rec", nullptr, nullptr);
    button->setNumericIdentifier(0xCAFE);
    button->setState(PVTriggerStateAlternate);
    button->setTitle(std::string("Stop"), PVTriggerStateSelected);
    button->setColor(ui::Color::rgb255(10, 20, 30), PVTriggerStateAlternate);
    auto read =
        PVPeerTrigger::remoteTriggerWithPeer(nullptr, button->dataRepresentationWithResourceHost(nullptr));
    auto* peerButton = dynamic_cast<PVPeerButtonTrigger*>(read.get());
    ASSERT_NE(peerButton, nullptr);
    EXPECT_EQ(peerButton->numericIdentifier(), 0xCAFEu);
    EXPECT_EQ(peerButton->state(), PVTriggerStateAlternate);
    EXPECT_EQ(peerButton->title(), "Rec");
    EXPECT_EQ(peerButton->selectedTitle(), "Stop");
    // A title that was never set reads back as empty, not as an empty string.
    EXPECT_FALSE(peerButton->alternateTitle());
    EXPECT_EQ(peerButton->alternateColor(), ui::Color::rgb255(10, 20, 30));
    // The untouched normal colour reads back as the default grey 102, 102, 102.
    EXPECT_EQ(peerButton->color(), ui::Color::rgb255(102, 102, 102));

    auto variable = PVVariableTrigger::variableTriggerWithTitle("Mix", nullptr);
    variable->setNumericIdentifier(3);
    variable->setValue(0.1);
    variable->setMinimumValue(-2);
    auto readVariable =
        PVPeerTrigger::remoteTriggerWithPeer(nullptr, variable->dataRepresentationWithResourceHost(nullptr));
    auto* remote = dynamic_cast<PVRemoteVariableTrigger*>(readVariable.get());
    ASSERT_NE(remote, nullptr);
    // The reader returns floats, so 0.1 written as a double compares equal to 0.1f.
    EXPECT_EQ(remote->value(), 0.1f);
    EXPECT_EQ(remote->minimumValue(), -2.0f);
    EXPECT_EQ(remote->title(), "Mix");

    // The extra-info record reads back too: column -1 becomes 255 and back again.
    ASSERT_TRUE(peerButton->loadExtraInfoFromDataRepresentation(
        std::span<const uint8_t>(button->dataForExtraInfo())));
    // A fresh button's column −1 is written as 255 and read back as −1.
    EXPECT_EQ(peerButton->matrixColUntransposed(), -1);
    EXPECT_FALSE(peerButton->isGroupedTrigger());
    EXPECT_TRUE(peerButton->enableInPavirel());
}

}  // namespace
