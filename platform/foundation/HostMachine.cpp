/*
 * Names the machine from a few small files under a root: the firmware's DMI vendor and product,
 * else a device-tree board model, else the architecture, and the distribution from os-release plus
 * the kernel release. read() does the work from a given root, which lets tests point it at a
 * pretend tree. current() calls it once on "/" with uname's values and keeps the result for the
 * life of the process. Every file read is bounded and tolerates absence, so a missing file only
 * moves the choice to the next fallback.
 */
#include "platform/foundation/HostMachine.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <sstream>

namespace fnd {

namespace {

// The first line of a small text file, trimmed; empty when it cannot be read. Device-tree
// strings end in a NUL, which is dropped with the rest of the trailing blanks.
std::string hostMachineFirstLine(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::array<char, 256> buf{};
    // At most 255 bytes are read, which is enough for one short line; the array's last byte is
    // never filled.
    in.read(buf.data(), std::streamsize(buf.size() - 1));
    std::string text(buf.data(), size_t(in.gcount()));
    // When there is no line break, find_first_of gives npos and substr keeps the whole text.
    text = text.substr(0, text.find_first_of("\n\r"));
    while (!text.empty() && (std::isspace(static_cast<unsigned char>(text.back())) || text.back() == '\0'))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// What firmware writes where it knows nothing.
bool hostMachineIsPlaceholder(const std::string& text) {
    static constexpr std::array<const char*, 8> kPlaceholders = {
        "to be filled by o.e.m.", "system product name", "system manufacturer", "default string",
        "not specified", "not applicable", "none", "o.e.m."};
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // An empty or unreadable value counts as a placeholder, so callers treat "missing" and
    // "meaningless" alike.
    if (lower.empty()) return true;
    // The match is exact after lower-casing, so "None" matches but "None Inc." does not.
    return std::any_of(kPlaceholders.begin(), kPlaceholders.end(), [&](const char* p) { return lower == p; });
}

// The value of `key` in an os-release file, without its quotes.
std::string hostMachineOsReleaseValue(const std::string& content, const std::string& key) {
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        // This is a prefix test: only a line beginning with exactly "KEY=" matches, so "NAME" does
        // not pick up "PRETTY_NAME=". The first matching line wins.
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // Only a matching pair of outer quotes is stripped: 'VERSION='39 (Workstation Edition)''
        // gives 39 (Workstation Edition). Escapes inside the value are left as they are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string hostMachineReadAll(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    // The read is capped at 64 KiB, and the string is shrunk to the bytes actually read.
    std::string content(64 * 1024, '\0');
    in.read(content.data(), std::streamsize(content.size()));
    content.resize(size_t(in.gcount()));
    return content;
}

}  // namespace

const HostMachine& HostMachine::current() {
    static const HostMachine* machine = [] {
        struct utsname names {};
        std::string release, architecture;
        // If uname fails, both strings stay empty, so the model falls back to "unknown computer"
        // and the system gets no kernel suffix.
        if (uname(&names) == 0) {
            release = names.release;
            architecture = names.machine;
        }
        return new HostMachine(read("/", release, architecture));
    }();
    return *machine;
}

HostMachine HostMachine::read(const std::string& root, const std::string& kernelRelease,
                              const std::string& architecture) {
    std::string base = root;
    // The base always ends in '/', so "/tmp/x" and "/tmp/x/" build the same paths.
    if (base.empty() || base.back() != '/') base += '/';
    HostMachine m;

    const std::string dmi = base + "sys/devices/virtual/dmi/id/";
    std::string vendor = hostMachineFirstLine(dmi + "sys_vendor");
    std::string product = hostMachineFirstLine(dmi + "product_name");
    if (hostMachineIsPlaceholder(vendor)) vendor.clear();
    if (hostMachineIsPlaceholder(product)) product.clear();
    // The vendor is added only when the product does not already start with it: "LENOVO" with
    // "20XW004GGE" gives "LENOVO 20XW004GGE", while "Dell Inc." with "Dell Inc. XPS 13 9310" gives
    // the product alone.
    if (!vendor.empty() && !product.empty())
        m.model_ = product.rfind(vendor, 0) == 0 ? product : vendor + " " + product;
    else
        m.model_ = !product.empty() ? product : vendor;
    // The device tree is consulted only when neither DMI field gave anything usable.
    if (m.model_.empty()) {
        std::string board = hostMachineFirstLine(base + "proc/device-tree/model");
        if (!hostMachineIsPlaceholder(board)) m.model_ = board;
    }
    if (m.model_.empty()) m.model_ = (architecture.empty() ? std::string("unknown") : architecture) + " computer";

    std::string osRelease = hostMachineReadAll(base + "etc/os-release");
    // The usr/lib file is read only when etc/os-release is missing or empty.
    if (osRelease.empty()) osRelease = hostMachineReadAll(base + "usr/lib/os-release");
    std::string system = hostMachineOsReleaseValue(osRelease, "PRETTY_NAME");
    if (system.empty()) {
        std::string name = hostMachineOsReleaseValue(osRelease, "NAME");
        std::string version = hostMachineOsReleaseValue(osRelease, "VERSION");
        system = version.empty() ? name : name + " " + version;
    }
    if (system.empty()) system = "Linux";
    // The kernel part is appended to every system name, the "Linux" fallback included, giving for
    // example "Linux, Linux 6.1.0-13-amd64".
    if (!kernelRelease.empty()) system += ", Linux " + kernelRelease;
    m.system_ = system;
    return m;
}

}  // namespace fnd
