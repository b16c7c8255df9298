#pragma once
// rt class images — which loaded image (the app's executable, the toolkit, an SDK) a class
// comes from, so code that observes the app can tell the app's own classes from the
// toolkit's and its libraries' (everything is linked into one program here, so the image
// is declared, not read from the loader).
//
// What a caller may rely on:
// - A class declared with setImageOfClass() is in that image; otherwise a class whose name
//   begins with a prefix declared with setImageOfClassPrefix() is in that prefix's image
//   (the longest matching prefix wins); otherwise it is the app's (kMainImage).
// - An object's class is its runtime class when one is set; else its C++ class, and a C++
//   class declared inside a namespace belongs to the toolkit image (kToolkitImage): every
//   platform class lives in one, and the app's and the SDKs' classes live in none.
// - Thread-safe.

#include <string>
#include <string_view>

namespace fnd {
class Object;
}

namespace rt {

inline constexpr const char* kMainImage = "";
inline constexpr const char* kToolkitImage = "platform";

void setImageOfClass(std::string_view className, std::string_view image);
void setImageOfClassPrefix(std::string_view prefix, std::string_view image);

std::string imageOfClass(std::string_view className);
bool isMainImageClass(std::string_view className);

// The object's class name (fnd::Object::className()) and its image.
std::string imageOfObjectClass(const fnd::Object& object);
bool isMainImageObject(const fnd::Object& object);

// Forgets every declaration (tests).
void resetClassImagesForTesting();

}  // namespace rt
