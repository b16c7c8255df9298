/*
 * Tests for the analytics codec, run through the message wrappers and the slot accessors. Golden
 * cases pin exact bytes, and one test compares the encoding of every message type with protoc's
 * text decoding. Another runs nano_tables.py on edited proto files and expects it to refuse them.
 * The rest drive the failure paths (truncated input, oversized strings, deep nesting, an unknown
 * slot) and read the log lines that NanoLogCapture collects. The shell helpers work in a temporary
 * directory named after the process id, so that test processes running at the same time do not
 * share files.
 */
#include "analytics/messages/NanoMessageCodec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/NanoLog.h"
#include "analytics/messages/NanoTestMessages.h"
#include "analytics/messages/VZAPBEvent.h"
#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/messages/VZAPBMeasurementBundle.h"
#include "analytics/messages/VZAPBUserAttribute.h"

namespace {

using nanotest::AnyMessage;
using nanotest::bytesOf;

// Encodes through protoBuffer. On failure it records a non-fatal test failure and returns empty
// data, so the caller's comparisons still run and show the difference.
fnd::Data nanoCodecTestEncode(const NANOMessageBase& message) {
    auto bytes = message.protoBuffer();
    EXPECT_TRUE(bytes.has_value());
    return bytes.value_or(fnd::Data{});
}

// Runs protoc --decode on bytes and answers what it printed.
std::string nanoCodecTestProtocDecode(const std::string& message, const fnd::Data& bytes) {
    // The process id in the directory name keeps parallel test processes from overwriting each
    // other's message.bin.
    auto dir = std::filesystem::temp_directory_path() / ("nanocodec-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto input = dir / "message.bin";
    std::ofstream(input, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string proto = LK_ANALYTICS_PROTO_DIR;
    // Standard error is merged into the pipe, so a protoc error ends up in the returned text and
    // makes the caller's text comparison fail.
    std::string command = std::string(LK_PROTOC) + " -I " + proto + " --decode=vza." + message + " " + proto +
                          "/MeasurementMessages.proto " + proto + "/ConfigurationMessages.proto " + proto +
                          "/ExperimentMessages.proto < " + input.string() + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    // The directory is removed whether or not popen succeeded, so repeated runs start with nothing
    // left over.
    std::filesystem::remove_all(dir);
    return out;
}

// Runs a shell command and answers its exit status and what it printed.
std::pair<int, std::string> nanoCodecTestRun(const std::string& command) {
    std::string out;
    int status = -1;
    // The status is pclose's raw wait status, which is nonzero when the command fails. It stays -1
    // if popen itself fails, so callers that test for nonzero also treat "could not run" as a
    // failure.
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        status = pclose(pipe);
    }
    return {status, out};
}

// The two unchanged protos are copied into a scratch directory. For each case the measurement
// proto is rewritten, compiled into a descriptor set and handed to nano_tables.py, whose exit
// status and output the test checks.
TEST(NanoMessageCodecTables, TheTableScriptRefusesAMovedField) {
    std::string proto = LK_ANALYTICS_PROTO_DIR;
    auto dir = std::filesystem::temp_directory_path() / ("nanotables-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name : {"ConfigurationMessages.proto", "ExperimentMessages.proto"})
        std::filesystem::copy_file(proto + "/" + name, dir / name,
                                   std::filesystem::copy_options::overwrite_existing);
    // check replaces only the first occurrence of from with to; an empty from writes the proto
    // unchanged. A from that is not found fails the EXPECT_NE before the replace.
    auto check = [&](const std::string& from, const std::string& to) {
        std::ifstream in(proto + "/MeasurementMessages.proto");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!from.empty()) {
            size_t at = text.find(from);
            EXPECT_NE(std::string::npos, at);
            text.replace(at, from.size(), to);
        }
        std::ofstream(dir / "MeasurementMessages.proto") << text;
        std::string d = dir.string();
        return nanoCodecTestRun(std::string(LK_PROTOC) + " -I " + d + " --descriptor_set_out=" + d +
                                "/set.desc " + d + "/MeasurementMessages.proto " + d +
                                "/ConfigurationMessages.proto " + d +
                                "/ExperimentMessages.proto && /usr/bin/python3 " + proto +
                                "/nano_tables.py " + d + "/set.desc " + d);
    };
    // Baseline: the unedited protos must pass, so any failure in the cases below comes from the
    // edit alone.
    EXPECT_EQ(0, check("", "").first);
    // The vendor ID declared after limited_ad_tracking: slot 20 would be tag 20.
    auto moved =
        check("  optional string vendor_device_id = 27;\n  optional bool limited_ad_tracking = 20;\n",
              "  optional bool limited_ad_tracking = 20;\n  optional string vendor_device_id = 27;\n");
    // The script must exit nonzero and must name the slot, its field, the tag found and the tag
    // expected.
    EXPECT_NE(0, moved.first);
    EXPECT_NE(std::string::npos,
              moved.second.find("MeasurementBundle slot 20 (limited_ad_tracking) has tag 20, expected 27"))
        << moved.second;
    // Changing the element type from uint32 to int32 must also be refused; only the exit status is
    // checked here.
    auto retyped = check("repeated uint32 experiment_ids = 45;", "repeated int32 experiment_ids = 45;");
    EXPECT_NE(0, retyped.first);
    std::filesystem::remove_all(dir);
}

// Slots follow declaration order but the encoder writes fields in tag order. The four fields
// therefore come out ordered by tags 7, 26, 27, 45 rather than by slots 6, 7, 20, 37, and the two
// experiment ids each get their own tag.
TEST(NanoMessageCodecGolden, BundleWritesFieldsInTagOrderWithOneTagPerExperiment) {
    VZAPBMeasurementBundle bundle;
    NanoSetInt64(&bundle, VZAPBSlot::MeasurementBundle::kPreviousBundleStartTimestampMillis,
                 5);  // slot 6, tag 26
    NanoSetInt64(&bundle, VZAPBSlot::MeasurementBundle::kPreviousBundleEndTimestampMillis,
                 3);                                                             // slot 7, tag 7
    NanoSetString(&bundle, VZAPBSlot::MeasurementBundle::kVendorDeviceId, "v");  // slot 20, tag 27
    NanoSetArray(&bundle, VZAPBSlot::MeasurementBundle::kExperimentIds,
                 NanoObjectArray{fnd::Value(1), fnd::Value(300)});  // slot 37, tag 45
    EXPECT_EQ(6, VZAPBSlot::MeasurementBundle::kPreviousBundleStartTimestampMillis);
    EXPECT_EQ(20, VZAPBSlot::MeasurementBundle::kVendorDeviceId);
    EXPECT_EQ(37, VZAPBSlot::MeasurementBundle::kExperimentIds);
    EXPECT_EQ(bytesOf({0x38, 0x03, 0xD0, 0x01, 0x05, 0xDA, 0x01, 0x01, 'v', 0xE8, 0x02, 0x01, 0xE8, 0x02,
                       0xAC, 0x02}),
              nanoCodecTestEncode(bundle));
    // Reading slot 6 gives back the 5 stored under kPreviousBundleStartTimestampMillis, which
    // confirms that accessors index by slot and not by tag.
    EXPECT_EQ(5, NanoGetInt64(&bundle, 6));  // slot 6 is tag 26, not tag 7
}

// Each case fills a fresh message, compares its encoding with the golden bytes, then decodes those
// bytes and re-encodes them. This checks the round trip, including the two cases whose expected
// output is empty.
TEST(NanoMessageCodecGolden, ScalarsStringsAndEmptyMessages) {
    struct Case {
        const char* what;
        std::function<void(NANOMessageBase*)> fill;
        const NanoMessageType& type;
        fnd::Data bytes;
    };
    const Case cases[] = {
        {"int32 -1 takes ten bytes", [](NANOMessageBase* m) { NanoSetInt32(m, 0, -1); },
         kNanoTypeMeasurementBundle,
         bytesOf({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        {"empty string is a zero length", [](NANOMessageBase* m) { NanoSetString(m, 1, ""); }, kNanoTypeEvent,
         bytesOf({0x12, 0x00})},
        {"count 0 writes nothing",
         [](NANOMessageBase* m) { NanoSetArray(m, 0, NanoObjectArray{}); },
         kNanoTypeEvent,
         {}},
        {"float",
         [](NANOMessageBase* m) {
             // The comma operator runs both steps in order. The second writes the float cell
             // straight into slot 3 of the record, without going through an accessor.
             NanoSetArray(m, 5, nullptr), m->messageInfo()->slots[3] = nanotest::floatCell(1.5f);
         },
         kNanoTypeEventParam, bytesOf({0x25, 0x00, 0x00, 0xC0, 0x3F})},
        {"double", [](NANOMessageBase* m) { NanoSetDouble(m, 4, 2.5); }, kNanoTypeEventParam,
         bytesOf({0x29, 0, 0, 0, 0, 0, 0, 0x04, 0x40})},
        {"empty message", [](NANOMessageBase*) {}, kNanoTypeMeasurementBundle, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AnyMessage message(c.type);
        c.fill(&message);
        fnd::Data bytes = nanoCodecTestEncode(message);
        EXPECT_EQ(c.bytes, bytes);
        AnyMessage back(c.type);
        // ASSERT ends the whole loop on the first case that fails to decode, since re-encoding a
        // failed decode would compare nothing useful.
        ASSERT_TRUE(back.decodeBytes(bytes));
        EXPECT_EQ(bytes, nanoCodecTestEncode(back));
    }
}

// The two inputs carry the same ids, 1 and 300, packed and unpacked. Both must decode to two
// elements, and both re-encode in the unpacked form, because NanoEncodeRepeatedVarint writes one
// tag per element.
TEST(NanoMessageCodecGolden, PackedAndUnpackedExperimentIdsDecode) {
    for (const fnd::Data& bytes : {bytesOf({0xEA, 0x02, 0x03, 0x01, 0xAC, 0x02}),
                                   bytesOf({0xE8, 0x02, 0x01, 0xE8, 0x02, 0xAC, 0x02})}) {
        auto bundle = VZAPBMeasurementBundle::withBuffer(&bytes);
        ASSERT_TRUE(bundle);
        auto ids = NanoGetArray(bundle.get(), VZAPBSlot::MeasurementBundle::kExperimentIds);
        ASSERT_TRUE(ids);
        ASSERT_EQ(2u, ids->size());
        EXPECT_EQ(1, std::get<fnd::Value>((*ids)[0]).integerValue());
        EXPECT_EQ(300, std::get<fnd::Value>((*ids)[1]).integerValue());
        // Re-encoded one tag per element.
        EXPECT_EQ(bytesOf({0xE8, 0x02, 0x01, 0xE8, 0x02, 0xAC, 0x02}), nanoCodecTestEncode(*bundle));
    }
}

// fillAll sets every field and printText renders the text that protoc --decode is expected to
// print. Requiring the first field's name in that text guards against an empty expectation
// matching an empty protoc result.
TEST(NanoMessageCodecEveryMessage, ProtocReadsOurEncodingOfEveryFieldAndRoundTripsAreExact) {
    for (const NanoMessageType* type : kNanoMessageTypes) {
        SCOPED_TRACE(type->name);
        AnyMessage message(*type);
        nanotest::fillAll(message.messageInfo());
        fnd::Data bytes = nanoCodecTestEncode(message);
        std::string expected;
        nanotest::printText(*message.messageInfo(), expected);
        EXPECT_NE(std::string::npos, expected.find(type->fields[0].name));
        EXPECT_EQ(expected, nanoCodecTestProtocDecode(type->name, bytes));

        AnyMessage decoded(*type);
        ASSERT_TRUE(decoded.decodeBytes(bytes));
        EXPECT_EQ(bytes, nanoCodecTestEncode(decoded));

        // A copy carries every field and shares nothing with its source.
        AnyMessage copy(decoded);
        EXPECT_EQ(bytes, nanoCodecTestEncode(copy));
        // After every slot of the copy is cleared, the copy must encode to nothing while decoded
        // still encodes to the original bytes. If the copy shared any element with its source,
        // clearing the copy would also change decoded.
        for (int slot = 0; slot < type->fieldCount; ++slot) NanoClearField(&copy, slot);
        EXPECT_EQ(fnd::Data{}, nanoCodecTestEncode(copy));
        EXPECT_EQ(bytes, nanoCodecTestEncode(decoded));
    }
}

// withMessageInfo returns null for a record of another message type. For the same type it returns
// a wrapper with its own record holding the same values. A null record gives an empty message
// whose repeated fields are present, and a null or empty buffer still yields a message.
TEST(NanoMessageCodecWrappers, RecordsOfAnotherMessageAreRefused) {
    VZAPBEvent event;
    NanoSetString(&event, VZAPBSlot::Event::kName, "_e");
    EXPECT_EQ(nullptr, VZAPBUserAttribute::withMessageInfo(event.messageInfo()));
    auto same = VZAPBEvent::withMessageInfo(event.messageInfo());
    ASSERT_TRUE(same);
    EXPECT_NE(same->messageInfo(), event.messageInfo());
    EXPECT_EQ("_e", NanoGetString(same.get(), VZAPBSlot::Event::kName));

    auto empty = VZAPBEvent::withMessageInfo(nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ(fnd::Data{}, nanoCodecTestEncode(*empty));
    EXPECT_TRUE(NanoHasField(empty.get(), VZAPBSlot::Event::kParams));
    EXPECT_TRUE(VZAPBEvent::withBuffer(static_cast<const fnd::Data*>(nullptr)));
    fnd::Data none;
    EXPECT_TRUE(VZAPBEvent::withBuffer(&none));
}

// The string decoder keeps the first value and skips later ones, while nanopb overwrites a scalar
// on each occurrence. So the name stays "a" and the timestamp ends up 2.
TEST(NanoMessageCodecDecode, DuplicatedFieldsKeepTheFirstStringAndTheLastScalar) {
    // name "a", name "b", timestamp 1, timestamp 2
    fnd::Data bytes = bytesOf({0x12, 0x01, 'a', 0x12, 0x01, 'b', 0x18, 0x01, 0x18, 0x02});
    auto event = VZAPBEvent::withBuffer(&bytes);
    ASSERT_TRUE(event);
    EXPECT_EQ("a", NanoGetString(event.get(), VZAPBSlot::Event::kName));
    EXPECT_EQ(2, NanoGetInt64(event.get(), VZAPBSlot::Event::kTimestampMillis));
}

// Each parameter encodes to 13 bytes, 39 in all. Resizing to 32 keeps the first two elements
// (bytes 0 to 25) and cuts six bytes into the third. At least one "decoder failed" line must
// appear, including the one for the outer Event.
TEST(NanoMessageCodecDecode, ABufferCutInsideTheThirdElementFails) {
    VZAPBEvent event;
    NanoObjectArray params;
    for (const char* name : {"p1", "p2", "p3"}) {
        auto param = std::make_shared<VZAPBEventParam>();
        NanoSetString(param.get(), VZAPBSlot::EventParam::kName, name);
        NanoSetString(param.get(), VZAPBSlot::EventParam::kStringValue, "value");
        params.emplace_back(param);
    }
    NanoSetArray(&event, VZAPBSlot::Event::kParams, params);
    fnd::Data bytes = nanoCodecTestEncode(event);
    ASSERT_EQ(3u * 13u, bytes.size());
    bytes.resize(2 * 13 + 6);
    NanoLogCapture capture;
    EXPECT_EQ(nullptr, VZAPBEvent::withBuffer(&bytes));
    EXPECT_GE(capture.count("decoder failed: "), 1u);
    EXPECT_TRUE(capture.contains("<ERROR> Event decoder failed: "));
}

// A string of exactly kNanoMaxStringLength decodes with no log line. One byte more is refused
// before anything is allocated, with the limit message from the stream callbacks, for example
// 1048577 > 1048576.
TEST(NanoMessageCodecDecode, TheLongestStringPassesAndOneByteMoreFails) {
    for (size_t length : {kNanoMaxStringLength, kNanoMaxStringLength + 1}) {
        SCOPED_TRACE(length);
        fnd::Data bytes;
        nanotest::appendField(bytes, 2, fnd::Data(length, 'x'));
        NanoLogCapture capture;
        auto event = VZAPBEvent::withBuffer(&bytes);
        if (length == kNanoMaxStringLength) {
            ASSERT_TRUE(event);
            EXPECT_EQ(length, NanoGetString(event.get(), VZAPBSlot::Event::kName)->size());
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_EQ(nullptr, event);
            EXPECT_TRUE(
                capture.contains("Unable to process proto stream. Buffer is too big. 1048577 > 1048576"));
        }
    }
}

// Field 6 of the outer parameter appears twice. The decoder must append the nested entries in wire
// order, and re-encoding must reproduce the hand-built bytes exactly.
TEST(NanoMessageCodecDecode, NestedParametersKeepWireOrder) {
    // One EventParam "list" holding two nested entries "a" and "b".
    fnd::Data a, b, outer, event;
    nanotest::appendField(a, 1, bytesOf({'a'}));
    nanotest::appendField(b, 1, bytesOf({'b'}));
    nanotest::appendField(outer, 1, bytesOf({'l', 'i', 's', 't'}));
    nanotest::appendField(outer, 6, a);
    nanotest::appendField(outer, 6, b);
    nanotest::appendField(event, 1, outer);
    auto decoded = VZAPBEvent::withBuffer(&event);
    ASSERT_TRUE(decoded);
    auto params = NanoGetMessageArray<VZAPBEventParam>(decoded.get(), VZAPBSlot::Event::kParams);
    ASSERT_EQ(1u, params.size());
    auto nested = NanoGetMessageArray<VZAPBEventParam>(params[0].get(), VZAPBSlot::EventParam::kParamValue);
    ASSERT_EQ(2u, nested.size());
    EXPECT_EQ("a", NanoGetString(nested[0].get(), VZAPBSlot::EventParam::kName));
    EXPECT_EQ("b", NanoGetString(nested[1].get(), VZAPBSlot::EventParam::kName));
    EXPECT_EQ(event, nanoCodecTestEncode(*decoded));
}

// Input nested exactly kNanoMaxMessageDepth (100) levels deep decodes and re-encodes unchanged;
// one level more is refused with the depth message.
TEST(NanoMessageCodecDepth, HundredLevelsDecodeAndTheHundredAndFirstFails) {
    fnd::Data hundred = nanotest::nestedParams(kNanoMaxMessageDepth);
    auto deepest = VZAPBEventParam::withBuffer(&hundred);
    ASSERT_TRUE(deepest);
    EXPECT_EQ(hundred, nanoCodecTestEncode(*deepest));

    fnd::Data more = nanotest::nestedParams(kNanoMaxMessageDepth + 1);
    NanoLogCapture capture;
    EXPECT_EQ(nullptr, VZAPBEventParam::withBuffer(&more));
    EXPECT_TRUE(capture.contains("<ERROR> EventParam decoder failed: messages nest deeper than 100 levels"));
}

// Wrapping the 100-level record in one more parameter makes 101 levels, so encoding must fail,
// produce no bytes and log the encoder's depth message.
TEST(NanoMessageCodecDepth, AnEncoderRefusesARecordDeeperThanTheDecoderTakes) {
    fnd::Data hundred = nanotest::nestedParams(kNanoMaxMessageDepth);
    auto deepest = VZAPBEventParam::withBuffer(&hundred);
    ASSERT_TRUE(deepest);
    VZAPBEventParam top;
    NanoSetArray(&top, VZAPBSlot::EventParam::kParamValue,
                 NanoObjectArray{std::shared_ptr<NANOMessageBase>(std::move(deepest))});
    NanoLogCapture capture;
    EXPECT_FALSE(top.protoBuffer().has_value());
    EXPECT_TRUE(capture.contains("<ERROR> EventParam encoder failed: messages nest deeper than 100 levels"));
}

// A 200000-level chain must be refused by the depth limit, not by running out of stack, both at
// top level and inside an Event field.
TEST(NanoMessageCodecDepth, AChainOfTwoHundredThousandLevelsFailsCleanly) {
    fnd::Data chain = nanotest::nestedParams(200000);
    NanoLogCapture capture;
    EXPECT_EQ(nullptr, VZAPBEventParam::withBuffer(&chain));
    fnd::Data event;
    nanotest::appendField(event, 1, chain);
    EXPECT_EQ(nullptr, VZAPBEvent::withBuffer(&event));
    EXPECT_TRUE(capture.contains("messages nest deeper than 100 levels"));
}

// kFieldCount is one past the last slot (5 for Event). The release must return false, log the
// unknown-field line and leave the encoding as it was.
TEST(NanoMessageCodecFields, ReleasingSlotPastTheEndLeavesTheMessage) {
    VZAPBEvent event;
    NanoSetString(&event, VZAPBSlot::Event::kName, "_e");
    fnd::Data before = nanoCodecTestEncode(event);
    NanoLogCapture capture;
    EXPECT_FALSE(event.deallocMessageField(event.messageInfo(), VZAPBSlot::Event::kFieldCount));
    EXPECT_TRUE(capture.contains("<ERROR> Event: Cannot deallocate field 5: Unknown field"));
    EXPECT_EQ(before, nanoCodecTestEncode(event));
}

}  // namespace
