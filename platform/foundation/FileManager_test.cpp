/*
 * Runs fnd::FileManager and fnd::FileCoordinator against a fresh temporary directory for each
 * test. The fixture points the process-wide sandbox root at a not-yet-existing "sandbox" folder
 * inside that directory. On teardown it resets the root and the atomic-write hook and deletes the
 * directory, so tests can share the single default manager. Tests that fork end the child with
 * _exit, so the child never runs gtest reporting or static destructors. The forked children and
 * the pipes also act out a crash during an atomic write and a lock held by another process.
 */
#include "platform/foundation/FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <filesystem>

#include "platform/foundation/FileCoordinator.h"
#include "platform/foundation/Log.h"

using fnd::FileManager;

namespace {

class FileManagerTest : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX suffix inside the buffer itself, so it is given templ.data() and
    // templ then holds the real name. An ASSERT failing here stops the test before its body runs.
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "fndb-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        FileManager::setSandboxRoot(dir + "/sandbox");
    }
    // The root override and the hook are static, so they are cleared first; otherwise the next
    // test would inherit them. The Status of the final removal is ignored, because a test may
    // already have removed parts of the tree.
    void TearDown() override {
        FileManager::setSandboxRoot("");
        FileManager::setAtomicWriteHook(nullptr);
        (void)fm.removeItem(dir);
    }
    // On failure this returns an empty string but also records a non-fatal failure with the
    // error's description, so the caller's comparison fails as well and shows why.
    std::string read(const std::string& path) {
        auto r = fm.contentsOfFile(path);
        EXPECT_TRUE(r.ok()) << r.error().description();
        return r ? std::string(r->begin(), r->end()) : std::string();
    }
    // The process-wide singleton. Its settings are static, which is why the fixture resets them
    // around every test.
    FileManager& fm = FileManager::defaultManager();
    std::string dir;
};

// The root must not exist yet: each directory() call has to create its folder and any missing
// parents. The umask is fixed at 022 so the expected 0755 does not depend on the runner's umask;
// Keychain must still come out 0700.
TEST_F(FileManagerTest, SandboxDirectoriesAreCreatedOnDemandUnderTheRoot) {
    const std::string root = dir + "/sandbox";
    EXPECT_EQ(FileManager::sandboxRoot(), root);
    EXPECT_FALSE(fm.fileExists(root));
    struct Case {
        fnd::SandboxDirectory which;
        std::string rel;
        uint32_t perms;
    } cases[] = {
        {fnd::SandboxDirectory::Documents, "Documents", 0755},
        {fnd::SandboxDirectory::Caches, "Library/Caches", 0755},
        {fnd::SandboxDirectory::ApplicationSupport, "Library/Application Support", 0755},
        {fnd::SandboxDirectory::Preferences, "Library/Preferences", 0755},
        {fnd::SandboxDirectory::Keychain, "Library/Keychain", 0700},
        {fnd::SandboxDirectory::Temporary, "tmp", 0755},
    };
    ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        auto r = fm.directory(c.which);
        ASSERT_TRUE(r.ok()) << r.error().description();
        EXPECT_EQ(*r, root + "/" + c.rel);
        EXPECT_TRUE(fm.isDirectory(*r));
        EXPECT_EQ(fm.attributesOfItem(*r)->permissions, c.perms);
    }
    EXPECT_EQ(fm.cachesDirectory(), root + "/Library/Caches");
}

// A regular file stands where the root's parent directory should be, so every attempt to create
// something beneath it fails.
TEST_F(FileManagerTest, AnUncreatableSandboxDirectoryIsAnErrorNotACrash) {
    ASSERT_TRUE(fm.writeFile(dir + "/plainfile", std::string_view("x")));
    FileManager::setSandboxRoot(dir + "/plainfile/sandbox");
    auto r = fm.directory(fnd::SandboxDirectory::Caches);
    ASSERT_FALSE(r.ok());
    // The path in the error names the component that blocked creation (the plain file), not the
    // directory that was asked for.
    EXPECT_EQ(r.error().code(), EEXIST);  // a file stands where a directory must go
    EXPECT_EQ(r.error().userInfo()[fnd::kErrorFilePathKey].stringValue(), dir + "/plainfile");
    // path() still answers the intended path after the failure; the failure only shows in the log,
    // which LogCapture gathers from this point on.
    fnd::LogCapture capture;
    EXPECT_EQ(fm.cachesDirectory(), dir + "/plainfile/sandbox/Library/Caches");
    EXPECT_TRUE(capture.contains("Cannot create sandbox directory"));
}

// Each variable is set only after the one that outranks it has been unset, so every check sees
// exactly one level of the precedence chain.
TEST_F(FileManagerTest, SandboxRootFollowsTheEnvironmentWithoutAnOverride) {
    // The process's own values come back whatever happens: later tests find their files
    // through them.
    struct SavedVariable {
        const char* name;
        std::optional<std::string> value;
        explicit SavedVariable(const char* n) : name(n) {
            if (const char* v = std::getenv(n)) value = v;
        }
        // Restoring in a destructor puts the environment back even when an EXPECT fails part way
        // through the test.
        ~SavedVariable() {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    };
    const SavedVariable saved[] = {SavedVariable("LARKSPAN_HOME"), SavedVariable("XDG_DATA_HOME"),
                                   SavedVariable("HOME")};
    // Clears the fixture's override so the environment decides the root.
    FileManager::setSandboxRoot("");
    ::setenv("LARKSPAN_HOME", (dir + "/home").c_str(), 1);
    EXPECT_EQ(FileManager::sandboxRoot(), dir + "/home");
    ::unsetenv("LARKSPAN_HOME");
    ::setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
    EXPECT_EQ(FileManager::sandboxRoot(), dir + "/xdg/larkspan");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", (dir + "/user").c_str(), 1);
    EXPECT_EQ(FileManager::sandboxRoot(), dir + "/user/.local/share/larkspan");
}

TEST_F(FileManagerTest, CreateListCopyMoveAndRemoveTrees) {
    ASSERT_TRUE(fm.createDirectory(dir + "/a/b/c"));
    ASSERT_TRUE(fm.writeFile(dir + "/a/b/c/file.txt", std::string_view("hello")));
    ASSERT_TRUE(fm.writeFile(dir + "/a/top.txt", std::string_view("top")));
    // The link is relative, so it resolves against whichever directory holds it. A link copied as
    // a link into copy/ therefore points at copy/top.txt, which is why reading copy/link gives
    // "top".
    ASSERT_EQ(::symlink("top.txt", (dir + "/a/link").c_str()), 0);

    auto list = fm.contentsOfDirectory(dir + "/a");
    ASSERT_TRUE(list.ok());
    // The listing is sorted by name and leaves out "." and "..".
    EXPECT_EQ(*list, (std::vector<std::string>{"b", "link", "top.txt"}));

    ASSERT_TRUE(fm.copyItem(dir + "/a", dir + "/copy"));
    EXPECT_EQ(read(dir + "/copy/b/c/file.txt"), "hello");
    EXPECT_EQ(fm.attributesOfItem(dir + "/copy/link")->type, fnd::FileAttributes::Type::SymbolicLink);
    EXPECT_EQ(read(dir + "/copy/link"), "top");

    ASSERT_TRUE(fm.moveItem(dir + "/copy", dir + "/moved"));
    EXPECT_FALSE(fm.fileExists(dir + "/copy"));
    EXPECT_EQ(read(dir + "/moved/b/c/file.txt"), "hello");

    ASSERT_TRUE(fm.removeItem(dir + "/moved"));
    EXPECT_FALSE(fm.fileExists(dir + "/moved"));
    EXPECT_TRUE(fm.fileExists(dir + "/a/top.txt"));  // removing a copied link left its target alone
}

// Every call in the table runs while the array is being built, before any check. The error's path
// is whichever path caused the failure: the destination for a move or copy onto an existing item,
// and the source for a move from a missing one.
TEST_F(FileManagerTest, FailuresAnswerPosixErrorsNamingThePath) {
    ASSERT_TRUE(fm.writeFile(dir + "/exists", std::string_view("x")));
    ASSERT_TRUE(fm.createDirectory(dir + "/d"));
    ASSERT_TRUE(fm.writeFile(dir + "/big", std::string(100, 'b')));
    struct Case {
        const char* what;
        fnd::Status status;
        int code;
        std::string path;
    } cases[] = {
        {"remove missing", fm.removeItem(dir + "/missing"), ENOENT, dir + "/missing"},
        {"move onto existing", fm.moveItem(dir + "/d", dir + "/exists"), EEXIST, dir + "/exists"},
        {"copy onto existing", fm.copyItem(dir + "/d", dir + "/exists"), EEXIST, dir + "/exists"},
        {"move missing", fm.moveItem(dir + "/missing", dir + "/n"), ENOENT, dir + "/missing"},
        {"directory without intermediates", fm.createDirectory(dir + "/x/y", false), ENOENT, dir + "/x/y"},
        {"directory over a file", fm.createDirectory(dir + "/exists"), EEXIST, dir + "/exists"},
        {"write into missing dir", fm.writeFile(dir + "/no/such/file", std::string_view("x")), ENOENT,
         dir + "/no/such/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.status.ok());
        EXPECT_EQ(c.status.error().domain(), fnd::kPosixErrorDomain);
        EXPECT_EQ(c.status.error().code(), c.code);
        EXPECT_EQ(c.status.error().userInfo()[fnd::kErrorFilePathKey].stringValue(), c.path);
        EXPECT_NE(c.status.error().localizedDescription().find(c.path), std::string::npos);
    }
    auto dirRead = fm.contentsOfFile(dir + "/d");
    ASSERT_FALSE(dirRead.ok());
    EXPECT_EQ(dirRead.error().code(), EISDIR);
    // The cap is inclusive: the 100-byte file fails with a cap of 99 and is read whole with a cap
    // of 100.
    auto capped = fm.contentsOfFile(dir + "/big", 99);
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().code(), EFBIG);
    EXPECT_EQ(fm.contentsOfFile(dir + "/big", 100)->size(), 100u);
    EXPECT_FALSE(fm.attributesOfItem(dir + "/missing").ok());
    EXPECT_FALSE(fm.contentsOfDirectory(dir + "/missing").ok());
}

TEST_F(FileManagerTest, ImmutableFlagAndWritability) {
    const std::string f = dir + "/f";
    ASSERT_TRUE(fm.writeFile(f, std::string_view("1")));
    // Not set on an ordinary file (and "not set" where the file system keeps no such flag);
    // clearing an unset flag succeeds.
    EXPECT_FALSE(fm.isImmutable(f));
    // Clearing a flag that is not set succeeds without needing any privilege.
    EXPECT_TRUE(fm.clearImmutable(f));
    EXPECT_FALSE(fm.isImmutable(dir + "/missing"));
    EXPECT_FALSE(fm.clearImmutable(dir + "/missing"));
    EXPECT_TRUE(fm.isWritable(f));
    // A missing item counts as writable when its parent directory is; with no parent at all, as in
    // the next check, it does not.
    EXPECT_TRUE(fm.isWritable(dir + "/missing"));  // its directory is writable
    EXPECT_FALSE(fm.isWritable(dir + "/no/such/dir/file"));
    // Skipped for root, whose writes ignore the permission bits, so 0400 would still read as
    // writable.
    if (::geteuid() != 0) {
        ASSERT_TRUE(fm.setPermissions(f, 0400));
        EXPECT_FALSE(fm.isWritable(f));
    }
}

TEST_F(FileManagerTest, AttributesAndFreeSpace) {
    const std::string f = dir + "/f";
    ASSERT_TRUE(fm.writeFile(f, std::string_view("12345"), true, 0640));
    auto a = fm.attributesOfItem(f);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->type, fnd::FileAttributes::Type::Regular);
    EXPECT_EQ(a->size, 5u);
    EXPECT_EQ(a->permissions, 0640u);
    // A 60-second margin absorbs a slow run or a clock step between the write and this check.
    EXPECT_NEAR(a->modificationDate.secondsSince(fnd::Date::now()), 0, 60);
    // The one-second allowance covers timestamps that are coarser than the clock, where the birth
    // time can round past the modification time.
    EXPECT_LE(a->creationDate, a->modificationDate.adding(1));

    // The half second checks that modification dates keep their sub-second part.
    ASSERT_TRUE(fm.setModificationDate(f, fnd::Date::fromUnix(1000000000.5)));
    ASSERT_TRUE(fm.setPermissions(f, 0600));
    a = fm.attributesOfItem(f);
    EXPECT_DOUBLE_EQ(a->modificationDate.unixSeconds(), 1000000000.5);
    EXPECT_EQ(a->permissions, 0600u);

    // A rewrite keeps the file's permissions unless told otherwise.
    ASSERT_TRUE(fm.writeFile(f, std::string_view("new")));
    // The atomic rewrite replaces the file through a temporary file and a rename, yet it still
    // ends up 0600 because no mode was given.
    EXPECT_EQ(fm.attributesOfItem(f)->permissions, 0600u);

    auto free = fm.freeSpace(dir);
    auto total = fm.totalSpace(dir);
    ASSERT_TRUE(free.ok() && total.ok());
    EXPECT_GT(*total, 0u);
    EXPECT_LE(*free, *total);
    EXPECT_FALSE(fm.freeSpace(dir + "/missing").ok());
}

TEST_F(FileManagerTest, AtomicWriteSurvivesACrashBetweenWriteAndRename) {
    const std::string f = dir + "/prefs.plist";
    ASSERT_TRUE(fm.writeFile(f, std::string_view("old contents")));

    // Forking lets the staged crash kill only the child, while the parent checks what the crash
    // left on disk.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FileManager::setAtomicWriteHook(
            [](fnd::AtomicWriteStage stage, const std::string&, const std::string&) {
                // TemporaryWritten comes after the temporary file is written and flushed but
                // before the rename, so dying here stands for a crash in that gap.
                if (stage == fnd::AtomicWriteStage::TemporaryWritten) ::_exit(42);  // the crash
                return 0;
            });
        (void)FileManager::defaultManager().writeFile(f, std::string_view("new contents, never seen"));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // An exit status of 0 would mean the hook never fired and the write finished.
    ASSERT_EQ(WEXITSTATUS(status), 42);  // it did die before the rename
    EXPECT_EQ(read(f), "old contents");

    // The next write replaces it normally.
    ASSERT_TRUE(fm.writeFile(f, std::string_view("next")));
    EXPECT_EQ(read(f), "next");
}

TEST_F(FileManagerTest, AnInjectedFailureBeforeTheRenameKeepsTheOldFileAndLeavesNoTemporary) {
    const std::string f = dir + "/data";
    ASSERT_TRUE(fm.writeFile(f, std::string_view("old")));
    std::string seenTemp;
    // The hook records the temporary path, so the test can check afterwards that the failed write
    // removed it.
    FileManager::setAtomicWriteHook(
        [&](fnd::AtomicWriteStage stage, const std::string& tmp, const std::string&) {
            seenTemp = tmp;
            return stage == fnd::AtomicWriteStage::TemporaryWritten ? EIO : 0;
        });
    auto s = fm.writeFile(f, std::string_view("new"));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), EIO);
    EXPECT_EQ(read(f), "old");
    EXPECT_FALSE(seenTemp.empty());
    EXPECT_FALSE(fm.fileExists(seenTemp));
    // The directory holds only the target: no temporary file was left beside it.
    EXPECT_EQ(*fm.contentsOfDirectory(dir), std::vector<std::string>{"data"});
}

// Four threads each add 1 fifty times, giving 200. Each step reads, parses and rewrites the file
// without an atomic write, so any overlap would lose updates. fetch_add returns the earlier count,
// so a nonzero value means another block was still running.
TEST_F(FileManagerTest, CoordinatedWritersRunAloneAmongThreads) {
    const std::string f = dir + "/counter";
    ASSERT_TRUE(fm.writeFile(f, std::string_view("0")));
    fnd::FileCoordinator coordinator;
    std::atomic<int> inside{0}, overlap{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto s = coordinator.coordinateWriting(f, [&](const std::string& path) {
                    if (inside.fetch_add(1) != 0) ++overlap;
                    auto& m = FileManager::defaultManager();
                    auto data = m.contentsOfFile(path);
                    int n = std::atoi(std::string(data->begin(), data->end()).c_str());
                    (void)m.writeFile(path, std::to_string(n + 1), false);
                    inside.fetch_sub(1);
                });
                EXPECT_TRUE(s.ok());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(read(f), "200");
}

TEST_F(FileManagerTest, CoordinationNestsOnOneThreadAndRefusesAnUpgrade) {
    fnd::FileCoordinator c;
    const std::string f = dir + "/nested";
    int ran = 0;
    auto s = c.coordinateWriting(f, [&](const std::string&) {
        // The "./" form must be normalised to the same lock. A thread that holds the write lock
        // may nest both a read and another write.
        EXPECT_TRUE(c.coordinateReading(dir + "/./nested", [&](const std::string&) { ++ran; }).ok());
        EXPECT_TRUE(c.coordinateWriting(f, [&](const std::string&) { ++ran; }).ok());
    });
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(ran, 2);
    // A file URL names the same lock; another URL is refused.
    s = c.coordinateWriting(fnd::URL::fileURL(f, false), [&](const std::string& path) {
        EXPECT_EQ(path, f);
        EXPECT_TRUE(c.coordinateReading(f, [&](const std::string&) { ++ran; }).ok());
    });
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(ran, 3);
    auto web =
        c.coordinateReading(*fnd::URL::parse("https://example.com/x"), [&](const std::string&) { ++ran; });
    // A non-file URL is refused with EINVAL, and its block never runs, so ran stays at 3.
    ASSERT_FALSE(web.ok());
    EXPECT_EQ(web.error().code(), EINVAL);
    // Asking for a write while holding only a read lock is refused with EDEADLK rather than left
    // waiting forever. The ASSERT here only leaves the lambda.
    s = c.coordinateReading(f, [&](const std::string&) {
        auto inner = c.coordinateWriting(f, [&](const std::string&) { ++ran; });
        ASSERT_FALSE(inner.ok());
        EXPECT_EQ(inner.error().code(), EDEADLK);
    });
    EXPECT_EQ(ran, 3);
}

TEST_F(FileManagerTest, CoordinationHoldsOffAnotherProcess) {
    const std::string f = dir + "/shared";
    // locked tells the parent that the child holds the lock; release tells the child to let go.
    int locked[2], release[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the coordinator and plain system calls here: the test program may have had
        // worker threads when it forked, and a child of a threaded process must not start
        // threads or take locks those threads could have held.
        ::close(locked[0]);
        ::close(release[1]);
        fnd::FileCoordinator c;
        auto s = c.coordinateWriting(f, [&](const std::string& path) {
            int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out >= 0) {
                (void)!::write(out, "child", 5);
                ::close(out);
            }
            char b = 'L';
            (void)!::write(locked[1], &b, 1);
            (void)!::read(release[0], &b, 1);
        });
        ::_exit(s.ok() ? 0 : 1);
    }
    // Only the child keeps these ends: a child that dies early is an end of file here,
    // not a wait for ever.
    ::close(locked[1]);
    ::close(release[0]);
    char b;
    // If the child died before writing, every write end is closed and read returns 0 instead of
    // blocking.
    ASSERT_EQ(::read(locked[0], &b, 1), 1) << "the child ended before it held the lock";

    // The child holds the lock: a non-blocking probe of the same lock file must fail.
    int fd = ::open(fnd::FileCoordinator::lockFileFor(f).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A shared flock fails only while someone holds an exclusive one, so this shows the child's
    // writer lock is a real exclusive flock on the lock file.
    EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);

    // A coordinated reader started now only runs after the child lets go.
    std::atomic<bool> readerRan{false};
    std::string seen;
    std::thread reader([&] {
        fnd::FileCoordinator c;
        (void)c.coordinateReading(f, [&](const std::string& path) {
            seen = read(path);
            readerRan = true;
        });
    });
    // This could only be true if the reader had run while the child still held the lock.
    EXPECT_FALSE(readerRan.load());
    b = 'R';
    ASSERT_EQ(::write(release[1], &b, 1), 1);
    reader.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(readerRan.load());
    // "child" shows the reader ran only after the child's write had finished.
    EXPECT_EQ(seen, "child");
    for (int p : {locked[0], release[1]}) ::close(p);
}

}  // namespace

namespace {

TEST_F(FileManagerTest, BackupExclusionIsAnExtendedAttribute) {
    const std::string path = dir + "/settings.plist";
    ASSERT_TRUE(fm.writeFile(path, std::string_view("x")).ok());
    EXPECT_FALSE(fm.isExcludedFromBackup(path));
    ASSERT_TRUE(fm.setExcludedFromBackup(path, true).ok());
    EXPECT_TRUE(fm.isExcludedFromBackup(path));
    ASSERT_TRUE(fm.setExcludedFromBackup(path, false).ok());
    EXPECT_FALSE(fm.isExcludedFromBackup(path));
    // Removing an attribute that is not there still counts as success.
    EXPECT_TRUE(fm.setExcludedFromBackup(path, false).ok());  // already included
    auto missing = fm.setExcludedFromBackup(dir + "/missing", true);
    ASSERT_FALSE(missing.ok());
    // For a missing item the error is ENOENT, not the ENOTSUP given where extended attributes are
    // unsupported.
    EXPECT_EQ(missing.error().code(), ENOENT);
}

}  // namespace
