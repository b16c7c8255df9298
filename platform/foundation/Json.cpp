/*
 * Converts between JSON text and Values using nlohmann's ordered_json. Parsing feeds the parser's
 * SAX events into Builder, which assembles Values directly on a stack of open containers and
 * enforces kMaxDepth as containers open. Serializing walks a Value recursively in Writer, building
 * an ordered_json tree. It rejects kinds JSON cannot hold, with the path of the offender, and then
 * dumps that tree. Both directions report failure as an Error in kCocoaErrorDomain.
 */
#include "platform/foundation/Json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/foundation/Utf8.h"
#include "platform/foundation/ValuePath.h"

namespace fnd::json {

namespace {

using Json = nlohmann::ordered_json;

Error readError(const std::string& reason) {
    return Error(kCocoaErrorDomain, kReadError,
                 "The data couldn't be read because it isn't in the correct format. (" + reason + ")");
}

// Builds Values straight from the parser's events, so that depth is checked before any
// tree exists and numbers arrive with their kind.
class Builder : public nlohmann::json_sax<Json> {
  public:
    // Holds the finished root once the outermost value completes. A top-level scalar lands here
    // directly.
    Value result;
    // The first reason a callback rejected the input. parse() puts it in the error's description.
    std::string failure;

    bool null() override { return add(Value()); }
    bool boolean(bool b) override { return add(Value(b)); }
    bool number_integer(number_integer_t i) override { return add(Value(static_cast<int64_t>(i))); }
    bool number_unsigned(number_unsigned_t u) override {
        // The parser reports every non-negative integer here. Those up to INT64_MAX stay Int, so
        // 9223372036854775807 is Int and 18446744073709551615 is UInt.
        if (u <= uint64_t(std::numeric_limits<int64_t>::max())) return add(Value(static_cast<int64_t>(u)));
        return add(Value(static_cast<uint64_t>(u)));
    }
    bool number_float(number_float_t d, const string_t&) override {
        // An exponent too large for a double, such as 1e999, arrives as an infinity and is
        // refused, since it cannot be written back.
        if (!std::isfinite(d)) {
            failure = "number out of range";
            return false;
        }
        return add(Value(static_cast<double>(d)));
    }
    bool string(string_t& s) override { return add(Value(std::move(s))); }
    bool binary(binary_t&) override {
        failure = "binary values are not JSON";
        return false;
    }
    bool start_object(std::size_t) override { return open(Value(Dictionary{})); }
    bool key(string_t& k) override {
        // keys_ holds one slot per open container. The key waits in the innermost slot until its
        // value arrives in add().
        keys_.back() = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value(Array{})); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        failure = ex.what();
        (void)position;
        return false;
    }

  private:
    bool open(Value container) {
        // Fails when a container would open with kMaxDepth already open, so exactly kMaxDepth
        // levels parse and one more does not. The check runs before recursion-free stacking grows,
        // so deep input like 100000 '[' stops early.
        if (stack_.size() >= kMaxDepth) {
            failure = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        stack_.push_back(std::move(container));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        // The finished container is popped first, so add() places it into its parent, or into
        // result if it was the root.
        Value done = std::move(stack_.back());
        stack_.pop_back();
        keys_.pop_back();
        return add(std::move(done));
    }
    bool add(Value v) {
        if (stack_.empty()) {
            result = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.isArray()) {
            top.mutableArray().push_back(std::move(v));
        } else {
            // Every member goes through set(). A repeated key therefore reaches the entry that
            // set() keeps for that key rather than adding a second one.
            top.mutableDictionary().set(keys_.back(), std::move(v));
        }
        return true;
    }

    std::vector<Value> stack_;
    std::vector<std::string> keys_;
};

using PathSegment = ValuePath;
inline std::string pathText(const PathSegment* p) { return ValuePath::text(p); }

struct Writer {
    bool sortedKeys = false;
    std::optional<Error> error;

    // Always returns false, so a caller can write return fail(...) and unwind the recursion with
    // the error kept.
    bool fail(const PathSegment* path, const std::string& what) {
        error = Error(kCocoaErrorDomain, kWriteError,
                      "Invalid value for JSON: " + what + " at " + pathText(path));
        return false;
    }

    bool convert(const Value& v, Json& out, const PathSegment* path, size_t depth) {
        // The root is depth 0 and each container level adds one.
        if (depth > kMaxDepth) return fail(path, "nesting too deep");
        switch (v.kind()) {
            case Value::Kind::Null:
                out = nullptr;
                return true;
            case Value::Kind::Bool:
                out = v.boolValue();
                return true;
            case Value::Kind::Int:
                out = v.integerValue();
                return true;
            case Value::Kind::UInt:
                out = v.unsignedValue();
                return true;
            case Value::Kind::Double:
                if (!std::isfinite(v.doubleValue())) return fail(path, "a number that is not finite");
                out = v.doubleValue();
                return true;
            case Value::Kind::String:
                if (!utf8::isValid(v.string())) return fail(path, "a string that is not UTF-8");
                out = v.string();
                return true;
            case Value::Kind::Data:
                return fail(path, "data");
            case Value::Kind::Date:
                return fail(path, "a date");
            case Value::Kind::Array: {
                out = Json::array();
                const Array& items = v.array();
                for (size_t i = 0; i < items.size(); ++i) {
                    // Each child gets a segment linked to its parent's, so the error text spells
                    // the whole path, such as root[0] or root.blob.
                    PathSegment seg{path, {}, i, true};
                    Json child;
                    if (!convert(items[i], child, &seg, depth + 1)) return false;
                    out.push_back(std::move(child));
                }
                return true;
            }
            case Value::Kind::Dictionary: {
                out = Json::object();
                std::vector<const Dictionary::Entry*> entries;
                for (const auto& e : v.dictionary()) entries.push_back(&e);
                // std::string ordering compares bytes, which gives the UTF-8 byte order. Without
                // sortedKeys the Dictionary's own order is kept.
                if (sortedKeys)
                    std::sort(entries.begin(), entries.end(),
                              [](auto* a, auto* b) { return a->first < b->first; });
                for (const auto* e : entries) {
                    PathSegment seg{path, e->first, 0, false};
                    // Keys are checked as strings are, and the error names the path of the key
                    // itself.
                    if (!utf8::isValid(e->first)) return fail(&seg, "a key that is not UTF-8");
                    Json child;
                    if (!convert(e->second, child, &seg, depth + 1)) return false;
                    // Keys of a Dictionary are unique: append without the map's linear search.
                    auto& object = out.get_ref<Json::object_t&>();
                    static_cast<std::vector<Json::object_t::value_type>&>(object).emplace_back(
                        e->first, std::move(child));
                }
                return true;
            }
        }
        // Reached only for a kind the switch does not list.
        return fail(path, "an unknown value");
    }
};

}  // namespace

Result<Value> parse(std::string_view text) {
    // An empty input is rejected before the parser sees it, with its own reason.
    if (text.empty()) return readError("no value");
    Builder builder;
    bool ok = false;
    try {
        // The fifth argument enables strict mode, which rejects text after the value ("[1]
        // trailing"). The sixth turns comments off.
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true,
                             false);
    } catch (const std::exception& e) {
        // A callback may have set the reason before the throw; that more specific reason is kept.
        if (builder.failure.empty()) builder.failure = e.what();
        ok = false;
    }
    if (!ok) return readError(builder.failure.empty() ? "malformed JSON" : builder.failure);
    return std::move(builder.result);
}

Result<std::string> serialize(const Value& value, bool pretty, bool sortedKeys) {
    Writer writer;
    writer.sortedKeys = sortedKeys;
    Json json;
    // The whole tree is converted first, so no text is produced for a Value that fails anywhere.
    if (!writer.convert(value, json, nullptr, 0)) return *writer.error;
    try {
        // An indent of -1 gives the compact form, and 2 gives the two-space layout.
        return json.dump(pretty ? 2 : -1);
    } catch (const std::exception& e) {
        // Any exception from the dump also becomes a write error, without a path.
        return Error(kCocoaErrorDomain, kWriteError, std::string("Invalid value for JSON: ") + e.what());
    }
}

}  // namespace fnd::json
