#pragma once
// The layer under PropertyList: libplist node trees, for code that needs node kinds a
// Value has no form for (the keyed archiver's references). parseNode() applies every
// safety check of plist::parse before libplist sees the bytes.

#include <plist/plist.h>

#include <string>
#include <vector>

#include "platform/foundation/PropertyList.h"

namespace fnd::plist {

// Owns a libplist tree.
class Node {
  public:
    Node() = default;
    explicit Node(plist_t node) : node_(node) {}
    ~Node() { reset(); }
    Node(Node&& o) noexcept : node_(o.release()) {}
    Node& operator=(Node&& o) noexcept {
        if (this != &o) {
            reset();
            node_ = o.release();
        }
        return *this;
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    plist_t get() const { return node_; }
    plist_t release() {
        plist_t n = node_;
        node_ = nullptr;
        return n;
    }
    void reset() {
        if (node_) plist_free(node_);
        node_ = nullptr;
    }
    explicit operator bool() const { return node_ != nullptr; }

  private:
    plist_t node_ = nullptr;
};

struct ParsedNode {
    Node root;
    Format format = Format::Xml;
    // The exact seconds of every date of a binary plist in document order (libplist
    // rounds them to microseconds and misreads negative fractions).
    std::vector<double> binaryDates;
};

Result<ParsedNode> parseNode(const uint8_t* bytes, size_t length);
Result<Data> writeNode(plist_t root, Format format);

// Converts between nodes and Values with the rules of plist::parse and plist::serialize.
Result<Value> nodeToValue(const ParsedNode& parsed);
Result<Node> valueToNode(const Value& value);

// An integer node holding a value above INT64_MAX (stored as 128 bits), and whether a
// node is one.
Node newUnsignedNode(uint64_t value);
bool isUnsignedNode(plist_t node);

Error readError(const std::string& reason);
Error writeError(const std::string& reason);

}  // namespace fnd::plist
