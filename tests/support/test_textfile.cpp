// Tests of the whole-file loader, the line rules of configuration files and
// the key-table reader that fills configuration fields from the environment.
#include "support/textfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// One row of the loader table: a label for the trace, the bytes written to the file, and the lines
// load_textfile must return; an empty list means it must return 0 and find no line.
struct LoaderCase {
    const char *what;
    std::string in;
    std::vector<std::string> lines;
};

// For example, "one\t   two  \t \r\n" must give "one two": each run of tabs and blanks becomes one
// blank, and the trailing blanks and the CR are dropped.
static const LoaderCase loader_cases[] = {
    {"empty file", "", {}},
    {"comments only", "# one\n#two\n#\n", {}},
    {"blank lines only", "\n \n\t\t\n   \n", {}},
    {"blanks with CR are no line", " \t\r\n\r\n \r \n\r", {}},
    {"last line without LF", "a b\nlast", {"a b", "last"}},
    {"# only at a line's first byte", "#x\n  #y\na # b\n", {"#y", "a # b"}},
    {"tab, blank run, trailing blanks, CR LF", "one\t   two  \t \r\n", {"one two"}},
    {"leading blanks and tabs", "  \t lead\n", {"lead"}},
    {"join after a blank keeps one blank", "first \\\n   word\n", {"first word"}},
    {"join without a blank", "first\\\n \tword\n", {"firstword"}},
    {"join over CR LF", "a\\\r\n  b\r\n", {"ab"}},
    {"joins in a row", "a\\\n  \\\n\tb\n", {"ab"}},
    {"# after a join is text", "a\\\n#b\n", {"a#b"}},
    {"join onto an empty line", "a\\\n\nb\n", {"a", "b"}},
    {"backslash inside a line stays", "a\\b c\\\n", {"a\\b c"}},
    {"backslash before a lone CR is text", "a\\\rb\n", {"a\\b"}},
    {"byte after a CR is not a join", "a\r\\\nb\n", {"a\\", "b"}},
    {"no CR before LF belongs to a line", "a\r\r\nb\r", {"a", "b"}},
    {"Ctrl-Z ends a line", "one\x1a" "two\n", {"one", "two"}},
    {"comment after Ctrl-Z", "\x1a#c\n\x1a\x1a" "d", {"d"}},
    {"file ending in a backslash", "x\nlast\\", {"x", "last"}},
    {"file ending in a backslash and CR LF", "last \\\r\n", {"last"}},
    {"text ends at the first NUL", std::string("a\nb\0c\n", 6), {"a", "b"}},
};

TEST(LoadTextfile, LineRules)
{
    TempDir dir;
    // Every case reuses one path, and write_file truncates, so no bytes from an earlier case
    // remain in the file.
    for (const LoaderCase &c : loader_cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / "conf";
        write_file(path, c.in);
        // The address of dir is only a non-null marker that the loader could never allocate; it is
        // never dereferenced, so the test can tell an untouched pointer from a written one.
        string_list list = (string_list)&dir;   // must stay untouched on 0
        int n = load_textfile(path.c_str(), &list);
        if (c.lines.empty()) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(list, (string_list)&dir);
            continue;
        }
        // This is ASSERT rather than EXPECT so that a wrong count stops the case before the loop
        // reads the list past its end.
        ASSERT_EQ(n, (int)c.lines.size());
        std::vector<std::string> got;
        // The list ends with a null pointer, so walking to it checks the lines and the terminator
        // together; the next check pins that null at exactly index n.
        for (int i = 0; list[i]; i++)
            got.push_back(list[i]);
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(list[n], nullptr);
        // The list is freed only here, because in the empty case nothing was allocated and list
        // still holds the marker.
        free_textfile(list);
    }
}

// Each line names the file line it begins on, past comments, blank lines,
// joins and CR LF.
TEST(LoadTextfile, LinesKnowWhereTheyBegin)
{
    TempDir dir;
    std::string path = dir / "conf";
    write_file(path, "# comment\r\n\r\none\r\n  two \\\n   joined\n\n\t#three\nfour\x1a" "five\nsix");
    string_list list = nullptr;
    // The 99 already in the vector shows that the loader replaces its contents instead of
    // appending to them.
    std::vector<int> where = {99};
    ASSERT_EQ(load_textfile(path.c_str(), &list, &where), 6);
    EXPECT_STREQ(list[1], "two joined");
    EXPECT_EQ(where, (std::vector<int>{3, 4, 7, 8, 8, 9}));
    free_textfile(list);
}

TEST(LoadTextfile, MissingFileLogsAndFails)
{
    TempDir dir;
    LogCapture logs;
    std::string path = dir / "absent";
    string_list list = nullptr;
    EXPECT_EQ(load_textfile(path.c_str(), &list), -1);
    EXPECT_EQ(list, nullptr);
    // The number in the message is the errno value itself, here ENOENT, followed by the path as
    // given.
    EXPECT_EQ(logs.texts(), std::vector<std::string>{"Error " + std::to_string(ENOENT) + " opening " + path});
}

TEST(LoadFile, BytesAsStoredThenLfAndNul)
{
    TempDir dir;
    // The body holds CR LF, an embedded NUL and a trailing backslash, none of which load_file may
    // change, because it applies no line rules.
    std::string body("a\r\n\0b\\", 6);
    write_file(dir / "f", body);
    char *text = load_file((dir / "f").c_str());
    ASSERT_NE(text, nullptr);
    // The compare uses an explicit length because the NUL inside the body would stop a C-string
    // compare; the loader must append exactly one LF and one NUL.
    EXPECT_EQ(std::string(text, body.size() + 2), body + '\n' + '\0');
    free(text);
}

// A writer's exclusive lock is waited for; the load succeeds once it goes.
TEST(LoadFile, WaitsForWriterLock)
{
    TempDir dir;
    std::string path = dir / "active";
    write_file(path, "group 1 1 y\n");
    int fd = open(path.c_str(), O_RDWR);
    // flock locks belong to the open file description, so load_file's own open of the same path
    // conflicts with this exclusive lock.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Closing fd after the pause drops the lock while load_file is still retrying.
    std::thread holder([fd] { ms_sleep(1000); close(fd); });
    char *text = load_file(path.c_str());
    // The join comes before any ASSERT, because a std::thread that is still joinable when it is
    // destroyed calls std::terminate.
    holder.join();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "group 1 1 y\n\n");
    free(text);
}

TEST(LoadFile, HeldLockGivesUp)
{
    TempDir dir;
    LogCapture logs;
    std::string path = dir / "active";
    write_file(path, "x\n");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The shorter retry pause makes giving up quick, and 1000 is put back before any assertion, so
    // a failing check cannot leave the short pause for later tests.
    set_load_retry_pause(5);
    char *text = load_file(path.c_str());
    set_load_retry_pause(1000);
    close(fd);
    EXPECT_EQ(text, nullptr);
    // EWOULDBLOCK is the code a non-blocking flock returns while another description holds the
    // lock, and it is logged in the same form as an open failure.
    EXPECT_EQ(logs.texts(),
              std::vector<std::string>{"Error " + std::to_string(EWOULDBLOCK) + " opening " + path});
}

// Fields of a small configuration record and the key table over them.
struct ConfFixture : ::testing::Test {
    TempDir dir;
    char workdir[PATH_MAX];
    // Each 64-byte field matches the size 64 given in its table row.
    char f[12][64];
    // Eight bytes hold seven characters plus the NUL, which lets the tests check an exact fit and
    // a value one byte too long.
    char small[8];
    // read_conf receives table.data() with no length, so the final all-null row marks the end of
    // the table.
    std::vector<config_entry> table;

    void SetUp() override
    {
        // The fields start as empty strings, so a row that must leave its field alone is seen by a
        // prewritten "keep" staying in place.
        memset(f, 0, sizeof f);
        memset(small, 0, sizeof small);
        table = {
            {workdir, sizeof workdir, "KTEST_WORKDIR", nullptr, 0},
            {f[0], 64, "KTEST_ACTIVE", "active", CONF_WORKFILE},
            {f[1], 64, "KTEST_NONE", "x", CONF_WORKFILE},
            {f[2], 64, "KTEST_LOWER", "x", CONF_WORKFILE},
            {f[3], 64, "KTEST_TEXT", "news", CONF_TEXT},
            {f[4], 64, "KTEST_EMPTY", "news", CONF_TEXT},
            {f[5], 64, "KTEST_PRESENT", "present", CONF_WORKFILE_IF},
            {f[6], 64, "KTEST_ABSENT", "absent", CONF_WORKFILE_IF},
            {f[7], 64, "KTEST_NAMED", "KTEST_OTHER", CONF_ENVVAR},
            {f[8], 64, "KTEST_NAMED2", "KTEST_UNSET_OTHER", CONF_ENVVAR},
            {f[9], 64, "KTEST_KIND0", "zzz", CONF_EMPTY},
            {f[10], 64, "KTEST_KIND9", "zzz", 9},
            {small, sizeof small, "KTEST_SMALL", "1234567", CONF_TEXT},
            {nullptr, 0, nullptr, nullptr, 0},
        };
        // The environment is shared by the whole process, so each row's variable is cleared so
        // that nothing from the shell or an earlier test leaks in.
        for (const config_entry &row : table)
            if (row.var)
                unsetenv(row.var);
        unsetenv("KTEST_OTHER");
        unsetenv("KTEST_UNSET_OTHER");
        // CONF_WORKFILE rows are composed under this directory.
        setenv("KTEST_WORKDIR", dir.path.c_str(), 1);
    }
    void TearDown() override
    {
        for (const config_entry &row : table)
            if (row.var)
                unsetenv(row.var);
        unsetenv("KTEST_OTHER");
    }
};

TEST_F(ConfFixture, RowsOfEachKind)
{
    // The expectations below trace each kind: defaults joined to the work directory, the exact
    // value "NONE" giving an empty field while lowercase "none" is kept as text, an empty variable
    // overriding the default, a CONF_WORKFILE_IF path only for an existing file, a CONF_ENVVAR
    // value read through the named variable, and CONF_EMPTY and kind 9 leaving their fields
    // unchanged.
    write_file(dir / "present", "");
    setenv("KTEST_NONE", "NONE", 1);
    setenv("KTEST_LOWER", "none", 1);
    setenv("KTEST_EMPTY", "", 1);
    setenv("KTEST_OTHER", "other value", 1);
    strcpy(f[4], "old");
    strcpy(f[8], "keep");
    strcpy(f[9], "keep");
    strcpy(f[10], "keep");
    read_conf(table.data());
    EXPECT_EQ(std::string(workdir), dir.path);
    EXPECT_EQ(std::string(f[0]), dir / "active");
    EXPECT_STREQ(f[1], "");
    EXPECT_STREQ(f[2], "none");
    EXPECT_STREQ(f[3], "news");
    EXPECT_STREQ(f[4], "");                 // set to the empty text
    EXPECT_EQ(std::string(f[5]), dir / "present");
    EXPECT_STREQ(f[6], "");
    EXPECT_STREQ(f[7], "other value");
    EXPECT_STREQ(f[8], "keep");             // named variable unset: left alone
    EXPECT_STREQ(f[9], "keep");
    EXPECT_STREQ(f[10], "keep");
    EXPECT_STREQ(small, "1234567");         // exactly fits its field
}

TEST_F(ConfFixture, KindThreeFollowsTheFile)
{
    read_conf(table.data());
    EXPECT_STREQ(f[6], "");
    // The second read fills the field once the file exists, so the existence check is made on each
    // read_conf call, not kept from the first one.
    write_file(dir / "absent", "");
    read_conf(table.data());
    EXPECT_EQ(std::string(f[6]), dir / "absent");
}

TEST_F(ConfFixture, WorkDirectoryIsTakenWhole)
{
    // For the work directory, "NONE" is literal text, unlike KTEST_NONE, and f[0] becomes
    // "NONE/active".
    setenv("KTEST_WORKDIR", "NONE", 1);
    read_conf(table.data());
    EXPECT_STREQ(workdir, "NONE");
    EXPECT_STREQ(f[0], "NONE/active");

    // "/" gives "/active", not "//active", so a work directory that ends in a slash does not get a
    // second one.
    setenv("KTEST_WORKDIR", "/", 1);
    read_conf(table.data());
    EXPECT_STREQ(f[0], "/active");
}

TEST_F(ConfFixture, WorkDirectoryDefaultsToCurrent)
{
    unsetenv("KTEST_WORKDIR");
    read_conf(table.data());
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(workdir, cwd);

    // A work directory too long for its field is refused, not cut.
    std::string longdir(sizeof workdir, 'w');
    // PATH_MAX characters need PATH_MAX plus one bytes with the NUL, which is one byte more than
    // workdir holds.
    setenv("KTEST_WORKDIR", longdir.c_str(), 1);
    read_conf(table.data());
    EXPECT_STREQ(workdir, cwd);
    unsetenv("KTEST_WORKDIR");

    // A current directory longer than the field gives "." rather than a cut.
    char tiny[2];
    // tiny holds one character of text plus the NUL.
    table[0].dest = tiny;
    table[0].size = sizeof tiny;
    read_conf(table.data());
    EXPECT_STREQ(tiny, ".");
    EXPECT_STREQ(f[0], "./active");
}

TEST_F(ConfFixture, TooLongIsRefusedNotCut)
{
    LogCapture logs;
    // Row 12 is the small row.
    table[12].deflt = "12345678";          // one more than the field holds
    strcpy(f[0], "old");
    // The value composed for f[0], which is this path plus "/active", needs far more than 64
    // bytes, so the "old" already in f[0] must be replaced by an empty field and not kept.
    std::string longdir = dir.path + "/" + std::string(70, 'd');
    setenv("KTEST_WORKDIR", longdir.c_str(), 1);
    read_conf(table.data());
    EXPECT_STREQ(small, "");
    EXPECT_STREQ(f[0], "");                // composed path beyond 64 bytes
    EXPECT_STREQ(f[1], "");
    auto lines = logs.texts();
    // The three CONF_WORKFILE rows each log their refused path, the test expects no record from
    // the CONF_WORKFILE_IF rows, and the records come in table order, so KTEST_SMALL is last.
    ASSERT_EQ(lines.size(), 4u);           // KTEST_ACTIVE, _NONE, _LOWER, _SMALL
    EXPECT_NE(lines[3].find("KTEST_SMALL"), std::string::npos);

    logs.clear();
    setenv("KTEST_WORKDIR", dir.path.c_str(), 1);
    // An environment value one byte too long is refused in the same way as a default that is too
    // long.
    setenv("KTEST_SMALL", "abcdefgh", 1);
    read_conf(table.data());
    EXPECT_STREQ(small, "");
    // With the short work directory back in place, only the small row fails, and it logs once.
    EXPECT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.count("KTEST_SMALL"), 1);
}
