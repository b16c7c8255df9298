#pragma once
// net::InterfaceTable — this host's network interfaces as the bus sees them: their IPv4
// and IPv6 addresses and their hardware addresses.
//
// The table in force is injectable: tests (and a demo of a "remote" app on one host)
// install a FixedInterfaceTable so that a service's addresses count as another device's,
// or so that an interface "en0" with a hardware address exists. current() is the system's
// table unless one has been installed. Thread-safe.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/SocketAddress.h"

namespace net {

using HardwareAddress = std::array<uint8_t, 6>;

struct InterfaceAddress {
    std::string name;
    SocketAddress address;  // port 0
};

class InterfaceTable {
  public:
    virtual ~InterfaceTable() = default;
    // Every IPv4 and IPv6 address of every interface that is up; nullopt when the system
    // cannot be asked.
    virtual std::optional<std::vector<InterfaceAddress>> addresses() const = 0;
    // The hardware (link-level) address of the named interface, nullopt when it has none.
    virtual std::optional<HardwareAddress> hardwareAddress(const std::string& interfaceName) const = 0;

    // The addresses of one interface, in the table's order.
    std::vector<SocketAddress> addressesOf(const std::string& interfaceName) const;
    // Whether `address` (port ignored) is one of this host's.
    bool isLocalAddress(const SocketAddress& address) const;

    static std::shared_ptr<const InterfaceTable> current();
    // nullptr restores the system's table.
    static void setCurrent(std::shared_ptr<const InterfaceTable> table);
    static std::shared_ptr<const InterfaceTable> system();
};

class FixedInterfaceTable : public InterfaceTable {
  public:
    FixedInterfaceTable() = default;
    FixedInterfaceTable& add(std::string name, SocketAddress address);
    FixedInterfaceTable& setHardwareAddress(std::string name, HardwareAddress address);
    // A table whose addresses() fails, as when the system cannot be asked.
    static std::shared_ptr<FixedInterfaceTable> failing();

    std::optional<std::vector<InterfaceAddress>> addresses() const override;
    std::optional<HardwareAddress> hardwareAddress(const std::string& interfaceName) const override;

  private:
    std::vector<InterfaceAddress> addresses_;
    std::map<std::string, HardwareAddress> hardware_;
    bool failing_ = false;
};

// "%02X:%02X:%02X:%02X:%02X:%02X".
std::string hardwareAddressString(const HardwareAddress& address);

}  // namespace net
