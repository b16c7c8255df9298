#include "platform/runtime/Runtime.h"

#include <map>
#include <mutex>

namespace rt {
namespace {

struct Method {
    std::type_index signature;
    std::any function;
};

struct ClassRecord {
    ClassInfo info;
    std::map<std::string, Method, std::less<>> classMethods;
};

struct Table {
    std::mutex mutex;
    std::map<std::string, ClassRecord, std::less<>> classes;
};

Table& table() {
    static Table* t = new Table;  // looked up during static teardown too
    return *t;
}

// The record and its superclasses; stops at an unknown name or a cycle.
template <typename F>
void walk(Table& t, std::string_view name, F&& visit) {
    size_t guard = 0;
    std::string current(name);
    while (!current.empty() && guard++ < 64) {
        auto it = t.classes.find(current);
        if (it == t.classes.end()) return;
        if (visit(it->second)) return;
        current = it->second.info.superclass;
    }
}

}  // namespace

bool registerClass(ClassInfo info) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::string name = info.name;
    if (name.empty() || t.classes.count(name)) return false;
    t.classes.emplace(name, ClassRecord{std::move(info), {}});
    return true;
}

bool classExists(std::string_view name) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    return t.classes.find(name) != t.classes.end();
}

std::optional<ClassInfo> lookUpClass(std::string_view name) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.classes.find(name);
    if (it == t.classes.end()) return std::nullopt;
    return it->second.info;
}

std::vector<std::string> classHierarchy(std::string_view name) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::vector<std::string> out;
    walk(t, name, [&](const ClassRecord& r) {
        out.push_back(r.info.name);
        return false;
    });
    return out;
}

bool isSubclass(std::string_view name, std::string_view ancestor) {
    for (const auto& c : classHierarchy(name))
        if (c == ancestor) return true;
    return false;
}

bool conformsTo(std::string_view className, std::string_view protocol) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    bool found = false;
    walk(t, className, [&](const ClassRecord& r) {
        for (const auto& p : r.info.protocols)
            if (p == protocol) found = true;
        return found;
    });
    return found;
}

bool respondsTo(std::string_view className, std::string_view selector) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    bool found = false;
    walk(t, className, [&](const ClassRecord& r) {
        found = r.classMethods.find(selector) != r.classMethods.end();
        return found;
    });
    return found;
}

namespace detail {

bool addClassMethod(std::string_view className, std::string_view selector, std::type_index signature,
                    std::any function) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.classes.find(className);
    if (it == t.classes.end()) return false;
    it->second.classMethods.insert_or_assign(std::string(selector), Method{signature, std::move(function)});
    return true;
}

std::optional<std::any> findClassMethod(std::string_view className, std::string_view selector,
                                        std::type_index signature) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::optional<std::any> out;
    walk(t, className, [&](const ClassRecord& r) {
        auto m = r.classMethods.find(selector);
        if (m == r.classMethods.end()) return false;
        // The nearest definition decides; one of another signature hides the method.
        if (m->second.signature == signature) out = m->second.function;
        return true;
    });
    return out;
}

}  // namespace detail

void resetForTesting() {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    t.classes.clear();
}

}  // namespace rt
