// Tests of the file wrappers (locks, retries, directory creation, "*" rename
// targets), the incoming-queue grab and the article-number scan.
#include "support/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// Follows symlinks through stat, and yields false rather than an error when the path is missing or
// stat fails.
static bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Holds an exclusive lock on a file through a descriptor of its own, as
// another process's writer would.
struct HeldLock {
    // Set to -1 by release, so an explicit release followed by the destructor closes the
    // descriptor only once.
    int fd;
    // An exclusive flock is allowed on a read-only descriptor; because this open is separate from
    // the one xfopen makes, the two locks conflict even within one process.
    explicit HeldLock(const std::string &path) : fd(open(path.c_str(), O_RDONLY))
    {
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
    }
    ~HeldLock() { release(); }
    // Closing the descriptor drops the flock; WriterWaitsForHeldLock calls this from another
    // thread to let the blocked writer go on.
    void release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Short pauses for the tests where a lock is never released.
struct FastRetries {
    // With a 2 ms pause, tests that expect EWOULDBLOCK fail quickly instead of waiting out full
    // retries; the destructor sets the pause to 500 so later tests run with that value.
    FastRetries() { set_file_retry_pause(2); }
    ~FastRetries() { set_file_retry_pause(500); }
};

TEST(MakePathDirs, CreatesEveryDirectoryButTheLast)
{
    TempDir dir;
    // The doubled slash gives an empty component, which must be skipped, and file.txt is the last
    // component, so it is not created.
    std::string path = dir / "a/b//c/file.txt";
    EXPECT_EQ(make_path_dirs(path.c_str()), 0);
    EXPECT_TRUE(is_dir(dir / "a/b/c"));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(make_path_dirs(path.c_str()), 0);   // existing ones are fine
}

TEST(Xfopen, ModesAndDirectories)
{
    TempDir dir;
    std::string path = dir / "one/two/file";
    FILE *fp = xfopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    // The stream's descriptor must be close-on-exec, so child processes do not inherit it or its
    // lock.
    EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
    fputs("first\n", fp);
    fclose(fp);
    EXPECT_EQ(read_file(path), "first\n");

    fp = xfopen(path.c_str(), "ab");
    ASSERT_NE(fp, nullptr);
    fputs("second\n", fp);
    fclose(fp);
    EXPECT_EQ(read_file(path), "first\nsecond\n");

    fp = xfopen(path.c_str(), "r+");
    ASSERT_NE(fp, nullptr);
    fputs("F", fp);
    fclose(fp);
    EXPECT_EQ(read_file(path), "First\nsecond\n");

    fp = xfopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(read_file(path), "");

    errno = 0;
    EXPECT_EQ(xfopen((dir / "none/file").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(is_dir(dir / "none"));   // readers create nothing
    // An unknown mode is refused with EINVAL before any file is touched.
    EXPECT_EQ(xfopen(path.c_str(), "x"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

// A writer waits for another writer's lock and truncates only once it holds
// the lock itself; a reader takes no lock and is not kept waiting.
TEST(Xfopen, WriterWaitsForHeldLock)
{
    TempDir dir;
    std::string path = dir / "active";
    write_file(path, "old contents\n");
    HeldLock held(path);
    FILE *reader = xfopen(path.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    fclose(reader);

    std::string seen_while_held;
    // After one second the file must still hold the old text: the "w" open on the main thread is
    // blocked on the lock and has not truncated yet; releasing then lets it finish.
    std::thread holder([&] {
        ms_sleep(1000);
        seen_while_held = read_file(path);
        held.release();
    });
    FILE *fp = xfopen(path.c_str(), "w");
    // The thread is joined before any check, so seen_while_held is fully written and the lock is
    // already gone.
    holder.join();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(seen_while_held, "old contents\n");
    fputs("new\n", fp);
    fclose(fp);
    EXPECT_EQ(read_file(path), "new\n");
}

TEST(Xfopen, WritersDenyWritersUntilGivingUp)
{
    TempDir dir;
    FastRetries fast;
    std::string path = dir / "queue";
    FILE *first = xfopen(path.c_str(), "a");
    ASSERT_NE(first, nullptr);
    fputs("kept\n", first);
    fflush(first);
    // The lock here comes from first's own xfopen, so both a truncating and an appending writer
    // give up with EWOULDBLOCK while first stays open.
    for (const char *mode : {"w", "a+"}) {
        SCOPED_TRACE(mode);
        errno = 0;
        EXPECT_EQ(xfopen(path.c_str(), mode), nullptr);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    fclose(first);
    EXPECT_EQ(read_file(path), "kept\n");
    FILE *again = xfopen(path.c_str(), "a");
    EXPECT_NE(again, nullptr);
    fclose(again);
}

TEST(Xremove, RemovesUnlessHeld)
{
    TempDir dir;
    FastRetries fast;
    std::string path = dir / "f";
    write_file(path, "x");
    {
        HeldLock held(path);
        EXPECT_EQ(xremove(path.c_str()), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_TRUE(file_exists(path));
    }
    EXPECT_EQ(xremove(path.c_str()), 0);
    EXPECT_FALSE(file_exists(path));
    // A missing file fails at once with ENOENT, not with the lock error.
    EXPECT_EQ(xremove(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

struct StarCase {
    const char *src;
    const char *dst;
    const char *result;
};

// The star in the target stands for the source's last component; a short ending after the last dot
// is replaced, otherwise the target's suffix is appended.
static const StarCase star_cases[] = {
    {"out/site.que", "*.bak", "out/site.bak"},
    {"out/site", "*.bak", "out/site.bak"},             // no dot: appended
    {"out/a.b.longext", "*.bak", "out/a.b.longext.bak"}, // ending too long to replace
    {"out.d/site", "*.bak", "out.d/site.bak"},         // only the last component
    {"out/n~", "*~1", "out/n~1"},
    {"out/site.que", "*.que", "out/site.que"},         // itself: left in place
    {"out/site", "*.", "out/site"},                     // trailing dot cut
    {"out/site.que", "*", "out/site.que"},
};

TEST(Xrename, StarTargets)
{
    for (const StarCase &c : star_cases) {
        SCOPED_TRACE(std::string(c.src) + " " + c.dst);
        TempDir dir;
        write_file(dir / c.src, "body");
        ASSERT_EQ(xrename((dir / c.src).c_str(), c.dst), 0);
        EXPECT_EQ(read_file(dir / c.result), "body");
        // When the result is the source itself, the file stays in place, so its absence is checked
        // only for a real move.
        if (std::string(c.src) != c.result) {
            EXPECT_FALSE(file_exists(dir / c.src));
        }
    }
}

TEST(Xrename, ReplacesCreatesDirectoriesAndFails)
{
    TempDir dir;
    FastRetries fast;
    write_file(dir / "a", "new");
    write_file(dir / "b", "old");
    ASSERT_EQ(xrename((dir / "a").c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(read_file(dir / "b"), "new");
    EXPECT_FALSE(file_exists(dir / "a"));

    ASSERT_EQ(xrename((dir / "b").c_str(), (dir / "x/y/b").c_str()), 0);
    EXPECT_EQ(read_file(dir / "x/y/b"), "new");

    EXPECT_EQ(xrename((dir / "missing").c_str(), (dir / "c").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);

    // A file that a writer holds is neither moved nor replaced.
    write_file(dir / "s", "source");
    write_file(dir / "t", "target");
    // A lock on either the source or the target blocks the rename, and both files keep their text;
    // each HeldLock is released at the end of its iteration.
    for (const char *locked : {"s", "t"}) {
        SCOPED_TRACE(locked);
        HeldLock held(dir / locked);
        EXPECT_EQ(xrename((dir / "s").c_str(), (dir / "t").c_str()), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        EXPECT_EQ(read_file(dir / "s"), "source");
        EXPECT_EQ(read_file(dir / "t"), "target");
    }
}

TEST(GrabQuefile, TakesTheFirstNameAndNeverReplaces)
{
    TempDir dir;
    std::string in = dir / "in";
    // Files are created from q299 down to q000, so creation order differs from name order, and the
    // test expects q000 to be taken.
    for (int i = 0; i < 300; i++) {
        char name[16];
        snprintf(name, sizeof name, "q%03d", 299 - i);
        write_file(in + "/" + name, name);
    }
    // .hidden, a-dir and a-link all sort before q000, so getting q000 shows that hidden names,
    // directories and symlinks are passed over.
    write_file(in + "/.hidden", "h");
    mkdir((in + "/a-dir").c_str(), 0777);
    ASSERT_EQ(symlink((in + "/q100").c_str(), (in + "/a-link").c_str()), 0);

    std::string target = dir / "work";
    ASSERT_EQ(grab_quefile(in.c_str(), target.c_str()), 0);
    EXPECT_EQ(read_file(target), "q000");
    EXPECT_FALSE(file_exists(in + "/q000"));
    EXPECT_TRUE(file_exists(in + "/q001"));

    // The target still exists: nothing is moved over it.
    EXPECT_EQ(grab_quefile(in.c_str(), target.c_str()), -1);
    EXPECT_EQ(read_file(target), "q000");
    EXPECT_TRUE(file_exists(in + "/q001"));

    // A file that its writer still holds is passed over.
    remove(target.c_str());
    std::string taken;
    {
        // q001 is held, so the grab skips it, takes q002, and reports that name through the third
        // argument.
        HeldLock held(in + "/q001");
        ASSERT_EQ(grab_quefile(in.c_str(), target.c_str(), &taken), 0);
    }
    EXPECT_EQ(read_file(target), "q002");
    EXPECT_EQ(taken, "q002");
}

TEST(GrabQuefile, NothingToTake)
{
    TempDir dir;
    write_file(dir / "in/.one", "");
    write_file(dir / "in/.two", "");
    mkdir((dir / "in/sub").c_str(), 0777);
    // Only hidden files and a subdirectory remain, which counts as empty; a missing directory also
    // gives -1, and the target is never created.
    EXPECT_EQ(grab_quefile((dir / "in").c_str(), (dir / "t").c_str()), -1);
    EXPECT_EQ(grab_quefile((dir / "nowhere").c_str(), (dir / "t").c_str()), -1);
    EXPECT_FALSE(file_exists(dir / "t"));
}
