#include "pavirel/util/DBRegistryName.h"

#include <algorithm>
#include <vector>

#include "platform/foundation/Utf8.h"

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    size_t pos = 0;
    while (pos < text.size()) {
        if (auto cp = fnd::utf8::decode(text, pos)) {
            out.push_back(*cp);
        } else {
            out.push_back(0xFFFD);
            ++pos;
        }
    }
    return out;
}

size_t utf16Length(const std::vector<char32_t>& cps) {
    size_t n = 0;
    for (char32_t c : cps) n += c > 0xFFFF ? 2 : 1;
    return n;
}

// The longest run of whole code points from the start that takes at most `units` UTF-16
// units, and whether it is shorter than the text.
std::string prefix(const std::vector<char32_t>& cps, size_t units, bool& cut) {
    std::string out;
    size_t used = 0, i = 0;
    for (; i < cps.size(); ++i) {
        size_t w = cps[i] > 0xFFFF ? 2 : 1;
        if (used + w > units) break;
        used += w;
        fnd::utf8::append(out, cps[i]);
    }
    cut = i < cps.size();
    return out;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

}  // namespace

std::string DBRegistryNameForPeer(std::string_view appName, std::string_view deviceName, int collisionIndex) {
    std::vector<char32_t> app = codePoints(appName), device = codePoints(deviceName);
    const long n = long(utf16Length(app)), d = long(utf16Length(device));
    const long m = std::min(d, 10L);
    long budget = n + d;
    bool first = true;
    while (true) {
        long deviceLength = std::max(m, budget - n);
        long appLength = budget - n >= m ? n : std::max(0L, budget - m);
        bool appCut = false, deviceCut = false;
        std::string appPart = prefix(app, size_t(appLength), appCut);
        std::string devicePart = prefix(device, size_t(deviceLength), deviceCut);
        if (appCut) appPart += kEllipsis;
        if (deviceCut) devicePart += kEllipsis;
        devicePart = replaceAll(replaceAll(std::move(devicePart), "(", "%28"), ")", "%29");
        if (collisionIndex >= 2) devicePart += " " + std::to_string(collisionIndex);
        std::string candidate = appPart + " (" + devicePart + ")";
        --budget;
        if (candidate.size() < kDBRegistryNameLimit || budget < 1) return candidate;
        // Every UTF-16 unit of the two parts is at least one UTF-8 byte and at most two
        // units are lost to a whole surrogate pair at each cut, so budgets from 66 up
        // cannot give a name under 64 bytes: skip them (very long names stay linear).
        if (first) budget = std::min(budget, long(kDBRegistryNameLimit) + 2);
        first = false;
    }
}

std::optional<DBRegistryNameParts> DBParseRegistryName(std::string_view serviceName) {
    size_t open = serviceName.rfind(" (");
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view rest = serviceName.substr(open + 2);
    if (rest.empty()) return std::nullopt;
    // Drop the last code point (taken to be the closing parenthesis), never half of one.
    size_t last = rest.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(rest[last]) & 0xC0) == 0x80) --last;
    std::string device(rest.substr(0, last));
    device = replaceAll(replaceAll(std::move(device), "%28", "("), "%29", ")");
    return DBRegistryNameParts{std::string(serviceName.substr(0, open)), std::move(device)};
}
