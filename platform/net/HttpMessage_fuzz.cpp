// Response head lines from a server: never a crash, and what is accepted is well formed.
#include <cstdlib>
#include <string_view>

#include "platform/net/HttpMessage.h"

// Each input is parsed as one head line; abort() marks any result that breaks the parser's stated
// rules and shows up as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const net::ResponseHeadLine line = net::parseResponseHeadLine(text);
    switch (line.kind) {
        case net::ResponseHeadLine::Status:
            if (line.statusCode < 100 || line.statusCode > 999) abort();
            break;
        case net::ResponseHeadLine::Field:
            if (line.name.empty() || line.name.find(':') != std::string::npos) abort();
            for (char c : line.name)
                if (static_cast<unsigned char>(c) <= ' ') abort();
            break;
        default:
            break;
    }
    net::HeaderFields fields;
    // Adding the same field twice must merge into one entry that is found by its name. This checks
    // that any name the parser accepts also matches in HeaderFields.
    if (line.kind == net::ResponseHeadLine::Field) {
        fields.add(line.name, line.value);
        fields.add(line.name, line.value);
        if (fields.size() != 1 || !fields.value(line.name)) abort();
    }
    return 0;
}
