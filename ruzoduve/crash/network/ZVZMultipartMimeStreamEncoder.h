#pragma once
// ZVZMultipartMimeStreamEncoder — writes a multipart/form-data body to an output stream:
// text fields and file parts, each introduced by "--<boundary>" and closed by
// "--<boundary>--" at endEncoding().
//
// What a caller may rely on:
// - Lines end with CRLF. A part is
//     --<boundary>\r\n
//     Content-Disposition: form-data; name="<name>"[; filename="<file name>"]\r\n
//     [Content-Type: <type>\r\n]
//     \r\n<bytes>\r\n
// - Names, file names and content types are header text: a '"' becomes %22 and CR or LF
//   %0D or %0A, so nothing a caller passes can end a header line or a quoted name.
// - A file part streams the file in chunks; a file that cannot be read adds nothing and
//   answers false.
// - generateBoundary() answers a new random boundary each call.

#include <cstdint>
#include <ostream>
#include <string>

#include "platform/foundation/Value.h"
#include "platform/net/HttpMessage.h"

class ZVZMultipartMimeStreamEncoder {
  public:
    ZVZMultipartMimeStreamEncoder(std::ostream& stream, std::string boundary);

    static std::string generateBoundary();
    static std::string contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary);
    // The request's body and headers for a body encoded into the file at path: method
    // POST, Content-Type with the boundary, Content-Length. False when it cannot be read.
    static bool populateRequest(net::Request& request, const std::string& path, const std::string& boundary);

    const std::string& boundary() const { return boundary_; }
    void beginEncoding();
    void endEncoding();
    void addFieldName(const std::string& name, const std::string& value);
    void addFieldName(const std::string& name, const std::string& fileName, const std::string& contentType,
                      const fnd::Data& data);
    bool addFile(const std::string& path, const std::string& fileName, const std::string& contentType,
                 const std::string& fieldName);
    // Bytes written so far.
    uint64_t length() const { return length_; }

  private:
    void write(const std::string& text);
    void write(const uint8_t* bytes, size_t count);
    void writePartHeader(const std::string& name, const std::string* fileName,
                         const std::string* contentType);

    std::ostream& stream_;
    std::string boundary_;
    uint64_t length_ = 0;
    bool ended_ = false;
};
