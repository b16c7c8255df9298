#pragma once
// VDUAppEnvironmentUtil — what the SDK components ask about the running app and device.
//
// What a caller may rely on:
// - The device model and system version are the process's fnd::Device (a phone OS
//   device, never the Linux host), so isSimulator() is false on a real profile.
// - isFromAppStore(): false in the simulator or with a sandbox receipt; true when the
//   bundle directory holds "SC_Info"; else true exactly when the executable carries an
//   encryption command with a non-zero crypt ID and the bundle has no
//   "embedded.mobileprovision". The executable's flag is read from its Mach-O load
//   commands (bounded by the header's sizes and by the bytes read); an ELF executable, as
//   here, is not encrypted.
// - Every input comes through a probe (Probes) that tests may replace; the two cached
//   answers (encryption flag, device model) are computed once per probe set.
// - Thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

class VDUAppEnvironmentUtil {
  public:
    struct Probes {
        // The first bytes of the main executable (at most kExecutableHeaderBytes).
        std::function<fnd::Data()> executableHeader;
        // The main bundle's directory.
        std::function<std::string()> bundlePath;
        // The App Store receipt's path (store::ReceiptLocation), nullopt when there is none.
        std::function<std::optional<std::string>()> receiptPath;
        // A value of the main bundle's Info.plist.
        std::function<fnd::Value(std::string_view)> infoValue;
        // Whether a file exists at a path.
        std::function<bool(const std::string&)> fileExists;
        // The path of a bundle resource (name, type), nullopt when absent.
        std::function<std::optional<std::string>(std::string_view, std::string_view)> resourcePath;
        // Device model identifier and system version.
        std::function<std::optional<std::string>()> deviceModel;
        std::function<std::string()> systemVersion;
        // Whether a class of this name exists at run time.
        std::function<bool(std::string_view)> classExists;
        // Whether the process runs as a phone app on a desktop.
        std::function<bool()> isAppOnMac;
    };
    static constexpr size_t kExecutableHeaderBytes = 64 * 1024;

    // The probes of the real process.
    static Probes defaultProbes();
    // Replaces the probes and forgets the cached answers (tests); resetProbes() restores.
    static void setProbes(Probes probes);
    static void resetProbes();

    static bool isFromAppStore();
    static bool isAppStoreReceiptSandbox();
    static bool isSimulator();
    static std::optional<std::string> deviceModel();
    static std::string systemVersion();
    static bool isAppExtension();
    static bool isIOS7OrHigher() { return true; }
    static bool hasSwiftRuntime();
    static std::string applePlatform();
    static std::string deploymentType() { return "libbundle"; }

    // Whether a Mach-O executable image carries an encryption command with a non-zero
    // crypt ID. Anything that is not a complete little-endian Mach-O executable header,
    // or load commands that leave their declared bounds, answers false.
    static bool isMachOExecutableEncrypted(std::span<const uint8_t> image);
};
