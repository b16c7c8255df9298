#pragma once
// The place of a value inside a Value tree, built on the stack while a converter walks
// the tree and turned into text ("root.songs[3].title") only when an error needs it.

#include <cstddef>
#include <string>
#include <string_view>

namespace fnd {

struct ValuePath {
    const ValuePath* parent = nullptr;
    std::string_view key;
    size_t index = 0;
    bool isIndex = false;

    static std::string text(const ValuePath* p) {
        if (!p) return "root";
        std::string out = text(p->parent);
        if (p->isIndex) {
            out += "[" + std::to_string(p->index) + "]";
        } else {
            out += ".";
            out += p->key;
        }
        return out;
    }
};

}  // namespace fnd
