#include "platform/foundation/URL.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/PercentEncoding.h"

namespace fnd {

namespace {

bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Whether every character is unreserved, a sub-delim, one of `extra`, or a valid "%XX".
bool isEncodedText(std::string_view s, std::string_view extra) {
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

bool isValidHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        std::string_view inner = host.substr(1, host.size() - 2);
        if (inner[0] == 'v' || inner[0] == 'V') return isEncodedText(inner.substr(1), ":.");
        for (char c : inner)
            if (!isHex(c) && c != ':' && c != '.') return false;
        return inner.find(':') != std::string_view::npos;
    }
    return isEncodedText(host, "");
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string in(input), out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in == "/.." ? "/" : in.substr(3);
            size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            if (next == std::string::npos) next = in.size();
            out += in.substr(0, next);
            in.erase(0, next);
        }
    }
    return out;
}

std::string decodedOrEmpty(std::string_view s) {
    return percentDecode(s).value_or(std::string());
}

}  // namespace

std::optional<URL> URL::parse(std::string_view s) {
    if (s.empty()) return std::nullopt;
    URL u;
    std::string_view rest = s;

    // Fragment and query first: they end the hierarchical part.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view frag = rest.substr(hash + 1);
        if (!isEncodedText(frag, ":@/?")) return std::nullopt;
        u.fragment_ = std::string(frag);
        rest = rest.substr(0, hash);
    }
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        std::string_view query = rest.substr(q + 1);
        if (!isEncodedText(query, ":@/?")) return std::nullopt;
        u.query_ = std::string(query);
        rest = rest.substr(0, q);
    }

    // Scheme: a letter, then letters, digits, "+", "-", "." up to the first ":".
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = rest.substr(0, colon);
        bool valid = !scheme.empty() && isAlpha(scheme[0]);
        for (char c : scheme) valid = valid && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
        // A first path segment holding ":" would read as a scheme, so it cannot be relative.
        if (!valid) return std::nullopt;
        u.scheme_ = std::string(scheme);
        u.hasScheme_ = true;
        rest = rest.substr(colon + 1);
    }

    if (rest.substr(0, 2) == "//") {
        u.hasAuthority_ = true;
        rest = rest.substr(2);
        size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!isEncodedText(userinfo, ":")) return std::nullopt;
            size_t c = userinfo.find(':');
            u.user_ = std::string(userinfo.substr(0, c));
            if (c != std::string_view::npos) u.password_ = std::string(userinfo.substr(c + 1));
            authority = authority.substr(at + 1);
        }
        std::string_view host = authority;
        std::string_view portText;
        bool hasPortColon = false;
        if (!authority.empty() && authority.front() == '[') {
            size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                hasPortColon = true;
                portText = after.substr(1);
            }
        } else if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
            host = authority.substr(0, pc);
            hasPortColon = true;
            portText = authority.substr(pc + 1);
        }
        if (!isValidHost(host)) return std::nullopt;
        u.host_ = std::string(host);
        if (hasPortColon && !portText.empty()) {
            if (portText.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portText) {
                if (!isDigit(c)) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            u.port_ = port;
        }
    } else if (!u.hasScheme_ && rest.find(':') != std::string_view::npos && rest.find(':') < rest.find('/')) {
        return std::nullopt;
    }
    if (!isEncodedText(rest, ":@/")) return std::nullopt;
    u.path_ = std::string(rest);
    u.string_ = std::string(s);
    return u;
}

std::optional<URL> URL::parse(std::string_view s, const URL& base) {
    // An empty reference is the base itself, without its fragment.
    if (s.empty()) return base.withFragment(std::nullopt);
    auto ref = parse(s);
    if (!ref) return std::nullopt;
    if (ref->hasScheme_ || !base.hasScheme_) {
        if (ref->hasScheme_) {
            URL r = *ref;
            r.path_ = removeDotSegments(r.path_);
            r.compose();
            return r;
        }
        return ref;
    }
    URL t;
    t.scheme_ = base.scheme_;
    t.hasScheme_ = true;
    if (ref->hasAuthority_) {
        t.hasAuthority_ = true;
        t.user_ = ref->user_;
        t.password_ = ref->password_;
        t.host_ = ref->host_;
        t.port_ = ref->port_;
        t.path_ = removeDotSegments(ref->path_);
        t.query_ = ref->query_;
    } else {
        t.hasAuthority_ = base.hasAuthority_;
        t.user_ = base.user_;
        t.password_ = base.password_;
        t.host_ = base.host_;
        t.port_ = base.port_;
        if (ref->path_.empty()) {
            t.path_ = base.path_;
            t.query_ = ref->query_ ? ref->query_ : base.query_;
        } else {
            if (ref->path_[0] == '/') {
                t.path_ = removeDotSegments(ref->path_);
            } else {
                std::string merged;
                if (base.hasAuthority_ && base.path_.empty()) {
                    merged = "/" + ref->path_;
                } else {
                    size_t slash = base.path_.rfind('/');
                    merged = (slash == std::string::npos ? std::string() : base.path_.substr(0, slash + 1)) +
                             ref->path_;
                }
                t.path_ = removeDotSegments(merged);
            }
            t.query_ = ref->query_;
        }
    }
    t.fragment_ = ref->fragment_;
    t.compose();
    return t;
}

std::optional<URL> URL::parseLenient(std::string_view s) {
    // Encode what RFC 3986 does not allow anywhere, keeping the first "#" as the
    // fragment's start and valid escapes as they are.
    std::string fixed;
    bool seenHash = false;
    static const char* hex = "0123456789ABCDEF";
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool keep;
        if (c == '%') {
            keep = i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
        } else if (c == '#') {
            keep = !seenHash;
            seenHash = true;
        } else {
            keep = c < 128 && (isUnreserved(char(c)) || isSubDelim(char(c)) ||
                               std::string_view(":/?@[]").find(char(c)) != std::string_view::npos);
        }
        if (keep) {
            fixed += char(c);
        } else {
            fixed += '%';
            fixed += hex[c >> 4];
            fixed += hex[c & 15];
        }
    }
    return parse(fixed);
}

URL URL::fileURL(std::string_view path) {
    std::error_code ec;
    bool dir = !path.empty() && std::filesystem::is_directory(std::filesystem::path(std::string(path)), ec);
    return fileURL(path, dir);
}

URL URL::fileURL(std::string_view path, bool isDirectory) {
    std::string absolute(path);
    if (absolute.empty() || absolute[0] != '/') {
        std::error_code ec;
        std::string cwd = std::filesystem::current_path(ec).string();
        if (ec || cwd.empty()) cwd = "/";
        if (cwd.back() != '/') cwd += '/';
        absolute = cwd + absolute;
    }
    if (isDirectory && absolute.back() != '/') absolute += '/';
    URL u;
    u.scheme_ = "file";
    u.hasScheme_ = true;
    u.hasAuthority_ = true;
    u.path_ = percentEncode(absolute, CharacterSet::urlPathAllowed());
    u.compose();
    return u;
}

void URL::compose() {
    std::string s;
    if (hasScheme_) s += scheme_ + ":";
    if (hasAuthority_) {
        s += "//";
        if (user_) {
            s += *user_;
            if (password_) s += ":" + *password_;
            s += "@";
        }
        s += host_;
        if (port_) s += ":" + std::to_string(*port_);
    }
    s += path_;
    if (query_) s += "?" + *query_;
    if (fragment_) s += "#" + *fragment_;
    string_ = std::move(s);
}

bool URL::isFileURL() const {
    if (scheme_.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(scheme_[i])) != "file"[i]) return false;
    return true;
}

std::string URL::host() const {
    std::string_view h = host_;
    if (h.size() >= 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
    return decodedOrEmpty(h);
}

std::optional<std::string> URL::user() const {
    if (!user_) return std::nullopt;
    return percentDecode(*user_);
}

std::optional<std::string> URL::password() const {
    if (!password_) return std::nullopt;
    return percentDecode(*password_);
}

std::string URL::path() const {
    std::string_view p = path_;
    if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return decodedOrEmpty(p);
}

std::vector<URLQueryItem> URL::queryItems() const {
    std::vector<URLQueryItem> items;
    if (!query_ || query_->empty()) return items;
    std::string_view q = *query_;
    size_t start = 0;
    while (start <= q.size()) {
        size_t end = q.find('&', start);
        if (end == std::string_view::npos) end = q.size();
        std::string_view pair = q.substr(start, end - start);
        URLQueryItem item;
        size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        item.name = percentDecode(name).value_or(std::string(name));
        if (eq != std::string_view::npos) {
            std::string_view value = pair.substr(eq + 1);
            item.value = percentDecode(value).value_or(std::string(value));
        }
        items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

std::optional<std::string> URL::queryValue(std::string_view name) const {
    for (auto& item : queryItems())
        if (item.name == name) return item.value;
    return std::nullopt;
}

std::vector<std::string> URL::pathComponents() const {
    std::vector<std::string> out;
    std::string_view p = path_;
    if (p.empty()) return out;
    if (p[0] == '/') out.push_back("/");
    size_t start = 0;
    while (start < p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string_view::npos) end = p.size();
        if (end > start) {
            std::string_view part = p.substr(start, end - start);
            out.push_back(percentDecode(part).value_or(std::string(part)));
        }
        start = end + 1;
    }
    return out;
}

std::string URL::lastPathComponent() const {
    auto parts = pathComponents();
    return parts.empty() ? std::string() : parts.back();
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size() || last == "/") return {};
    std::string ext = last.substr(dot + 1);
    if (ext.find(' ') != std::string::npos) return {};
    return ext;
}

URL URL::withPath(std::string encodedPath) const {
    URL u = *this;
    u.path_ = std::move(encodedPath);
    u.compose();
    return u;
}

URL URL::appendingPathComponent(std::string_view component) const {
    if (isFileURL()) {
        std::string candidate = path() + (path() == "/" ? "" : "/") + std::string(component);
        std::error_code ec;
        bool dir = std::filesystem::is_directory(candidate, ec);
        return appendingPathComponent(component, dir);
    }
    return appendingPathComponent(component, false);
}

URL URL::appendingPathComponent(std::string_view component, bool isDirectory) const {
    std::string p = path_;
    std::string encoded = percentEncode(component, CharacterSet::urlPathAllowed());
    while (!encoded.empty() && encoded.front() == '/' && (p.empty() || p.back() == '/')) encoded.erase(0, 1);
    if (p.empty()) {
        if (hasAuthority_) p = "/";
    } else if (p.back() != '/') {
        p += '/';
    }
    p += encoded;
    if (isDirectory && (p.empty() || p.back() != '/')) p += '/';
    return withPath(std::move(p));
}

URL URL::deletingLastPathComponent() const {
    std::string p = path_;
    if (p.empty() || p == "/") return *this;
    if (p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return withPath("./");
    return withPath(p.substr(0, slash + 1));
}

URL URL::appendingPathExtension(std::string_view extension) const {
    if (extension.empty() || path_.empty() || path_ == "/") return *this;
    std::string p = path_;
    bool trailing = p.back() == '/';
    if (trailing) p.pop_back();
    p += "." + percentEncode(extension, CharacterSet::urlPathAllowed().removing("/"));
    if (trailing) p += '/';
    return withPath(std::move(p));
}

URL URL::deletingPathExtension() const {
    std::string ext = pathExtension();
    if (ext.empty()) return *this;
    std::string p = path_;
    bool trailing = p.back() == '/';
    if (trailing) p.pop_back();
    // The extension's encoded form ends the path: cut at its dot.
    size_t dot = p.rfind('.');
    if (dot == std::string::npos) return *this;
    p.erase(dot);
    if (trailing) p += '/';
    return withPath(std::move(p));
}

URL URL::standardized() const {
    return withPath(removeDotSegments(path_));
}

URL URL::withQuery(std::optional<std::string> q) const {
    URL u = *this;
    if (q && !isEncodedText(*q, ":@/?")) q = percentEncode(*q, CharacterSet::urlQueryAllowed());
    u.query_ = std::move(q);
    u.compose();
    return u;
}

URL URL::withQueryItems(const std::vector<URLQueryItem>& items) const {
    return withQuery(queryString(items));
}

URL URL::withFragment(std::optional<std::string> f) const {
    URL u = *this;
    if (f && !isEncodedText(*f, ":@/?")) f = percentEncode(*f, CharacterSet::urlFragmentAllowed());
    u.fragment_ = std::move(f);
    u.compose();
    return u;
}

std::string URL::queryString(const std::vector<URLQueryItem>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += '&';
        out += percentEncode(items[i].name, CharacterSet::urlQueryItemAllowed());
        if (items[i].value) {
            out += '=';
            out += percentEncode(*items[i].value, CharacterSet::urlQueryItemAllowed());
        }
    }
    return out;
}

size_t URL::hash() const {
    return std::hash<std::string>{}(string_);
}

}  // namespace fnd
