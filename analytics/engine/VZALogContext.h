#pragma once
// VZALogContext — one context object of an analytics log message: a value (a name, a
// number, nil ...), an error or an exception (its name, reason and call-stack lines). The monitor prints its
// description, or, when contexts are encoded, a form that carries no user value
// (VZAMonitor::encodedStringWithContextObject).

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// An exception caught by the library, as a log context.
struct VZALogException {
    std::string name;
    std::string reason;
    // One line per frame, innermost first, in the platform's call-stack form
    // ("3   Larkspan   0x00000001 -[VZAScheduler run] + 12").
    std::vector<std::string> callStackSymbols;
};

class VZALogContext {
  public:
    VZALogContext() = default;  // nil
    template <typename T>
    requires std::is_constructible_v<fnd::Value, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, VZALogContext>)VZALogContext(T&& value)
        : content_(fnd::Value(std::forward<T>(value))) {}
    VZALogContext(fnd::Error error) : content_(std::move(error)) {}
    VZALogContext(VZALogException exception) : content_(std::move(exception)) {}

    bool isNil() const {
        auto* value = std::get_if<fnd::Value>(&content_);
        return value && value->isNull();
    }
    const fnd::Value* value() const { return std::get_if<fnd::Value>(&content_); }
    const fnd::Error* error() const { return std::get_if<fnd::Error>(&content_); }
    const VZALogException* exception() const { return std::get_if<VZALogException>(&content_); }

    // What the console prints for it: "(nil)" for nil, a string as it is, a number in
    // decimal, an error's description, an exception's reason (after "<symbol>: " when its
    // call stack names a frame of the library), anything else its property-list description.
    std::string description() const;

    // The first frame, from the third call-stack line on, that names a symbol containing
    // "VZA" (any case); nothing when none does.
    static std::optional<std::string> lastVZAFrameFromCallStack(
        const std::vector<std::string>& callStackSymbols);

  private:
    std::variant<fnd::Value, fnd::Error, VZALogException> content_;
};
