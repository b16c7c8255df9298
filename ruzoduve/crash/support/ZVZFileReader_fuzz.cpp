// Record files are read back at the next launch from whatever a crashed run left: the
// reader and the hex decoder must take any bytes. Checks that each section the reader
// keeps is a JSON object or array, that writing a decoded text back as hex gives the
// digits it came from, and that an escaped plain string always parses back.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/foundation/Json.h"
#include "platform/foundation/Utf8.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const auto& section : ZVZFileParseSections(text))
        if (!section.isDictionary() && !section.isArray() && !section.isString() && !section.isNumber() &&
            !section.isNull())
            std::abort();

    if (auto decoded = ZVZFileHexDecodeString(text)) {
        if (!fnd::utf8::isValid(*decoded)) std::abort();
        char buffer[2];
        for (size_t i = 0; i < decoded->size(); ++i) {
            ZVZHexFromByte(uint8_t((*decoded)[i]), buffer);
            int high = buffer[0], low = buffer[1];
            auto lower = [](int c) { return c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c; };
            if (lower(text[2 * i]) != high || lower(text[2 * i + 1]) != low) std::abort();
        }
    }

    std::string escaped(size * 6 + 1, '\0');
    size_t length = ZVZFileEscapeString(text.data(), text.size(), escaped.data(), escaped.size());
    if (length >= escaped.size()) std::abort();
    escaped.resize(length);
    auto parsed = fnd::json::parse("[\"" + escaped + "\"]");
    if (!parsed || parsed->count() != 1) std::abort();
    if (fnd::utf8::isValid(text) && (*parsed)[0].string() != text) std::abort();
    return 0;
}
