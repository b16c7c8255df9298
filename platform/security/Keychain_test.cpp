/*
 * Tests the Keychain's add, copyMatching, update and remove calls against a fresh sandbox
 * directory for each test. The fixture creates that directory, points FileManager's sandbox root
 * at it and clears the root afterwards, so every test starts from an empty directory. Small
 * helpers build generic-password queries and add attributes to them. The tests check the status
 * codes, data round trips, access-group and class matching, the file's permissions, two forked
 * processes writing at once, and how data-typed attributes match string queries.
 */
#include "platform/security/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/foundation/FileManager.h"

namespace {

namespace kc = security::keychain;
using security::Keychain;

// Copies the string's characters byte for byte, with no terminating zero, so "one" becomes 3 bytes
// of item data.
fnd::Data itemBytes(const std::string& s) {
    return fnd::Data(s.begin(), s.end());
}

// Every item built here shares class and service "svc" and differs only by account. The access
// group is added only when one is given, so password("a") carries no group at all, which
// AccessGroupsSeparateItems relies on.
fnd::Dictionary password(const std::string& account, const char* group = nullptr) {
    fnd::Dictionary d{
        {kc::kClass, kc::kClassGenericPassword}, {kc::kService, "svc"}, {kc::kAccount, account}};
    if (group) d.set(kc::kAccessGroup, group);
    return d;
}

// Takes the dictionary by value, so the caller's query is left unchanged and calls can nest to
// stack attributes. The "add wrongly typed account" case uses it to put the number 5 under
// kAccount.
fnd::Dictionary with(fnd::Dictionary d, const char* key, fnd::Value v) {
    d.set(key, std::move(v));
    return d;
}

class KeychainTest : public ::testing::Test {
  protected:
    // The directory name joins the process id and the test name, so different tests and parallel
    // runs of the binary never share a keychain. remove_all first clears anything left by an
    // earlier crashed run.
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("keychain-test-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
    }
    // Undoes SetUp in reverse order: the sandbox root is cleared before its directory is deleted.
    void TearDown() override {
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    // Forces a single data result, so tests can compare out.data() directly. The optional status
    // lets a test check kItemNotFound; in that case the returned Value is just the
    // default-constructed one.
    fnd::Value dataOf(fnd::Dictionary query, security::Status* status = nullptr) {
        query.set(kc::kReturnData, true);
        query.set(kc::kMatchLimit, kc::kMatchLimitOne);
        fnd::Value out;
        auto s = Keychain::copyMatching(query, &out);
        if (status) *status = s;
        return out;
    }
    std::filesystem::path root_;
};

// All cases share one keychain and run in vector order, so order matters. Copy and update of "a"
// must come before "delete present", and "delete again" depends on that earlier delete.
TEST_F(KeychainTest, StatusesTable) {
    ASSERT_EQ(Keychain::add(with(password("a"), kc::kValueData, itemBytes("one"))), security::kSuccess);
    struct Case {
        const char* name;
        std::function<security::Status()> call;
        security::Status expected;
    };
    std::vector<Case> cases = {
        {"add duplicate", [] { return Keychain::add(with(password("a"), kc::kValueData, itemBytes("x"))); },
         security::kDuplicateItem},
        {"add without class",
         [] {
             // Without kClass the item cannot be classified, so it is refused with kParam rather
             // than stored.
             return Keychain::add(fnd::Dictionary{{kc::kAccount, "b"}});
         },
         security::kParam},
        {"add unknown class",
         [] {
             // A class name outside the supported ones is a parameter error, not a not-found.
             return Keychain::add(fnd::Dictionary{{kc::kClass, "certificate"}});
         },
         security::kParam},
        {"add wrongly typed account", [] { return Keychain::add(with(password("c"), kc::kAccount, 5)); },
         security::kParam},
        {"copy missing", [] { return Keychain::copyMatching(password("zz")); }, security::kItemNotFound},
        {"copy present", [] { return Keychain::copyMatching(password("a")); }, security::kSuccess},
        {"copy with a bad limit",
         [] { return Keychain::copyMatching(with(password("a"), kc::kMatchLimit, "all")); },
         security::kParam},
        {"update missing",
         [] {
             // Updating a missing item reports kItemNotFound; it does not create the item.
             return Keychain::update(password("zz"), {{kc::kValueData, itemBytes("y")}});
         },
         security::kItemNotFound},
        {"update the class",
         [] {
             // An update may not move an item to a different class.
             return Keychain::update(password("a"), {{kc::kClass, kc::kClassKey}});
         },
         security::kParam},
        {"delete missing", [] { return Keychain::remove(password("zz")); }, security::kItemNotFound},
        {"delete present", [] { return Keychain::remove(password("a")); }, security::kSuccess},
        {"delete again", [] { return Keychain::remove(password("a")); }, security::kItemNotFound},
    };
    // Streaming the case name makes a failed expectation say which call went wrong.
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

// An update that names only kValueData must leave the other stored attributes as they were, here
// the accessibility and the service.
TEST_F(KeychainTest, DataRoundTripsAndUpdateKeepsAccessibility) {
    ASSERT_EQ(Keychain::add(with(with(password("a"), kc::kValueData, itemBytes("one")), kc::kAccessible,
                                 kc::kAccessibleAfterFirstUnlockThisDeviceOnly)),
              security::kSuccess);
    EXPECT_EQ(dataOf(password("a")).data(), itemBytes("one"));
    ASSERT_EQ(Keychain::update(password("a"), {{kc::kValueData, itemBytes("two")}}), security::kSuccess);
    EXPECT_EQ(dataOf(password("a")).data(), itemBytes("two"));
    fnd::Value attrs;
    // No return flags are set, and the test expects the item's attributes in attrs.
    ASSERT_EQ(Keychain::copyMatching(password("a"), &attrs), security::kSuccess);
    EXPECT_EQ(attrs[kc::kAccessible].string(), kc::kAccessibleAfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(attrs[kc::kService].string(), "svc");
}

// The same class, service and account in two groups makes two items: the second add is not a
// duplicate.
TEST_F(KeychainTest, AccessGroupsSeparateItems) {
    ASSERT_EQ(Keychain::add(with(password("a", "g1"), kc::kValueData, itemBytes("in g1"))),
              security::kSuccess);
    ASSERT_EQ(Keychain::add(with(password("a", "g2"), kc::kValueData, itemBytes("in g2"))),
              security::kSuccess);
    EXPECT_EQ(dataOf(password("a", "g2")).data(), itemBytes("in g2"));
    security::Status status;
    dataOf(password("a", "g3"), &status);
    EXPECT_EQ(status, security::kItemNotFound);
    // A query without a group matches across groups; the test expects the g1 item, which was added
    // first.
    EXPECT_EQ(dataOf(password("a"), &status).data(), itemBytes("in g1")) << "no group matches any group";
    // A remove without a group removes the item in g2 too, as the next lookup checks.
    EXPECT_EQ(Keychain::remove(password("a")), security::kSuccess);
    dataOf(password("a", "g2"), &status);
    EXPECT_EQ(status, security::kItemNotFound);
}

// Key items are identified by application tag and key type rather than by service and account.
TEST_F(KeychainTest, KeyItemsByTagAndType) {
    fnd::Dictionary key{
        {kc::kClass, kc::kClassKey}, {kc::kApplicationTag, itemBytes("com.example.key")}, {kc::kKeyType, 42}};
    ASSERT_EQ(Keychain::add(with(key, kc::kValueData, itemBytes("secret"))), security::kSuccess);
    // The same tag and type counts as a duplicate even though the data differs.
    EXPECT_EQ(Keychain::add(with(key, kc::kValueData, itemBytes("again"))), security::kDuplicateItem);
    EXPECT_EQ(dataOf(key).data(), itemBytes("secret"));
    // Changing only the key type is enough to miss the item.
    EXPECT_EQ(Keychain::copyMatching(with(key, kc::kKeyType, 7)), security::kItemNotFound);
    EXPECT_EQ(Keychain::copyMatching(password("secret")), security::kItemNotFound) << "classes are apart";
}

// The mask 0777 drops the file-type bits from st_mode, so only the permission bits are compared:
// 0600 for the file and 0700 for its directory.
TEST_F(KeychainTest, FileIsPrivateToTheUser) {
    ASSERT_EQ(Keychain::add(with(password("a"), kc::kValueData, itemBytes("x"))), security::kSuccess);
    struct stat st {};
    ASSERT_EQ(::stat(Keychain::path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(Keychain::path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Two forked children each add 25 items of their own and fight over "shared". The parent then
// checks that both exited cleanly and that all 50 items read back with their own account as data.
TEST_F(KeychainTest, TwoProcessesWriteTheSameKeychain) {
    constexpr int kPerProcess = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // Each child reports its failure count only through its exit status. ::_exit skips atexit
        // handlers and static destructors, which belong to the parent's test run.
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kPerProcess; ++i) {
                std::string account = "p" + std::to_string(p) + "-" + std::to_string(i);
                if (Keychain::add(with(password(account), kc::kValueData, itemBytes(account))) !=
                    security::kSuccess)
                    ++failures;
                // Both also fight over one shared item.
                auto shared = with(password("shared"), kc::kValueData, itemBytes(account));
                // Only a duplicate falls through to update: if add succeeds, this child created
                // "shared" and nothing more is needed.
                if (Keychain::add(shared) == security::kDuplicateItem &&
                    Keychain::update(password("shared"), {{kc::kValueData, itemBytes(account)}}) !=
                        security::kSuccess)
                    ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    // WIFEXITED rules out a child killed by a signal; WEXITSTATUS 0 means no add or update failed.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < kPerProcess; ++i) {
            std::string account = "p" + std::to_string(p) + "-" + std::to_string(i);
            EXPECT_EQ(dataOf(password(account)).data(), itemBytes(account));
        }
    // Which child wrote "shared" last is not fixed, so the test checks only that some data
    // survived.
    EXPECT_FALSE(dataOf(password("shared")).data().empty());
}

}  // namespace

namespace {

// Account and generic are stored as Data. A string query with the same bytes still matches, and
// the attributes keep the type they were stored with until an update rewrites them.
TEST_F(KeychainTest, AccountAndGenericKeepTheirTypeAndMatchByBytes) {
    fnd::Dictionary item{{kc::kClass, kc::kClassGenericPassword},
                         {kc::kService, "svc"},
                         {kc::kAccount, fnd::Value(itemBytes("id"))},
                         {kc::kGeneric, fnd::Value(itemBytes("id"))},
                         {kc::kValueData, fnd::Value(itemBytes("secret"))}};
    ASSERT_EQ(Keychain::add(item), security::kSuccess);
    // A string query finds the data-typed item; the attributes come back as data.
    fnd::Dictionary query{{kc::kClass, kc::kClassGenericPassword},
                          {kc::kService, "svc"},
                          {kc::kAccount, "id"},
                          {kc::kGeneric, "id"},
                          {kc::kReturnData, true},
                          {kc::kReturnAttributes, true}};
    fnd::Value found;
    ASSERT_EQ(Keychain::copyMatching(query, &found), security::kSuccess);
    EXPECT_TRUE(found[kc::kAccount].isData());
    EXPECT_TRUE(found[kc::kGeneric].isData());
    EXPECT_EQ(found[kc::kValueData].data(), itemBytes("secret"));
    // Rewritten as strings, they read back as strings.
    fnd::Dictionary base{
        {kc::kClass, kc::kClassGenericPassword}, {kc::kService, "svc"}, {kc::kAccount, "id"}};
    // The string-typed base query finds the data-typed item. Rewriting both attributes as strings
    // changes the type that the next copyMatching returns.
    ASSERT_EQ(Keychain::update(base, fnd::Dictionary{{kc::kAccount, "id"}, {kc::kGeneric, "id"}}),
              security::kSuccess);
    ASSERT_EQ(Keychain::copyMatching(query, &found), security::kSuccess);
    EXPECT_EQ(found[kc::kAccount].string(), "id");
    EXPECT_EQ(found[kc::kGeneric].string(), "id");
}

}  // namespace
