/*
 * Checks HostMachine::read against pretend roots that hold chosen DMI, device-tree and os-release
 * files, and checks current() on the real machine. One table drives all the pretend cases through
 * a single fixture root. The root is emptied before each case so that one case's files never feed
 * the next.
 */
#include "platform/foundation/HostMachine.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/testing/PretendRoot.h"

namespace {

// A pretend root holding the files a machine's name is read from; removed afterwards.
class HostMachineRoot : public fndtest::PretendRoot {
  protected:
    // The fixture's root and its write() come from PretendRoot; "lk-host" is the name it is given.
    HostMachineRoot() : PretendRoot("lk-host") {}
};

struct HostMachineCase {
    const char* what;
    std::map<std::string, std::string> files;
    const char* model;
    const char* system;
};

// The four cases walk each fallback in turn: full DMI, a product already naming its maker with
// only usr/lib/os-release, placeholders with a device-tree model, and no files at all.
TEST_F(HostMachineRoot, NamesTheComputerAndItsSystemFromWhatTheMachineSays) {
    const std::string dmi = "sys/devices/virtual/dmi/id/";
    const std::vector<HostMachineCase> cases = {
        {"firmware maker and product",
         {{dmi + "sys_vendor", "LENOVO\n"}, {dmi + "product_name", "20XW004GGE\n"},
          {"etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"}},
         "LENOVO 20XW004GGE", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-13-amd64"},
        {"product that already names its maker",
         {{dmi + "sys_vendor", "Dell Inc."}, {dmi + "product_name", "Dell Inc. XPS 13 9310"},
          {"usr/lib/os-release", "NAME=Fedora\nVERSION='39 (Workstation Edition)'\n"}},
         "Dell Inc. XPS 13 9310", "Fedora 39 (Workstation Edition), Linux 6.1.0-13-amd64"},
        {"placeholders left out, a board's device-tree model instead",
         {{dmi + "sys_vendor", "To be filled by O.E.M."}, {dmi + "product_name", "System Product Name"},
          {"proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31)}},
         "Raspberry Pi 4 Model B Rev 1.4", "Linux, Linux 6.1.0-13-amd64"},
        {"nothing known", {}, "x86_64 computer", "Linux, Linux 6.1.0-13-amd64"},
    };
    for (const HostMachineCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Without this clearing, the placeholder case would still see the first case's
        // etc/os-release and report "Debian GNU/Linux 12 (bookworm)" instead of "Linux".
        for (auto& entry : std::filesystem::directory_iterator(root, ec)) std::filesystem::remove_all(entry.path(), ec);
        for (const auto& [path, content] : c.files) write(path, content);
        // Fixed kernel and architecture strings make the expected texts independent of the machine
        // running the test.
        fnd::HostMachine m = fnd::HostMachine::read(root, "6.1.0-13-amd64", "x86_64");
        EXPECT_EQ(m.model(), c.model);
        EXPECT_EQ(m.system(), c.system);
    }
}

TEST(HostMachine, ThisMachineIsNeverATablet) {
    const fnd::HostMachine& m = fnd::HostMachine::current();
    EXPECT_FALSE(m.model().empty());
    // Whenever uname succeeds, the system text contains ", Linux " plus the kernel release,
    // whatever os-release says.
    EXPECT_NE(m.system().find("Linux"), std::string::npos);
    EXPECT_EQ(m.model().find("iPad"), std::string::npos);
    EXPECT_EQ(m.system().find("iOS"), std::string::npos);
}

}  // namespace
