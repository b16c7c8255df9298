// libFuzzer target: URL parsing and the operations on a parsed URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/foundation/URL.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto url = fnd::URL::parse(text);
    if (!url) url = fnd::URL::parseLenient(text);
    if (!url) return 0;
    (void)url->queryItems();
    (void)url->pathComponents();
    (void)url->path();
    (void)url->deletingLastPathComponent().appendingPathComponent("x", false).deletingPathExtension();
    if (auto base = fnd::URL::parse("http://a/b/c?q")) (void)fnd::URL::parse(text, *base);
    return 0;
}
