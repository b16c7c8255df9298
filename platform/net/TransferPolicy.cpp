/*
 * Holds each transfer of a session to fixed limits on body size, status range, redirects and time,
 * keeping no state beyond the Limits given at construction. Each method is a check or a builder
 * over the request and answer passed in. isRedirect() picks out the answers that count as
 * redirects, and propose() builds the next request from one. refuseHop() and allowsHop() judge
 * whether a hop may go. crossesOrigin() and fieldsKeptAcrossOrigins() decide which request fields
 * travel on, and deadline() and expired() turn the idle and total limits into times.
 */
#include "platform/net/TransferPolicy.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace net {

namespace {

bool TransferPolicyKeptAcrossOrigins(std::string_view name) {
    // The length is compared first, so "Accept" does not match "Accept-Encoding" on a shared
    // prefix. The name need not end in a NUL, so strncasecmp is bounded by its size.
    for (const char* kept : kFieldsKeptAcrossOrigins)
        if (name.size() == std::strlen(kept) && strncasecmp(name.data(), kept, name.size()) == 0) return true;
    return false;
}

// Scheme, host and port, the port made explicit.
std::string TransferPolicyOrigin(const fnd::URL& url) {
    // Scheme and host are lowercased so that letter case never makes two origins differ.
    std::string scheme = url.scheme();
    for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string host = url.host();
    for (auto& c : host) c = char(std::tolower(static_cast<unsigned char>(c)));
    const int port = url.port() ? *url.port() : (scheme == "https" ? 443 : 80);
    return scheme + "://" + host + ":" + std::to_string(port);
}

// Both propose() and refuseHop() report a hop that leaves HTTPS through this one error.
fnd::Error TransferPolicyInsecureHop(const std::optional<fnd::URL>& url) {
    return urlError(URLErrorAppTransportSecurityRequiresSecureConnection, url,
                    "A redirect from HTTPS to an insecure URL is not followed.");
}

}  // namespace

fnd::Error TransferPolicy::bodyTooLarge(const Response& answer, const std::optional<fnd::URL>& url) const {
    // Only the presence of Content-Encoding is checked, not its value, to choose the decoding
    // error over the length error.
    const bool encoded = answer.headers.contains("Content-Encoding");
    return urlError(encoded ? URLErrorCannotDecodeContentData : URLErrorDataLengthExceedsMaximum, url,
                    "The response body is larger than the task takes.");
}

fnd::Error TransferPolicy::malformedStatus(const std::optional<fnd::URL>& url) const {
    return urlError(URLErrorBadServerResponse, url, "The answer's status is outside 100-599.");
}

bool TransferPolicy::isRedirect(int status, const HeaderFields& fields) {
    // A 3xx without Location, and any 304, is an ordinary answer rather than a redirect.
    return status >= 300 && status < 400 && status != 304 && fields.contains("Location");
}

bool TransferPolicy::isSecure(const fnd::URL& url) {
    return strcasecmp(url.scheme().c_str(), "https") == 0;
}

TransferPolicy::Proposal TransferPolicy::propose(const Request& current, const Response& answer,
                                                 const std::optional<fnd::Data>& body, bool secure) const {
    Proposal proposal;
    auto location = answer.headers.value("Location");
    // Location is resolved against the current URL. A missing Location, a request without a URL,
    // or a Location that does not parse all leave the proposal with neither request nor error.
    auto target = location && current.url ? fnd::URL::parse(*location, *current.url) : std::nullopt;
    if (!target) return proposal;
    // The HTTPS check comes before the copy, so an insecure target never yields a request.
    if (secure && !isSecure(*target)) {
        proposal.error = TransferPolicyInsecureHop(target);
        return proposal;
    }
    // The copy carries over every header, the timeout and the method, and only the URL changes
    // here.
    Request proposed = current;
    proposed.url = *target;
    const int status = answer.statusCode;
    // 301, 302 and 303 turn a POST into a GET without a body; 303 any method but HEAD.
    if ((status == 303 && proposed.method != "HEAD") ||
        ((status == 301 || status == 302) && proposed.method == "POST")) {
        // For example, a POST answered with 301 becomes a GET and a PUT answered with 303 becomes
        // a GET, while a PUT answered with 301 and a HEAD answered with 303 stay as they are.
        proposed.method = "GET";
        // The body and the fields that describe it are dropped together, so a GET never claims a
        // length or type for content it does not carry.
        proposed.body.reset();
        proposed.headers.remove("Content-Type");
        proposed.headers.remove("Content-Length");
        proposed.headers.remove("Content-Encoding");
    } else if (!proposed.body) {
        // The body goes on with the method (307, 308, or a delegate keeping the POST).
        proposed.body = body;
    }
    proposal.request = std::move(proposed);
    return proposal;
}

std::optional<fnd::Error> TransferPolicy::refuseHop(const Request& next, bool secure, bool sendsBody,
                                                    bool bodyFromFile) const {
    // A next request without a URL is refused with the same insecure-hop error.
    if (!next.url || (secure && !isSecure(*next.url))) return TransferPolicyInsecureHop(next.url);
    // A body is kept only by a method other than GET or HEAD that still has one in memory or from
    // a file.
    const bool keepsBody =
        next.method != "GET" && next.method != "HEAD" && (next.body.has_value() || bodyFromFile);
    // Only a task that sends a body is held to this rule, so a bodiless task may change its method
    // freely.
    if (sendsBody && !keepsBody)
        return urlError(URLErrorBadServerResponse, next.url, "The redirect would drop the request body.");
    return std::nullopt;
}

bool TransferPolicy::crossesOrigin(const fnd::URL& from, const fnd::URL& to) {
    return TransferPolicyOrigin(from) != TransferPolicyOrigin(to);
}

HeaderFields TransferPolicy::fieldsKeptAcrossOrigins(const HeaderFields& fields) {
    HeaderFields kept;
    for (const auto& [name, value] : fields)
        if (TransferPolicyKeptAcrossOrigins(name)) kept.set(name, value);
    return kept;
}

double TransferPolicy::deadline(const Request& request, double started, double lastActivity) const {
    // The earlier of the idle and the total limit wins: started 0, last activity 25, idle 30 and
    // total 50 give min(55, 50) = 50.
    return std::min(lastActivity + idleLimit(request), started + limits_.totalSeconds);
}

bool TransferPolicy::expired(const Request& request, double started, double lastActivity, double now) const {
    // A timer fires at the deadline itself; a nanosecond's slack absorbs rounding.
    constexpr double kSlack = 1e-9;
    // Either limit alone ends the transfer, with the slack added to both elapsed times.
    return now - lastActivity + kSlack >= idleLimit(request) || now - started + kSlack >= limits_.totalSeconds;
}

}  // namespace net
