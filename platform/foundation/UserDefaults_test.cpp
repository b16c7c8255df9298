/*
 * Tests UserDefaults in a fresh temporary sandbox for each test. SetUp creates a directory, points
 * FileManager at it and clears registered defaults; TearDown undoes both and removes the
 * directory. Most tests drive one or two instances in this process and inspect the plist through
 * onDisk(). Two tests re-run this same executable through posix_spawn with a gtest filter and
 * extra environment, then wait for it and check the file it left. The child tests skip unless that
 * environment is present, so they do nothing in an ordinary run.
 */
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"

using fnd::Dictionary;
using fnd::FileManager;
using fnd::UserDefaults;
using fnd::Value;

namespace {

// Its presence marks the child run, and its value is the parent's sandbox root.
constexpr const char* kChildEnv = "FNDB_USERDEFAULTS_CHILD_ROOT";

// Starts one test of this program in a new process with the environment plus `extraEnv`
// ("NAME=value"); -1 when it cannot start.
pid_t spawnChildTest(const std::string& test, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    // The whole environment is copied so the child inherits it, with the extra entries appended
    // after.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = "defaults-child", arg1 = "--gtest_filter=" + test;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t child = -1;
    // /proc/self/exe re-runs the current binary, with no file actions or spawn attributes set.
    if (::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return child;
}

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces XXXXXX in place with a unique suffix, so templ ends up holding the
        // created path.
        std::string templ = (std::filesystem::temp_directory_path() / "fndb-defaults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root = templ;
        // From here on, every path UserDefaults resolves lies under root.
        FileManager::setSandboxRoot(root);
        UserDefaults::clearRegisteredDefaults();
    }
    void TearDown() override {
        UserDefaults::clearRegisteredDefaults();
        FileManager::setSandboxRoot("");
        (void)fm.removeItem(root);
    }
    std::string prefs(const std::string& suite) { return root + "/Library/Preferences/" + suite + ".plist"; }
    // A missing file reads as empty. A present file that cannot be parsed fails the test and also
    // reads as empty.
    Dictionary onDisk(const std::string& suite) {
        auto bytes = fm.contentsOfFile(prefs(suite));
        if (!bytes) return {};
        auto v = fnd::plist::parse(*bytes);
        EXPECT_TRUE(v.ok());
        return v ? v->dictionary() : Dictionary{};
    }
    FileManager& fm = FileManager::defaultManager();
    std::string root;
};

TEST_F(UserDefaultsTest, TypedGettersConvertLikeThePlatform) {
    UserDefaults d("typed");
    d.setObject("int", Value(42));
    d.setObject("numericString", Value("  17 apples"));
    d.setObject("yes", Value("YES"));
    d.setObject("double", Value(2.75));
    d.setObject("bool", Value(true));
    d.setObject("data", Value(fnd::Data{1, 2, 3}));
    d.setObject("array", Value::array({1, "two"}));
    d.setObject("dict", Value::dictionary({{"k", "v"}}));

    EXPECT_EQ(d.integerForKey("int"), 42);
    EXPECT_EQ(d.integerForKey("numericString"), 17);
    // 2.75 truncates to 2.
    EXPECT_EQ(d.integerForKey("double"), 2);
    EXPECT_EQ(d.integerForKey("missing"), 0);
    EXPECT_TRUE(d.boolForKey("yes"));
    // A nonzero number reads as true.
    EXPECT_TRUE(d.boolForKey("int"));
    EXPECT_FALSE(d.boolForKey("missing"));
    EXPECT_DOUBLE_EQ(d.doubleForKey("double"), 2.75);
    EXPECT_FLOAT_EQ(d.floatForKey("int"), 42.0f);
    EXPECT_EQ(d.stringForKey("int"), "42");         // numbers answer their text
    EXPECT_EQ(d.stringForKey("array"), std::nullopt);
    EXPECT_EQ(d.dataForKey("data"), (fnd::Data{1, 2, 3}));
    EXPECT_EQ(d.dataForKey("int"), std::nullopt);
    EXPECT_EQ(d.arrayForKey("array")->size(), 2u);
    EXPECT_EQ(d.arrayForKey("dict"), std::nullopt);
    EXPECT_EQ((*d.dictionaryForKey("dict"))["k"], Value("v"));
    EXPECT_TRUE(d.objectForKey("missing").isNull());
}

TEST_F(UserDefaultsTest, RegisteredDefaultsAreFallbacksThatAreNeverStored) {
    UserDefaults::registerDefaults({{"showVideo", true}, {"audioMode", 0}});
    UserDefaults d("reg");
    EXPECT_TRUE(d.boolForKey("showVideo"));
    d.setBool("showVideo", false);
    UserDefaults::registerDefaults({{"showVideo", true}});  // never overrides what the user set
    EXPECT_FALSE(d.boolForKey("showVideo"));
    d.removeObject("showVideo");
    // After the removal, the registered true shows again.
    EXPECT_TRUE(d.boolForKey("showVideo"));
    // Nothing is stored and showVideo and audioMode are registered, so the merged view has two
    // keys.
    EXPECT_EQ(d.dictionaryRepresentation().size(), 2u);
    ASSERT_TRUE(d.synchronize());
    // Registered values stay out of the file even after an explicit write.
    EXPECT_FALSE(onDisk("reg").contains("showVideo"));
    EXPECT_FALSE(onDisk("reg").contains("audioMode"));
}

TEST_F(UserDefaultsTest, ChangesPostOneNotificationEachAndEqualValuesNone) {
    UserDefaults d("notify");
    int posts = 0;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        fnd::kUserDefaultsDidChangeNotification, &d, [&](const fnd::Notification&) { ++posts; });
    d.setInteger("a", 1);
    d.setInteger("a", 1);     // same value
    d.setBool("a", true);     // same number, another kind: a change
    d.removeObject("a");
    d.removeObject("a");      // already gone
    d.setValues({{"x", 1}, {"y", 2}}, {"a"});
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    // Four posts: the first set, the change of kind, the first removal and the batch. The repeated
    // set and the second removal change nothing.
    EXPECT_EQ(posts, 4);
}

TEST_F(UserDefaultsTest, RefusesEmptyKeysAndValuesThatAreNoPropertyList) {
    UserDefaults d("refuse");
    fnd::LogCapture capture;
    d.setInteger("", 1);
    d.setObject("bad", Value::array({Value(), 1}));  // null inside
    // One bad value refuses the whole batch, so "good" is not stored either.
    d.setValues({{"good", 1}, {"worse", Value::dictionary({{"n", Value()}})}});
    EXPECT_TRUE(d.keys().empty());
    // Three refusals: the empty key, the array holding a null, and the batch.
    EXPECT_EQ(capture.count("UserDefaults: refusing"), 3u);
    d.setInteger("fine", 1);
    EXPECT_TRUE(d.synchronize());
    // Only "fine" reaches the file.
    EXPECT_EQ(onDisk("refuse").size(), 1u);
}

TEST_F(UserDefaultsTest, TwoInstancesShareValuesThroughTheFileAfterSynchronize) {
    UserDefaults a("shared.suite"), b("shared.suite");
    a.setString("fromA", "1");
    b.setString("fromB", "2");
    // Until b synchronizes, it sees only its constructor's read and its own writes.
    EXPECT_TRUE(b.objectForKey("fromA").isNull());  // not yet on disk
    ASSERT_TRUE(a.synchronize());
    ASSERT_TRUE(b.synchronize());  // keeps a's key, adds its own
    ASSERT_TRUE(a.synchronize());  // takes in b's key
    EXPECT_EQ(a.stringForKey("fromB"), "2");
    EXPECT_EQ(b.stringForKey("fromA"), "1");

    // The file is one binary property list of the suite.
    auto bytes = fm.contentsOfFile(prefs("shared.suite"));
    ASSERT_TRUE(bytes.ok());
    // A binary plist begins with the eight bytes "bplist00".
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    EXPECT_EQ(onDisk("shared.suite"), (Dictionary{{"fromA", "1"}, {"fromB", "2"}}));

    // A removal reaches the file too, also one of a key only the other instance set.
    b.removeObject("fromA");
    ASSERT_TRUE(b.synchronize());
    UserDefaults fresh("shared.suite");
    EXPECT_TRUE(fresh.objectForKey("fromA").isNull());
    EXPECT_EQ(fresh.stringForKey("fromB"), "2");
}

TEST_F(UserDefaultsTest, WritesReachTheFileOneSecondAfterTheLastWrite) {
    // Timeline: writes at 0 s and 0.5 s, then a check at 1.4 s finds no file because the delay
    // restarted at 0.5 s. The flush falls due at 1.5 s and is seen at 1.6 s.
    dispatch::VirtualClock clock;
    UserDefaults d("flush");
    d.setInteger("n", 1);
    clock.advance(0.5);
    d.setInteger("n", 2);  // restarts the second
    clock.advance(0.9);
    EXPECT_FALSE(fm.fileExists(prefs("flush")));
    EXPECT_TRUE(d.hasPendingFlush());
    clock.advance(0.2);
    EXPECT_TRUE(fm.fileExists(prefs("flush")));
    EXPECT_EQ(onDisk("flush")["n"], Value(2));
    EXPECT_FALSE(d.hasPendingFlush());
}

TEST_F(UserDefaultsTest, DestroyingAnInstanceWritesWhatIsPending) {
    {
        UserDefaults d("pending");
        d.setString("k", "v");
    }
    // The destructor's synchronize wrote k with no clock advance and no explicit call.
    EXPECT_EQ(onDisk("pending")["k"], Value("v"));
}

TEST_F(UserDefaultsTest, ACorruptFileReadsAsEmptyAndIsKeptUntilTheNextWrite) {
    ASSERT_TRUE(fm.createDirectory(root + "/Library/Preferences"));
    // The text starts with the binary plist marker but is no plist, so it reaches the parser and
    // fails there.
    const std::string garbage = "bplist00 this is not a property list";
    ASSERT_TRUE(fm.writeFile(prefs("corrupt"), garbage));
    fnd::LogCapture capture;
    UserDefaults d("corrupt");
    EXPECT_TRUE(d.keys().empty());
    EXPECT_TRUE(capture.contains("damaged"));
    // With nothing dirty, synchronize succeeds without writing, so the damaged bytes stay as they
    // were.
    EXPECT_TRUE(d.synchronize());
    auto bytes = fm.contentsOfFile(prefs("corrupt"));
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), garbage);  // untouched

    // Once a key is dirty, the write replaces the damaged contents with just that key.
    d.setInteger("fresh", 1);
    EXPECT_TRUE(d.synchronize());
    EXPECT_EQ(onDisk("corrupt"), (Dictionary{{"fresh", 1}}));
}

TEST_F(UserDefaultsTest, SharedInstancesFollowTheSandboxAndTheStandardSuiteName) {
    std::string expectedName = fnd::Bundle::main().bundleIdentifier();
    if (expectedName.empty()) expectedName = program_invocation_short_name;
    EXPECT_EQ(UserDefaults::standard().filePath(), prefs(expectedName));
    // suite("") resolves to the same path as standard(), so it returns the very object standard()
    // refers to.
    EXPECT_EQ(UserDefaults::suite("").get(), &UserDefaults::standard());
    auto s1 = UserDefaults::suite("com.example.suite");
    EXPECT_EQ(s1, UserDefaults::suite("com.example.suite"));
    EXPECT_EQ(s1->suiteName(), "com.example.suite");
    // The slash becomes an underscore, which keeps the file inside Preferences.
    EXPECT_EQ(UserDefaults::suite("../escape")->filePath(), prefs(".._escape"));
}

// Run as a second process by the test below: reads what the parent stored and answers.
TEST(UserDefaultsChildProcess, Run) {
    const char* childRoot = std::getenv(kChildEnv);
    if (!childRoot) GTEST_SKIP() << "only runs as the second process of CrossProcess";
    // The child uses the parent's root, passed through the environment, so both processes share
    // one file.
    FileManager::setSandboxRoot(childRoot);
    UserDefaults d("cross.process");
    ASSERT_EQ(d.stringForKey("parent"), "hello");
    d.setString("child", *d.stringForKey("parent") + " back");
    // The pid stored here lets the parent match it against the id posix_spawn returned.
    d.setInteger("pid", ::getpid());
    // Left for the exit: no explicit synchronize. The shared instance's write is still
    // waiting for its second when the program returns from main, so the exit-time flush
    // writes it, after this thread's thread-locals are gone.
    UserDefaults::suite("cross.process.shared")->setString("atExit", "flushed");
}

TEST_F(UserDefaultsTest, ValuesPersistAcrossProcesses) {
    {
        UserDefaults d("cross.process");
        d.setString("parent", "hello");
        ASSERT_TRUE(d.synchronize());
    }
    // A fresh program run (spawned, not forked: this process already has worker threads).
    pid_t child = spawnChildTest("UserDefaultsChildProcess.Run", {std::string(kChildEnv) + "=" + root});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit status 0 means the child's assertions passed. A skipped child would also exit 0, but
    // then "child" would be missing below.
    ASSERT_EQ(WEXITSTATUS(status), 0);

    UserDefaults d("cross.process");
    EXPECT_EQ(d.stringForKey("child"), "hello back");
    EXPECT_EQ(d.integerForKey("pid"), child);
    EXPECT_EQ(d.stringForKey("parent"), "hello");
    // This shows the exit hook's synchronize wrote the shared instance's pending value.
    EXPECT_EQ(UserDefaults("cross.process.shared").stringForKey("atExit"), "flushed");
}


// Run as a second process by the test below: stores one change and is killed by its own
// write hook at the stage named in the environment.
TEST(UserDefaultsKilledChild, Run) {
    const char* childRoot = std::getenv("FNDB_USERDEFAULTS_KILL_ROOT");
    const char* stageName = std::getenv("FNDB_USERDEFAULTS_KILL_STAGE");
    if (!childRoot || !stageName) GTEST_SKIP() << "only runs as the second process of KilledWrites";
    FileManager::setSandboxRoot(childRoot);
    // Any stage name other than "renamed" selects the point right after the temporary file is
    // written.
    auto stage = std::string(stageName) == "renamed" ? fnd::AtomicWriteStage::Renamed
                                                     : fnd::AtomicWriteStage::TemporaryWritten;
    // SIGKILL from inside the hook ends the process mid-write with no cleanup at all.
    FileManager::setAtomicWriteHook([stage](fnd::AtomicWriteStage at, const std::string&, const std::string&) {
        if (at == stage) ::kill(::getpid(), SIGKILL);
        return 0;
    });
    UserDefaults d("killed");
    // Flips the stored flag, so a completed write shows the opposite of what was on disk before.
    d.setBool("changed", !d.boolForKey("changed"));
    d.synchronize();
    // This is reached only if the hook did not end the process.
    ADD_FAILURE() << "the write hook did not end the process";
}

// A process killed amid a write of its settings: the file is either the old one or the new
// one, never a mix or a damaged file, every other key is kept, and the temporary file it
// left behind goes with the next write.
TEST_F(UserDefaultsTest, AKilledWriteLeavesTheOldOrTheNewFileWhole) {
    {
        UserDefaults d("killed");
        // 200 untouched keys plus "changed" give the 201 entries checked after each kill.
        for (int i = 0; i < 200; ++i) d.setInteger("kept" + std::to_string(i), i);
        d.setBool("changed", false);
        ASSERT_TRUE(d.synchronize());
    }
    auto leftovers = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(root + "/Library/Preferences"))
            if (e.path().filename().string().rfind(".killed.plist.tmp-", 0) == 0) ++n;
        return n;
    };
    struct Case {
        const char* stage;
        bool changedAfter;
    };
    // Killed after the temporary file is written, the old file stays and changed is still false.
    // Killed after the rename, the new file is in place and the flipped value is true.
    for (Case c : {Case{"temporary", false}, Case{"renamed", true}}) {
        SCOPED_TRACE(c.stage);
        pid_t child = spawnChildTest("UserDefaultsKilledChild.Run", {"FNDB_USERDEFAULTS_KILL_ROOT=" + root,
                                                                     std::string("FNDB_USERDEFAULTS_KILL_STAGE=") + c.stage});
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);

        Dictionary stored = onDisk("killed");
        ASSERT_EQ(stored.size(), 201u);
        for (int i = 0; i < 200; ++i) EXPECT_EQ(stored.find("kept" + std::to_string(i))->integerValue(), i);
        EXPECT_EQ(stored.find("changed")->boolValue(), c.changedAfter);
        EXPECT_EQ(leftovers(), 1);  // the first kill's; a kill after the rename leaves none
    }
    UserDefaults d("killed");
    d.setBool("changed", false);
    // A successful write removes abandoned temporaries under the lock, including the first kill's
    // leftover.
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(leftovers(), 0);
    // Cleaning up the temporaries loses none of the 201 keys.
    EXPECT_EQ(onDisk("killed").size(), 201u);
}

}  // namespace
