/*
 * Checks the lookup order on class names and on objects whose C++ classes sit at global scope or
 * inside a namespace; TearDown clears every declaration so no prefix from one test reaches the
 * next.
 */
#include "platform/runtime/ClassImages.h"

#include <gtest/gtest.h>

#include "platform/foundation/Object.h"
#include "platform/runtime/Runtime.h"

class ClassImagesAppScreen : public fnd::Object {};
class VZAClassImagesSdkScreen : public fnd::Object {};

namespace rt_class_images_toolkit {
class ToolkitScreen : public fnd::Object {};
}  // namespace rt_class_images_toolkit

namespace {

class ClassImagesTest : public ::testing::Test {
  protected:
    void TearDown() override { rt::resetClassImagesForTesting(); }
};

TEST_F(ClassImagesTest, DeclaredClassesAndPrefixes) {
    EXPECT_TRUE(rt::isMainImageClass("LarkspanViewController"));
    rt::setImageOfClassPrefix("VZA", "Analytics");
    rt::setImageOfClassPrefix("VZAE", "Experiments");
    // An exact declaration of the main image ("") outranks the "VZA" prefix that also matches this
    // name.
    rt::setImageOfClass("VZAPublicScreen", "");
    EXPECT_EQ(rt::imageOfClass("VZAScreenViewReporter"), "Analytics");
    EXPECT_EQ(rt::imageOfClass("VZAEManager"), "Experiments");  // the longest prefix wins
    EXPECT_TRUE(rt::isMainImageClass("VZAPublicScreen"));
    EXPECT_TRUE(rt::isMainImageClass("ToolsViewController"));
}

TEST_F(ClassImagesTest, ObjectsByTheirClass) {
    auto app = std::make_shared<ClassImagesAppScreen>();
    auto sdk = std::make_shared<VZAClassImagesSdkScreen>();
    auto toolkit = std::make_shared<rt_class_images_toolkit::ToolkitScreen>();
    EXPECT_EQ(app->className(), "ClassImagesAppScreen");
    EXPECT_TRUE(rt::isMainImageObject(*app));
    // className() gives the name without its namespace, which is why the object lookup reads the
    // full C++ name for the toolkit rule.
    EXPECT_EQ(toolkit->className(), "ToolkitScreen");
    EXPECT_EQ(rt::imageOfObjectClass(*toolkit), rt::kToolkitImage);
    rt::setImageOfClassPrefix("VZA", "Analytics");
    // The SDK class is at global scope, so it skips the namespace rule and takes the "VZA"
    // prefix's image.
    EXPECT_FALSE(rt::isMainImageObject(*sdk));
    // A declaration by name overrides the namespace rule.
    rt::setImageOfClass("ToolkitScreen", "");
    EXPECT_TRUE(rt::isMainImageObject(*toolkit));
}

}  // namespace
