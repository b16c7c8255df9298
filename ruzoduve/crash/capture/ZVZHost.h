#pragma once
// Facts about the device for the metadata record and the request headers. The model,
// OS version and OS build are the phone profile's (fnd::Device); the page size and the
// hardware model ("hw.model", the DMI product name) are the host's (crashrt).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Device.h"

struct ZVZFile;
struct ZVZHostReadOnlyContext;

// pageSize and documentDirectoryPath (copied into the read-only class).
void ZVZHostInitialize(ZVZHostReadOnlyContext* host);
// The host's page size clamped to 4,096 ... 16,384. Async-signal-safe.
size_t ZVZHostGetPageSize();
// A reported page size clamped to 4,096 ... 16,384; one that could not be read (0) gives
// 16,384 and a WARN line in the report's log.
size_t ZVZHostClampPageSize(size_t pageSize);
// Never translated on this platform.
bool ZVZHostIsRosettaTranslated();
fnd::OperatingSystemVersion ZVZHostGetOSVersion();
// "%ld.%ld.%ld" of the OS version.
std::string ZVZHostOSDisplayVersion();
// The OS build ("kern.osversion"); nullopt when the profile has none.
std::optional<std::string> ZVZHostOSBuildVersion();
// The model identifier ("hw.machine", e.g. "iPad8,1"); nullopt when the profile has none.
std::optional<std::string> ZVZHostModelInfo();
// The hardware model ("hw.model"), "(failed)" when unreadable.
std::string ZVZHostHardwareModel();
// The current locale's identifier ("en_US") from the environment's language settings.
std::string ZVZHostLocaleIdentifier();
// The "host" section of the metadata record.
bool ZVZHostWriteMetadata(ZVZFile* file);
