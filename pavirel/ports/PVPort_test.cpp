/*
 * Exercises the port type end to end: writing and reading its packed record, identifiers,
 * simplified titles, sort keys, mute and hidden rules, key-value announcements, class-aware
 * equality, multi-instance lookups, description text, resource-loaded notifications and the
 * strongly held ancestor link. `TestPeer` stands in for a peer app and lists its ports by type,
 * and `CountingHost` stands in for the resource host that turns an icon into an ID. Most tests
 * build a fully populated port with `fullPort` and check what survives a round trip.
 */
#include "pavirel/ports/PVPort.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/foundation/StableHash.h"

namespace {

// A peer whose name, virtual flag and port list the test sets directly; `portsOfType` filters
// `ports` by the port's type, which the multi-instance lookups rely on.
class TestPeer : public PVPortPeer {
public:
    explicit TestPeer(std::string name, bool isVirtual = false) : name_(std::move(name)), virtual_(isVirtual) {}
    std::string name() const override { return name_; }
    bool isVirtualPeer() const override { return virtual_; }
    std::vector<std::shared_ptr<PVPort>> portsOfType(int32_t type) const override {
        std::vector<std::shared_ptr<PVPort>> out;
        for (auto& p : ports)
            if (p->type() == type) out.push_back(p);
        return out;
    }
    std::vector<std::shared_ptr<PVPort>> ports;

private:
    std::string name_;
    bool virtual_;
};

class CountingHost : public PVPortResourceHost {
public:
    // Counts calls and returns 0x1000 plus the image's byte count, so a 5-byte icon yields the ID
    // 0x1005 that the round trip checks.
    uint32_t addImageResource(const PVPortImage& image) override {
        ++calls;
        return 0x1000 + uint32_t(image->size());
    }
    int calls = 0;
};

// Sets every field the record carries, plus component flags, which the record drops, so a round
// trip can show which fields are kept.
std::shared_ptr<PVPort> fullPort() {
    auto p = std::make_shared<PVPort>();
    p->setName("Audio Output");
    // The title ends in a two-byte UTF-8 character, so the round trip also covers non-ASCII text.
    p->setTitle("Larkspan Ausgabe \xC3\xBC");
    p->setType(PVPortTypeAudioSender);
    p->setAttributes(0x02);
    audio::ComponentDescription d;
    d.type = audio::fourCC("aurg");
    d.subtype = audio::fourCC("lksp");
    d.manufacturer = audio::fourCC("vdlk");
    d.flags = 7;  // flags are not carried
    p->setAudioComponentDescription(d);
    p->setLatencyInNanoseconds(5'804'988);
    p->setIsMultiInstanceCopy(true);
    p->setIsMultiInstancePrototype(true);
    p->setPrototypePortName("Proto");
    p->setIsHidden(true);
    p->setIsIntermediatePort(true);
    p->setIntermediatePortIndex(3);
    p->setIsVirtualPort(true);
    return p;
}

TEST(PVPortRecord, RoundTripGivesAnEqualPort) {
    auto peer = std::make_shared<TestPeer>("Larkspan");
    auto src = fullPort();
    // An icon of five bytes of value 1; publishing it through the host becomes the icon ID in the
    // record.
    src->setIcon(std::make_shared<std::vector<uint8_t>>(5, 1));
    src->setPeer(peer);
    CountingHost host;
    // Writing the record asks the host exactly once for the icon's ID.
    const auto bytes = src->dataRepresentationWithResourceHost(&host);
    EXPECT_EQ(host.calls, 1);
    EXPECT_EQ(bytes[0], 36);
    EXPECT_EQ(bytes[13], 0x67);  // 'aurg', most significant byte first, little-endian word
    EXPECT_EQ(bytes[14], 0x72);
    EXPECT_EQ(bytes[15], 0x75);
    EXPECT_EQ(bytes[16], 0x61);
    // The record is read back as a sender port of the same peer and must compare equal to the
    // source.
    auto back = PVPort::portWithPeer(peer, bytes, PVPortTypeAudioSender);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(*src));
    EXPECT_EQ(back->title(), src->title());
    EXPECT_EQ(back->iconID(), 0x1005u);
    EXPECT_EQ(back->attributes(), 0x02);
    EXPECT_EQ(back->audioComponentDescription().type, audio::fourCC("aurg"));
    EXPECT_EQ(back->audioComponentDescription().subtype, audio::fourCC("lksp"));
    EXPECT_EQ(back->audioComponentDescription().manufacturer, audio::fourCC("vdlk"));
    // Flags were 7 on the source but come back 0, because the record has no field for them.
    EXPECT_EQ(back->audioComponentDescription().flags, 0u);
    EXPECT_EQ(back->latencyInNanoseconds(), 5'804'988u);
    EXPECT_TRUE(back->isMultiInstanceCopy());
    EXPECT_TRUE(back->isMultiInstancePrototype());
    EXPECT_EQ(back->prototypePortName(), "Proto");
    EXPECT_TRUE(back->isHidden());
    EXPECT_TRUE(back->isIntermediatePort());
    EXPECT_EQ(back->intermediatePortIndex(), 3);
    EXPECT_TRUE(back->isVirtualPort());
    // Writing without a host gives a record of the same length, since the icon ID is a fixed
    // four-byte field either way.
    EXPECT_EQ(back->dataRepresentationWithResourceHost(nullptr).size(), bytes.size());

    // A virtual peer publishes no icon ID.
    auto virt = std::make_shared<TestPeer>("V", true);
    src->setPeer(virt);
    // The same port, now on a virtual peer, writes an icon ID of 0 although the host could supply
    // one.
    EXPECT_EQ(PVReadPortRecord(src->dataRepresentationWithResourceHost(&host))->iconID, 0u);
}

// A record written with a header of only 20 bytes: its strings start at byte 20, and fields whose
// end lies past the header keep the port's earlier values.
TEST(PVPortRecord, ShortHeaderKeepsLaterFields) {
    auto port = std::make_shared<PVPort>();
    // Latency lives at bytes 21 to 28, past a 20-byte header, so this 77 must survive the load.
    port->setLatencyInNanoseconds(77);
    audio::ComponentDescription keep;
    keep.type = audio::fourCC("auri");
    // Header 20, name length 2, title length 3 (low byte first), icon ID 9, attributes 5.
    std::vector<uint8_t> rec = {20, 2, 3, 0, 9, 0, 0, 0, 0x05};
    // Bytes 9 to 19 are filled with 0xEE; the subtype would end at byte 21, beyond the header, and
    // the expectations below show that no description is taken from these bytes.
    rec.resize(20, 0xEE);
    // Name "ab" and title "XYZ" follow the header, giving 20 + 2 + 3 = 25 bytes, exactly what the
    // reader requires.
    for (char c : std::string("abXYZ")) rec.push_back(uint8_t(c));
    ASSERT_TRUE(port->loadFromDataRepresentation(rec));
    EXPECT_EQ(port->name(), "ab");
    EXPECT_EQ(port->title(), "XYZ");
    EXPECT_EQ(port->iconID(), 9u);
    EXPECT_EQ(port->attributes(), 5);
    EXPECT_EQ(port->audioComponentDescription().type, 0u);  // header 20 carries none
    EXPECT_EQ(port->latencyInNanoseconds(), 77u);
    EXPECT_EQ(PVPort::portAudioComponentDescriptionFromDataRepresentation(rec).type, 0u);
}

// A newer writer's longer header: the header length becomes 40 and four unknown bytes are inserted
// before the strings, which must still be found at byte 40.
TEST(PVPortRecord, LongerHeaderIsSkipped) {
    auto bytes = fullPort()->dataRepresentationWithResourceHost(nullptr);
    bytes[0] = 40;
    bytes.insert(bytes.begin() + 36, {1, 2, 3, 4});
    auto port = std::make_shared<PVPort>();
    ASSERT_TRUE(port->loadFromDataRepresentation(bytes));
    EXPECT_EQ(port->name(), "Audio Output");
    // The prototype name still reads correctly, since its offset follows from the header length
    // plus the name and title lengths.
    EXPECT_EQ(port->prototypePortName(), "Proto");
}

TEST(PVPortRecord, OneByteShortIsRefusedAndClearsTheStandinFlag) {
    const auto bytes = fullPort()->dataRepresentationWithResourceHost(nullptr);
    auto port = PVPort::standinPortWithPeer(nullptr, PVPortTypeAudioSender);
    EXPECT_EQ(port->name(), "Stand-in port");
    port->setAttributes(9);
    fnd::LogCapture capture;
    EXPECT_FALSE(port->loadFromDataRepresentation(std::span(bytes).first(bytes.size() - 1)));
    EXPECT_FALSE(port->isStandin());
    // The attributes set before the failed load survive, so a refused record changes no field.
    EXPECT_EQ(port->attributes(), 9);
    // The factory returns null for the same short record instead of a half-filled port.
    EXPECT_EQ(PVPort::portWithPeer(nullptr, std::span(bytes).first(bytes.size() - 1), 2), nullptr);
    // The failed read is logged with this message, which the capture checks.
    EXPECT_TRUE(capture.contains("Unable to parse PVPort data representation from peer"));
    // Eight bytes are below the nine-byte minimum and are refused outright.
    EXPECT_FALSE(port->loadFromDataRepresentation(std::span(bytes).first(8)));
    // A header that claims more than the record holds is refused before any field past
    // the record's end is read.
    const std::vector<uint8_t> claims(18, 0xFF);
    // All 0xFF: header 255, name length 255 and title length 65,535 ask for far more than 18
    // bytes, so the record is refused.
    EXPECT_FALSE(port->loadFromDataRepresentation(claims));
}

// A component description set before the load wins over the one in the record.
TEST(PVPortRecord, KeepsADescriptionAlreadySet) {
    auto port = std::make_shared<PVPort>();
    audio::ComponentDescription d;
    d.type = audio::fourCC("auri");
    port->setAudioComponentDescription(d);
    ASSERT_TRUE(port->loadFromDataRepresentation(fullPort()->dataRepresentationWithResourceHost(nullptr)));
    EXPECT_EQ(port->audioComponentDescription().type, audio::fourCC("auri"));
}

// Text longer than its length field allows is cut at the last whole UTF-8 character that fits,
// never in the middle of one.
TEST(PVPortRecord, OverlongTextIsCutOnACharacterBoundary) {
    auto port = std::make_shared<PVPort>();
    std::string name;
    for (int i = 0; i < 200; ++i) name += "\xC3\xBC";  // 400 bytes of two-byte characters
    port->setName(name);
    port->setTitle(std::string(70000, 'a'));
    const auto bytes = port->dataRepresentationWithResourceHost(nullptr);
    // 255 bytes would split the 128th two-byte character, so the name stops at 127 characters, 254
    // bytes.
    EXPECT_EQ(bytes[1], 254);  // 127 whole characters
    // The title length is read low byte first, and 70,000 single-byte characters are cut to the
    // 65,535 that fit.
    EXPECT_EQ(bytes[2] | bytes[3] << 8, 65535);
    // 36 header bytes plus 254 name bytes plus 65,535 title bytes gives 65,825, with no prototype
    // name.
    EXPECT_EQ(bytes.size(), 36u + 254 + 65535);
    const auto r = PVReadPortRecord(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, name.substr(0, 254));
}

// A port's numeric identifier comes from its name and type; its unique identifier also takes in
// the peer's name once a peer is set.
TEST(PVPort, Identifiers) {
    auto port = std::make_shared<PVPort>();
    port->setType(PVPortTypeAudioSender);
    // A port with no name yet has identifier 0.
    EXPECT_EQ(port->numericIdentifier(), 0u);
    port->setName("Audio Output");
    // The identifier is the 32-bit hash of the name plus 2 × 2237 for the sender type.
    EXPECT_EQ(port->numericIdentifier(), fnd::stableHash32("Audio Output") + 2 * 2237u);
    EXPECT_EQ(port->uniqueIdentifier(), 0u);  // no peer: the stored value
    auto peer = std::make_shared<TestPeer>("Larkspan");
    port->setPeer(peer);
    // With a peer, the hash runs over name followed by peer name, and the sum is truncated to 32
    // bits.
    EXPECT_EQ(port->uniqueIdentifier(), uint32_t(fnd::stableHash("Audio OutputLarkspan") + 2 * 2237u));
    port->setNumericIdentifier(42);
    // An identifier set explicitly replaces the computed one.
    EXPECT_EQ(port->numericIdentifier(), 42u);
}

// Each case pairs a peer name and a port title with its expected short form; the failure message
// prints the title.
TEST(PVPort, SimplifiedTitles) {
    struct Case {
        const char* peer;
        const char* title;
        const char* expected;
    } cases[] = {
        {"Synth", "Synth (Main Output 2)", "Mai 2"},
        {"X", "  (Short) ", "Short"},
        {"X", "Left Right Side", "Lef Rig"},  // the last wordless word goes while three remain
        {"X", "Extraordinarily", "Extraord"},
        {"X", "Bus007 Output", "Bus7 Out"},
        {"X", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PVPort::simplifiedTitleForPeerName(c.peer, c.title), c.expected) << c.title;
}

// Types 0 to 5 sort in the order given by `expected`; an unknown type sorts last with the largest
// 32-bit value.
TEST(PVPort, SortKeysAndTypes) {
    const int32_t expected[] = {5, 4, 3, 0, 1, 2};
    for (int t = 0; t < 6; ++t) EXPECT_EQ(PVPortTypeSortOrder(t), expected[t]);
    EXPECT_EQ(PVPortTypeSortOrder(255), 2147483647);
    EXPECT_TRUE(PVPortTypeIsMIDI(4));
    EXPECT_FALSE(PVPortTypeIsMIDI(2));
    EXPECT_EQ(PVStringFromOSType(audio::fourCC("aurg")), "aurg");
    // Zero bytes of a four-character code are left out of its string.
    EXPECT_EQ(PVStringFromOSType(0x00616200), "ab");
    EXPECT_TRUE(PVIsRemoteAudioUnitType(audio::fourCC("aurg")));
    EXPECT_TRUE(PVIsMIDICapableAudioUnitType(audio::fourCC("auri")));
}

// A MIDI sender ignores being hidden, and `mixerMuted` combines the mute and solo buttons,
// announcing only a real change.
TEST(PVPort, HiddenMIDIAndMixerMute) {
    auto port = std::make_shared<PVPort>();
    port->setType(PVPortTypeMIDISender);
    port->setIsHidden(true);
    EXPECT_FALSE(port->isHidden());
    int mutedChanges = 0;
    auto token = port->observe("mixerMuted", fnd::ObservingOptions{}, [&](auto&&...) { ++mutedChanges; });
    port->setMixerMutedByMuteButton(true);
    EXPECT_TRUE(port->mixerMuted());
    // Mute by solo while already muted by the mute button leaves `mixerMuted` true, so observers
    // hear nothing more.
    port->setMixerMutedBySoloButton(true);  // still muted: no change of mixerMuted
    EXPECT_EQ(mutedChanges, 1);
    port->removeObserver(token);
    // The free function `PVPortIsMutedByPavirel` reads the same flag the setter wrote.
    port->setIsMutedByPavirel(true);
    EXPECT_TRUE(PVPortIsMutedByPavirel(port.get()));
}

// Setting the name it already has is not announced, so three sets give two changes.
TEST(PVPort, NameAnnouncesOnlyChanges) {
    auto port = std::make_shared<PVPort>();
    int changes = 0;
    auto token = port->observe("name", fnd::ObservingOptions{}, [&](auto&&...) { ++changes; });
    port->setName("A");
    port->setName("A");
    port->setName("B");
    EXPECT_EQ(changes, 2);
    port->removeObserver(token);
}

// Observers hear every setter of what a port is, each under its own key.
TEST(PVPort, SettersOfTheKindOfPortAnnounceTheirChange) {
    const std::vector<std::pair<const char*, std::function<void(PVPort&)>>> cases = {
        {"type", [](PVPort& p) { p.setType(PVPortTypeAudioFilter); }},
        {"numericIdentifier", [](PVPort& p) { p.setNumericIdentifier(42); }},
        {"isSystemInputPort", [](PVPort& p) { p.setIsSystemInputPort(true); }},
        {"isSystemOutputPort", [](PVPort& p) { p.setIsSystemOutputPort(true); }},
        {"canReceiveMIDI", [](PVPort& p) { p.setCanReceiveMIDI(true); }},
        {"localMIDINeedsToBeON", [](PVPort& p) { p.setLocalMIDINeedsToBeON(true); }},
    };
    // Each setter gets a fresh port, so one announcement per key shows that each setter announces
    // under its own key and only once.
    for (const auto& [key, set] : cases) {
        SCOPED_TRACE(key);
        auto port = std::make_shared<PVPort>();
        int heard = 0;
        auto token = port->observe(key, fnd::ObservingOptions::None, [&](const auto&) { ++heard; });
        set(*port);
        EXPECT_EQ(heard, 1);
        // The token is invalidated so the observer, which captures `heard` by reference, is gone
        // before the next iteration.
        token->invalidate();
    }
    auto port = std::make_shared<PVPort>();
    port->setNumericIdentifier(42);
    EXPECT_EQ(port->numericIdentifier(), 42u);
}

// Ports of different classes are never equal, however alike their records.
TEST(PVPort, EqualityComparesTheClassToo) {
    // A subclass declared inside the test, so a port of another class can be built with the same
    // name and type.
    class PVPortTestOwnPort : public PVPort {};
    auto plain = fullPort();
    auto own = std::make_shared<PVPortTestOwnPort>();
    own->setName(plain->name());
    own->setType(plain->type());
    auto twin = fullPort();
    EXPECT_TRUE(plain->isEqual(*twin));
    // Equality fails in both directions, so the class check does not depend on which side calls
    // `isEqual`.
    EXPECT_FALSE(plain->isEqual(*own));
    EXPECT_FALSE(own->isEqual(*plain));
}

// A copy finds its prototype among the peer's ports by the prototype name, and siblings are the
// other ports of that multi-instance group, never the port itself.
TEST(PVPort, MultiInstanceRelations) {
    auto peer = std::make_shared<TestPeer>("P");
    auto proto = std::make_shared<PVPort>();
    proto->setName("Inst");
    proto->setIsMultiInstancePrototype(true);
    auto copy = std::make_shared<PVPort>();
    copy->setName("Inst 2");
    copy->setIsMultiInstanceCopy(true);
    copy->setPrototypePortName("Inst");
    // Each port joins the peer and the peer's list, which `prototypePort` and
    // `multiInstanceSiblings` search through `portsOfType`.
    for (auto& p : {proto, copy}) p->setPeer(peer), peer->ports.push_back(p);
    EXPECT_EQ(copy->prototypePort(), proto);
    // A prototype is its own prototype.
    EXPECT_EQ(proto->prototypePort(), proto);
    ASSERT_EQ(copy->multiInstanceSiblings().size(), 1u);
    EXPECT_EQ(copy->multiInstanceSiblings()[0], proto);
    // A prototype whose record left the prototype name empty goes by its own name; a plain
    // port (no prototype name either) is no sibling.
    auto plain = std::make_shared<PVPort>();
    plain->setName("Plain");
    plain->setPeer(peer), peer->ports.push_back(plain);
    ASSERT_EQ(proto->multiInstanceSiblings().size(), 1u);
    EXPECT_EQ(proto->multiInstanceSiblings()[0], copy);
    EXPECT_TRUE(plain->multiInstanceSiblings().empty());
}

// `rfind` with position 0 checks that the description starts with the type text, "(local)" for a
// port without a peer, the name and manufacturer:type:subtype.
TEST(PVPort, Description) {
    auto port = fullPort();
    const std::string d = port->description();
    EXPECT_EQ(d.rfind("<Audio Sender Port (local):Audio Output vdlk:aurg:lksp ", 0), 0u) << d;
}

}  // namespace

namespace {

// The resource manager's notification, observed by name: a loaded icon or pipeline icon of
// the port's own peer is announced; other peers' resources and other IDs are not.
TEST(PVPort, AnnouncesIconsTheResourceManagerLoadedForItsPeer) {
    auto peer = std::make_shared<TestPeer>("Synth");
    auto other = std::make_shared<TestPeer>("Drums");
    // The port's peer is "Synth"; the resource IDs 7 and 9 become its icon and pipeline icon.
    auto port = PVPort::standinPortWithPeer(peer, PVPortTypeAudioSender, "Out");
    port->setIconID(7);
    port->setPipelineIconID(9);
    int icon = 0, pipelineIcon = 0;
    auto t1 = port->observe("icon", fnd::ObservingOptions{}, [&](auto&&...) { ++icon; });
    auto t2 = port->observe("pipelineIcon", fnd::ObservingOptions{}, [&](auto&&...) { ++pipelineIcon; });
    PVPostResourceLoaded(peer, 7);
    EXPECT_EQ(icon, 1);
    PVPostResourceLoaded(peer, 9);
    EXPECT_EQ(pipelineIcon, 1);
    // None of these posts may be announced: an ID the port does not use, the right ID from another
    // peer, and the right ID with no peer.
    PVPostResourceLoaded(peer, 8);
    PVPostResourceLoaded(other, 7);
    PVPostResourceLoaded(nullptr, 7);
    // A post carrying the port's peer but no resource ID is ignored too.
    fnd::NotificationCenter::defaultCenter().post(kPVPeerResourceManagerDidLoadResourceNotification,
                                                  std::static_pointer_cast<fnd::Object>(peer));  // no ID
    EXPECT_EQ(icon, 1);
    EXPECT_EQ(pipelineIcon, 1);
    port->removeObserver(t1);
    port->removeObserver(t2);

    // From creation to destruction: a port that is gone leaves no observer behind.
    const size_t before = fnd::NotificationCenter::defaultCenter().observerCount();
    auto more = std::make_shared<PVPort>();
    EXPECT_EQ(fnd::NotificationCenter::defaultCenter().observerCount(), before + 1);
    more.reset();
    EXPECT_EQ(fnd::NotificationCenter::defaultCenter().observerCount(), before);
}

}  // namespace

namespace {

// A port holds the port it was derived from: observers reach through it by key path, and a
// ring (a port its own ancestor, at once or further up) is refused, since it would never be
// freed.
TEST(PVPort, AncestorPortIsHeldStronglyAndNeverMadeIntoARing) {
    // Observers watch both the ancestor itself and its name through the key path.
    auto copy = std::make_shared<PVPort>();
    std::weak_ptr<PVPort> weakAncestor;
    int ancestorChanges = 0, ancestorNameChanges = 0;
    auto t1 = copy->observe("ancestorPort", fnd::ObservingOptions::None,
                            [&](const fnd::KeyValueChange&) { ++ancestorChanges; });
    auto t2 = copy->observe("ancestorPort.name", fnd::ObservingOptions::None,
                            [&](const fnd::KeyValueChange&) { ++ancestorNameChanges; });
    {
        auto ancestor = std::make_shared<PVPort>();
        ancestor->setName("Synth");
        weakAncestor = ancestor;
        EXPECT_TRUE(copy->setAncestorPort(ancestor));
    }
    EXPECT_EQ(ancestorChanges, 1);
    auto ancestor = weakAncestor.lock();
    ASSERT_NE(ancestor, nullptr);  // held by the port derived from it
    EXPECT_EQ(copy->ancestorPort(), ancestor);
    EXPECT_EQ(copy->valueForKeyPath("ancestorPort.name").stringValue(), "Synth");
    const int named = ancestorNameChanges;
    // A change on the ancestor reaches the derived port's key-path observer.
    ancestor->setName("Synth 2");
    EXPECT_EQ(ancestorNameChanges, named + 1);

    auto root = std::make_shared<PVPort>();
    // A chain copy → ancestor → root is allowed.
    EXPECT_TRUE(ancestor->setAncestorPort(root));
    // Each of these would make a ring: a port its own ancestor, or a port above `copy` taking
    // `copy`, directly or two steps up, as its ancestor.
    EXPECT_FALSE(copy->setAncestorPort(copy));
    EXPECT_FALSE(ancestor->setAncestorPort(copy));
    EXPECT_FALSE(root->setAncestorPort(copy));
    // The refused sets left every link as it was, and none of them was announced, so
    // `ancestorChanges` stays at 1.
    EXPECT_EQ(ancestor->ancestorPort(), root);
    EXPECT_EQ(root->ancestorPort(), nullptr);
    EXPECT_EQ(ancestorChanges, 1);

    // Clearing the ancestor is allowed and announced.
    EXPECT_TRUE(copy->setAncestorPort(nullptr));
    EXPECT_EQ(ancestorChanges, 2);
    ancestor.reset();
    // Once the link is cleared and the test's own reference dropped, nothing keeps the ancestor
    // alive.
    EXPECT_TRUE(weakAncestor.expired());
}

}  // namespace
