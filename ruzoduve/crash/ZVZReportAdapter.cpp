/*
 * Turns one report folder into a protobuf Report with nanopb: the constructor reads the merged
 * metadata lines into identity, host and application fields and lists the folder's record files,
 * protoReport points text callbacks at strings held by the adapter and a files callback at that
 * list, and transportBytes encodes twice, once to size and once into a buffer of exactly that
 * size. File contents are never held in memory but streamed from disk during each pass, so the
 * adapter and its files must stay unchanged until transportBytes returns.
 */
#include "ruzoduve/crash/ZVZReportAdapter.h"

#include <fcntl.h>
#include <pb_encode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/foundation/CaselessText.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"

namespace {

// Encoder callback for a string field; arg must point at a std::string that lives until encoding
// ends.
bool ZVZReportAdapterEncodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* text = static_cast<const std::string*>(*arg);
    return pb_encode_tag_for_field(stream, field) &&
           pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// Streams a file's contents as one bytes field. The sizing stream only needs the length;
// the writing stream gets the bytes in chunks and must get exactly that many.
bool ZVZReportAdapterEncodeContents(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* file = static_cast<const ZVZReportAdapter::File*>(*arg);
    if (!pb_encode_tag_for_field(stream, field)) return false;
    // A file that failed its check at construction still goes out, with a zero-length contents
    // field.
    if (!file->readable) return pb_encode_varint(stream, 0);
    const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) PB_RETURN_ERROR(stream, "record file vanished");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        PB_RETURN_ERROR(stream, "record file is no regular file");
    }
    const uint64_t length = uint64_t(st.st_size);
    bool ok = pb_encode_varint(stream, length);
    if (ok && stream->callback == nullptr) {
        // Sizing: count the bytes without reading them.
        ok = pb_write(stream, nullptr, length);
    } else if (ok) {
        // A 64 KiB buffer: a 100000-byte file is written as one 65536-byte chunk and then one of
        // 34464.
        pb_byte_t buffer[64 * 1024];
        uint64_t left = length;
        while (ok && left > 0) {
            const ssize_t n = ::read(fd, buffer, size_t(std::min<uint64_t>(left, sizeof buffer)));
            // An interrupted read is retried without changing the remaining count.
            if (n < 0 && errno == EINTR) continue;
            // The length prefix is already written, so a file that shrank after its fstat cannot
            // be finished and fails the encode; one that grew is read only up to that length.
            if (n <= 0) {
                ::close(fd);
                PB_RETURN_ERROR(stream, "record file shorter than when sized");
            }
            ok = pb_write(stream, buffer, size_t(n));
            left -= uint64_t(n);
        }
    }
    ::close(fd);
    return ok;
}

// Repeated submessage field, so each File gets its own tag. pb_encode_submessage sizes before
// writing, so EncodeContents runs, and reopens the file, in both of its passes and again in each
// of transportBytes' passes.
bool ZVZReportAdapterEncodeFiles(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
    const auto* files = static_cast<const std::vector<ZVZReportAdapter::File>*>(*arg);
    for (const auto& file : *files) {
        vodade_zerozidevez_FilesPayload_File message = vodade_zerozidevez_FilesPayload_File_init_zero;
        message.filename.funcs.encode = &ZVZReportAdapterEncodeText;
        message.filename.arg = const_cast<std::string*>(&file.name);
        message.contents.funcs.encode = &ZVZReportAdapterEncodeContents;
        message.contents.arg = const_cast<ZVZReportAdapter::File*>(&file);
        if (!pb_encode_tag_for_field(stream, field) ||
            !pb_encode_submessage(stream, vodade_zerozidevez_FilesPayload_File_fields, &message))
            return false;
    }
    return true;
}

void ZVZReportAdapterSetText(pb_callback_t& callback, const std::string& text) {
    callback.funcs.encode = &ZVZReportAdapterEncodeText;
    callback.arg = const_cast<std::string*>(&text);
}

const char* ZVZReportAdapterStreamError(const pb_ostream_t& stream) {
    const char* error = PB_GET_ERROR(&stream);
    // Guarantees a non-null text for the %s log formats.
    return error ? error : "(none)";
}

// The current locale's case-insensitive order of paths, then byte order to keep it total.
bool ZVZReportAdapterPathLess(const std::string& a, const std::string& b) {
    const int order = fnd::caseless::localizedCompare(a, b);
    // Paths equal apart from case, say A.zvzrecord and a.zvzrecord, tie in the caseless order, so
    // byte order breaks the tie and the sort gets a strict order.
    return order != 0 ? order < 0 : a < b;
}

std::string ZVZReportAdapterLowercase(std::string text) {
    // The unsigned char cast keeps tolower defined for bytes above 127; the mapping follows the
    // current C locale.
    for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string ZVZEncodeString(const std::optional<fnd::Value>& value) {
    // A missing key and a JSON null both encode as the empty string; only the null is logged.
    if (!value) return {};
    if (value->isNull()) {
        ZVZErrorLog(
            "Expected encodable string, but found NSNull instead. Set a symbolic breakpoint at "
            "ZVZEncodeString to "
            "debug.");
        return {};
    }
    return value->stringValue();
}

ZVZReportAdapter::ZVZReportAdapter(std::string folderPath, std::string vodadeAppID,
                                   std::shared_ptr<const ZVZInstallIDSource> installIDModel)
    : folderPath_(std::move(folderPath)),
      vodadeAppID_(std::move(vodadeAppID)),
      installIDModel_(std::move(installIDModel)),
      identity_(fnd::Dictionary{}),
      host_(fnd::Dictionary{}),
      application_(fnd::Dictionary{}) {
    // A missing metadata file or section yields an empty dictionary, leaving every record field
    // nullopt.
    const fnd::Dictionary metadata = combinedDictionariesFromFilePath(folderPath_ + "/" + kZVZMetadataFile);
    auto section = [&](const char* name) {
        const fnd::Value* value = metadata.find(name);
        return value ? value->dictionary() : fnd::Dictionary{};
    };
    identity_ = ZVZRecordIdentity(section("identity"));
    host_ = ZVZRecordHost(section("host"));
    application_ = ZVZRecordApplication(section("application"));

    for (const auto& path : zvzRecordFilePaths()) {
        // Every listed file is kept, even one that fails the check below; it is then sent with
        // empty contents.
        File file{path, path.substr(path.find_last_of('/') + 1), true};
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            const std::string reason = fd < 0 ? std::strerror(errno) : "not a regular file";
            ZVZErrorLog("Failed to read from %@ with error: %@", path, reason);
            file.readable = false;
        }
        // The descriptor only serves the check; EncodeContents opens the file again when encoding.
        if (fd >= 0) ::close(fd);
        files_.push_back(std::move(file));
    }
}

fnd::Array ZVZReportAdapter::dictionariesFromEachLineOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    fnd::Array result;
    std::string line;
    int number = 0;
    // Line numbers count blank lines too, so a logged number matches the file's 1-based line.
    while (std::getline(in, line)) {
        ++number;
        if (line.empty()) continue;
        auto parsed = fnd::json::parse(line);
        if (!parsed) {
            ZVZErrorLog("Failed to read JSON from file (%@) line (%d) with error: %@", path, number,
                        parsed.error().description());
            // A bad line is skipped; the lines around it still count.
            continue;
        }
        result.push_back(std::move(*parsed));
    }
    return result;
}

fnd::Dictionary ZVZReportAdapter::combinedDictionariesFromFilePath(const std::string& path) {
    fnd::Dictionary combined;
    for (const auto& line : dictionariesFromEachLineOfFile(path))
        for (const auto& [key, value] : line.dictionary()) combined.set(key, value);
    return combined;
}

int32_t ZVZReportAdapter::protoPlatformFromString(const std::optional<fnd::Value>& platform) {
    // Case-insensitive exact match, so "iOS" gives IOS while "macOS" or a non-string value gives
    // PLATFORM_UNKNOWN.
    if (!platform || !platform->isString()) return vodade_zerozidevez_Platform_PLATFORM_UNKNOWN;
    const std::string lower = ZVZReportAdapterLowercase(platform->string());
    if (lower == "ios") return vodade_zerozidevez_Platform_IOS;
    if (lower == "tvos") return vodade_zerozidevez_Platform_TVOS;
    if (lower == "mac") return vodade_zerozidevez_Platform_MAC_OS_X;
    return vodade_zerozidevez_Platform_PLATFORM_UNKNOWN;
}

std::vector<std::string> ZVZReportAdapter::zvzRecordFilePaths() const {
    auto& files = fnd::FileManager::defaultManager();
    auto listing = files.contentsOfDirectory(folderPath_);
    if (!listing) {
        ZVZErrorLog("Failed to find .zvzrecords from %@ with error: %@", folderPath_,
                    listing.error().description());
        return {};
    }
    std::vector<std::string> paths;
    for (const auto& name : *listing) {
        const auto dot = name.find_last_of('.');
        // Names without a dot are skipped; "x.ZVZRECORD" matches because the extension is
        // lowercased.
        if (dot == std::string::npos) continue;
        const std::string extension = ZVZReportAdapterLowercase(name.substr(dot + 1));
        if (extension == "zvzrecord" || extension == "symbolicated")
            paths.push_back(folderPath_ + "/" + name);
    }
    // Sorting fixes the order of files in the payload.
    std::sort(paths.begin(), paths.end(), &ZVZReportAdapterPathLess);
    return paths;
}

vodade_zerozidevez_FilesPayload ZVZReportAdapter::protoFilesPayload() const {
    vodade_zerozidevez_FilesPayload payload = vodade_zerozidevez_FilesPayload_init_zero;
    payload.files.funcs.encode = &ZVZReportAdapterEncodeFiles;
    // The payload points into files_, so it is only valid while this adapter lives.
    payload.files.arg = const_cast<std::vector<File>*>(&files_);
    return payload;
}

vodade_zerozidevez_Report ZVZReportAdapter::protoReport() {
    // The strings are stored in members because the callbacks keep only pointers to them; locals
    // would dangle before transportBytes encodes.
    sdkVersionText_ = ZVZEncodeString(identity_.build_version);
    appIDText_ = vodadeAppID_;
    // Without an install identity model, or with no install ID, the field is an empty string.
    installationUUIDText_ = installIDModel_ ? installIDModel_->installID().value_or("") : "";
    buildVersionText_ = ZVZEncodeString(application_.build_version);
    displayVersionText_ = ZVZEncodeString(application_.display_version);

    vodade_zerozidevez_Report report = vodade_zerozidevez_Report_init_zero;
    ZVZReportAdapterSetText(report.sdk_version, sdkVersionText_);
    ZVZReportAdapterSetText(report.zav_app_id, appIDText_);
    report.platform = vodade_zerozidevez_Platform(protoPlatformFromString(host_.platform));
    ZVZReportAdapterSetText(report.installation_uuid, installationUUIDText_);
    ZVZReportAdapterSetText(report.build_version, buildVersionText_);
    ZVZReportAdapterSetText(report.display_version, displayVersionText_);
    report.has_apple_payload = true;
    report.apple_payload = protoFilesPayload();
    return report;
}

std::optional<fnd::Data> ZVZReportAdapter::transportBytes() {
    const vodade_zerozidevez_Report report = protoReport();
    // PB_OSTREAM_SIZING writes nothing and only counts, giving the exact buffer size for the
    // second pass.
    pb_ostream_t sizing = PB_OSTREAM_SIZING;
    if (!pb_encode(&sizing, vodade_zerozidevez_Report_fields, &report)) {
        ZVZErrorLog("Error in nanopb encoding for size: %s", ZVZReportAdapterStreamError(sizing));
        return std::nullopt;
    }
    fnd::Data bytes(sizing.bytes_written);
    pb_ostream_t writing = pb_ostream_from_buffer(bytes.data(), bytes.size());
    // The second pass must fill the buffer exactly; a file that grew between passes overflows it
    // and fails the encode.
    if (!pb_encode(&writing, vodade_zerozidevez_Report_fields, &report) ||
        writing.bytes_written != bytes.size()) {
        ZVZErrorLog("Error in nanopb encoding for bytes: %s", ZVZReportAdapterStreamError(writing));
        return std::nullopt;
    }
    return bytes;
}
