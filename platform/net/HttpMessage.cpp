/*
 * Implements header storage that ignores case, parsing of single response head lines, and building
 * of errors in the URL domain. HeaderFields keeps at most one entry per name in a vector searched
 * linearly: set replaces, add joins with ", ", and remove drops the match. parseResponseHeadLine
 * sorts one line into status, field, end or invalid, and urlError fills in a description by code
 * and attaches the failing URL.
 */
#include "platform/net/HttpMessage.h"

#include <strings.h>

namespace net {

namespace {
bool sameName(std::string_view a, std::string_view b) {
    // Sizes are compared first because strncasecmp over a.size() alone would let "Host" match
    // "Hostname".
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

HeaderFields::HeaderFields(std::initializer_list<Field> fields) {
    for (const auto& f : fields) set(f.first, f.second);
}

std::optional<std::string> HeaderFields::value(std::string_view name) const {
    for (const auto& f : fields_)
        if (sameName(f.first, name)) return f.second;
    return std::nullopt;
}

void HeaderFields::set(std::string name, std::string value) {
    for (auto& f : fields_)
        if (sameName(f.first, name)) {
            // The field keeps its first name spelling and its position; only the value changes.
            f.second = std::move(value);
            return;
        }
    fields_.emplace_back(std::move(name), std::move(value));
}

void HeaderFields::add(std::string name, std::string value) {
    for (auto& f : fields_)
        if (sameName(f.first, name)) {
            // For example, Set-Cookie lines "a=1" then "b=2" end as one field "a=1, b=2".
            f.second += ", " + value;
            return;
        }
    fields_.emplace_back(std::move(name), std::move(value));
}

bool HeaderFields::remove(std::string_view name) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it)
        if (sameName(it->first, name)) {
            // Returning right after erase keeps the invalidated iterator from being advanced.
            fields_.erase(it);
            return true;
        }
    return false;
}

ResponseHeadLine parseResponseHeadLine(std::string_view line) {
    ResponseHeadLine out;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
        out.kind = ResponseHeadLine::End;
        return out;
    }
    auto trimmed = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    if (line.substr(0, 5) == "HTTP/") {
        const size_t space = line.find(' ');
        // The version must not be empty, and three characters must follow the space. For "HTTP/1.1
        // 200 OK" the space is at 8, the digits at 9 to 11, giving status 200 and version "1.1".
        if (space == std::string_view::npos || space == 5 || line.size() < space + 4) return out;
        int status = 0;
        for (size_t i = space + 1; i < space + 4; ++i) {
            if (line[i] < '0' || line[i] > '9') return out;
            status = status * 10 + (line[i] - '0');
        }
        // Leading zeros such as "099" give values under 100 and are refused. After the digits,
        // only a space (before a reason) or the end of the line may follow.
        if (status < 100 || (line.size() > space + 4 && line[space + 4] != ' ')) return out;
        out.kind = ResponseHeadLine::Status;
        out.statusCode = status;
        out.httpVersion = std::string(line.substr(5, space - 5));
        return out;
    }
    const size_t colon = line.find(':');
    // A name may not be empty. Its characters may not be blanks, controls or DEL, while the value
    // may be empty and keeps its inner blanks.
    if (colon == std::string_view::npos || colon == 0) return out;
    for (char c : line.substr(0, colon))
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return out;
    out.kind = ResponseHeadLine::Field;
    out.name = std::string(line.substr(0, colon));
    out.value = std::string(trimmed(line.substr(colon + 1)));
    return out;
}

fnd::Error urlError(int64_t code, const std::optional<fnd::URL>& url, std::string description) {
    fnd::Dictionary info;
    // A description from the caller wins; the table only fills an empty one.
    if (description.empty()) {
        switch (code) {
            case URLErrorCancelled:
                description = "cancelled";
                break;
            case URLErrorTimedOut:
                description = "The request timed out.";
                break;
            case URLErrorCannotConnectToHost:
                description = "Could not connect to the server.";
                break;
            case URLErrorCannotFindHost:
                description = "A server with the specified hostname could not be found.";
                break;
            case URLErrorNetworkConnectionLost:
                description = "The network connection was lost.";
                break;
            case URLErrorServerCertificateUntrusted:
                description = "The certificate for this server is invalid.";
                break;
            case URLErrorSecureConnectionFailed:
                description =
                    "An SSL error has occurred and a secure connection to the server cannot be made.";
                break;
            case URLErrorBadURL:
                description = "unsupported URL";
                break;
            default:
                description = "An unknown error occurred.";
                break;
        }
    }
    info.set(fnd::kErrorDescriptionKey, description);
    if (url) info.set(kURLErrorFailingURLStringKey, url->absoluteString());
    return fnd::Error(kURLErrorDomain, code, std::move(info));
}

}  // namespace net
