#pragma once
// standin::CrashSettingsRequestHead — the head of one HTTP/1.1 request as a client sent
// it: request line and header fields in their order. The crash settings stand-in reads
// requests itself (not through an HTTP library) so that it sees that order.
//
// parse() takes the bytes up to and including the empty line. It answers nothing unless
// the request line is "<method> <target> HTTP/<d>.<d>" with a method of letters and a
// target without blanks, every field line is "name: value" with a name of visible
// characters other than ":", and every line ends with CRLF. Values lose surrounding
// blanks. At most kMaxFields fields.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

struct CrashSettingsRequestHead {
    static constexpr size_t kMaxFields = 100;
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string path() const;   // the target up to "?"
    std::string query() const;  // after "?", "" without one
    static std::optional<CrashSettingsRequestHead> parse(std::string_view head);
};

}  // namespace standin
