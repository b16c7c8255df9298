/*
 * Decodes a nanopb crash report message into a ZVZDecodedReport. The size limit is checked first.
 * The five text fields and the repeated file entries are then wired to callbacks that write
 * straight into the report, and the platform enum is copied out as a raw integer. Any failure
 * gives nullopt with nanopb's error text, or "(none)" when nanopb leaves none.
 */
#include "ruzoduve/crash/ZVZReportMessageReader.h"

#include <cstring>

#include <pb_decode.h>

#include "ZVZReportMessage.pb.h"

namespace {

// The stream given to a field callback is limited to that field, so bytes_left is the field's
// length. A field seen twice appends: "ab" then "cd" gives "abcd".
bool ZVZReportMessageReaderText(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* text = static_cast<std::string*>(*arg);
    const size_t length = stream->bytes_left;
    const size_t start = text->size();  // a repeated field appends, as protobuf merges
    text->resize(start + length);
    return pb_read(stream, reinterpret_cast<pb_byte_t*>(text->data() + start), length);
}

// Each repeated entry is decoded into a fresh File with its name and contents wired to the text
// reader, and is added to the list only after its whole submessage decodes.
bool ZVZReportMessageReaderFile(pb_istream_t* stream, const pb_field_t*, void** arg) {
    auto* files = static_cast<std::vector<ZVZDecodedReport::File>*>(*arg);
    ZVZDecodedReport::File file;
    vodade_zerozidevez_FilesPayload_File message = vodade_zerozidevez_FilesPayload_File_init_zero;
    message.filename.funcs.decode = &ZVZReportMessageReaderText;
    message.filename.arg = &file.name;
    message.contents.funcs.decode = &ZVZReportMessageReaderText;
    message.contents.arg = &file.contents;
    if (!pb_decode(stream, vodade_zerozidevez_FilesPayload_File_fields, &message)) return false;
    files->push_back(std::move(file));
    return true;
}

}  // namespace

std::optional<ZVZDecodedReport> ZVZReportMessageReader::decode(const uint8_t* bytes, size_t size,
                                                               std::string* error, size_t maxBytes) {
    // Checked before any parsing; the default limit is 64 MiB.
    if (size > maxBytes) {
        if (error) *error = "message over the size limit";
        return std::nullopt;
    }
    ZVZDecodedReport report;
    vodade_zerozidevez_Report message = vodade_zerozidevez_Report_init_zero;
    const std::pair<pb_callback_t*, std::string*> texts[] = {
        {&message.sdk_version, &report.sdkVersion},
        {&message.zav_app_id, &report.zavAppID},
        {&message.installation_uuid, &report.installationUUID},
        {&message.build_version, &report.buildVersion},
        {&message.display_version, &report.displayVersion},
    };
    for (const auto& [callback, text] : texts) {
        callback->funcs.decode = &ZVZReportMessageReaderText;
        callback->arg = text;
    }
    message.apple_payload.files.funcs.decode = &ZVZReportMessageReaderFile;
    message.apple_payload.files.arg = &report.files;
    pb_istream_t stream = pb_istream_from_buffer(bytes, size);
    if (!pb_decode(&stream, vodade_zerozidevez_Report_fields, &message)) {
        // nanopb may set no error message, so "(none)" keeps the error text from being null.
        if (error) *error = PB_GET_ERROR(&stream) ? PB_GET_ERROR(&stream) : "(none)";
        return std::nullopt;
    }
    // A proto3 enum field may carry any number; it is read as the integer nanopb stored, since
    // loading an unlisted value through the enum type is undefined.
    int32_t platform = 0;
    static_assert(sizeof(message.platform) == sizeof(platform));
    std::memcpy(&platform, &message.platform, sizeof(platform));
    report.platform = platform;
    // nanopb sets has_apple_payload only when the submessage was present in the bytes.
    report.hasPayload = message.has_apple_payload;
    return report;
}
