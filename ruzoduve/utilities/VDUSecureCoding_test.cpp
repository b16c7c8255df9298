/*
 * Checks round trips and refusals using Token, a test class whose decoder is registered once for
 * the suite under "VDUTestToken". A Token built with raise set throws from encode, which exercises
 * the path that turns an exception into an error.
 */
#include "ruzoduve/utilities/VDUSecureCoding.h"

#include <gtest/gtest.h>

namespace {

class Token : public fnd::SecureCoding {
  public:
    // When raise_ is set, encode throws before writing anything.
    explicit Token(std::string v = {}, bool raise = false) : value(std::move(v)), raise_(raise) {}
    std::string className() const override { return "VDUTestToken"; }
    void encode(fnd::KeyedArchiver& a) const override {
        if (raise_)
            throw fnd::Exception("NSInvalidArchiveOperationException", "cannot encode", {{"why", "test"}});
        a.encodeString("value", value);
    }
    std::string value;

  private:
    bool raise_;
};

class VDUSecureCodingTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Registered under the same name that className returns, so the unarchiver can build a
        // Token when that name is allowed.
        fnd::SecureCodingRegistry::registerClass("VDUTestToken", [](fnd::KeyedUnarchiver& u) {
            return std::make_shared<Token>(u.decodeString("value").value_or(""));
        });
    }
};

TEST_F(VDUSecureCodingTest, RoundTripOfAnAllowedClass) {
    auto data = VDUSecureCoding::archivedDataWithRootObject(Token("abc"));
    ASSERT_TRUE(data);
    auto back = VDUSecureCoding::unarchivedObjectOfClass<Token>("VDUTestToken", *data);
    ASSERT_TRUE(back) << back.error().description();
    EXPECT_EQ((*back)->value, "abc");
    // Extra allowed classes do no harm as long as the archived class is among them.
    auto any = VDUSecureCoding::unarchivedObjectOfClasses({"NSString", "VDUTestToken"}, *data);
    EXPECT_TRUE(any);
}

TEST_F(VDUSecureCodingTest, ClassesNotAllowedAndDamagedBytesAreErrors) {
    auto data = VDUSecureCoding::archivedDataWithRootObject(Token("abc"));
    ASSERT_TRUE(data);
    // The archive holds a VDUTestToken, so allowing only NSDate is refused with the unarchiver's
    // own domain and code.
    auto refused = VDUSecureCoding::unarchivedObjectOfClass("NSDate", *data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().domain(), fnd::kCocoaErrorDomain);
    EXPECT_EQ(refused.error().code(), 4864);
    // Half the bytes, and an empty buffer, both come back as errors rather than exceptions.
    fnd::Data damaged(data->begin(), data->begin() + long(data->size() / 2));
    EXPECT_FALSE(VDUSecureCoding::unarchivedObjectOfClass("VDUTestToken", damaged));
    EXPECT_FALSE(VDUSecureCoding::unarchivedObjectOfClass("VDUTestToken", {}));
}

TEST_F(VDUSecureCodingTest, PlainValues) {
    fnd::Value dates = fnd::Value::dictionary({{"tag", fnd::Date::fromUnix(86400.0)}});
    auto data = VDUSecureCoding::archivedDataWithRootObject(dates);
    ASSERT_TRUE(data);
    auto back = VDUSecureCoding::unarchivedValueOfClasses({"NSDictionary", "NSDate"}, *data);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, dates);
    // Every class in the graph must be allowed: the date inside as well as the dictionary.
    EXPECT_FALSE(VDUSecureCoding::unarchivedValueOfClasses({"NSDictionary"}, *data)) << "NSDate not allowed";
}

TEST_F(VDUSecureCodingTest, ExceptionWhileEncodingBecomesAnError) {
    auto data = VDUSecureCoding::archivedDataWithRootObject(Token("x", true));
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().domain(), "VDUSecureCodingError");
    EXPECT_EQ(data.error().code(), -1);
    // rfind at position 0 tests for a prefix, because the formatted user info at the end is not
    // pinned down.
    EXPECT_EQ(
        data.error().userInfo()[fnd::kErrorFailureReasonKey].string().rfind(
            "NSKeyedArchiver exception with name: NSInvalidArchiveOperationException, reason: cannot encode, "
            "userInfo: ",
            0),
        0u);
}

}  // namespace
