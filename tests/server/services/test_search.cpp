// Search service: the result group name, the refusals of start_grep, and a
// worker run against a stand-in search program that records its arguments
// and answers with hits inside and outside the searched directory.
#include "server/services/search.h"
#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <dirent.h>
#include <string>
#include <vector>

// The group name is "local.grep." followed by the address's domain parts in reverse, then its
// local part, all lower-cased; the display name or comment around the address is dropped.
TEST(GrepGroupName, AddressPartsReversed)
{
    struct Case { const char *from; const char *group; };
    const Case cases[] = {
        {"Joe <Joe@Mail.Example.COM>", "local.grep.com.example.mail.joe"},
        {"joe@mail.example.com (Joe)", "local.grep.com.example.mail.joe"},
        {"j.doe@a..b.", "local.grep.b.a.doe.j"},      // empty parts dropped
        {"root", "local.grep.root"},
    };
    for (const Case &c : cases) {
        char out[256];
        ASSERT_EQ(grep_group_name(c.from, out, sizeof out), 0) << c.from;
        EXPECT_STREQ(out, c.group) << c.from;
    }
    char small[12];
    EXPECT_EQ(grep_group_name("joe@example.com", small, sizeof small), -1);
    char out[256];
    EXPECT_EQ(grep_group_name("", out, sizeof out), -1);
}

TEST(StartGrep, MalformedRequestsAreRefused)
{
    struct Case { const char *subject; const char *from; const char *why; };
    // This From runs to 312 characters and yields no group name, so it is refused with the same
    // reason as an address-less From.
    const std::string long_from = "joe@" + std::string(300, 'x') + ".example";
    const Case cases[] = {
        {"misc.*: text", "", "missing From header"},
        {"no colon at all", "joe@example.com", "search Subject without a colon"},
        {"misc.*: text", "<>", "no search result group for the From address"},   // no address
        {"misc.*: text", long_from.c_str(), "no search result group for the From address"},
    };
    for (const Case &c : cases) {
        std::string subject = c.subject;
        const char *why = nullptr;
        EXPECT_EQ(start_grep(subject.data(), c.from, nullptr, &why), -1) << c.subject;
        EXPECT_STREQ(why, c.why) << c.subject;
        EXPECT_EQ(subject, c.subject) << "a refused request leaves the Subject whole";
    }
}

namespace {

// Counts entries whose names do not start with a dot, which leaves out "." and ".."; a directory
// that cannot be opened counts as 0.
size_t count_files(const std::string &dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

} // namespace

TEST(GrepWorker, RunsWithoutShellAndCopiesOnlyHitsInsideTheDirectory)
{
    TempDir t;
    std::string news = t / "news";
    const std::string art1 = "Message-ID: <a1@x>\n\nfirst\n";
    write_file(news + "/misc/test/1", art1);
    write_file(news + "/misc/test/2", "Message-ID: <a2@x>\n\nsecond\n");
    write_file(news + "/misc/secret/1", "Message-ID: <s1@x>\n\nsecret\n");
    write_file(news + "/alt/other/1", "Message-ID: <o1@x>\n\nother\n");
    // misc.secret and alt.other exist so that the test can show neither is searched: one is
    // excluded by the group list, and the other does not match the pattern.
    write_file(t / "active", "misc.test 2 1 y\nmisc.secret 1 1 y\nalt.other 1 1 y\n");
    // Every file after "--" is a hit, and so are paths that leave the
    // directory; the arguments are recorded one per line.
    std::string script = t / "search.sh";
    // Besides echoing each real file, the script prints a path that climbs out through "../../../"
    // and two absolute paths outside the searched groups; only the real files may be copied.
    write_file(script, "#!/bin/sh\n"
                       "files=0\n"
                       "for a in \"$@\"; do\n"
                       "  printf '%s\\n' \"$a\" >> " + t.path + "/args\n"
                       "  if [ $files = 1 ]; then echo \"$a\"; echo \"$a/../../../alt/other/1\"; fi\n"
                       "  [ \"$a\" = -- ] && files=1\n"
                       "done\n"
                       "echo " + news + "/alt/other/1\n"
                       "echo /etc/passwd\n");
    chmod(script.c_str(), 0755);

    ASSERT_EQ(cfg_set_text(cfg.KORVANNEWSDIR, news.c_str()), 0);
    // The configured call is split into the program and its "-x", which comes first among the
    // recorded arguments.
    ASSERT_EQ(cfg_set_text(cfg.KORVANGREPCALL, (script + " -x").c_str()), 0);
    set_newsdir(news.c_str());
    ASSERT_EQ(init_groupindex(news.c_str(), 0), 0);
    ASSERT_EQ(init_active(news.c_str()), 0);
    ASSERT_GT(load_active((t / "active").c_str()), 0);

    // A text that is empty once its blanks are cut starts no program.
    std::string empty = "misc.*:  \t ";
    // start_grep still returns 0 here; the 300 ms wait gives a wrongly started worker time to
    // write the args file.
    ASSERT_EQ(start_grep(empty.data(), "joe@example.com", nullptr, nullptr), 0);
    ms_sleep(300);
    EXPECT_FALSE(file_exists(t / "args"));

    // Shell characters and quotes in this text must reach the program as a single argument, with
    // the outer blanks cut first.
    const std::string text = " a;b $(touch PWNED) 'q\" -rf ";
    std::string subject = "MISC.*" + std::string(":") + text;
    // The uppercase pattern still selects misc.test, and "*,!misc.secret" keeps misc.secret out.
    ASSERT_EQ(start_grep(subject.data(), "Joe <joe@example.com>", "*,!misc.secret", nullptr), 0);
    // An accepted request cuts the Subject at its colon in place, leaving only the pattern.
    EXPECT_STREQ(subject.c_str(), "MISC.*");

    // Each dot in local.grep.com.example.joe becomes a directory level under the news directory.
    std::string result = news + "/local/grep/com/example/joe";
    // The worker runs on its own, so the loop polls for up to 200 × 50 ms; the extra 200 ms lets
    // any surplus copies appear before counting.
    for (int i = 0; i < 200 && count_files(result) < 2; i++)
        ms_sleep(50);
    ms_sleep(200);
    EXPECT_EQ(count_files(result), 2u);
    EXPECT_EQ(read_file(result + "/1"), art1);
    EXPECT_EQ(read_file(result + "/2"), "Message-ID: <a2@x>\n\nsecond\n");

    std::string args = read_file(t / "args");
    // The recorded run is "-x -e <text> -- <files>", with the text trimmed of its outer blanks.
    std::string expected = "-x\n-e\na;b $(touch PWNED) 'q\" -rf\n--\n" + news + "/misc/test/1\n" +
                           news + "/misc/test/2\n";
    EXPECT_EQ(args, expected) << "one run, misc.secret and alt.other not searched";
    EXPECT_FALSE(file_exists(t / "PWNED"));
    EXPECT_FALSE(file_exists("PWNED"));

    // Many files in small chunks: every file is searched exactly once, and a
    // second search of the same poster numbers on after the first.
    for (int i = 3; i <= 40; i++)
        write_file(news + "/misc/test/" + std::to_string(i), "article " + std::to_string(i) + "\n");
    remove((t / "args").c_str());
    // A 600-byte argument budget splits the 40 file names over several runs.
    set_grep_arg_budget(600);
    std::string again = "misc.test:x";
    ASSERT_EQ(start_grep(again.data(), "joe@example.com", nullptr, nullptr), 0);
    for (int i = 0; i < 200 && count_files(result) < 42; i++)
        ms_sleep(50);
    ms_sleep(200);
    set_grep_arg_budget(0);
    EXPECT_EQ(count_files(result), 42u);
    // Numbering continues after the first search's articles 1 and 2, so file 1 becomes 3, file 3
    // becomes 5 and file 40 becomes 42.
    EXPECT_EQ(read_file(result + "/3"), art1);
    EXPECT_EQ(read_file(result + "/5"), "article 3\n");
    EXPECT_EQ(read_file(result + "/42"), "article 40\n");
    std::string listed = read_file(t / "args");
    size_t runs = 0;
    // Each run records one "--" line, so counting those lines counts the runs.
    for (size_t p = 0; (p = listed.find("\n--\n", p)) != std::string::npos; p++)
        runs++;
    for (int i = 1; i <= 40; i++) {
        std::string name = "\n" + news + "/misc/test/" + std::to_string(i) + "\n";
        size_t first = listed.find(name);
        EXPECT_NE(first, std::string::npos) << i;
        // Searching again from just past the first match shows that no file was passed to two
        // runs.
        EXPECT_EQ(listed.find(name, first + 1), std::string::npos) << i << " searched twice";
    }
    EXPECT_GT(runs, 2u);
    // Shuts down in the reverse order of the init calls.
    exit_active();
    exit_groupindex();
}
