/*
 * Keeps a process-wide table of declared images, one map by exact class name and one by name
 * prefix, both behind one mutex. A class name resolves to its exact declaration first, then to its
 * longest matching prefix, then to the main image. An object with no runtime class first gets a
 * check of the exact declarations and then the namespace rule, before the same name lookup.
 */
#include "platform/runtime/ClassImages.h"

#include <map>
#include <mutex>
#include <typeinfo>

#include "platform/foundation/Demangler.h"
#include "platform/foundation/Object.h"

namespace rt {

namespace {

struct ClassImagesTable {
    std::mutex mutex;
    // The transparent comparator lets find() take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> byClass;
    std::map<std::string, std::string, std::less<>> byPrefix;
};

ClassImagesTable& classImagesTable() {
    static ClassImagesTable* table = new ClassImagesTable;  // used during static teardown too
    return *table;
}

// The C++ class's full name, namespaces included.
std::string classImagesQualifiedName(const fnd::Object& object) {
    return fnd::Demangler::typeName(typeid(object));
}

}  // namespace

void setImageOfClass(std::string_view className, std::string_view image) {
    auto& table = classImagesTable();
    std::lock_guard lock(table.mutex);
    table.byClass[std::string(className)] = std::string(image);
}

void setImageOfClassPrefix(std::string_view prefix, std::string_view image) {
    auto& table = classImagesTable();
    std::lock_guard lock(table.mutex);
    table.byPrefix[std::string(prefix)] = std::string(image);
}

std::string imageOfClass(std::string_view className) {
    auto& table = classImagesTable();
    std::lock_guard lock(table.mutex);
    if (auto it = table.byClass.find(className); it != table.byClass.end()) return it->second;
    const std::string* best = nullptr;
    size_t bestLength = 0;
    for (const auto& [prefix, image] : table.byPrefix) {
        // `>=` keeps the longest prefix seen; e.g. with "VZA" and "VZAE" declared, "VZAEManager"
        // ends with length 4 and "Experiments". An empty prefix matches every name at length 0.
        if (className.starts_with(prefix) && prefix.size() >= bestLength) {
            best = &image;
            bestLength = prefix.size();
        }
    }
    return best ? *best : std::string(kMainImage);
}

bool isMainImageClass(std::string_view className) {
    return imageOfClass(className) == kMainImage;
}

std::string imageOfObjectClass(const fnd::Object& object) {
    std::string name = object.className();
    if (!object.runtimeClass()) {
        // Declared names win; an undeclared C++ class inside a namespace is the toolkit's.
        {
            auto& table = classImagesTable();
            std::lock_guard lock(table.mutex);
            if (auto it = table.byClass.find(name); it != table.byClass.end()) return it->second;
        }
        // The namespace test reads the C++ type's full name, not className(), and comes before the
        // prefix declarations, so a namespaced class without an exact declaration never takes a
        // prefix's image.
        if (classImagesQualifiedName(object).find("::") != std::string::npos) return kToolkitImage;
    }
    return imageOfClass(name);
}

bool isMainImageObject(const fnd::Object& object) {
    return imageOfObjectClass(object) == kMainImage;
}

void resetClassImagesForTesting() {
    auto& table = classImagesTable();
    std::lock_guard lock(table.mutex);
    table.byClass.clear();
    table.byPrefix.clear();
}

}  // namespace rt
