/*
 * VDPResolution keeps exactly one of five alternatives in a variant, and kind() casts the
 * variant's index to Kind, so the enum order must stay the same as the variant's alternative
 * order. The accessors return the stored alternative, or a shared fallback when the resolution is
 * of another kind. description() and operator== switch on kind() and recurse into array elements.
 */
#include "ruzoduve/promises/VDPResolution.h"

#include <cstdio>

#include "ruzoduve/promises/VDPPromise.h"

const fnd::Value& VDPResolution::value() const {
    // For any kind other than Value this returns the platform's null value, so callers never get a
    // dangling or missing reference.
    if (auto* v = std::get_if<fnd::Value>(&v_)) return *v;
    return fnd::nullValue();
}

const fnd::Error& VDPResolution::error() const {
    static const auto& none = *new fnd::Error;  // read by workers until exit: never destroyed
    if (auto* e = std::get_if<fnd::Error>(&v_)) return *e;
    return none;
}

const std::shared_ptr<fnd::Object>& VDPResolution::object() const {
    // The fallback lives on the heap and is never freed, so a reference handed out here stays
    // valid through static teardown.
    static const auto& none = *new std::shared_ptr<fnd::Object>;
    if (auto* o = std::get_if<std::shared_ptr<fnd::Object>>(&v_)) return *o;
    return none;
}

std::shared_ptr<VDPPromise> VDPResolution::promise() const {
    // This is null both for non-object kinds and for objects that are not VDPPromise, which is
    // what isPromise() relies on.
    return std::dynamic_pointer_cast<VDPPromise>(object());
}

const VDPResolution::Array& VDPResolution::array() const {
    static const auto& none = *new Array;
    // The array sits behind a shared pointer to const, so copies of a resolution share one element
    // vector; the double dereference reaches it.
    if (auto* a = std::get_if<std::shared_ptr<const Array>>(&v_)) return **a;
    return none;
}

std::string VDPResolution::description() const {
    switch (kind()) {
        case Kind::Nil:
            return "(null)";
        case Kind::Value:
            return value().description();
        case Kind::Error:
            return error().description();
        case Kind::Object: {
            if (auto p = promise()) return p->description();
            char buf[32];
            // The 32-byte buffer holds the pointer as printed by %p, and the result is wrapped as
            // "<ClassName pointer>".
            std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(object().get()));
            return "<" + object()->className() + " " + buf + ">";
        }
        case Kind::Array: {
            std::string out = "(";
            // The separator goes before every element except the first, so two nil elements give
            // "((null), (null))".
            for (size_t i = 0; i < array().size(); ++i) out += (i ? ", " : "") + array()[i].description();
            return out + ")";
        }
    }
    // The switch returns for each of the five kinds; this return only keeps every path returning a
    // value.
    return {};
}

bool VDPResolution::operator==(const VDPResolution& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case Kind::Nil:
            return true;
        case Kind::Value:
            return value() == other.value();
        case Kind::Error:
            return error() == other.error();
        case Kind::Object:
            return object() == other.object();
        case Kind::Array:
            // Vector equality compares the elements pairwise through this operator, so separately
            // built arrays with equal elements are equal even though their shared pointers differ.
            return array() == other.array();
    }
    return false;
}
