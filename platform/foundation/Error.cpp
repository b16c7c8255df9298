#include "platform/foundation/Error.h"

#include <execinfo.h>

#include <cstring>

namespace fnd {

std::vector<uintptr_t> Exception::throwSiteReturnAddresses() {
    void* frames[128];
    const int count = backtrace(frames, 128);
    // Start at the return address into the function that makes the exception (the
    // constructor is inlined there); the frames before it are this function's own, more
    // than one where a sanitizer wraps backtrace().
    void* caller = __builtin_return_address(0);
    int first = 1;
    for (int i = 0; i < count && i < 8; ++i) {
        if (frames[i] == caller) {
            first = i;
            break;
        }
    }
    std::vector<uintptr_t> out;
    for (int i = first; i < count; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
    return out;
}

Error Error::posix(int err, const std::string& context) {
    std::string text = std::strerror(err);
    if (!context.empty()) text = context + ": " + text;
    return Error(kPosixErrorDomain, err, text);
}

std::string Error::localizedDescription() const {
    const Value& d = userInfo_[kErrorDescriptionKey];
    if (d.isString() && !d.string().empty()) return d.string();
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

std::string Error::description() const {
    std::string s = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                    localizedDescription() + "\"";
    if (underlying_) s += " UnderlyingError={" + underlying_->description() + "}";
    return s;
}

}  // namespace fnd
