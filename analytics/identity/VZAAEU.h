#pragma once
// VZAAEU — what the analytics library runs on: whether the OS is supported, whether the
// app came from the App Store, sandbox receipts, simulator, app extension, device model.
//
// What a caller may rely on:
// - Every input comes through VDUAppEnvironmentUtil's probes (the OS version and model are
//   the process's fnd::Device); tests install their own with setProbes().
// - Only the OS major version, the device model and the executable's encryption flag are
//   cached (once per probe set); everything else is read at each call. Our ELF executable
//   carries no Mach-O image, so the flag is false here.
// - Thread-safe; nothing raises.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

class VZAAEU {
  public:
    // Replaces the probes and forgets the cached answers (nullopt: the process's probes).
    static void setProbes(std::optional<VDUAppEnvironmentUtil::Probes> probes);

    // The OS major version is above 7.
    static bool isOSSupported();
    static int osMajorVersion();
    // The receipt's path; nullopt on an unsupported OS or when the Info.plist switch
    // "RuzoduveAppStoreReceiptURLCheckEnabled" is a number whose value is NO.
    static std::optional<std::string> appStoreRURL();
    // The receipt is a sandbox receipt (its last path component is "sandboxReceipt").
    static bool isASRS();
    static std::optional<std::string> deviceModel();
    // The simulator: a model of "x86_64" or "i386".
    static bool isNOD();
    // Installed from the App Store.
    static bool isFAS();
    static std::string systemVersion();
    // The main bundle is an app extension (".appex").
    static bool isAEX();
    // The application object: none inside an app extension; otherwise what the application
    // class answers to "sharedApplication", when it is registered and answers it. Only
    // looks the object up; callers use it on the main thread.
    static std::shared_ptr<fnd::Object> sharedApplication();
};
