/*
 * Exercises the upload's protobuf path end to end by reading the encoder's bytes back with a small
 * hand-written field reader, so the tests check field numbers, their order and raw varint values
 * without a generated decoder. Events are built with one fixed clock snapshot, grouped by mapping
 * ID, turned into request values and encoded, just as an upload does. Further tests cover the
 * locale and mapping-ID helpers, gzip and request building in the upload operation, response
 * decoding, and API keys and URLs by target. Tests that change LC_ALL or the base-URL variable put
 * it back before they end.
 */
#include "ruzoduve/data_transport/kvt/ZVRKVTProtoSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>

#include "ruzoduve/data_transport/ZVRCOREndpoints.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTCompressionHelper.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTUploadOperation.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTUploader.h"
#include "ruzoduve/data_transport/testing/StorageTesting.h"

namespace {

// A protobuf message read field by field: number → raw values (varints as numbers,
// length-delimited fields as bytes), in order.
struct ZVRKVTProtoTestField {
    int number = 0;
    int wireType = 0;
    // Set only for wire type 0; `bytes` is set only for wire type 2.
    uint64_t varint = 0;
    fnd::Data bytes;
};

// Reads one message level only: a nested message stays as bytes in its field and is read with a
// second call, which is how the tests walk batch → request → event.
std::vector<ZVRKVTProtoTestField> ZVRKVTProtoTestFields(const fnd::Data& d) {
    std::vector<ZVRKVTProtoTestField> out;
    size_t i = 0;
    auto varint = [&](uint64_t& v) {
        v = 0;
        // Gathers 7 bits per byte, low group first, until a byte without the 0x80 continuation
        // bit; false when the data ends first or more than 64 bits would be needed.
        for (int shift = 0; i < d.size() && shift < 64; shift += 7) {
            uint8_t b = d[i++];
            v |= uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    };
    while (i < d.size()) {
        uint64_t key = 0;
        // A key that cannot be read ends the parse with the fields found so far.
        if (!varint(key)) break;
        ZVRKVTProtoTestField f;
        // The key packs the field number above a 3-bit wire type, so 0x1a is field 3 of type 2.
        f.number = int(key >> 3);
        f.wireType = int(key & 7);
        if (f.wireType == 0) {
            varint(f.varint);
        } else if (f.wireType == 2) {
            uint64_t n = 0;
            varint(n);
            // The length prefix gives how many of the following bytes form the field; `i` then
            // moves past them to the next key.
            f.bytes.assign(d.begin() + long(i), d.begin() + long(i + n));
            i += n;
        } else {
            // Only varint and length-delimited fields are expected, so any other wire type is
            // recorded as a failure and the parse stops.
            ADD_FAILURE() << "unexpected wire type " << f.wireType;
            break;
        }
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<int> ZVRKVTProtoTestNumbers(const std::vector<ZVRKVTProtoTestField>& fields) {
    std::vector<int> n;
    for (auto& f : fields) n.push_back(f.number);
    return n;
}

// Returns the first field with that number only; repeated fields such as events (3) are counted
// with a loop instead.
const ZVRKVTProtoTestField* ZVRKVTProtoTestFind(const std::vector<ZVRKVTProtoTestField>& fields, int number) {
    for (auto& f : fields)
        if (f.number == number) return &f;
    return nullptr;
}

// Every event gets the same clock snapshot, so time fields compare against fixed constants; only
// the payload, mapping ID and zone offset vary between tests.
std::shared_ptr<ZVRCOREvent> ZVRKVTProtoTestEvent(const std::string& mapping, fnd::Data payload,
                                                  int64_t zone = 3600) {
    auto e = ZVRCOREvent::make(mapping, 1001);
    e->setDataObject(std::make_shared<rztest::Bytes>(std::move(payload)));
    e->setClockSnapshot(
        std::make_shared<ZVRCORClock>(1'700'000'000'123, zone, 5'000'000'000, 42'000'000'000));
    return e;
}

// EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT; on failure the
// empty Data makes the caller's own checks fail.
fnd::Data ZVRKVTProtoTestEncode(const ZVRCOREventSet& events) {
    auto data =
        ZVRKVTEncodeBatchedLogRequest(ZVRKVTConstructBatchedLogRequest(ZVRKVTGroupEventsByMappingID(events)));
    EXPECT_TRUE(data.has_value());
    return data.value_or(fnd::Data{});
}

}  // namespace

TEST(ZVRKVTProtoSupport, TwoMappingIDsGiveTwoLogRequestsWithTheirSources) {
    ZVRCOREventSet events{ZVRKVTProtoTestEvent("1206", {1}), ZVRKVTProtoTestEvent("137", {2}),
                          ZVRKVTProtoTestEvent("137", {3})};
    auto bytes = ZVRKVTProtoTestEncode(events);
    auto batch = ZVRKVTProtoTestFields(bytes);
    // Two mapping IDs ("1206" and "137") give two field-1 entries in the batch, one log request
    // each.
    ASSERT_EQ(ZVRKVTProtoTestNumbers(batch), (std::vector<int>{1, 1}));
    std::map<uint64_t, size_t> eventsBySource;
    for (auto& request : batch) {
        auto fields = ZVRKVTProtoTestFields(request.bytes);
        auto source = ZVRKVTProtoTestFind(fields, 2);
        ASSERT_NE(source, nullptr);
        size_t n = 0;
        for (auto& f : fields) n += f.number == 3;
        // Keyed by the decoded log source, so the check does not depend on the order of the
        // requests.
        eventsBySource[source->varint] = n;
        EXPECT_NE(ZVRKVTProtoTestFind(fields, 4), nullptr);
        EXPECT_NE(ZVRKVTProtoTestFind(fields, 8), nullptr);
        EXPECT_EQ(ZVRKVTProtoTestFind(fields, 9), nullptr);
        auto client = ZVRKVTProtoTestFields(ZVRKVTProtoTestFind(fields, 1)->bytes);
        // The client info holds only client type (1) and the iOS client info (4).
        ASSERT_EQ(ZVRKVTProtoTestNumbers(client), (std::vector<int>{1, 4}));
        EXPECT_EQ(client[0].varint, 15u);
    }
    EXPECT_EQ(eventsBySource, (std::map<uint64_t, size_t>{{137, 2}, {1206, 1}}));
}

TEST(ZVRKVTProtoSupport, PlainEventCarriesOnlyTimePayloadZoneAndUptime) {
    auto bytes = ZVRKVTProtoTestEncode({ZVRKVTProtoTestEvent("137", {}, -3600)});
    // A single event gives a batch with one request, whose field 3 is the event.
    auto request = ZVRKVTProtoTestFields(ZVRKVTProtoTestFields(bytes)[0].bytes);
    auto event = ZVRKVTProtoTestFields(ZVRKVTProtoTestFind(request, 3)->bytes);
    EXPECT_EQ(ZVRKVTProtoTestNumbers(event), (std::vector<int>{1, 6, 15, 17}));
    EXPECT_EQ(event[0].varint, 1'700'000'000'123u);
    EXPECT_TRUE(event[1].bytes.empty());  // present although empty
    // Zigzag maps n to 2|n|−1 for negative n: 2·3,600−1 = 7,199.
    EXPECT_EQ(event[2].varint, 7199u);    // zigzag of -3,600
    EXPECT_EQ(event[3].varint, 42'000u);  // uptime in milliseconds
}

TEST(ZVRKVTProtoSupport, EventCodeAndNetworkRecordAreEncodedWhenPresent) {
    auto e = ZVRKVTProtoTestEvent("137", {9});
    e->setEventCode(77);
    // The record: network type present = 1 (Wi-Fi), mobile subtype absent.
    e->setNetworkConnectionInfoData(fnd::Data{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The event code appears as field 11 and the network record as field 23, in field-number
    // order.
    auto request = ZVRKVTProtoTestFields(ZVRKVTProtoTestFields(ZVRKVTProtoTestEncode({e}))[0].bytes);
    auto event = ZVRKVTProtoTestFields(ZVRKVTProtoTestFind(request, 3)->bytes);
    EXPECT_EQ(ZVRKVTProtoTestNumbers(event), (std::vector<int>{1, 6, 11, 15, 17, 23}));
    EXPECT_EQ(ZVRKVTProtoTestFind(event, 11)->varint, 77u);
    auto network = ZVRKVTProtoTestFields(ZVRKVTProtoTestFind(event, 23)->bytes);
    // Only field 1 is present, so the absent mobile subtype is left out, not written as 0.
    ASSERT_EQ(ZVRKVTProtoTestNumbers(network), (std::vector<int>{1}));
    EXPECT_EQ(network[0].varint, 1u);
}

TEST(ZVRKVTProtoSupport, ClientInfoLeavesOutBuildAndCountryButKeepsEmptyTexts) {
    ZVRKVTBatchedLogRequestValue value;
    ZVRKVTLogRequestValue request;
    // Built by hand rather than from events, so the client info keeps empty strings and no build
    // or country.
    request.empty = false;
    request.logSource = 137;
    request.clientInfo.languageCode = "en";
    request.events.push_back(ZVRKVTConstructLogEvent(ZVRKVTProtoTestEvent("137", {1})));
    value.logRequests.push_back(request);
    auto bytes = ZVRKVTEncodeBatchedLogRequest(value);
    ASSERT_TRUE(bytes);
    auto fields = ZVRKVTProtoTestFields(ZVRKVTProtoTestFields(*bytes)[0].bytes);
    auto client = ZVRKVTProtoTestFields(ZVRKVTProtoTestFind(fields, 1)->bytes);
    auto ios = ZVRKVTProtoTestFields(ZVRKVTProtoTestFind(client, 4)->bytes);
    EXPECT_EQ(ZVRKVTProtoTestNumbers(ios), (std::vector<int>{3, 4, 7, 8, 11}));
    // ios[0] is field 3, the OS major version, written although empty.
    EXPECT_TRUE(ios[0].bytes.empty());
    EXPECT_EQ(std::string(ios[3].bytes.begin(), ios[3].bytes.end()), "en");

    request.clientInfo.applicationBuild = "12";
    request.clientInfo.country = "AT";
    // push_back stored a copy, so the batch is replaced to carry the changed request.
    value.logRequests = {request};
    fields = ZVRKVTProtoTestFields(ZVRKVTProtoTestFields(*ZVRKVTEncodeBatchedLogRequest(value))[0].bytes);
    ios = ZVRKVTProtoTestFields(
        ZVRKVTProtoTestFind(ZVRKVTProtoTestFields(ZVRKVTProtoTestFind(fields, 1)->bytes), 4)->bytes);
    EXPECT_EQ(ZVRKVTProtoTestNumbers(ios), (std::vector<int>{3, 4, 5, 6, 7, 8, 11}));
}

TEST(ZVRKVTProtoSupport, ClientInfoComesFromTheDeviceBundleAndLocale) {
    auto info = ZVRKVTConstructiOSClientInfo();
    EXPECT_FALSE(info.osFullVersion.empty());
    // When the version has no '.', find returns npos and substr takes the whole string, so the
    // major version equals the full version.
    EXPECT_EQ(info.osMajorVersion, info.osFullVersion.substr(0, info.osFullVersion.find('.')));
    EXPECT_FALSE(info.languageCode.empty());

    struct Case {
        const char* lcAll;
        std::optional<std::string> country;
    } cases[] = {{"de_AT.UTF-8", "AT"},
                 {"en_US", "US"},
                 {"C", std::nullopt},
                 {"en", std::nullopt},
                 {"sr_RS@latin", "RS"}};
    const char* saved = std::getenv("LC_ALL");
    // Copied because the pointer from getenv may not stay valid after the setenv calls below.
    std::string keep = saved ? saved : "";
    for (const auto& c : cases) {
        ::setenv("LC_ALL", c.lcAll, 1);
        // LC_ALL is set per case and the helper reads it again each time: "C" and "en" carry no
        // country part, "sr_RS@latin" gives "RS" with the modifier dropped.
        EXPECT_EQ(ZVRKVTLocaleCountryCode(), c.country) << c.lcAll;
    }
    if (saved)
        ::setenv("LC_ALL", keep.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

TEST(ZVRKVTProtoSupport, MappingIDsReadAsIntegers) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"1206", 1206}, {"137", 137}, {"abc", 0},
                 {" 42x", 42},   {"-7", -7},   {"99999999999", INT32_MAX},
                 {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(ZVRKVTLogSourceFromMappingID(c.text), c.value) << c.text;
}

TEST(ZVRKVTProtoSupport, EmptyEventSetGivesARequestWithoutFields) {
    auto request = ZVRKVTConstructLogRequest(137, {});
    ZVRKVTBatchedLogRequestValue value;
    value.logRequests.push_back(request);
    auto bytes = ZVRKVTEncodeBatchedLogRequest(value);
    ASSERT_TRUE(bytes);
    // 0x0a is the key of field 1 with wire type 2 and 0x00 its length: one log request with no
    // fields.
    EXPECT_EQ(*bytes, (fnd::Data{0x0a, 0x00}));
}

TEST(ZVRKVTProtoSupport, FiveMegabytePayloadRoundTrips) {
    fnd::Data payload(5 * 1024 * 1024);
    // A pattern that changes over the whole buffer, so a dropped, repeated or shifted chunk would
    // not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 131 + (i >> 9));
    auto bytes = ZVRKVTProtoTestEncode({ZVRKVTProtoTestEvent("1206", payload)});
    std::string error;
    // Decoded with the default maxPayload of 64 MiB, which the 5 MiB payload stays under.
    auto decoded = ZVRKVTDecodeBatchedLogRequest(bytes.data(), bytes.size(), &error);
    ASSERT_TRUE(decoded) << error;
    ASSERT_EQ(decoded->size(), 1u);
    ASSERT_EQ((*decoded)[0].events.size(), 1u);
    EXPECT_EQ((*decoded)[0].events[0].payload, payload);
    EXPECT_EQ((*decoded)[0].logSource, 1206);
}

TEST(ZVRKVTProtoSupport, ProtocDecodeRawAgrees) {
    // Skipped rather than failed where protoc is not installed.
    if (std::system("protoc --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not installed";
    auto e = ZVRKVTProtoTestEvent("137", {0xff, 0xfe}, -3600);
    e->setEventCode(5);
    auto bytes = ZVRKVTProtoTestEncode({e});
    std::string path = (std::filesystem::temp_directory_path() / "zvrkvt-proto-XXXXXX").string();
    // mkstemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer;
    // `path` then names the created file.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
    std::string command = std::string("protoc --decode_raw < ") + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0);
    ::unlink(path.c_str());
    // decode_raw prints nested fields with indentation, so only the presence of each line is
    // checked: log source 137, client type 15, the raw zigzag zone 7199, event code 5, the payload
    // with octal escapes, time and uptime.
    for (const char* line :
         {"2: 137", "1: 15", "15: 7199", "11: 5", "6: \"\\377\\376\"", "1: 1700000000123", "17: 42000"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
}

TEST(ZVRKVTCompressionHelper, GzipsOnlyWhatThereIs) {
    EXPECT_FALSE(ZVRKVTCompressionHelper::gzippedData({}));
    std::string text = "a short text";
    auto gz = ZVRKVTCompressionHelper::gzippedData(fnd::Data(text.begin(), text.end()));
    ASSERT_TRUE(gz);
    // Every gzip stream starts with the bytes 0x1f 0x8b.
    EXPECT_EQ((*gz)[0], 0x1f);
    EXPECT_EQ((*gz)[1], 0x8b);
    EXPECT_TRUE(ZVRKVTCompressionHelper::isGzipped(*gz));
    // A single byte is too short to hold both header bytes.
    EXPECT_FALSE(ZVRKVTCompressionHelper::isGzipped({0x1f}));
    EXPECT_FALSE(ZVRKVTCompressionHelper::isGzipped(fnd::Data(text.begin(), text.end())));
}

namespace {
class ZVRKVTProtoTestProvider : public ZVRKVTUploadMetadataProvider {
  public:
    std::shared_ptr<ZVRCORClock> nextUploadTimeForTarget(int64_t) override { return nullptr; }
    void setNextUploadTime(std::shared_ptr<ZVRCORClock>, int64_t) override {}
    std::optional<std::string> APIKeyForTarget(int64_t target) override {
        // No key for target 1000, "key" for every other target; upload times are never stored.
        return target == 1000 ? std::nullopt : std::optional<std::string>("key");
    }
};
}  // namespace

TEST(ZVRKVTCompressionHelper, RequestBodyIsGzippedOnlyWhenShorter) {
    rztest::NoTaskApplication app;
    auto provider = std::make_shared<ZVRKVTProtoTestProvider>();
    auto op = std::make_shared<ZVRKVTUploadOperation>(1002, 4, std::nullopt, dispatch::Queue::serial("t"),
                                                      nullptr, provider, app);
    auto url = *fnd::URL::parse("http://127.0.0.1:1/log/v1/csh");
    // Without a URL no request is built.
    EXPECT_FALSE(op->constructRequestWithURL(std::nullopt, 1002, {1, 2, 3}));

    // Gzip's header and trailer alone are longer than the two bytes, so the body is sent as it is
    // and without a Content-Encoding header.
    const fnd::Data small{0x08, 0x01};  // gzip makes this longer
    auto plain = op->constructRequestWithURL(url, 1002, small);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, small);
    EXPECT_FALSE(plain->headers.contains("Content-Encoding"));

    // 4,096 equal bytes compress to far less, so this body is gzipped.
    const fnd::Data repetitive(4096, 0x41);
    auto gzipped = op->constructRequestWithURL(url, 1002, repetitive);
    ASSERT_TRUE(gzipped);
    EXPECT_EQ(gzipped->headers.value("Content-Encoding"), "gzip");
    EXPECT_LT(gzipped->body->size(), repetitive.size());
    EXPECT_EQ(gzipped->method, "POST");
    EXPECT_EQ(gzipped->headers.value("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(gzipped->headers.value("Accept-Encoding"), "gzip");
    EXPECT_EQ(gzipped->headers.value("User-Agent"), "datatransport/9.0.1 cshsupport/9.0.1 apple/");
    // The key is the one the provider returns for target 1002.
    EXPECT_EQ(gzipped->headers.value("X-Zoda-Api-Key"), "key");
}

TEST(ZVRKVTDecodeLogResponse, ReadsTheWaitAndReportsBadBytes) {
    fnd::Error error;
    // 0xc0, 0xa9, 0x07 hold the 7-bit groups 0x40, 0x29 and 7: 64 + 41·128 + 7·16,384 = 120,000.
    auto response = ZVRKVTDecodeLogResponse({0x08, 0xc0, 0xa9, 0x07}, &error);  // field 1 = 120,000
    // A decode that succeeds leaves the error untouched, so its domain stays empty.
    EXPECT_TRUE(error.domain().empty());
    EXPECT_EQ(response.nextRequestWaitMillis, 120'000);

    ZVRKVTLogResponseValue full;
    full.nextRequestWaitMillis = 5;
    full.qosTierFingerprint = 99;
    full.qosTiers.push_back({137, 2});
    auto bytes = ZVRKVTEncodeLogResponse(full);
    ASSERT_TRUE(bytes);
    response = ZVRKVTDecodeLogResponse(*bytes, &error);
    EXPECT_EQ(response.qosTierFingerprint, 99);
    ASSERT_EQ(response.qosTiers.size(), 1u);
    EXPECT_EQ(response.qosTiers[0].logSource, 137);

    // Each input fails in its own way: key 0x0f has wire type 7, 0x08 is a varint key with no
    // value, and 0x1a announces 5 bytes of field 3 but only 1 follows.
    for (const fnd::Data& bad : {fnd::Data{0x0f, 0x01, 0x02}, fnd::Data{0x08}, fnd::Data{0x1a, 0x05, 0x01}}) {
        fnd::Error e;
        auto r = ZVRKVTDecodeLogResponse(bad, &e);
        EXPECT_FALSE(r.nextRequestWaitMillis);
        EXPECT_EQ(e.domain(), "NSURLErrorDomain");
        EXPECT_EQ(e.code(), -1);
        EXPECT_TRUE(e.userInfo().contains("nanopb error:"));
    }
}

TEST(ZVRCOREndpoints, KeysAndURLsByTarget) {
    auto uploader = ZVRKVTUploader::sharedInstance();
    // Targets 999 and 1000 get no API key, while 1001 to 1003 share the one from
    // ZVRKVTBuildAPIKey.
    EXPECT_FALSE(uploader->APIKeyForTarget(999));
    EXPECT_FALSE(uploader->APIKeyForTarget(1000));
    for (int64_t t : {1001, 1002, 1003}) {
        auto key = uploader->APIKeyForTarget(t);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->size(), 39u);
        EXPECT_EQ(*key, ZVRKVTBuildAPIKey());
    }
    EXPECT_FALSE(ZVRCOREndpoints::uploadURLForTarget(999));
    // Target 1000 has a URL although it has no key.
    for (int64_t t : {1000, 1001, 1002, 1003}) {
        auto url = ZVRCOREndpoints::uploadURLForTarget(t);
        ASSERT_TRUE(url) << t;
        EXPECT_EQ(url->host(), "127.0.0.1");
    }
    EXPECT_EQ(ZVRCOREndpoints::uploadURLForTarget(1003)->path(), "/dummy/api/very/long");

    ::setenv(kZVRCOREndpointsBaseURLEnvironmentKey, "http://127.0.0.1:9999/base/", 1);
    auto urls = ZVRCOREndpoints::buildUploadURLs();
    ::unsetenv(kZVRCOREndpointsBaseURLEnvironmentKey);
    // The target's path is appended to the base URL, which ends with '/'.
    EXPECT_EQ(urls.at(1001).string(), "http://127.0.0.1:9999/base/log/v1/zll");
    EXPECT_EQ(urls.at(1000).string(), "http://127.0.0.1:9999/base/log/v1/kvt");
    EXPECT_EQ(urls.count(999), 0u);
}
