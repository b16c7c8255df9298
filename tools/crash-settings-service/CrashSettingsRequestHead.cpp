/*
 * Parses the head of an HTTP/1.x request into a method, a target, a version and an ordered list of
 * header fields, and rejects anything outside a strict CRLF line grammar. parse() treats the first
 * line as the request line and each later line as a field, up to the empty line. path() and
 * query() split the stored target at its first '?'.
 */
#include "tools/crash-settings-service/CrashSettingsRequestHead.h"

namespace standin {

namespace {

bool crashSettingsHeadIsToken(std::string_view text) {
    // A name must be non-empty. Each byte must lie from 0x21 to 0x7e and must not be ':'. A byte
    // at 0x80 or above fails whether char is signed (c <= 0x20) or unsigned (c >= 0x7f).
    if (text.empty()) return false;
    for (char c : text)
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    return true;
}

std::string_view crashSettingsHeadTrim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string CrashSettingsRequestHead::path() const {
    // Without a '?', find gives npos and substr keeps the whole target.
    return target.substr(0, target.find('?'));
}

std::string CrashSettingsRequestHead::query() const {
    size_t at = target.find('?');
    return at == std::string::npos ? std::string() : target.substr(at + 1);
}

std::optional<CrashSettingsRequestHead> CrashSettingsRequestHead::parse(std::string_view head) {
    CrashSettingsRequestHead out;
    bool first = true;
    while (true) {
        size_t end = head.find("\r\n");
        // Every line, the closing empty one included, must end in CRLF.
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        if (first) {
            first = false;
            size_t a = line.find(' ');
            if (a == std::string_view::npos) return std::nullopt;
            size_t b = line.find(' ', a + 1);
            if (b == std::string_view::npos) return std::nullopt;
            // The line is split at its first two spaces, so a third space falls into version and
            // fails its length check. For example, "GET /a?b=1 HTTP/1.1" gives "GET", "/a?b=1" and
            // "HTTP/1.1".
            std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1),
                             version = line.substr(b + 1);
            if (method.empty()) return std::nullopt;
            for (char c : method)
                if (c < 'A' || c > 'Z') return std::nullopt;
            for (char c : target)
                if (c <= 0x20 || c >= 0x7f) return std::nullopt;
            if (target.empty()) return std::nullopt;
            if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
                version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
                return std::nullopt;
            out.method = method;
            out.target = target;
            out.version = version;
            continue;
        }
        // The empty line ends the head only when nothing follows it. serve() passes the text
        // exactly through the first blank line.
        if (line.empty()) return head.empty() ? std::optional(out) : std::nullopt;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        std::string_view name = line.substr(0, colon);
        if (!crashSettingsHeadIsToken(name)) return std::nullopt;
        // Checked before adding, so a head with more than kMaxFields fields is rejected, not cut
        // short.
        if (out.headers.size() >= kMaxFields) return std::nullopt;
        std::string_view value = crashSettingsHeadTrim(line.substr(colon + 1));
        for (char c : value)
            if ((c >= 0 && c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
        // Repeated names stay as separate entries in arrival order.
        out.headers.emplace_back(std::string(name), std::string(value));
    }
}

}  // namespace standin
