#pragma once
// fnd::Error — a run-time failure with a string domain, an integer code and user info
// (a description and, optionally, the error underneath). fnd::Result<T> carries either
// a value or an Error. fnd::Exception is what a programming error raises.
//
// A layer that needs to hand its own readers more than user info can say (a whole HTTP
// response, say) attaches a typed payload: an immutable fnd::ErrorPayload that copies of
// the error share. It never shows in userInfo() or description(), so callers that list the
// user info see only the public keys; payload<T>() gives it back to code that knows T.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Value.h"

namespace fnd {

// User-info keys every layer uses.
inline constexpr const char* kErrorDescriptionKey = "description";
inline constexpr const char* kErrorFailureReasonKey = "failureReason";
inline constexpr const char* kErrorFilePathKey = "filePath";

// The base of typed error payloads. Payloads are immutable once attached.
class ErrorPayload {
  public:
    virtual ~ErrorPayload() = default;
};

class Error {
  public:
    Error() = default;
    Error(std::string domain, int64_t code, std::string description = {},
          std::shared_ptr<const Error> underlying = nullptr)
        : domain_(std::move(domain)), code_(code), underlying_(std::move(underlying)) {
        if (!description.empty()) userInfo_.set(kErrorDescriptionKey, std::move(description));
    }
    Error(std::string domain, int64_t code, Dictionary userInfo,
          std::shared_ptr<const Error> underlying = nullptr)
        : domain_(std::move(domain)),
          code_(code),
          userInfo_(std::move(userInfo)),
          underlying_(std::move(underlying)) {}

    // An error in the POSIX domain from errno, with strerror's text (plus context).
    static Error posix(int err, const std::string& context = {});

    const std::string& domain() const { return domain_; }
    int64_t code() const { return code_; }
    const Dictionary& userInfo() const { return userInfo_; }
    Dictionary& userInfo() { return userInfo_; }
    const std::shared_ptr<const Error>& underlying() const { return underlying_; }

    // The payload attached, when it is a T (or derives from one); null otherwise.
    template <typename T>
    const T* payload() const {
        return dynamic_cast<const T*>(payload_.get());
    }
    const std::shared_ptr<const ErrorPayload>& payloadObject() const { return payload_; }
    void setPayload(std::shared_ptr<const ErrorPayload> payload) { payload_ = std::move(payload); }

    // The description from user info, else "The operation couldn't be completed. (<domain> error <code>.)".
    std::string localizedDescription() const;
    // "Error Domain=<domain> Code=<code> \"<description>\"", for logs.
    std::string description() const;

    bool operator==(const Error& o) const { return domain_ == o.domain_ && code_ == o.code_; }

  private:
    std::string domain_;
    int64_t code_ = 0;
    Dictionary userInfo_;
    std::shared_ptr<const Error> underlying_;
    std::shared_ptr<const ErrorPayload> payload_;
};

inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T valueOr(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}
    static Result success() { return {}; }

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

  private:
    std::shared_ptr<Error> error_;
};

using Status = Result<void>;

// A named exception of the platform. It keeps the return addresses of the stack where it
// was made (the throw site, innermost first, without Exception's own frame), so a crash
// report of an uncaught one shows where it came from.
class Exception : public std::exception {
  public:
    // Always inlined, so the stack it records starts inside the function that throws.
    [[gnu::always_inline]] inline Exception(std::string name, std::string reason, Dictionary userInfo = {})
        : name_(std::move(name)),
          reason_(std::move(reason)),
          userInfo_(std::move(userInfo)),
          what_(name_ + ": " + reason_),
          returnAddresses_(throwSiteReturnAddresses()) {}
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const Dictionary& userInfo() const { return userInfo_; }
    const std::vector<uintptr_t>& callStackReturnAddresses() const { return returnAddresses_; }
    const char* what() const noexcept override { return what_.c_str(); }

  private:
    std::string name_, reason_;
    Dictionary userInfo_;
    std::string what_;
    std::vector<uintptr_t> returnAddresses_;

    // The return addresses of the stack that makes an exception, from the function that
    // makes it (the constructor is inlined there).
    [[gnu::noinline]] static std::vector<uintptr_t> throwSiteReturnAddresses();
};

inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* kInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* kRangeException = "NSRangeException";

}  // namespace fnd
