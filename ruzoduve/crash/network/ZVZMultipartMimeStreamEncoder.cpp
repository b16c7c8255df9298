/*
 * Writes a multipart/form-data body straight into a caller's output stream and counts the bytes
 * written in length_. Each field or file part begins with a header built by writePartHeader(),
 * whose quoted values are escaped by the helper below, and ends with CRLF. endEncoding() writes
 * the closing boundary once and flushes the stream; beginEncoding() resets the count and that
 * flag. The static helpers make a boundary and the Content-Type value, and fill a POST request
 * from a body already written to a file.
 */
#include "ruzoduve/crash/network/ZVZMultipartMimeStreamEncoder.h"

#include <fstream>
#include <iterator>

#include "ruzoduve/crash/support/ZVZUtilities.h"

namespace {

// Header text that cannot end its line or its quotes.
std::string ZVZMultipartMimeStreamEncoderHeaderText(const std::string& text) {
    // Only the quote, CR and LF are replaced; '%' passes through unchanged. Example: evil"CRLFX is
    // written as evil%22%0D%0AX.
    std::string out;
    for (char c : text) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

}  // namespace

ZVZMultipartMimeStreamEncoder::ZVZMultipartMimeStreamEncoder(std::ostream& stream, std::string boundary)
    : stream_(stream), boundary_(std::move(boundary)) {}

std::string ZVZMultipartMimeStreamEncoder::generateBoundary() {
    // Hyphens are removed from the UUID and "zvz-" is put in front, so each call yields a new
    // boundary.
    std::string uuid = ZVZGenerateUUID();
    std::string digits;
    for (char c : uuid)
        if (c != '-') digits += c;
    return "zvz-" + digits;
}

std::string ZVZMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
    const std::string& boundary) {
    return "multipart/form-data; boundary=" + boundary;
}

bool ZVZMultipartMimeStreamEncoder::populateRequest(net::Request& request, const std::string& path,
                                                    const std::string& boundary) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // Reads the whole file into memory, so Content-Length is the exact number of bytes read.
    fnd::Data body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() tells a read error apart from the normal end of file, which sets only eofbit and
    // failbit.
    if (in.bad()) return false;
    request.method = "POST";
    request.headers.set("Content-Type", contentTypeHTTPHeaderValueWithBoundary(boundary));
    request.headers.set("Content-Length", std::to_string(body.size()));
    request.body = std::move(body);
    return true;
}

void ZVZMultipartMimeStreamEncoder::write(const std::string& text) {
    write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void ZVZMultipartMimeStreamEncoder::write(const uint8_t* bytes, size_t count) {
    stream_.write(reinterpret_cast<const char*>(bytes), std::streamsize(count));
    // Every byte of the body passes through here, so length_ equals the body size once
    // endEncoding() has run.
    length_ += count;
}

void ZVZMultipartMimeStreamEncoder::beginEncoding() {
    // Writes nothing itself; the first part's header supplies the first boundary line.
    length_ = 0;
    ended_ = false;
}

void ZVZMultipartMimeStreamEncoder::endEncoding() {
    // A second call returns early, so the closing delimiter appears only once.
    if (ended_) return;
    ended_ = true;
    write("--" + boundary_ + "--\r\n");
    stream_.flush();
}

void ZVZMultipartMimeStreamEncoder::writePartHeader(const std::string& name, const std::string* fileName,
                                                    const std::string* contentType) {
    // Example: the name "app" with boundary B0UND gives --B0UND CRLF, then Content-Disposition:
    // form-data; name="app", then CRLF.
    std::string header = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" +
                         ZVZMultipartMimeStreamEncoderHeaderText(name) + "\"";
    if (fileName) header += "; filename=\"" + ZVZMultipartMimeStreamEncoderHeaderText(*fileName) + "\"";
    header += "\r\n";
    if (contentType)
        header += "Content-Type: " + ZVZMultipartMimeStreamEncoderHeaderText(*contentType) + "\r\n";
    // The empty line separates the part's headers from its bytes.
    header += "\r\n";
    write(header);
}

void ZVZMultipartMimeStreamEncoder::addFieldName(const std::string& name, const std::string& value) {
    writePartHeader(name, nullptr, nullptr);
    // The value is written as is, without escaping, because it is the part's body, not header
    // text.
    write(value);
    write("\r\n");
}

void ZVZMultipartMimeStreamEncoder::addFieldName(const std::string& name, const std::string& fileName,
                                                 const std::string& contentType, const fnd::Data& data) {
    writePartHeader(name, &fileName, &contentType);
    write(data.data(), data.size());
    write("\r\n");
}

bool ZVZMultipartMimeStreamEncoder::addFile(const std::string& path, const std::string& fileName,
                                            const std::string& contentType, const std::string& fieldName) {
    std::ifstream in(path, std::ios::binary);
    // The file is opened before the header is written, so a missing file leaves the stream
    // untouched.
    if (!in) return false;
    writePartHeader(fieldName, &fileName, &contentType);
    char buffer[16384];
    // Reads 16 KiB at a time. The last short read sets failbit, but gcount() still holds the bytes
    // it got, so those are written before the loop ends. Example: a 3-byte file gives one read of
    // 3 bytes and then stops.
    while (in) {
        in.read(buffer, sizeof buffer);
        if (in.gcount() > 0) write(reinterpret_cast<const uint8_t*>(buffer), size_t(in.gcount()));
    }
    write("\r\n");
    return true;
}
