/*
 * Converts between property-list bytes, libplist nodes and Value trees. parseNode runs BinaryCheck
 * on binary input before handing it to libplist. The check refuses malformed tables, cycles, deep
 * nesting, bad keys and trees that would expand past the limits, and it collects each date's exact
 * seconds. XML input is only depth-checked. nodeToValue walks the libplist tree with ToValue,
 * substituting the exact dates in order, and valueToNode walks a Value with ToNode, refusing what
 * a property list cannot hold. Errors name the failing path through ValuePath segments, each
 * linked to its parent on the stack.
 */
#include "platform/foundation/PlistNode.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/foundation/Utf8.h"
#include "platform/foundation/ValuePath.h"

namespace fnd::plist {

namespace {

// Limits on what a binary plist may expand to: its objects may be shared, and libplist
// copies a shared object at every reference.
constexpr uint64_t kMaxExpandedNodes = 8'000'000;
// 512 << 20 is 512 MiB, compared with the estimated bytes of the expanded tree.
constexpr uint64_t kMaxExpandedBytes = 512ull << 20;

using PathSegment = ValuePath;

// ---- Binary structure check

class BinaryCheck {
  public:
    // Only a pointer to the bytes is kept, so they must outlive the check.
    BinaryCheck(const uint8_t* d, size_t n) : d_(d), n_(n) {}

    // The reason the bytes are unsafe or malformed, or "" when libplist may read them.
    std::string run(std::vector<double>& dates);

  private:
    // One object decoded from its marker byte: type is the high nibble and info the low one. count
    // starts as info and is replaced by an extended length or a type-specific size.
    struct Object {
        uint8_t type = 0;
        uint8_t info = 0;
        uint64_t count = 0;  // elements, bytes or characters
        size_t payload = 0;  // offset of the payload
        uint64_t payloadBytes = 0;
    };

    // Reads size bytes at offset as a big-endian unsigned number, so bytes 01 02 give 258. Callers
    // check the range first.
    uint64_t be(size_t offset, size_t size) const {
        uint64_t v = 0;
        for (size_t i = 0; i < size; ++i) v = v << 8 | d_[offset + i];
        return v;
    }
    std::string object(uint64_t index, Object& out) const;
    // The i-th reference in an array or dictionary payload, each refSize_ bytes wide. In a
    // dictionary the key references come first, then the value references.
    uint64_t ref(const Object& o, uint64_t i) const { return be(o.payload + size_t(i) * refSize_, refSize_); }
    // Keys must be strings; libplist cannot handle a UTF-16 key holding U+0000.
    std::string keyProblem(const Object& o) const {
        if (o.type != 0x5 && o.type != 0x6) return "a dictionary key is not a string";
        if (o.type == 0x6)
            for (uint64_t i = 0; i < o.count; ++i)
                if (be(o.payload + size_t(i) * 2, 2) == 0) return "a dictionary key holds NUL";
        return {};
    }
    uint64_t childCount(const Object& o) const {
        // An array (0xA) has count references and a dictionary (0xD) twice that, keys then values.
        // Other types have no children.
        return o.type == 0xA ? o.count : o.type == 0xD ? o.count * 2 : 0;
    }

    const uint8_t* d_;
    size_t n_;
    uint8_t offsetSize_ = 0, refSize_ = 0;
    uint64_t objectCount_ = 0, top_ = 0, tableOffset_ = 0;
};

// Fills o from the offset-table entry of index. It checks that the marker, any extended length and
// the payload all end before the offset table, and answers "" when they do.
std::string BinaryCheck::object(uint64_t index, Object& o) const {
    if (index >= objectCount_) return "object reference " + std::to_string(index) + " is out of range";
    uint64_t offset = be(size_t(tableOffset_ + index * offsetSize_), offsetSize_);
    // Offsets below 8 would fall inside the eight-byte header, and offsets at or past the table
    // would read the table as an object.
    if (offset < 8 || offset >= tableOffset_) return "object offset out of range";
    const size_t end = size_t(tableOffset_);
    size_t p = size_t(offset);
    uint8_t marker = d_[p++];
    o.type = marker >> 4;
    o.info = marker & 0x0f;
    o.count = o.info;
    bool sized = o.type == 0x4 || o.type == 0x5 || o.type == 0x6 || o.type == 0xA || o.type == 0xD;
    // On a sized type, a low nibble of 15 means the length follows as an integer object whose own
    // low nibble gives its width as a power of two. Marker 0x11 followed by 01 00 gives a count of
    // 256.
    if (sized && o.info == 0x0f) {
        if (p >= end) return "truncated object length";
        uint8_t lengthMarker = d_[p++];
        // Widths above 8 bytes (low nibble over 3) are refused, so be() never reads more than 64
        // bits.
        if ((lengthMarker >> 4) != 0x1 || (lengthMarker & 0x0f) > 3) return "malformed object length";
        size_t size = size_t(1) << (lengthMarker & 0x0f);
        if (end - p < size) return "truncated object length";
        o.count = be(p, size);
        p += size;
    }
    // unit is the size in bytes of one counted element, so the payload takes count × unit bytes.
    uint64_t unit;
    switch (o.type) {
        case 0x0:
            if (o.info != 0x8 && o.info != 0x9) return "unsupported object type";
            o.count = 0;
            unit = 0;
            break;
        case 0x1:
            if (o.info > 4) return "unsupported integer size";
            // An integer is 2^info bytes wide: info 3 gives 8 bytes and info 4 gives 16.
            o.count = uint64_t(1) << o.info;
            unit = 1;
            break;
        case 0x2:
            if (o.info != 2 && o.info != 3) return "unsupported real size";
            o.count = uint64_t(1) << o.info;
            unit = 1;
            break;
        case 0x3:
            if (o.info != 3) return "malformed date";
            o.count = 8;
            unit = 1;
            break;
        case 0x4:
        case 0x5:
            unit = 1;
            break;
        case 0x6:
            unit = 2;
            break;
        case 0x8:
            o.count = uint64_t(o.info) + 1;
            if (o.count != 1 && o.count != 2 && o.count != 4 && o.count != 8)
                return "unsupported reference size";
            unit = 1;
            break;
        case 0xA:
            unit = refSize_;
            break;
        case 0xD:
            // A dictionary counts pairs, so each counted element takes two references.
            unit = uint64_t(refSize_) * 2;
            break;
        default:
            return "unsupported object type";
    }
    // Dividing the remaining space instead of multiplying count × unit keeps a huge declared count
    // from overflowing. A count of 2^62 with unit 8 is refused instead of wrapping.
    if (unit && o.count > (end - p) / unit) return "object runs past the end of the data";
    o.payload = p;
    o.payloadBytes = o.count * unit;
    if (o.type == 0x6) {
        // UTF-16 (big-endian) with every surrogate paired.
        for (uint64_t i = 0; i < o.count; ++i) {
            uint16_t u = uint16_t(be(p + size_t(i) * 2, 2));
            // A high surrogate must be followed by a low one, which ++i then skips. A lone low
            // surrogate is refused.
            if (u >= 0xd800 && u <= 0xdbff) {
                if (i + 1 >= o.count) return "ill-formed UTF-16 string";
                uint16_t low = uint16_t(be(p + size_t(i + 1) * 2, 2));
                if (low < 0xdc00 || low > 0xdfff) return "ill-formed UTF-16 string";
                ++i;
            } else if (u >= 0xdc00 && u <= 0xdfff) {
                return "ill-formed UTF-16 string";
            }
        }
    }
    return {};
}

// Reads the trailer, checks the tables, walks the object graph and, when dates occur, collects
// their raw values. Answers "" only when every check passes.
std::string BinaryCheck::run(std::vector<double>& dates) {
    // The data must hold at least the 8-byte header, the 32-byte trailer and one byte of objects.
    if (n_ < 8 + 32 + 1) return "the data is too short";
    // In the trailer, bytes 6 and 7 hold the offset and reference sizes, followed by the object
    // count, the top object and the offset-table position as 8-byte big-endian numbers.
    const size_t t = n_ - 32;
    offsetSize_ = d_[t + 6];
    refSize_ = d_[t + 7];
    objectCount_ = be(t + 8, 8);
    top_ = be(t + 16, 8);
    tableOffset_ = be(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return "malformed trailer";
    if (objectCount_ == 0 || top_ >= objectCount_) return "malformed trailer";
    if (tableOffset_ < 9 || tableOffset_ > t) return "offset table out of range";
    // The offset table must fit between its start and the trailer: objectCount entries of
    // offsetSize bytes each.
    if (objectCount_ > (t - tableOffset_) / offsetSize_) return "offset table out of range";

    // Depth-first walk over the object graph: rejects cycles, nesting beyond kMaxDepth and
    // keys that are not strings, and adds up what the tree expands to.
    std::vector<uint8_t> state(size_t(objectCount_), 0);  // 0 new, 1 on the path, 2 done
    // For each finished object, nodes and bytes hold what its expanded subtree would count. A
    // shared object is added once per reference when its parents sum their children.
    std::vector<uint64_t> nodes(size_t(objectCount_), 0), bytes(size_t(objectCount_), 0);
    std::vector<uint8_t> isDate(size_t(objectCount_), 0);
    bool anyDate = false;
    struct Frame {
        uint64_t index;
        Object object;
        uint64_t next = 0;
    };
    std::vector<Frame> stack;
    // enter validates an unvisited object and pushes it. A finished object is not walked again and
    // is only rechecked when it is used as a key. An object already on the path means a cycle.
    auto enter = [&](uint64_t index, bool mustBeString) -> std::string {
        if (index >= objectCount_) return "object reference out of range";
        if (state[size_t(index)] == 1) return "the object graph has a cycle";
        Object o;
        if (state[size_t(index)] == 2) {
            if (mustBeString) {
                std::string err = object(index, o);
                if (err.empty()) err = keyProblem(o);
                if (!err.empty()) return err;
            }
            return {};
        }
        std::string err = object(index, o);
        if (err.empty() && mustBeString) err = keyProblem(o);
        if (!err.empty()) return err;
        // The depth limit counts the objects on the path, the root included.
        if (stack.size() >= kMaxDepth) return "the property list is nested too deeply";
        if (o.type == 0x3) {
            isDate[size_t(index)] = 1;
            anyDate = true;
        }
        state[size_t(index)] = 1;
        stack.push_back(Frame{index, o});
        return {};
    };
    std::string err = enter(top_, false);
    if (!err.empty()) return err;
    while (!stack.empty()) {
        Frame& f = stack.back();
        uint64_t children = childCount(f.object);
        if (f.next < children) {
            uint64_t i = f.next++;
            // In a dictionary the first count references are keys and must be strings.
            bool key = f.object.type == 0xD && i < f.object.count;
            err = enter(ref(f.object, i), key);
            if (!err.empty()) return err;
            continue;
        }
        // An object counts as one node and as its payload plus 16 bytes, and its children add
        // their totals. Each sum is capped one above its limit so it cannot overflow. An array
        // holding the same 1000-node dictionary twice counts 1 + 1000 + 1000 = 2001 nodes.
        uint64_t n = 1, b = f.object.payloadBytes + 16;
        for (uint64_t i = 0; i < children; ++i) {
            uint64_t c = ref(f.object, i);
            n = std::min(n + nodes[size_t(c)], kMaxExpandedNodes + 1);
            b = std::min(b + bytes[size_t(c)], kMaxExpandedBytes + 1);
        }
        nodes[size_t(f.index)] = n;
        bytes[size_t(f.index)] = b;
        state[size_t(f.index)] = 2;
        stack.pop_back();
    }
    // Only the root's totals are compared, since they include every reference.
    if (nodes[size_t(top_)] > kMaxExpandedNodes || bytes[size_t(top_)] > kMaxExpandedBytes)
        return "the property list expands beyond the size limit";

    // The exact value of every date, in the order libplist builds the tree.
    dates.clear();
    // A pre-order walk from the top that pushes children in reverse, so the first child is visited
    // first. A shared date is recorded once per reference. Dictionary keys are skipped because
    // they are strings. No cycle or depth checks are needed, because the first walk has passed.
    if (anyDate) {
        std::vector<uint64_t> pending{top_};
        while (!pending.empty()) {
            uint64_t index = pending.back();
            pending.pop_back();
            Object o;
            object(index, o);
            if (isDate[size_t(index)]) {
                uint64_t bits = be(o.payload, 8);
                double seconds;
                // The 8 payload bytes are a big-endian IEEE double of seconds, copied bit for bit.
                std::memcpy(&seconds, &bits, sizeof seconds);
                dates.push_back(seconds);
            } else if (o.type == 0xA) {
                for (uint64_t i = o.count; i-- > 0;) pending.push_back(ref(o, i));
            } else if (o.type == 0xD) {
                for (uint64_t i = o.count; i-- > 0;) pending.push_back(ref(o, o.count + i));
            }
        }
    }
    return {};
}

// ---- XML structure check

bool startsWith(const uint8_t* d, size_t n, size_t at, std::string_view s) {
    // n - at does not underflow because every caller passes at < n.
    return n - at >= s.size() && std::memcmp(d + at, s.data(), s.size()) == 0;
}

// Answers n when s is not found, which ends the caller's loop.
size_t find(const uint8_t* d, size_t n, size_t from, std::string_view s) {
    for (size_t i = from; i + s.size() <= n; ++i)
        if (std::memcmp(d + i, s.data(), s.size()) == 0) return i;
    return n;
}

// libplist's XML reader recurses once per nesting level; deeper documents are refused here.
std::string checkXmlDepth(const uint8_t* d, size_t n) {
    size_t depth = 0;
    for (size_t i = 0; i < n; ++i) {
        if (d[i] != '<') continue;
        // Comments and CDATA sections are skipped whole, so tags inside them do not count. An
        // unterminated one skips to the end.
        if (startsWith(d, n, i, "<!--")) {
            i = find(d, n, i + 4, "-->");
            continue;
        }
        if (startsWith(d, n, i, "<![CDATA[")) {
            i = find(d, n, i + 9, "]]>");
            continue;
        }
        // A closing tag lowers the depth, but never below zero.
        if (startsWith(d, n, i, "</array") || startsWith(d, n, i, "</dict")) {
            if (depth) --depth;
            continue;
        }
        if (startsWith(d, n, i, "<array") || startsWith(d, n, i, "<dict")) {
            size_t close = find(d, n, i, ">");
            // A self-closing "<array/>" or "<dict/>" opens nothing, so "<dict><array/></dict>"
            // reaches a depth of only 1.
            if (close < n && d[close - 1] == '/') continue;
            if (++depth > kMaxDepth) return "the property list is nested too deeply";
        }
    }
    return {};
}

// ---- Nodes to values

struct ToValue {
    // The exact dates from BinaryCheck, taken in order through nextDate; null for XML input.
    const std::vector<double>* dates = nullptr;
    size_t nextDate = 0;
    std::optional<Error> error;

    // Records a read error naming the path and answers false, so callers can return its result
    // directly.
    bool fail(const PathSegment* path, const std::string& what) {
        error = readError(what + " at " + ValuePath::text(path));
        return false;
    }

    bool convert(plist_t node, Value& out, const PathSegment* path, size_t depth) {
        if (depth > kMaxDepth) return fail(path, "nesting too deep");
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN: {
                uint8_t b = 0;
                plist_get_bool_val(node, &b);
                out = Value(b != 0);
                return true;
            }
            case PLIST_UINT: {
                uint64_t v = 0;
                plist_get_uint_val(node, &v);
                // libplist gives signed and unsigned integers alike as PLIST_UINT. Only a value
                // above INT64_MAX at 128-bit width is unsigned; anything else is read as signed,
                // so the bits of 2^64 − 1 at 64-bit width become −1.
                if (isUnsignedNode(node)) {
                    out = Value(v);
                } else {
                    out = Value(static_cast<int64_t>(v));
                }
                return true;
            }
            case PLIST_REAL: {
                double v = 0;
                plist_get_real_val(node, &v);
                out = Value(v);
                return true;
            }
            case PLIST_STRING: {
                uint64_t length = 0;
                const char* s = plist_get_string_ptr(node, &length);
                // A null pointer reads as an empty string.
                std::string_view text(s ? s : "", s ? size_t(length) : 0);
                if (!utf8::isValid(text)) return fail(path, "a string that is not UTF-8");
                out = Value(std::string(text));
                return true;
            }
            case PLIST_DATA: {
                uint64_t length = 0;
                const char* p = plist_get_data_ptr(node, &length);
                out = Value(p ? Data(p, p + length) : Data());
                return true;
            }
            case PLIST_DATE: {
                int32_t sec = 0, usec = 0;
                plist_get_date_val(node, &sec, &usec);
                // A binary date takes the next exact value from BinaryCheck, keeping precision
                // finer than the microseconds of the sec/usec pair.
                if (dates && nextDate < dates->size()) {
                    double exact = (*dates)[nextDate++];
                    if (!std::isfinite(exact)) return fail(path, "a date that is not a number");
                    out = Value(Date::fromReference(exact));
                    return true;
                }
                // Without an exact value, seconds at either int32 limit are refused. Otherwise
                // seconds and microseconds are combined: 10 and 500000 give 10.5.
                if (sec == std::numeric_limits<int32_t>::min() || sec == std::numeric_limits<int32_t>::max())
                    return fail(path, "a date out of range");
                out = Value(Date::fromReference(double(sec) + double(usec) / 1e6));
                return true;
            }
            case PLIST_UID: {
                uint64_t uid = 0;
                plist_get_uid_val(node, &uid);
                // A UID becomes a dictionary whose single key CF$UID holds the number.
                out = Value(Dictionary{{"CF$UID", Value(uid)}});
                return true;
            }
            case PLIST_ARRAY: {
                Array items;
                uint32_t count = plist_array_get_size(node);
                items.reserve(count);
                for (uint32_t i = 0; i < count; ++i) {
                    // Each segment lives on this stack frame and links to its parent, so fail()
                    // can render the full path.
                    PathSegment seg{path, {}, i, true};
                    Value item;
                    if (!convert(plist_array_get_item(node, i), item, &seg, depth + 1)) return false;
                    items.push_back(std::move(item));
                }
                out = Value(std::move(items));
                return true;
            }
            case PLIST_DICT: {
                Dictionary dict;
                plist_dict_iter it = nullptr;
                plist_dict_new_iter(node, &it);
                bool ok = true;
                while (ok) {
                    char* key = nullptr;
                    plist_t child = nullptr;
                    plist_dict_next_item(node, it, &key, &child);
                    // A null child ends the iteration. The key is freed on both branches because
                    // it is handed back in a buffer the caller must free.
                    if (!child) {
                        std::free(key);
                        break;
                    }
                    std::string k = key ? key : "";
                    std::free(key);
                    PathSegment seg{path, k, 0, false};
                    // A key that is not UTF-8 is reported at the dictionary's path, not at the
                    // key's.
                    if (!utf8::isValid(k)) {
                        ok = fail(path, "a key that is not UTF-8");
                        break;
                    }
                    Value v;
                    ok = convert(child, v, &seg, depth + 1);
                    if (ok) dict.set(std::move(k), std::move(v));
                }
                // The iterator is freed whether the loop ended normally or on an error.
                std::free(it);
                if (!ok) return false;
                out = Value(std::move(dict));
                return true;
            }
            default:
                return fail(path, "an unsupported node");
        }
    }
};

// ---- Values to nodes

struct ToNode {
    std::optional<Error> error;

    plist_t fail(const PathSegment* path, const std::string& what) {
        error = writeError("Property list invalid for format: " + what + " at " + ValuePath::text(path));
        return nullptr;
    }

    plist_t convert(const Value& v, const PathSegment* path, size_t depth) {
        if (depth > kMaxDepth) return fail(path, "nesting too deep");
        switch (v.kind()) {
            case Value::Kind::Null:
                return fail(path, "null");
            case Value::Kind::Bool:
                return plist_new_bool(v.boolValue() ? 1 : 0);
            case Value::Kind::Int:
                // A signed integer is stored as its two's-complement bits in a 64-bit node, which
                // ToValue reads back as signed: −1 is stored as 2^64 − 1 and returns as −1.
                return plist_new_uint(static_cast<uint64_t>(v.integerValue()));
            case Value::Kind::UInt:
                // Unsigned values go through newUnsignedNode, so those above INT64_MAX keep
                // 128-bit width and read back as unsigned.
                return newUnsignedNode(v.unsignedValue()).release();
            case Value::Kind::Double:
                return plist_new_real(v.doubleValue());
            case Value::Kind::String: {
                const std::string& s = v.string();
                // The string goes in as a C string, where an embedded NUL would cut it short, so
                // such strings are refused.
                if (s.find('\0') != std::string::npos) return fail(path, "a string holding NUL");
                if (!utf8::isValid(s)) return fail(path, "a string that is not UTF-8");
                return plist_new_string(s.c_str());
            }
            case Value::Kind::Data: {
                const Data& d = v.data();
                return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
            }
            case Value::Kind::Date: {
                double t = v.date().sinceReference;
                if (!std::isfinite(t)) return fail(path, "a date that is not a number");
                // The date is split into whole seconds by floor and microseconds by rounding.
                // −0.25 gives whole −1 and usec 750000. 2.9999999 rounds to 1000000 usec, which
                // carries into whole 3 and usec 0.
                double whole = std::floor(t);
                int64_t usec = std::llround((t - whole) * 1e6);
                if (usec >= 1000000) {
                    whole += 1;
                    usec -= 1000000;
                }
                // The int32 limits themselves are refused too, as ToValue does.
                if (whole <= double(std::numeric_limits<int32_t>::min()) ||
                    whole >= double(std::numeric_limits<int32_t>::max()))
                    return fail(path, "a date out of range");
                return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>(usec));
            }
            case Value::Kind::Array: {
                plist_t array = plist_new_array();
                const Array& items = v.array();
                for (size_t i = 0; i < items.size(); ++i) {
                    PathSegment seg{path, {}, i, true};
                    plist_t child = convert(items[i], &seg, depth + 1);
                    // When a child fails, the partly built array is freed; fail has already
                    // recorded the error.
                    if (!child) {
                        plist_free(array);
                        return nullptr;
                    }
                    plist_array_append_item(array, child);
                }
                return array;
            }
            case Value::Kind::Dictionary: {
                plist_t dict = plist_new_dict();
                for (const auto& [key, value] : v.dictionary()) {
                    PathSegment seg{path, key, 0, false};
                    plist_t child = nullptr;
                    // Key problems are reported at the key's own path.
                    if (key.find('\0') != std::string::npos) {
                        fail(&seg, "a key holding NUL");
                    } else if (!utf8::isValid(key)) {
                        fail(&seg, "a key that is not UTF-8");
                    } else {
                        child = convert(value, &seg, depth + 1);
                    }
                    if (!child) {
                        plist_free(dict);
                        return nullptr;
                    }
                    // The key goes in as a C string, which is why keys holding NUL were refused
                    // above.
                    plist_dict_set_item(dict, key.c_str(), child);
                }
                return dict;
            }
        }
        // Reached only when v.kind() matches none of the cases above.
        return fail(path, "an unknown value");
    }
};

}  // namespace

Error readError(const std::string& reason) {
    return Error(kCocoaErrorDomain, kReadCorruptError,
                 "The data couldn't be read because it isn't in the correct format. (" + reason + ")");
}

Error writeError(const std::string& reason) {
    return Error(kCocoaErrorDomain, kWriteInvalidError, reason);
}

Node newUnsignedNode(uint64_t value) {
    // Values up to INT64_MAX fit a plain 64-bit node.
    if (value <= uint64_t(std::numeric_limits<int64_t>::max())) return Node(plist_new_uint(value));
    // libplist keeps values above INT64_MAX as 128-bit integers only when it reads them,
    // so such a node is made by reading one.
    char xml[160];
    // The largest uint64 has 20 digits, and with the fixed XML around it the text is about 106
    // characters, within the 160-byte buffer.
    int n = std::snprintf(
        xml, sizeof xml,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>%llu</integer></plist>",
        static_cast<unsigned long long>(value));
    plist_t node = nullptr;
    plist_from_xml(xml, static_cast<uint32_t>(n), &node);
    // If the XML cannot be read, a plain 64-bit node of the same bits is used.
    if (!node) node = plist_new_uint(value);
    return Node(node);
}

bool isUnsignedNode(plist_t node) {
    if (plist_get_node_type(node) != PLIST_UINT) return false;
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    // Values up to INT64_MAX count as signed whatever their width.
    if (v <= uint64_t(std::numeric_limits<int64_t>::max())) return false;
    // libplist compares integer nodes by value and width: a 64-bit node of the same bits
    // differs from a 128-bit one.
    plist_t probe = plist_new_uint(v);
    // The probe is a 64-bit node of the same value. A nonzero comparison means node has the same
    // width; a 128-bit node compares unequal and is unsigned.
    bool sameWidth = plist_compare_node_value(node, probe) != 0;
    plist_free(probe);
    return !sameWidth;
}

Result<ParsedNode> parseNode(const uint8_t* bytes, size_t length) {
    if (!bytes || length == 0) return readError("the data is empty");
    // The length must fit the 32-bit length that libplist's readers take.
    if (length >= std::numeric_limits<uint32_t>::max()) return readError("the data is too large");
    ParsedNode parsed;
    plist_t root = nullptr;
    // Data starting with "bplist" is binary and only version 00 is accepted; anything else is
    // treated as XML.
    if (length >= 8 && std::memcmp(bytes, "bplist", 6) == 0) {
        if (std::memcmp(bytes, "bplist00", 8) != 0)
            return readError("unsupported binary property list version");
        BinaryCheck check(bytes, length);
        // The check fills parsed.binaryDates, which nodeToValue later reads in order.
        std::string reason = check.run(parsed.binaryDates);
        if (!reason.empty()) return readError(reason);
        plist_from_bin(reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(length), &root);
        parsed.format = Format::Binary;
    } else {
        // A UTF-8 byte order mark is skipped before the XML checks.
        if (length >= 3 && bytes[0] == 0xef && bytes[1] == 0xbb && bytes[2] == 0xbf) {
            bytes += 3;
            length -= 3;
        }
        std::string reason = checkXmlDepth(bytes, length);
        if (!reason.empty()) return readError(reason);
        plist_from_xml(reinterpret_cast<const char*>(bytes), static_cast<uint32_t>(length), &root);
        parsed.format = Format::Xml;
    }
    // libplist leaves root null when it cannot parse the bytes.
    if (!root)
        return readError(parsed.format == Format::Binary ? "malformed binary property list"
                                                         : "malformed XML property list");
    parsed.root = Node(root);
    return parsed;
}

Result<Data> writeNode(plist_t root, Format format) {
    if (!root) return writeError("Property list invalid for format: no root");
    char* out = nullptr;
    uint32_t length = 0;
    if (format == Format::Binary) {
        plist_to_bin(root, &out, &length);
    } else {
        plist_to_xml(root, &out, &length);
    }
    if (!out) return writeError("The property list could not be written");
    // The output is copied into Data and the libplist buffer is released with free.
    Data data(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + length);
    std::free(out);
    return data;
}

Result<Value> nodeToValue(const ParsedNode& parsed) {
    ToValue conv;
    // Exact dates exist only for binary input. XML dates use the node's seconds and microseconds.
    if (parsed.format == Format::Binary) conv.dates = &parsed.binaryDates;
    Value out;
    // Every false result comes from fail or from a child that failed, so error is set whenever
    // convert answers false.
    if (!conv.convert(parsed.root.get(), out, nullptr, 0)) return *conv.error;
    return out;
}

Result<Node> valueToNode(const Value& value) {
    ToNode conv;
    plist_t node = conv.convert(value, nullptr, 0);
    if (!node) return *conv.error;
    return Node(node);
}

}  // namespace fnd::plist
