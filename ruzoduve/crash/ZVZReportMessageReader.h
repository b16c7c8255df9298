#pragma once
// ZVZReportMessageReader — reads a crash report message back (for the collector that stands
// in for the crash service, and for tests). The bytes come from the network: every length
// is checked, and a message larger than the caller's limit, or one that is no report,
// gives nullopt with nanopb's reason.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ZVZDecodedReport {
    struct File {
        std::string name;
        std::string contents;
    };
    std::string sdkVersion, zavAppID, installationUUID, buildVersion, displayVersion;
    int32_t platform = 0;
    bool hasPayload = false;
    std::vector<File> files;
};

class ZVZReportMessageReader {
  public:
    static std::optional<ZVZDecodedReport> decode(const uint8_t* bytes, size_t size,
                                                  std::string* error = nullptr,
                                                  size_t maxBytes = size_t(64) << 20);
};
