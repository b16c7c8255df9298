/*
 * Exercises VDUKeychainStorage against FakeKeychain, an in-memory table installed through
 * VDUKeychainUtils::setFunctions, while a VirtualClock runs the storage's queued work. Each test
 * starts promises and drains the clock through settled() or runUntilIdle(). It then checks the
 * results, the fake's read and write counts and the storage's in-memory cache. Gated reads let the
 * ordering tests hold one keychain call while later sets or gets queue behind it. The last test
 * uses the platform keychain under a per-process sandbox directory instead of the fake.
 */
#include "ruzoduve/utilities/VDUKeychainStorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/Object.h"
#include "ruzoduve/utilities/VDUKeychainUtils.h"
#include "ruzoduve/utilities/VDUSecureCoding.h"

namespace {

namespace kc = security::keychain;

// An in-memory keychain that counts calls, can hold reads at a gate and fail writes.
struct FakeKeychain {
    std::mutex mutex;
    std::map<std::string, fnd::Data> items;  // account -> data
    // Counted on entry, before the gate or the failure status, so a held read or a failed write is
    // already counted; removes are not counted.
    std::atomic<int> reads{0}, writes{0};
    std::atomic<bool> gateReads{false};
    // Starts at zero, so while gateReads is set each read waits for one signal.
    dispatch::Semaphore gate{0};
    std::atomic<security::Status> writeStatus{security::kSuccess};

    // The lambdas capture this, so the fixture's fake must outlive the installed table; TearDown
    // reinstalls the platform table.
    VDUKeychainFunctions functions() {
        VDUKeychainFunctions f;
        f.copyMatching = [this](const fnd::Dictionary& q, fnd::Value* result) {
            ++reads;
            if (gateReads) gate.wait();
            std::lock_guard lock(mutex);
            // Items are keyed by account alone, so service and access group do not separate them
            // here.
            auto it = items.find(q[kc::kAccount].string());
            if (it == items.end()) return security::kItemNotFound;
            if (result) *result = fnd::Value(it->second);
            return security::kSuccess;
        };
        f.add = [this](const fnd::Dictionary& a) {
            ++writes;
            if (writeStatus != security::kSuccess) return writeStatus.load();
            std::lock_guard lock(mutex);
            items[a[kc::kAccount].string()] = a[kc::kValueData].data();
            return security::kSuccess;
        };
        f.update = [this](const fnd::Dictionary& q, const fnd::Dictionary& c) {
            ++writes;
            if (writeStatus != security::kSuccess) return writeStatus.load();
            std::lock_guard lock(mutex);
            items[q[kc::kAccount].string()] = c[kc::kValueData].data();
            return security::kSuccess;
        };
        // A missing account yields not-found, which removeItemWithQuery counts as removed.
        f.remove = [this](const fnd::Dictionary& q) {
            std::lock_guard lock(mutex);
            return items.erase(q[kc::kAccount].string()) ? security::kSuccess : security::kItemNotFound;
        };
        return f;
    }
};

class KeychainStorageTest : public ::testing::Test {
  protected:
    void SetUp() override { VDUKeychainUtils::setFunctions(fake.functions()); }
    void TearDown() override {
        // Opens the gate and releases one held read so that a test stopping mid-sequence still
        // lets its queued work finish before the platform functions return.
        fake.gateReads = false;
        fake.gate.signal();
        clock.runUntilIdle();
        VDUKeychainUtils::setFunctions(VDUKeychainFunctions::platform());
    }
    // Drains the clock and flattens the promise into its value or its error, so results compare as
    // VDPResolution; the pending check catches work that never settled.
    VDPResolution settled(const VDPPromise::Ptr& p) {
        clock.runUntilIdle();
        EXPECT_FALSE(p->isPending());
        return p->isRejected() ? VDPResolution(p->error()) : p->value();
    }
    dispatch::VirtualClock clock;
    FakeKeychain fake;
    VDUKeychainStorage storage{"com.example.store"};
};

TEST_F(KeychainStorageTest, GetsAfterASetComeFromTheCache) {
    EXPECT_EQ(settled(storage.setObject(fnd::Value("secret"), "k", std::nullopt)),
              VDPResolution(fnd::Value(nullptr)));
    // Taken after the set, because the set's own existence look-up is a keychain read.
    const int readsBefore = fake.reads;
    EXPECT_EQ(settled(storage.getObjectForKey("k", "NSString", std::nullopt)),
              VDPResolution(fnd::Value("secret")));
    EXPECT_EQ(fake.reads, readsBefore) << "no keychain call for a cached object";
    storage.resetInMemoryCache();
    EXPECT_EQ(settled(storage.getObjectForKey("k", "NSString", std::nullopt)),
              VDPResolution(fnd::Value("secret")));
    EXPECT_EQ(fake.reads, readsBefore + 1);
}

TEST_F(KeychainStorageTest, MissingItemsAreNilAndNeverCached) {
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(settled(storage.getObjectForKey("none", "NSString", std::nullopt)).isNil());
    // Two reads for two gets: a nil result is not cached.
    EXPECT_EQ(fake.reads, 2);
    EXPECT_EQ(storage.inMemoryCache()->count(), 0u);
    EXPECT_EQ(settled(storage.removeObjectForKey("none", std::nullopt)), VDPResolution(fnd::Value(nullptr)));
}

TEST_F(KeychainStorageTest, TheCacheKeepsTheFiveMostRecentlyUsed) {
    for (int i = 0; i < 6; ++i)
        settled(storage.setObject(fnd::Value(int64_t(i)), "k" + std::to_string(i), std::nullopt));
    // Six keys with the default limit of 5: k0, the least recently used, is dropped.
    EXPECT_EQ(storage.inMemoryCache()->count(), 5u);
    EXPECT_FALSE(storage.inMemoryCache()->objectForKey("k0"));
    EXPECT_TRUE(storage.inMemoryCache()->objectForKey("k5"));
}

TEST_F(KeychainStorageTest, AFailedWriteLeavesNothingInTheCache) {
    // The fake holds no item, so setItem takes the add path and the reason names SecItemAdd with
    // the status number.
    fake.writeStatus = security::kDuplicateItem;
    auto result = settled(storage.setObject(fnd::Value("lost"), "k", std::nullopt));
    ASSERT_TRUE(result.isError());
    EXPECT_EQ(result.error().domain(), kVDUKeychainErrorDomain);
    EXPECT_EQ(result.error().code(), 0);
    EXPECT_EQ(result.error().userInfo()[fnd::kErrorFailureReasonKey].string(), "SecItemAdd (-25299)");
    EXPECT_FALSE(storage.inMemoryCache()->objectForKey("k"));
    EXPECT_TRUE(settled(storage.getObjectForKey("k", "NSString", std::nullopt)).isNil());
    EXPECT_EQ(fake.reads, 2) << "the set's look-up and the get's: no cached ghost";
}

// An object whose encoding raises, as the archiver does for what it cannot write.
class KeychainStorageTestUnarchivable : public fnd::Object, public fnd::SecureCoding {
  public:
    std::string className() const override { return "KeychainStorageTestUnarchivable"; }
    // The storage reports this as kVDUSecureCodingErrorDomain, code -1, with the exception's name
    // and reason in the failure reason, as the first case expects.
    void encode(fnd::KeyedArchiver&) const override {
        throw fnd::Exception("NSInvalidArchiveOperationException", "cannot encode this object");
    }
};

// A set whose object cannot be archived rejects with the archiver's error; nothing reaches
// the keychain, what it held under the key stays, and the cache does not keep the object.
TEST_F(KeychainStorageTest, ASetWhoseObjectCannotBeArchivedRejectsWithTheArchiversError) {
    // A stored value lets each case check that a failed set leaves the keychain's item unchanged.
    settled(storage.setObject(fnd::Value("earlier"), "k", std::nullopt));
    const int writesBefore = fake.writes;
    // The reason is matched as a prefix via rfind(..., 0); the empty reason of the second case
    // matches any text, so only its domain and code are checked.
    struct Case {
        const char* name;
        VDPResolution object;
        std::string domain;
        int64_t code;
        std::string reason;
    } cases[] = {
        {"encoding raises", VDPResolution(std::make_shared<KeychainStorageTestUnarchivable>()),
         kVDUSecureCodingErrorDomain, -1,
         "NSKeyedArchiver exception with name: NSInvalidArchiveOperationException, reason: cannot encode "
         "this "
         "object"},
        {"no secure coding", VDPResolution(std::make_shared<fnd::Object>()), fnd::kCocoaErrorDomain, 4866,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = settled(storage.setObject(c.object, "k", std::nullopt));
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(result.error().domain(), c.domain);
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().userInfo()[fnd::kErrorFailureReasonKey].string().rfind(c.reason, 0), 0u)
            << result.error().description();
        EXPECT_EQ(fake.writes, writesBefore) << "nothing reached the keychain";
        EXPECT_FALSE(storage.inMemoryCache()->objectForKey("k"));
        // The cache lacks k, so this reads the keychain and gets back the earlier value.
        EXPECT_EQ(settled(storage.getObjectForKey("k", "NSString", std::nullopt)),
                  VDPResolution(fnd::Value("earlier")));
        // The get above cached the earlier value; resetting gives the next case an empty cache
        // again.
        storage.resetInMemoryCache();
    }
}

TEST_F(KeychainStorageTest, ANewerSetKeepsItsObjectWhenAnOlderWriteFails) {
    fake.writeStatus = security::kParam;
    fake.gateReads = true;  // holds the failing set's look-up until the second set is cached
    // Caches first, then its look-up waits at the gate, keeping the keychain queue busy.
    auto failing = storage.setObject(fnd::Value("first"), "k", std::nullopt);
    clock.runUntilIdle();
    fake.writeStatus = security::kSuccess;
    // Caches second; its keychain work queues behind the held look-up.
    auto newer = storage.setObject(fnd::Value("second"), "k", std::nullopt);
    clock.runUntilIdle();
    // Set back to failing before the release, because the status is read when the first set's
    // write runs.
    fake.writeStatus = security::kParam;
    // The first set's look-up proceeds and its write fails; since a newer set replaced the cached
    // object, the failure leaves second in place. The newer set's look-up then waits at the gate,
    // gateReads still being true.
    fake.gate.signal();
    clock.runUntilIdle();
    fake.writeStatus = security::kSuccess;
    fake.gateReads = false;
    // Releases the newer set's look-up with writes succeeding, so it fulfils.
    fake.gate.signal();
    clock.runUntilIdle();
    EXPECT_TRUE(failing->isRejected());
    EXPECT_TRUE(newer->isFulfilled());
    EXPECT_EQ(storage.inMemoryCache()->objectForKey("k"), VDPResolution(fnd::Value("second")));
}

TEST_F(KeychainStorageTest, AGetDoesNotCacheWhatASetBegunAfterItReplaced) {
    // Archived with VDUSecureCoding so the get's read decodes it as an NSString.
    fake.items["k"] = *VDUSecureCoding::archivedDataWithRootObject(fnd::Value("old"));
    fake.gateReads = true;
    auto get = storage.getObjectForKey("k", "NSString", std::nullopt);
    clock.runUntilIdle();  // the get's read waits at the gate
    ASSERT_EQ(fake.reads, 1);
    // This set begins after the get, so the get's later keychain result must not be cached.
    auto set = storage.setObject(fnd::Value("new"), "k", std::nullopt);
    clock.runUntilIdle();  // the set has cached "new"; its write waits behind the read
    EXPECT_EQ(storage.inMemoryCache()->objectForKey("k"), VDPResolution(fnd::Value("new")));
    // Cleared before the signal so the set's own look-up does not wait too.
    fake.gateReads = false;
    fake.gate.signal();
    clock.runUntilIdle();
    // The get still fulfils with what it read, old, but leaves the cache holding new.
    EXPECT_EQ(get->value(), VDPResolution(fnd::Value("old")));
    EXPECT_TRUE(set->isFulfilled());
    EXPECT_EQ(storage.inMemoryCache()->objectForKey("k"), VDPResolution(fnd::Value("new")));
    const int reads = fake.reads;
    EXPECT_EQ(settled(storage.getObjectForKey("k", "NSString", std::nullopt)),
              VDPResolution(fnd::Value("new")));
    EXPECT_EQ(fake.reads, reads);
}

TEST_F(KeychainStorageTest, RoundTripThroughThePlatformKeychain) {
    VDUKeychainUtils::setFunctions(VDUKeychainFunctions::platform());
    auto root = std::filesystem::temp_directory_path() / ("keychain-storage-" + std::to_string(getpid()));
    fnd::FileManager::setSandboxRoot(root.string());
    fnd::Value record = fnd::Value::dictionary({{"fid", "abc"}, {"status", int64_t(2)}});
    EXPECT_TRUE(settled(storage.setObject(record, "installation", std::string("group.one"))).isValue());
    storage.resetInMemoryCache();
    auto got = settled(storage.getObjectForKey("installation", "NSDictionary", std::string("group.one")));
    EXPECT_EQ(got, VDPResolution(record)) << got.description();
    storage.resetInMemoryCache();  // the cache goes by key alone
    // Same key in another access group: the query includes the group, so nothing is found.
    EXPECT_TRUE(
        settled(storage.getObjectForKey("installation", "NSDictionary", std::string("group.two"))).isNil());
    // Writing again updates the data only; accessibility stays as added.
    settled(storage.setObject(fnd::Value("v2"), "installation", std::string("group.one")));
    fnd::Value attrs;
    ASSERT_EQ(security::Keychain::copyMatching(
                  storage.keychainQueryWithKey("installation", std::string("group.one")), &attrs),
              security::kSuccess);
    // setItem's update path changes only the value data, so the accessibility set at add time
    // remains.
    EXPECT_EQ(attrs[kc::kAccessible].string(), kc::kAccessibleAfterFirstUnlockThisDeviceOnly);
    EXPECT_EQ(settled(storage.removeObjectForKey("installation", std::string("group.one"))),
              VDPResolution(fnd::Value(nullptr)));
    fnd::FileManager::setSandboxRoot("");
    std::filesystem::remove_all(root);
}

}  // namespace
