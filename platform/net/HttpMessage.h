#pragma once
// net::HeaderFields, net::Request, net::Response — HTTP requests and responses as the URL
// sessions take and give them.
//
// Header fields keep the order they were set in and are looked up without regard to case;
// setting a field that exists (in any case) replaces its value in place.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"

namespace net {

class HeaderFields {
  public:
    using Field = std::pair<std::string, std::string>;
    HeaderFields() = default;
    HeaderFields(std::initializer_list<Field> fields);

    std::optional<std::string> value(std::string_view name) const;
    void set(std::string name, std::string value);
    // Appends to an existing value with ", " (repeated response fields).
    void add(std::string name, std::string value);
    bool remove(std::string_view name);
    bool contains(std::string_view name) const { return value(name).has_value(); }
    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    const std::vector<Field>& fields() const { return fields_; }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    bool operator==(const HeaderFields&) const = default;

  private:
    std::vector<Field> fields_;
};

enum class CachePolicy {
    UseProtocolCachePolicy,
    ReloadIgnoringLocalCacheData,
    ReturnCacheDataElseLoad,
    ReturnCacheDataDontLoad
};

struct Request {
    Request() = default;
    explicit Request(fnd::URL u, double timeout = 60.0) : url(std::move(u)), timeoutInterval(timeout) {}

    std::optional<fnd::URL> url;
    std::string method = "GET";
    HeaderFields headers;
    std::optional<fnd::Data> body;  // sent with any method, DELETE included
    double timeoutInterval = 60.0;  // seconds without any data moving
    CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;
};

struct Response {
    fnd::URL url = *fnd::URL::parse("about:blank");
    int statusCode = 0;
    HeaderFields headers;
    // Content-Length when the server gave one (after decoding, unknown: -1).
    int64_t expectedContentLength = -1;
    std::string httpVersion;  // "1.1", "2"
};

// One line of a response head as the transport hands it over: "HTTP/1.1 200 OK\r\n",
// "Name: value\r\n" or the empty line that ends the head. A status line needs a
// three-digit status (100 to 999); a field line a name without blanks or controls.
// Anything else is Invalid, and callers skip it.
struct ResponseHeadLine {
    enum Kind { Status, Field, End, Invalid } kind = Invalid;
    int statusCode = 0;
    std::string httpVersion;  // "1.1", "2"
    std::string name, value;  // value without surrounding blanks
};
ResponseHeadLine parseResponseHeadLine(std::string_view line);

// The URL loading errors, in kURLErrorDomain.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr const char* kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";
// The codes keep the phone's numbers: callers decide by them (retry tables, messages).
enum URLError : int64_t {
    URLErrorUnknown = -1,
    URLErrorBackgroundSessionRequiresSharedContainer = -995,
    URLErrorCancelled = -999,
    URLErrorBadURL = -1000,
    URLErrorTimedOut = -1001,
    URLErrorUnsupportedURL = -1002,
    URLErrorCannotFindHost = -1003,
    URLErrorCannotConnectToHost = -1004,
    URLErrorNetworkConnectionLost = -1005,
    URLErrorDNSLookupFailed = -1006,
    URLErrorHTTPTooManyRedirects = -1007,
    URLErrorResourceUnavailable = -1008,
    URLErrorNotConnectedToInternet = -1009,
    URLErrorRedirectToNonExistentLocation = -1010,
    URLErrorBadServerResponse = -1011,
    URLErrorUserCancelledAuthentication = -1012,
    URLErrorUserAuthenticationRequired = -1013,
    URLErrorZeroByteResource = -1014,
    URLErrorCannotDecodeRawData = -1015,
    URLErrorCannotDecodeContentData = -1016,
    URLErrorCannotParseResponse = -1017,
    URLErrorAppTransportSecurityRequiresSecureConnection = -1022,
    URLErrorFileDoesNotExist = -1100,
    URLErrorFileIsDirectory = -1101,
    URLErrorNoPermissionsToReadFile = -1102,
    URLErrorDataLengthExceedsMaximum = -1103,
    URLErrorSecureConnectionFailed = -1200,
    URLErrorServerCertificateHasBadDate = -1201,
    URLErrorServerCertificateUntrusted = -1202,
    URLErrorServerCertificateHasUnknownRoot = -1203,
    URLErrorServerCertificateNotYetValid = -1204,
    URLErrorClientCertificateRejected = -1205,
    URLErrorClientCertificateRequired = -1206,
    URLErrorCannotCreateFile = -3000,
    URLErrorCannotWriteToFile = -3003,
};
fnd::Error urlError(int64_t code, const std::optional<fnd::URL>& url, std::string description = {});

}  // namespace net
