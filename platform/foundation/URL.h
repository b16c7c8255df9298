#pragma once
// fnd::URL — a URL or relative reference (RFC 3986), such as "file:///home/me/a%20b.m4a",
// "https://user@example.com:8443/v1/items?id=7#top" or "Larkspan-1.0.soundpaste://?title=X".
//
// parse() is strict: it answers nullopt for text that is not a URL reference (characters
// outside RFC 3986, a "%" without two hex digits, a bad port or host), never a half-read
// URL. parseLenient() first percent-encodes what a user might type (blanks, non-ASCII
// text, stray "%"). The string of a parsed URL is kept as given.
//
// Accessors answer decoded text (path(), host(), user(), password(), queryItems()) or the
// text as it stands in the URL (scheme(), query(), fragment(), percentEncoded*()). A URL is
// immutable; the appending/deleting methods answer new URLs.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fnd {

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;  // nullopt for a bare name ("?flag")
    bool operator==(const URLQueryItem&) const = default;
};

class URL {
  public:
    static std::optional<URL> parse(std::string_view string);
    // Resolves a reference against a base URL (RFC 3986 section 5).
    static std::optional<URL> parse(std::string_view string, const URL& base);
    static std::optional<URL> parseLenient(std::string_view string);
    // A file URL of a path; a relative path is taken from the current directory. The
    // one-argument form asks the file system whether the path is a directory.
    static URL fileURL(std::string_view path);
    static URL fileURL(std::string_view path, bool isDirectory);

    const std::string& absoluteString() const { return string_; }
    const std::string& string() const { return string_; }

    const std::string& scheme() const { return scheme_; }  // "" for a relative reference
    bool hasScheme() const { return hasScheme_; }
    bool isFileURL() const;
    bool hasAuthority() const { return hasAuthority_; }
    std::string host() const;  // decoded, without the brackets of an IPv6 literal
    std::optional<int> port() const { return port_; }
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    // The decoded path; a trailing "/" is dropped except for the root. "" when the path
    // does not decode to UTF-8.
    std::string path() const;
    const std::string& percentEncodedPath() const { return path_; }
    bool hasDirectoryPath() const { return !path_.empty() && path_.back() == '/'; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    // "name=value" pairs split at "&" and decoded ("+" stays "+"). A part that does not
    // decode is kept as it stands.
    std::vector<URLQueryItem> queryItems() const;
    std::optional<std::string> queryValue(std::string_view name) const;

    // "/" first for an absolute path, then each decoded component.
    std::vector<std::string> pathComponents() const;
    std::string lastPathComponent() const;
    std::string pathExtension() const;

    URL appendingPathComponent(std::string_view component) const;
    URL appendingPathComponent(std::string_view component, bool isDirectory) const;
    URL deletingLastPathComponent() const;
    URL appendingPathExtension(std::string_view extension) const;
    URL deletingPathExtension() const;
    // The URL with "." and ".." segments of its path removed.
    URL standardized() const;
    // The URL with another query (encoded text), or none.
    URL withQuery(std::optional<std::string> percentEncodedQuery) const;
    URL withQueryItems(const std::vector<URLQueryItem>& items) const;
    URL withFragment(std::optional<std::string> percentEncodedFragment) const;

    bool operator==(const URL& other) const { return string_ == other.string_; }
    size_t hash() const;

    // Builds the query text of items, each name and value encoded with urlQueryItemAllowed.
    static std::string queryString(const std::vector<URLQueryItem>& items);

  private:
    URL() = default;
    void compose();
    URL withPath(std::string encodedPath) const;

    std::string string_;
    std::string scheme_;
    bool hasScheme_ = false;
    bool hasAuthority_ = false;
    std::optional<std::string> user_, password_;  // encoded
    std::string host_;                            // encoded, brackets kept
    std::optional<int> port_;
    std::string path_;  // encoded
    std::optional<std::string> query_, fragment_;
};

}  // namespace fnd

template <>
struct std::hash<fnd::URL> {
    size_t operator()(const fnd::URL& u) const { return u.hash(); }
};
