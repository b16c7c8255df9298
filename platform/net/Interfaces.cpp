/*
 * Supplies this host's interface addresses either from the system through getifaddrs, read afresh
 * on each call, or from a FixedInterfaceTable filled by hand. addressesOf and isLocalAddress are
 * written once on the base class over the virtual addresses(), so they work the same on either
 * table. current() and setCurrent() share one process-wide slot under gMutex, and an empty slot
 * falls back to the shared system table.
 */
#include "platform/net/Interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <mutex>

#include "platform/foundation/Log.h"

namespace net {
namespace {

class SystemInterfaceTable : public InterfaceTable {
  public:
    // Nothing is cached: each call walks the whole list again, so a change to the interfaces shows
    // on the next call.
    std::optional<std::vector<InterfaceAddress>> addresses() const override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return std::nullopt;
        std::vector<InterfaceAddress> out;
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
            // The byte length passed to fromSockaddr; entries of any family other than IPv4 and
            // IPv6 are skipped right after, before it is used.
            const socklen_t len =
                i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
            if (auto a = SocketAddress::fromSockaddr(i->ifa_addr, len)) out.push_back({i->ifa_name, *a});
        }
        // Freed on every path once getifaddrs has succeeded, including when no entry was kept.
        freeifaddrs(list);
        return out;
    }

    // Takes the first link-level (AF_PACKET) entry of the named interface whose address is exactly
    // 6 bytes long; an interface with only other lengths yields nullopt.
    std::optional<HardwareAddress> hardwareAddress(const std::string& name) const override {
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return std::nullopt;
        std::optional<HardwareAddress> found;
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || name != i->ifa_name) continue;
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
            if (ll->sll_halen != 6) continue;
            HardwareAddress h;
            std::memcpy(h.data(), ll->sll_addr, 6);
            found = h;
            break;
        }
        freeifaddrs(list);
        return found;
    }
};

std::mutex gMutex;
std::shared_ptr<const InterfaceTable>& gCurrent() {
    // Allocated on the heap and never freed, so the slot is not destroyed at exit whatever order
    // statics are torn down in.
    static auto* current = new std::shared_ptr<const InterfaceTable>;
    return *current;
}

}  // namespace

std::vector<SocketAddress> InterfaceTable::addressesOf(const std::string& interfaceName) const {
    std::vector<SocketAddress> out;
    if (auto all = addresses())
        for (const auto& a : *all)
            if (a.name == interfaceName) out.push_back(a.address);
    return out;
}

// A table that cannot be read counts as not local; otherwise each entry is compared through
// sameHost until one matches.
bool InterfaceTable::isLocalAddress(const SocketAddress& address) const {
    auto all = addresses();
    if (!all) return false;
    for (const auto& a : *all)
        if (a.address.sameHost(address)) return true;
    return false;
}

std::shared_ptr<const InterfaceTable> InterfaceTable::system() {
    static const auto table = std::make_shared<SystemInterfaceTable>();
    return table;
}

std::shared_ptr<const InterfaceTable> InterfaceTable::current() {
    std::lock_guard lock(gMutex);
    // An installed table wins; a slot that was never set, or was reset with nullptr, yields the
    // shared system table.
    return gCurrent() ? gCurrent() : system();
}

void InterfaceTable::setCurrent(std::shared_ptr<const InterfaceTable> table) {
    std::lock_guard lock(gMutex);
    gCurrent() = std::move(table);
}

FixedInterfaceTable& FixedInterfaceTable::add(std::string name, SocketAddress address) {
    // The port is forced to 0 so the entries follow the InterfaceAddress rule that stored
    // addresses carry no port.
    address.setPort(0);
    addresses_.push_back({std::move(name), address});
    return *this;
}

FixedInterfaceTable& FixedInterfaceTable::setHardwareAddress(std::string name, HardwareAddress address) {
    hardware_[std::move(name)] = address;
    return *this;
}

std::shared_ptr<FixedInterfaceTable> FixedInterfaceTable::failing() {
    auto t = std::make_shared<FixedInterfaceTable>();
    // Only addresses() fails; hardwareAddress() still answers from the map.
    t->failing_ = true;
    return t;
}

std::optional<std::vector<InterfaceAddress>> FixedInterfaceTable::addresses() const {
    if (failing_) return std::nullopt;
    return addresses_;
}

std::optional<HardwareAddress> FixedInterfaceTable::hardwareAddress(const std::string& name) const {
    auto it = hardware_.find(name);
    if (it == hardware_.end()) return std::nullopt;
    return it->second;
}

std::string hardwareAddressString(const HardwareAddress& a) {
    // Uppercase two-digit hex per byte: bytes 0x02, 0xab, 0, 0, 0, 0x01 give "02:AB:00:00:00:01".
    return fnd::format("%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace net
