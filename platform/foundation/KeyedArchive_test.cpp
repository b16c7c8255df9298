/*
 * Tests the keyed archiver and the secure unarchiver end to end. Custom SecureCoding classes are
 * registered with factories, archived, and decoded back under an allowlist of class names, and
 * plain Value trees make the same round trip. Other tests parse the written bytes as a property
 * list to check the layout, build archives by hand with the plist C API, flip bytes, and push
 * nesting past the depth limit. SetUp registers the classes before every test, so the factories
 * exist before any decode. Expected failures are checked through the error's domain, code and
 * description.
 */
#include "platform/foundation/KeyedArchive.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/foundation/PlistNode.h"
#include "platform/foundation/PropertyList.h"

namespace {

using fnd::Value;

// A small graph in the shape the telemetry store writes: an event that holds a clock.
class TestClock : public fnd::SecureCoding {
  public:
    int64_t millis = 0;
    int64_t offset = 0;
    std::string className() const override { return "TestClock"; }
    // The TestClock factory reads these back by the same key names, which lets ForeignClock below
    // pass as a clock by writing one of them.
    void encode(fnd::KeyedArchiver& a) const override {
        a.encodeInt64("TestClockMillis", millis);
        a.encodeInt64("TestClockOffset", offset);
    }
};

class TestEvent : public fnd::SecureCoding {
  public:
    std::string eventID;
    int32_t target = 0;
    int32_t tier = 3;
    double weight = 0;
    bool urgent = false;
    std::shared_ptr<TestClock> clock;
    std::shared_ptr<TestClock> sameClock;  // the same object again
    fnd::Data bytes;
    fnd::Date expiration;
    // sampleEvent leaves this empty, so the round trip checks that an absent key decodes back to
    // nullopt.
    std::optional<fnd::Data> custom;
    Value extras;
    std::string className() const override { return "TestEvent"; }
    void encode(fnd::KeyedArchiver& a) const override {
        a.encodeString("TestEventID", eventID);
        a.encodeInt32("TestEventTarget", target);
        a.encodeInt32("TestEventTier", tier);
        a.encodeDouble("TestEventWeight", weight);
        a.encodeBool("TestEventUrgent", urgent);
        a.encodeObject("TestEventClock", clock);
        a.encodeObject("TestEventSameClock", sameClock);
        a.encodeData("TestEventBytes", bytes);
        a.encodeDate("TestEventExpiration", expiration);
        // The key is written only when set, so its absence in the archive is what an empty
        // optional becomes.
        if (custom) a.encodeData("TestEventCustom", *custom);
        // The leading $ exercises key escaping: LayoutIsThePlatformKeyedArchive expects this key
        // stored as $$extras.
        a.encodeValue("$extras", extras);
    }
};

// A singly linked node used to build a cycle and long chains; its one field is another Node.
class Node : public fnd::SecureCoding {
  public:
    std::shared_ptr<Node> next;
    std::string className() const override { return "TestNode"; }
    void encode(fnd::KeyedArchiver& a) const override { a.encodeObject("next", next); }
};

void registerTestClasses() {
    // Each factory is stored under the name className() returns, and decoding looks classes up by
    // that name, as UnregisteredClassIsAnError shows.
    fnd::SecureCodingRegistry::registerClass("TestClock", [](fnd::KeyedUnarchiver& u) {
        auto c = std::make_shared<TestClock>();
        c->millis = u.decodeInt64("TestClockMillis");
        c->offset = u.decodeInt64("TestClockOffset");
        return c;
    });
    fnd::SecureCodingRegistry::registerClass(
        "TestEvent", [](fnd::KeyedUnarchiver& u) -> std::shared_ptr<fnd::SecureCoding> {
            auto e = std::make_shared<TestEvent>();
            e->eventID = u.decodeString("TestEventID").value_or("");
            e->target = u.decodeInt32("TestEventTarget");
            e->tier = u.decodeInt32("TestEventTier");
            e->weight = u.decodeDouble("TestEventWeight");
            e->urgent = u.decodeBool("TestEventUrgent");
            // Nested objects pass their own allowlist here; CustomGraphRoundTrip allows only
            // TestEvent at top level, yet the clocks still decode.
            e->clock = u.decodeObject<TestClock>("TestEventClock", {"TestClock"});
            e->sameClock = u.decodeObject<TestClock>("TestEventSameClock", {"TestClock"});
            auto bytes = u.decodeData("TestEventBytes");
            // FactoryReturningNothingIsAnError expects this nullptr to surface as error code 4865.
            if (!bytes) return nullptr;  // an event without its payload is no event
            e->bytes = *bytes;
            e->expiration = u.decodeDate("TestEventExpiration").value_or(fnd::Date{});
            e->custom = u.decodeData("TestEventCustom");
            // If decodeValue yields nothing, value_or leaves extras as a null Value rather than
            // failing the event.
            e->extras = u.decodeValue("$extras", {"NSDictionary", "NSArray", "NSString", "NSNumber"})
                            .value_or(Value());
            return e;
        });
    fnd::SecureCodingRegistry::registerClass("TestNode", [](fnd::KeyedUnarchiver& u) {
        auto n = std::make_shared<Node>();
        n->next = u.decodeObject<Node>("next", {"TestNode"});
        return n;
    });
}

class KeyedArchiveTest : public testing::Test {
  protected:
    void SetUp() override { registerTestClasses(); }

    TestEvent sampleEvent() {
        TestEvent e;
        e.eventID = "E621E1F8C36C495A93FC0C247A3E6E5F";
        e.target = 1002;
        e.tier = 4;
        e.weight = 0.125;
        e.urgent = true;
        e.clock = std::make_shared<TestClock>();
        e.clock->millis = 1709315109123;
        e.clock->offset = -18000;
        // One shared_ptr in two fields, so the archive should hold one clock object referenced
        // twice.
        e.sameClock = e.clock;
        e.bytes = {0x0a, 0x00, 0xff};
        e.expiration = fnd::Date::fromReference(731000000.5);
        // A dictionary holding a mixed array, which stays within the collection, string and number
        // classes the factory allows for extras.
        e.extras = Value(fnd::Dictionary{{"list", Value::array({Value(1), Value("two")})}});
        return e;
    }
};

TEST_F(KeyedArchiveTest, CustomGraphRoundTrip) {
    TestEvent original = sampleEvent();
    auto bytes = fnd::archivedData(original);
    ASSERT_TRUE(bytes) << bytes.error().description();
    // Only TestEvent is listed at top level; the nested clocks rely on the factory's own
    // allowlist.
    auto back = fnd::unarchivedObject<TestEvent>({"TestEvent"}, *bytes);
    ASSERT_TRUE(back) << back.error().description();
    const TestEvent& e = **back;
    EXPECT_EQ(e.eventID, original.eventID);
    EXPECT_EQ(e.target, 1002);
    EXPECT_EQ(e.tier, 4);
    EXPECT_EQ(e.weight, 0.125);
    EXPECT_TRUE(e.urgent);
    ASSERT_TRUE(e.clock);
    EXPECT_EQ(e.clock->millis, 1709315109123);
    EXPECT_EQ(e.clock->offset, -18000);
    EXPECT_EQ(e.sameClock, e.clock) << "a shared object decodes to one object";
    EXPECT_EQ(e.bytes, original.bytes);
    EXPECT_EQ(e.expiration, original.expiration);
    // custom was never set, so no key was written and nothing decodes.
    EXPECT_FALSE(e.custom);
    EXPECT_EQ(e.extras, original.extras);
}

TEST_F(KeyedArchiveTest, LayoutIsThePlatformKeyedArchive) {
    auto bytes = fnd::archivedData(sampleEvent());
    ASSERT_TRUE(bytes);
    // The first eight bytes are the binary property list header.
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    auto plist = fnd::plist::parse(*bytes);
    ASSERT_TRUE(plist);
    // Key order is compared as well, so the writer must emit these four keys in this order.
    EXPECT_EQ(plist->dictionary().keys(),
              (std::vector<std::string>{"$version", "$archiver", "$top", "$objects"}));
    EXPECT_EQ((*plist)["$version"].integerValue(), 100000);
    EXPECT_EQ((*plist)["$archiver"].string(), "NSKeyedArchiver");
    // CF$UID entries are object references, meaning indexes into $objects; in this archive index 0
    // is the $null placeholder, so the root lands at 1.
    EXPECT_EQ((*plist)["$top"]["root"]["CF$UID"].integerValue(), 1);
    const Value& objects = (*plist)["$objects"];
    EXPECT_EQ(objects[0].string(), "$null");
    const Value& root = objects[1];
    EXPECT_EQ(root["TestEventTarget"].integerValue(), 1002);
    // The flag stays a boolean in the plist rather than becoming an integer.
    EXPECT_TRUE(root["TestEventUrgent"].isBool());
    EXPECT_TRUE(root.dictionary().contains("$$extras")) << "keys starting with $ are escaped";
    // Strings are separate $objects entries reached by UID, while the integer above sits inline in
    // the object's dictionary.
    EXPECT_EQ(objects[root["TestEventID"]["CF$UID"].integerValue()].string(),
              "E621E1F8C36C495A93FC0C247A3E6E5F");
    // $class points at a descriptor whose $classes lists the class followed by NSObject.
    const Value& descriptor = objects[root["$class"]["CF$UID"].integerValue()];
    EXPECT_EQ(descriptor["$classname"].string(), "TestEvent");
    EXPECT_EQ(descriptor["$classes"], Value::array({Value("TestEvent"), Value("NSObject")}));
    const Value& date = objects[root["TestEventExpiration"]["CF$UID"].integerValue()];
    EXPECT_EQ(date["NS.time"].doubleValue(), 731000000.5);
    EXPECT_EQ(objects[date["$class"]["CF$UID"].integerValue()]["$classname"].string(), "NSDate");
    // Equal UIDs show that the shared clock was written once.
    EXPECT_EQ(root["TestEventClock"], root["TestEventSameClock"]);
}

TEST_F(KeyedArchiveTest, ValueGraphRoundTrip) {
    fnd::Dictionary heartbeat{{"ruzo-installations", Value(fnd::Date::fromReference(731000000.25))},
                              {"GLOBAL", Value(fnd::Date::fromReference(-5.5))}};
    Value tree(fnd::Dictionary{
        {"heartbeat", Value(heartbeat)},
        {"numbers", Value::array({Value(true), Value(int64_t(-1)), Value(uint64_t(18446744073709551615ULL)),
                                  Value(2.5), Value(std::numeric_limits<int64_t>::min())})},
        {"text", Value("caf\u00e9 \U0001F3B5")},
        {"repeat", Value::array({Value("same"), Value("same")})},
        {"bytes", Value(fnd::Data{1, 2, 3})},
        {"empty", Value(fnd::Array{})},
        {"nothing", Value::array({Value(), Value(1)})},
    });
    auto bytes = fnd::archivedData(tree);
    ASSERT_TRUE(bytes) << bytes.error().description();
    auto back = fnd::unarchivedValue(*bytes);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ(*back, tree);
    // Dictionary key order is preserved, not just the content.
    EXPECT_EQ(back->dictionary().keys(), tree.dictionary().keys());
    EXPECT_EQ((*back)["numbers"][0].kind(), Value::Kind::Bool);
    EXPECT_EQ((*back)["numbers"][2].kind(), Value::Kind::UInt);
    EXPECT_EQ((*back)["numbers"][3].kind(), Value::Kind::Double);
    EXPECT_TRUE((*back)["nothing"][0].isNull());

    // The heartbeat store admits dictionaries and dates only (keys are strings).
    auto hb = fnd::archivedData(Value(heartbeat));
    ASSERT_TRUE(hb);
    // This allowlist covers the whole graph; DisallowedClassesAreRejected shows a Data value under
    // the same list being refused.
    auto read = fnd::unarchivedValue({"NSDictionary", "NSDate"}, *hb);
    ASSERT_TRUE(read) << read.error().description();
    EXPECT_EQ(*read, Value(heartbeat));
}

TEST_F(KeyedArchiveTest, DisallowedClassesAreRejected) {
    auto bytes = fnd::archivedData(sampleEvent());
    ASSERT_TRUE(bytes);
    // TestClock is allowed but the root TestEvent is not, so the whole decode fails with code 4864
    // and the message names the class.
    auto r = fnd::unarchivedObject({"TestClock"}, *bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().domain(), fnd::kCocoaErrorDomain);
    EXPECT_EQ(r.error().code(), 4864);
    EXPECT_NE(r.error().localizedDescription().find("TestEvent"), std::string::npos);

    // A plain value graph is not an object, and an object is not a plain value.
    EXPECT_FALSE(fnd::unarchivedObject({"NSDictionary"}, *fnd::archivedData(Value(fnd::Dictionary{}))));
    // The sample archive's root is a custom class, which unarchivedValue refuses.
    EXPECT_FALSE(fnd::unarchivedValue(*bytes));

    // Values inside a collection are checked too.
    Value withData(fnd::Dictionary{{"tag", Value(fnd::Data{1})}});
    auto v = fnd::unarchivedValue({"NSDictionary", "NSDate"}, *fnd::archivedData(withData));
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().localizedDescription().find("NSData"), std::string::npos);

    // "NSObject" admits everything registered.
    EXPECT_TRUE(fnd::unarchivedObject({"NSObject"}, *bytes));
}

TEST_F(KeyedArchiveTest, UnregisteredClassIsAnError) {
    class Unknown : public fnd::SecureCoding {
        std::string className() const override { return "NeverRegistered"; }
        void encode(fnd::KeyedArchiver& a) const override { a.encodeInt32("x", 1); }
    } unknown;
    // Archiving needs no registration; only decoding looks the name up.
    auto bytes = fnd::archivedData(unknown);
    ASSERT_TRUE(bytes);
    auto r = fnd::unarchivedObject({"NeverRegistered"}, *bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().localizedDescription().find("NeverRegistered"), std::string::npos);
}

TEST_F(KeyedArchiveTest, ClassNameMappingReadsAnotherProgramsClassAsOurs) {
    // Another program archived its own clock class; the mapping reads it as TestClock,
    // which must still be allowed.
    class ForeignClock : public fnd::SecureCoding {
        std::string className() const override { return "ForeignClock"; }
        void encode(fnd::KeyedArchiver& a) const override { a.encodeInt64("TestClockMillis", 42); }
    } foreign;
    auto bytes = fnd::archivedData(foreign);
    ASSERT_TRUE(bytes);
    const fnd::ClassNameMap map{{"ForeignClock", "TestClock"}};
    // The map turns ForeignClock into TestClock before both the allowlist check and the factory
    // lookup.
    auto mapped = fnd::KeyedUnarchiver::unarchivedObject({"TestClock"}, *bytes, map);
    ASSERT_TRUE(mapped) << mapped.error().description();
    auto clock = std::dynamic_pointer_cast<TestClock>(*mapped);
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->millis, 42);
    EXPECT_FALSE(fnd::KeyedUnarchiver::unarchivedObject({"ForeignClock"}, *bytes, map))
        << "the mapped class is what must be allowed";
    EXPECT_FALSE(fnd::unarchivedObject({"TestClock"}, *bytes)) << "no mapping, no class";
}

TEST_F(KeyedArchiveTest, FactoryReturningNothingIsAnError) {
    // An event archived without its payload: the factory answers nullptr.
    class Empty : public fnd::SecureCoding {
        std::string className() const override { return "TestEvent"; }
        void encode(fnd::KeyedArchiver& a) const override { a.encodeInt32("TestEventTarget", 1); }
    } empty;
    // Only the target is written, so decodeData on TestEventBytes finds nothing and the factory
    // returns nullptr; 4865 is the value-not-found code.
    auto r = fnd::unarchivedObject({"TestEvent"}, *fnd::archivedData(empty));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), 4865);
}

// a and b point at each other, so archiving a must fail; once the cycle is broken, the two-node
// chain must archive and decode with the list ending after two nodes.
TEST_F(KeyedArchiveTest, CyclesAreRefusedBothWays) {
    auto a = std::make_shared<Node>();
    auto b = std::make_shared<Node>();
    a->next = b;
    b->next = a;
    auto bytes = fnd::archivedData(*a);
    ASSERT_FALSE(bytes);
    b->next = nullptr;  // break the cycle for cleanup and check a chain works
    auto chain = fnd::archivedData(*a);
    ASSERT_TRUE(chain);
    auto back = fnd::unarchivedObject<Node>({"TestNode"}, *chain);
    ASSERT_TRUE(back);
    ASSERT_TRUE((*back)->next);
    EXPECT_FALSE((*back)->next->next);
}

// Builds an archive by hand, for shapes the archiver never writes.
fnd::Data handArchive(const std::function<void(plist_t objects)>& fill, uint64_t root = 1,
                      const char* archiver = "NSKeyedArchiver") {
    // Writes the envelope by hand: version, archiver name, $top.root as a UID, and $objects
    // beginning with the $null placeholder, so the first item fill appends gets index 1.
    plist_t archive = plist_new_dict();
    plist_dict_set_item(archive, "$version", plist_new_uint(100000));
    plist_dict_set_item(archive, "$archiver", plist_new_string(archiver));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "root", plist_new_uid(root));
    plist_dict_set_item(archive, "$top", top);
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    fill(objects);
    plist_dict_set_item(archive, "$objects", objects);
    auto data = fnd::plist::writeNode(archive, fnd::plist::Format::Binary);
    plist_free(archive);
    return *data;
}

// An array object in the keyed layout: NS.objects holds the UIDs of its elements and $class holds
// the UID of its descriptor.
plist_t arrayObject(std::initializer_list<uint64_t> refs, uint64_t classRef) {
    plist_t dict = plist_new_dict();
    plist_t list = plist_new_array();
    for (uint64_t r : refs) plist_array_append_item(list, plist_new_uid(r));
    plist_dict_set_item(dict, "NS.objects", list);
    plist_dict_set_item(dict, "$class", plist_new_uid(classRef));
    return dict;
}

// A minimal descriptor whose $classes lists only the class itself, without NSObject.
plist_t classDescriptor(const char* name) {
    plist_t d = plist_new_dict();
    plist_dict_set_item(d, "$classname", plist_new_string(name));
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string(name));
    plist_dict_set_item(d, "$classes", classes);
    return d;
}

TEST_F(KeyedArchiveTest, CorruptArchivesAreErrors) {
    struct Case {
        const char* what;
        fnd::Data bytes;
    };
    std::vector<Case> cases = {
        {"array containing itself", handArchive([](plist_t o) {
             // The array at index 1 lists UID 1 as its element, so it contains itself; its
             // descriptor sits at index 2.
             plist_array_append_item(o, arrayObject({1}, 2));
             plist_array_append_item(o, classDescriptor("NSArray"));
         })},
        {"reference out of range", handArchive([](plist_t o) {
             // Element UID 99 while $objects holds only three entries.
             plist_array_append_item(o, arrayObject({99}, 2));
             plist_array_append_item(o, classDescriptor("NSArray"));
         })},
        {"class reference out of range",
         handArchive([](plist_t o) { plist_array_append_item(o, arrayObject({}, 50)); })},
        {"descriptor without a name", handArchive([](plist_t o) {
             plist_array_append_item(o, arrayObject({}, 2));
             plist_array_append_item(o, plist_new_dict());
         })},
        {"root out of range", handArchive([](plist_t) {}, 7)},
        {"other archiver", handArchive([](plist_t o) { plist_array_append_item(o, plist_new_string("x")); },
                                       1, "SomethingElse")},
        {"unknown value class", handArchive([](plist_t o) {
             plist_array_append_item(o, arrayObject({}, 2));
             plist_array_append_item(o, classDescriptor("NSSecretThing"));
         })},
        {"truncated",
         [] {
             // Half of a valid binary plist, cut through its data.
             auto d = *fnd::archivedData(Value(fnd::Dictionary{{"k", Value("v")}}));
             d.resize(d.size() / 2);
             return d;
         }()},
        {"not a plist", fnd::Data{'n', 'o', 'p', 'e'}},
        {"empty", fnd::Data{}},
    };
    for (const auto& c : cases) {
        // Every case must be reported as corrupt (4864), both as a value and as an object, even
        // with NSObject allowing every class.
        auto v = fnd::unarchivedValue({"NSObject"}, c.bytes);
        ASSERT_FALSE(v) << c.what;
        EXPECT_EQ(v.error().domain(), fnd::kCocoaErrorDomain) << c.what;
        EXPECT_EQ(v.error().code(), 4864) << c.what << ": " << v.error().description();
        EXPECT_FALSE(fnd::unarchivedObject({"NSObject"}, c.bytes)) << c.what;
    }
}

TEST_F(KeyedArchiveTest, FlippedBytesNeverCrash) {
    const fnd::Data good = *fnd::archivedData(sampleEvent());
    int errors = 0;
    // Each byte is flipped three ways; the test requires only that every decode returns, and that
    // at least one mutation is detected.
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t mask : {0x01, 0x80, 0xff}) {
            fnd::Data bad = good;
            bad[i] ^= mask;
            auto r = fnd::unarchivedObject({"TestEvent"}, bad);
            if (!r) ++errors;
        }
    }
    EXPECT_GT(errors, 0);
}

TEST_F(KeyedArchiveTest, TypedFieldsCheckTheirKind) {
    class Wide : public fnd::SecureCoding {
        std::string className() const override { return "TestEvent"; }
        void encode(fnd::KeyedArchiver& a) const override {
            // The value needs more than 32 bits, so decodeInt32 in the factory must fail with a
            // message mentioning 32-bit.
            a.encodeInt64("TestEventTarget", int64_t(1) << 40);  // does not fit 32 bits
            // Bytes are written so the factory does not stop at its nullptr check before reaching
            // the field under test.
            a.encodeData("TestEventBytes", {1});
        }
    } wide;
    auto r = fnd::unarchivedObject({"TestEvent"}, *fnd::archivedData(wide));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().localizedDescription().find("32-bit"), std::string::npos);

    class Mistyped : public fnd::SecureCoding {
        std::string className() const override { return "TestEvent"; }
        void encode(fnd::KeyedArchiver& a) const override {
            a.encodeInt32("TestEventID", 5);  // a number where a string object belongs
            a.encodeData("TestEventBytes", {1});
        }
    } mistyped;
    EXPECT_FALSE(fnd::unarchivedObject({"TestEvent"}, *fnd::archivedData(mistyped)));
}

TEST_F(KeyedArchiveTest, DeepNestingIsRefused) {
    Value deep("leaf");
    // Three hundred levels of arrays, more than kMaxDepth of 256, so archiving is refused.
    for (int i = 0; i < 300; ++i) deep = Value::array({deep});
    EXPECT_FALSE(fnd::archivedData(deep));

    auto head = std::make_shared<Node>();
    auto node = head;
    for (int i = 0; i < 300; ++i) {
        node->next = std::make_shared<Node>();
        node = node->next;
    }
    // The same limit applies to a chain of objects, each reached through encodeObject.
    EXPECT_FALSE(fnd::archivedData(*head));
    // Unwind the chain without deep recursion in the destructors.
    while (head) head = std::exchange(head->next, nullptr);
}

TEST_F(KeyedArchiveTest, UnwritableValuesAreErrors) {
    EXPECT_FALSE(fnd::archivedData(Value::array({Value("\xff")})));
    // The key is three characters with a NUL in the middle, built with an explicit length so the
    // string is not cut at the NUL.
    EXPECT_FALSE(fnd::archivedData(Value(fnd::Dictionary{{std::string("a\0b", 3), Value(1)}})));
}

}  // namespace
