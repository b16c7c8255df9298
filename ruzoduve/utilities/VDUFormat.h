#pragma once
// VDUFormat — the one formatter of every text the Ruzoduve SDKs write.
//
// What a caller may rely on:
// - printf's conversions with their flags, width, precision (also "*") and length
//   modifiers; "%@" prints a value's description: strings as themselves, numbers as their
//   decimal text, fnd::Value, fnd::Error and any type with a description() member through
//   it, a null shared pointer or an empty optional as "(null)".
// - A literal format is checked against the arguments' types when the call is compiled:
//   a conversion whose argument has the wrong kind, too few or too many arguments do not
//   compile. A format known only at run time is wrapped in VDURuntimeFormat; then a
//   conversion without a fitting argument is written out as it stands.
// - Without arguments the text is returned unchanged, "%d" and "%%" included: texts that
//   arrive already formatted are never formatted twice.
// - Integers print with their full width whatever the length modifier, except "h" and
//   "hh", which narrow as printf does. A null C string prints "(null)".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

enum class VDUArgKind : uint8_t { Signed, Unsigned, Floating, CString, String, Pointer, Object };

// One type-erased argument; it refers to the caller's value, so it lives only for the call.
struct VDUFormatArg {
    VDUArgKind kind = VDUArgKind::Signed;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    const char* cstr = nullptr;
    std::string_view str;
    const void* ptr = nullptr;
    std::string (*describe)(const void*) = nullptr;
};

namespace vdu_format_detail {

template <typename T>
concept HasDescription = requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
};

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
constexpr VDUArgKind kindOf() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>)
        return VDUArgKind::Signed;
    else if constexpr (std::is_enum_v<U>)
        return std::is_signed_v<std::underlying_type_t<U>> ? VDUArgKind::Signed : VDUArgKind::Unsigned;
    else if constexpr (std::is_integral_v<U>)
        return std::is_signed_v<U> ? VDUArgKind::Signed : VDUArgKind::Unsigned;
    else if constexpr (std::is_floating_point_v<U>)
        return VDUArgKind::Floating;
    else if constexpr (std::is_same_v<std::decay_t<U>, const char*> || std::is_same_v<std::decay_t<U>, char*>)
        return VDUArgKind::CString;
    else if constexpr (std::is_convertible_v<const U&, std::string_view>)
        return VDUArgKind::String;
    else if constexpr (std::is_pointer_v<std::decay_t<U>> || std::is_null_pointer_v<U>)
        return VDUArgKind::Pointer;
    else
        return VDUArgKind::Object;
}

template <typename T>
std::string describeObject(const void* p);

template <typename T>
std::string describeValue(const T& v) {
    if constexpr (std::is_same_v<T, fnd::Value>) {
        if (v.isString()) return v.string();
        if (v.isNull()) return "(null)";
        if (v.isNumber() && !v.isBool()) return v.stringValue();
        if (v.isBool()) return v.boolValue() ? "1" : "0";
        return v.description();
    } else if constexpr (IsSharedPtr<T>::value) {
        if (!v) return "(null)";
        return describeValue(*v);
    } else if constexpr (IsOptional<T>::value) {
        if (!v) return "(null)";
        return describeValue(*v);
    } else if constexpr (HasDescription<T>) {
        return std::string(v.description());
    } else if constexpr (std::is_arithmetic_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(v));
    } else {
        static_assert(sizeof(T) == 0, "a %@ argument needs a description() member");
    }
}

template <typename T>
std::string describeObject(const void* p) {
    return describeValue(*static_cast<const T*>(p));
}

template <typename T>
VDUFormatArg makeArg(const T& v) {
    using U = std::remove_cvref_t<T>;
    VDUFormatArg a;
    a.kind = kindOf<U>();
    if constexpr (std::is_same_v<U, bool>)
        a.i = v ? 1 : 0;
    else if constexpr (std::is_enum_v<U>) {
        if constexpr (std::is_signed_v<std::underlying_type_t<U>>)
            a.i = int64_t(v);
        else
            a.u = uint64_t(v);
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_signed_v<U>)
            a.i = int64_t(v);
        else
            a.u = uint64_t(v);
    } else if constexpr (std::is_floating_point_v<U>)
        a.d = double(v);
    else if constexpr (std::is_same_v<std::decay_t<U>, const char*> || std::is_same_v<std::decay_t<U>, char*>)
        a.cstr = v;
    else if constexpr (std::is_convertible_v<const U&, std::string_view>)
        a.str = std::string_view(v);
    else if constexpr (std::is_null_pointer_v<U>)
        a.ptr = nullptr;
    else if constexpr (std::is_pointer_v<std::decay_t<U>>)
        a.ptr = static_cast<const void*>(v);
    else {
        a.ptr = &v;
        a.describe = &describeObject<U>;
    }
    return a;
}

// Compile-time check: reaching one of these in a constant evaluation stops compilation
// with the function's name in the message.
void format_has_too_few_arguments();
void format_has_too_many_arguments();
void format_argument_has_wrong_type_for_conversion();
void format_conversion_is_not_supported();

constexpr bool accepts(char conv, VDUArgKind k) {
    switch (conv) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            return k == VDUArgKind::Signed || k == VDUArgKind::Unsigned;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return k == VDUArgKind::Floating;
        case 's':
            return k == VDUArgKind::CString || k == VDUArgKind::String;
        case 'p':
            return k == VDUArgKind::Pointer || k == VDUArgKind::CString;
        case '@':
            return k != VDUArgKind::Pointer;
        case '*':
            return k == VDUArgKind::Signed || k == VDUArgKind::Unsigned;
        default:
            return false;
    }
}

constexpr bool isConversion(char c) {
    return std::string_view("diuxXocfFeEgGaAsp@").find(c) != std::string_view::npos;
}

template <VDUArgKind... Kinds>
consteval void check(std::string_view f) {
    constexpr VDUArgKind kinds[] = {Kinds..., VDUArgKind::Signed};
    constexpr size_t count = sizeof...(Kinds);
    if constexpr (count == 0) {
        return;  // printed unchanged
    } else {
        size_t used = 0;
        auto take = [&](char conv) {
            if (used >= count) format_has_too_few_arguments();
            if (!accepts(conv, kinds[used])) format_argument_has_wrong_type_for_conversion();
            ++used;
        };
        for (size_t i = 0; i < f.size(); ++i) {
            if (f[i] != '%') continue;
            ++i;
            if (i < f.size() && f[i] == '%') continue;
            while (i < f.size() && std::string_view("-+ #0'").find(f[i]) != std::string_view::npos) ++i;
            if (i < f.size() && f[i] == '*') {
                take('*');
                ++i;
            }
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
            if (i < f.size() && f[i] == '.') {
                ++i;
                if (i < f.size() && f[i] == '*') {
                    take('*');
                    ++i;
                }
                while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
            }
            while (i < f.size() && std::string_view("hlqjztL").find(f[i]) != std::string_view::npos) ++i;
            if (i >= f.size() || !isConversion(f[i])) format_conversion_is_not_supported();
            take(f[i]);
        }
        if (used != count) format_has_too_many_arguments();
    }
}

}  // namespace vdu_format_detail

// A format known only at run time (checked while formatting instead).
struct VDURuntimeFormat {
    std::string_view text;
};

template <typename... Args>
struct VDUBasicFormatString {
    template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval VDUBasicFormatString(const S& s) : text(s) {
        vdu_format_detail::check<vdu_format_detail::kindOf<Args>()...>(text);
    }
    VDUBasicFormatString(VDURuntimeFormat r) : text(r.text) {}
    std::string_view text;
};

template <typename... Args>
using VDUFormatString = VDUBasicFormatString<std::type_identity_t<Args>...>;

// Formats with type-erased arguments (the run-time checked path every call ends in).
std::string VDUFormatArgs(std::string_view format, std::span<const VDUFormatArg> args);

template <typename... Args>
std::string VDUFormat(VDUFormatString<Args...> format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return std::string(format.text);
    } else {
        const VDUFormatArg list[] = {vdu_format_detail::makeArg(args)...};
        return VDUFormatArgs(format.text, list);
    }
}
