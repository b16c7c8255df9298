/*
 * Routes bytes through parseNode then nodeToValue, and a Value through valueToNode then writeNode,
 * handing back the first error unchanged.
 */
#include "platform/foundation/PropertyList.h"

#include "platform/foundation/PlistNode.h"

namespace fnd::plist {

Result<Value> parse(const Data& bytes, Format* format) {
    return parse(bytes.data(), bytes.size(), format);
}

Result<Value> parse(const uint8_t* bytes, size_t length, Format* format) {
    auto parsed = parseNode(bytes, length);
    if (!parsed) return parsed.error();
    // The detected format is stored only on a successful parse.
    if (format) *format = parsed->format;
    return nodeToValue(*parsed);
}

Result<Data> serialize(const Value& value, Format format) {
    auto node = valueToNode(value);
    if (!node) return node.error();
    return writeNode(node->get(), format);
}

}  // namespace fnd::plist
