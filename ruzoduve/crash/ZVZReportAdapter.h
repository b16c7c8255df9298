#pragma once
// ZVZReportAdapter — turns a prepared report folder into the crash report message
// (vodade.zerozidevez.Report, ZVZReportMessage.proto), the payload of one telemetry event.
//
// What a caller may rely on:
// - At creation it reads the folder's metadata (identity, host and application sections,
//   every line merged in order) and lists the record files ("*.zvzrecord" and
//   "*.symbolicated", compared case-insensitively; "sdk.log" and other files stay behind),
//   sorted case-insensitively by full path. It does not read the files' contents.
// - protoReport() builds the message (protoFilesPayload() its files part), whose texts and
//   file contents are encoded by callbacks reading this adapter and the folder: encode it
//   while the adapter lives. transportBytes() encodes protoReport() twice (size, then
//   bytes), streaming each file's contents from disk in both passes: a folder is never held
//   in memory whole.
// - Every bytes field is written, empty ones too; a platform of 0 (anything but "ios",
//   "tvos" or "mac", compared lower-cased) is left out, as proto3 does.
// - A file that cannot be opened when the adapter is made goes with empty contents (one
//   error line). Any failure while encoding (a file changed or vanished since, a read
//   error) gives no bytes at all, so a partial message is never stored as a report: the
//   transport refuses the event and the folder stays where it is for the next launch.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZVZReportMessage.pb.h"
#include "platform/foundation/Value.h"
#include "ruzoduve/crash/ZVZInstallIDSource.h"
#include "ruzoduve/crash/ZVZRecordApplication.h"
#include "ruzoduve/crash/ZVZRecordHost.h"
#include "ruzoduve/crash/ZVZRecordIdentity.h"
#include "ruzoduve/data_transport/ZVRCOREvent.h"

// The text a metadata value is sent as: absent → "", a JSON null → "" (with an error line),
// a string → itself, a number → its decimal text.
std::string ZVZEncodeString(const std::optional<fnd::Value>& value);

class ZVZReportAdapter : public ZVRCOREventDataObject {
  public:
    // One record file of the message.
    struct File {
        std::string path;
        std::string name;  // last path component
        bool readable = true;
    };

    ZVZReportAdapter(std::string folderPath, std::string vodadeAppID,
                     std::shared_ptr<const ZVZInstallIDSource> installIDModel);

    std::optional<fnd::Data> transportBytes() override;
    // The message with every field set, its texts taken now (the install ID as the model
    // answers it at this moment).
    vodade_zerozidevez_Report protoReport();
    // The record files in order, each with its name and its contents read when encoded.
    vodade_zerozidevez_FilesPayload protoFilesPayload() const;

    static fnd::Dictionary combinedDictionariesFromFilePath(const std::string& path);
    static fnd::Array dictionariesFromEachLineOfFile(const std::string& path);
    // "ios" 1, "tvos" 2, "mac" 5 (lower-cased first), 0 otherwise.
    static int32_t protoPlatformFromString(const std::optional<fnd::Value>& platform);
    std::vector<std::string> zvzRecordFilePaths() const;

    bool hasCrashed() const { return false; }
    const std::string& folderPath() const { return folderPath_; }
    const std::string& vodadeAppID() const { return vodadeAppID_; }
    const std::shared_ptr<const ZVZInstallIDSource>& installIDModel() const { return installIDModel_; }
    const ZVZRecordIdentity& identity() const { return identity_; }
    const ZVZRecordHost& host() const { return host_; }
    const ZVZRecordApplication& application() const { return application_; }
    const std::vector<File>& files() const { return files_; }

  private:
    std::string folderPath_;
    std::string vodadeAppID_;
    std::shared_ptr<const ZVZInstallIDSource> installIDModel_;
    ZVZRecordIdentity identity_;
    ZVZRecordHost host_;
    ZVZRecordApplication application_;
    std::vector<File> files_;
    // The texts the last protoReport() encodes.
    std::string sdkVersionText_, appIDText_, installationUUIDText_, buildVersionText_, displayVersionText_;
};
