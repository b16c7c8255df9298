#pragma once
// VDPResolution — what a promise settles with, and what the blocks chained on it return:
// nil, a plain value (fnd::Value; its null stands for the platform's null object), an
// error (which rejects), an object, a promise (which is followed where chaining follows),
// or an array of resolutions (what `all`, `any` and the two-object wrap produce).

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class VDPPromise;

class VDPResolution {
  public:
    enum class Kind { Nil, Value, Error, Object, Array };
    using Array = std::vector<VDPResolution>;

    VDPResolution() = default;
    VDPResolution(std::nullptr_t) {}
    VDPResolution(fnd::Value value) : v_(std::move(value)) {}
    VDPResolution(const char* text) : v_(fnd::Value(text)) {}
    VDPResolution(std::string text) : v_(fnd::Value(std::move(text))) {}
    VDPResolution(fnd::Error error) : v_(std::move(error)) {}
    template <typename T, std::enable_if_t<std::is_base_of_v<fnd::Object, T>, int> = 0>
    VDPResolution(std::shared_ptr<T> object) {
        if (object) v_ = std::static_pointer_cast<fnd::Object>(std::move(object));
    }
    VDPResolution(Array items) : v_(std::make_shared<const Array>(std::move(items))) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNil() const { return kind() == Kind::Nil; }
    bool isError() const { return kind() == Kind::Error; }
    bool isValue() const { return kind() == Kind::Value; }
    bool isObject() const { return kind() == Kind::Object; }
    bool isArray() const { return kind() == Kind::Array; }
    // A promise held as the object.
    bool isPromise() const { return promise() != nullptr; }

    // The value (null for other kinds), the error (empty for other kinds), the object.
    const fnd::Value& value() const;
    const fnd::Error& error() const;
    const std::shared_ptr<fnd::Object>& object() const;
    std::shared_ptr<VDPPromise> promise() const;
    template <typename T>
    std::shared_ptr<T> objectAs() const {
        return std::dynamic_pointer_cast<T>(object());
    }
    const Array& array() const;

    // "(null)" for nil, the value's or error's description, "<Class 0x…>" for an object,
    // "(…)" of the elements for an array.
    std::string description() const;

    // Same kind and content; objects compare by identity.
    bool operator==(const VDPResolution& other) const;

  private:
    std::variant<std::monostate, fnd::Value, fnd::Error, std::shared_ptr<fnd::Object>,
                 std::shared_ptr<const Array>>
        v_;
};
