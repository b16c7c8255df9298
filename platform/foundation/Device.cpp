/*
 * Builds the device description the program reports and caches one process-wide copy. load()
 * starts from defaults(), then for each property lets an environment variable override a key in
 * the resource directory's device.plist, which overrides the built-in value. Values that do not
 * parse are logged and ignored. The vendor identifier is a name-based UUID from the machine id
 * file, or else from the host name, unless an environment variable supplies one. current() loads
 * lazily under a mutex and returns copies; setCurrent() replaces the cache, or clears it with
 * nullopt so the next current() loads again.
 */
#include "platform/foundation/Device.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

namespace fnd {

namespace {

// Namespace of our vendor identifiers (a fixed random UUID).
const UUID kVendorNamespace = *UUID::parse("6D1C5F3A-7B2E-4C0D-9A41-2F8E3B5D7C19");

// Unset and empty variables both count as absent, so setting one to "" does not override the
// profile.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::string trimmed(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    return s.substr(start);
}

// Only the first line counts; a missing, empty or blank file yields nullopt.
std::optional<std::string> readFirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    line = trimmed(line);
    if (line.empty()) return std::nullopt;
    return line;
}

// The system-wide machine id file is tried before the D-Bus copy. The same id gives the same UUID
// under the fixed namespace.
UUID machineVendorIdentifier() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        if (auto id = readFirstLine(path)) return UUID::nameBased(kVendorNamespace, *id);
    }
    // host is zero-filled and gethostname gets one byte less than its size, so the name stays
    // terminated even when it is truncated. The "host:" prefix keeps host-derived names apart from
    // machine ids.
    char host[256] = {};
    std::string name = gethostname(host, sizeof host - 1) == 0 ? host : "localhost";
    log(LogLevel::Warning, "Device: no machine id; the vendor identifier is derived from the host name");
    return UUID::nameBased(kVendorNamespace, "host:" + name);
}

// "iPad8,1" -> "iPad".
std::string modelFromIdentifier(const std::string& identifier) {
    size_t end = 0;
    while (end < identifier.size() && std::isalpha(static_cast<unsigned char>(identifier[end]))) ++end;
    // An identifier without leading letters is returned whole, so "8,1" stays "8,1".
    return end ? identifier.substr(0, end) : identifier;
}

// Only the exact lowercase words are known; load() logs anything else and keeps the default.
std::optional<UserInterfaceIdiom> idiomFromText(const std::string& text) {
    if (text == "pad") return UserInterfaceIdiom::Pad;
    if (text == "phone") return UserInterfaceIdiom::Phone;
    return std::nullopt;
}

struct CurrentDevice {
    std::mutex mutex;
    std::optional<Device> device;
};

CurrentDevice& currentDevice() {
    // Allocated once and never deleted, so it stays usable during static destruction.
    static CurrentDevice* c = new CurrentDevice;
    return *c;
}

}  // namespace

std::optional<OperatingSystemVersion> OperatingSystemVersion::parse(const std::string& text) {
    // One to three dot-separated numbers: "17", "17.4", "17.4.1".
    OperatingSystemVersion v;
    int* parts[] = {&v.major, &v.minor, &v.patch};
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
        long n = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
            n = n * 10 + (text[pos++] - '0');
            // Capping each part at 100000 keeps the int conversion from overflowing. "17.4" sets
            // major 17 and minor 4, and leaves patch as the struct default.
            if (n > 100000) return std::nullopt;
        }
        *parts[i] = static_cast<int>(n);
        // Text that ends right after a number is complete. A trailing dot leaves an empty part,
        // which fails on the next pass.
        if (pos == text.size()) return v;
        if (text[pos++] != '.') return std::nullopt;
    }
    return std::nullopt;  // a fourth part, or a trailing dot
}

OperatingSystemVersion Device::operatingSystemVersion() const {
    // Text that does not parse yields a default-constructed version rather than an error.
    return OperatingSystemVersion::parse(systemVersion_).value_or(OperatingSystemVersion{});
}

// This is the built-in profile; of its values, only the vendor identifier depends on the machine.
Device Device::defaults() {
    Device d;
    d.name_ = "Larkspan Desktop";
    d.modelIdentifier_ = "iPad8,1";
    d.model_ = "iPad";
    d.systemName_ = "iPadOS";
    d.systemVersion_ = "17.4";
    d.systemBuild_ = "21E219";
    d.idiom_ = UserInterfaceIdiom::Pad;
    d.vendorIdentifier_ = machineVendorIdentifier();
    return d;
}

Device Device::load(const std::string& resourcesDirectory) {
    Device d = defaults();
    const std::string path = resourcesDirectory + "/device.plist";
    Dictionary profile;
    std::ifstream in(path, std::ios::binary);
    // A missing file logs a warning, and an unreadable or non-dictionary file logs an error. In
    // both cases profile stays empty and every lookup falls back to the defaults.
    if (!in) {
        log(LogLevel::Warning, "Device: no device profile at " + path + "; using the built-in profile");
    } else {
        Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto parsed = plist::parse(bytes);
        if (!parsed || !parsed->isDictionary()) {
            log(LogLevel::Error,
                "Device: the device profile " + path + " is unreadable (" +
                    (parsed ? std::string("not a dictionary") : parsed.error().localizedDescription()) +
                    "); using the built-in profile");
        } else {
            profile = parsed->dictionary();
        }
    }

    // The environment wins over the profile, and an empty string from either source is ignored.
    auto text = [&](const char* key, const char* envName) -> std::optional<std::string> {
        if (auto e = env(envName)) return e;
        if (auto s = profile[key].optString(); s && !s->empty()) return s;
        return std::nullopt;
    };
    if (auto v = text("DeviceName", "LARKSPAN_DEVICE_NAME")) d.name_ = *v;
    if (auto v = text("SystemName", "LARKSPAN_SYSTEM_NAME")) d.systemName_ = *v;
    if (auto v = text("SystemBuild", "LARKSPAN_SYSTEM_BUILD")) d.systemBuild_ = *v;
    // A model identifier also sets the model name. LARKSPAN_DEVICE_MODEL_NAME overrides that, and
    // the profile's Model key applies only when the identifier did not come from the environment.
    if (auto v = text("ModelIdentifier", "LARKSPAN_DEVICE_MODEL")) {
        d.modelIdentifier_ = *v;
        d.model_ = modelFromIdentifier(*v);
    }
    if (auto v = env("LARKSPAN_DEVICE_MODEL_NAME")) {
        d.model_ = *v;
    } else if (!env("LARKSPAN_DEVICE_MODEL")) {
        if (auto s = profile["Model"].optString(); s && !s->empty()) d.model_ = *s;
    }
    if (auto v = text("SystemVersion", "LARKSPAN_SYSTEM_VERSION")) {
        // A version is kept only if it parses, so operatingSystemVersion() sees either the default
        // or parsed text.
        if (OperatingSystemVersion::parse(*v)) {
            d.systemVersion_ = *v;
        } else {
            log(LogLevel::Error,
                "Device: system version \"" + *v + "\" is no version; using " + d.systemVersion_);
        }
    }
    if (auto v = text("InterfaceIdiom", "LARKSPAN_DEVICE_IDIOM")) {
        if (auto idiom = idiomFromText(*v)) {
            d.idiom_ = *idiom;
        } else {
            log(LogLevel::Error, "Device: interface idiom \"" + *v + "\" is unknown; using pad");
        }
    }
    // The vendor identifier comes only from the environment, never from the profile.
    if (auto v = env("LARKSPAN_VENDOR_ID")) {
        if (auto id = UUID::parse(*v)) {
            d.vendorIdentifier_ = *id;
        } else {
            log(LogLevel::Error, "Device: LARKSPAN_VENDOR_ID \"" + *v + "\" is no UUID; ignored");
        }
    }
    return d;
}

Device Device::current() {
    CurrentDevice& c = currentDevice();
    std::lock_guard lock(c.mutex);
    // Loading runs inside the lock, so concurrent first callers load once; each caller gets a
    // copy.
    if (!c.device) c.device = load(Bundle::main().resourcePath());
    return *c.device;
}

void Device::setCurrent(std::optional<Device> device) {
    CurrentDevice& c = currentDevice();
    std::lock_guard lock(c.mutex);
    c.device = std::move(device);
}

}  // namespace fnd
