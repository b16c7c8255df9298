// A record reader with a planted fault, for scripts/fuzz-check/run: a "K" record's length
// byte is trusted, so a short record or a long key reads past the input and the buffer.
// Never fix it: the check needs a fault the fuzz step must find within seconds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

static std::string brokenRecordValue(const uint8_t* data, size_t size) {
    if (size < 2) return {};
    if (data[0] == 'K') {
        char key[8];
        std::memcpy(key, data + 2, data[1]);
        return std::string(key, data[1] < 8 ? data[1] : 8);
    }
    return std::string(reinterpret_cast<const char*>(data + 1), size - 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return brokenRecordValue(data, size).size() > 1000 ? 1 : 0;
}
