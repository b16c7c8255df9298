#pragma once
// fnd::HostMachine — the computer the program really runs on, as a person would name it:
// its maker and model, and its operating system with the kernel's release. This is what
// the user reads and sends (a support message), unlike fnd::Device, the tablet profile
// the SDKs' code paths see.
//
// What a caller may rely on:
// - model(): the firmware's maker and product ("LENOVO 20XW004GGE"), else the board's model
//   of a device tree ("Raspberry Pi 4 Model B Rev 1.4"), else a computer of the processor's
//   architecture ("x86_64 computer"); never empty. Placeholder texts that firmware writes
//   where it knows nothing ("To be filled by O.E.M.", "System Product Name", …) are left out.
// - system(): the distribution's PRETTY_NAME from os-release (NAME and VERSION when it has
//   none, "Linux" when neither file is readable), then ", Linux " and the kernel's release
//   ("Debian GNU/Linux 12 (bookworm), Linux 6.1.0-13-amd64"); never empty.
// - Reading never fails and reads at most a few small files; any thread.

#include <string>

namespace fnd {

class HostMachine {
  public:
    // This machine (read once, then kept).
    static const HostMachine& current();
    // The machine seen under `root` ("/" for the real one): root/sys/devices/virtual/dmi/id,
    // root/proc/device-tree/model, root/etc/os-release (root/usr/lib/os-release), with the
    // kernel release and architecture given (tests pass their own).
    static HostMachine read(const std::string& root, const std::string& kernelRelease, const std::string& architecture);

    const std::string& model() const { return model_; }
    const std::string& system() const { return system_; }

  private:
    std::string model_, system_;
};

}  // namespace fnd
