// Overview format, line building and the overview cache with its ".overview"
// files, over a real directory cache and active store in a temporary spool.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/dircache.h"
#include "newsdb/newsdir.h"
#include "newsdb/overfmt.h"
#include "newsdb/overview.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

namespace {

struct Over : ::testing::Test {
    LogCapture logged;
    TempDir tmp;
    std::string news = tmp / "news";
    std::string over = tmp / "over";
    std::string active = tmp / "active";

    void SetUp() override
    {
        set_newsdir(news.c_str());
        ASSERT_EQ(init_dircache(news.c_str(), 32), 0);
        ASSERT_EQ(init_active(news.c_str()), 0);
    }
    void TearDown() override
    {
        exit_overview();
        exit_active();
        exit_dircache();
        debug_overview(0);
        load_overviewfmt(nullptr);
    }
    // Active file lines, then the store; ngroups groups cached.
    void start(const std::string &groups, int ngroups = 32, const std::string &fmt = "",
               const char *missing = "")
    {
        write_file(active, groups);
        ASSERT_GT(load_active(active.c_str()), 0);
        ASSERT_EQ(init_overview(fmt.c_str(), news.c_str(), over.c_str(), missing, ngroups), 0);
    }
    void art(const std::string &group, int n, const std::string &subject = "")
    {
        std::string dir = group;
        for (char &c : dir)
            if (c == '.')
                c = '/';
        std::string s = subject.empty() ? "s" + std::to_string(n) : subject;
        write_file(news + "/" + dir + "/" + std::to_string(n),
                   "Subject: " + s + "\nFrom: f\nDate: d\nMessage-ID: <" + std::to_string(n) +
                       "@x>\nLines: 1\n\nbody\n");
    }
    std::string ovfile(const std::string &dir) { return over + "/" + dir + "/.overview"; }
    std::string line(const char *group, long n, int field = 0, int *rc = nullptr)
    {
        char buf[OVERLINE_SIZE];
        int r = get_overline(group, n, buf, field);
        if (rc)
            *rc = r;
        return r < 0 ? "<" + std::to_string(r) + ">" : std::string(buf);
    }
    // "number=line ..." of a range as get_overrange serves it.
    std::string range(const char *group, long first, long last, int field = 0, int max = 1000)
    {
        overview_range r;
        int n = get_overrange(group, first, last, field, max, &r);
        if (n < 0)
            return "<-1>";
        std::string out;
        for (size_t i = 0; i < r.numbers.size(); i++)
            out += (i ? " " : "") + std::to_string(r.numbers[i]) + "=" + (r.text.data() + r.starts[i]);
        if (r.next)
            out += " next " + std::to_string(r.next);
        return out;
    }
    std::vector<int32_t> listed(const char *group)
    {
        int32_t *nums = nullptr;
        int n = query_groupdir(group, &nums);
        std::vector<int32_t> v(nums, nums + (n > 0 ? n : 0));
        free(nums);
        return v;
    }
    // "count low high" as GROUP reports them.
    std::string active_of(const char *group)
    {
        int32_t count = -9, low = -9, high = -9;
        query_active(group, &count, &low, &high);
        return std::to_string(count) + " " + std::to_string(low) + " " + std::to_string(high);
    }
};

TEST_F(Over, LineBuilding)
{
    struct Case { const char *fmt; const char *missing; const char *article; const char *line; };
    const Case cases[] = {
        {nullptr, "", "Subject: s\nFrom: f\nDate: d\nMessage-ID: <m>\nReferences: <r>\nBytes: 10\nLines: 2\n\nb\n",
         "s\tf\td\t<m>\t<r>\t10\t2"},
        {nullptr, "", "from:\t f\r\nSUBJECT:   s\r\nLines: 2\r\n\r\n", "s\tf\t\t\t\t\t2"},
        {"Subject\nFrom\nXref:full\n", "", "Xref: host a.b:1\nFrom: f\nSubject: s\n\n", "s\tf\tXref:host a.b:1"},
        {"Subject\nXref:FULL\n", "-", "Subject: s\n\n", "s\tXref:-"},
        {"Subject\nXref: full\n", "", "Subject: s\nXref: h a:1\n\n", "s\th a:1"},
        {"Subject\nFrom\n", "", "Subject: first\nSubject: second\nFrom: f\n\n", "first\tf"},
        {"Subject\nFrom\n", "-", "Subject: s\n  folded without colon\nFrom: f\n\n", "s\t-"},
        {"Subject\nFrom\n", "", "Subject: s\n\nFrom: in body\n", "s\t"},
    };
    write_file(tmp / "fmt", "");
    for (const Case &c : cases) {
        if (c.fmt)
            write_file(tmp / "fmt", c.fmt);
        init_overviewfmt(c.fmt ? (tmp / "fmt").c_str() : "", news.c_str(), c.missing, "(none)");
        write_file(news + "/alt/test/1", c.article);
        char buf[OVERLINE_SIZE];
        EXPECT_STREQ(make_overline("alt.test", 1, buf), c.line) << c.article;
    }
    load_overviewfmt(nullptr);
    EXPECT_EQ(overview_items(), 7);
    EXPECT_EQ(overview_index("message-id"), 4);
    EXPECT_EQ(overview_index("Xref"), 0);

    // Values that together exceed the buffer are cut at its end.
    init_overviewfmt("", news.c_str(), "", "(none)");
    const std::string big(7000, 's');
    write_file(news + "/alt/test/2", "Subject: " + big + "\nFrom: " + big + "\n\n");
    char buf[OVERLINE_SIZE + 16];
    memset(buf, '#', sizeof buf);
    make_overline("alt.test", 2, buf);
    EXPECT_EQ(strlen(buf), (size_t)OVERLINE_SIZE - 1);
    EXPECT_EQ(std::string(buf, 7001), big + "\t");
    EXPECT_EQ(buf[OVERLINE_SIZE], '#');

    // A refused group name opens no file, even one that exists.
    write_file(tmp / "1", "Subject: outside\n\n");
    init_overviewfmt("", news.c_str(), "?", "(none)");
    EXPECT_STREQ(make_overline("..", 1, buf), "?\t?\t?\t?\t?\t?\t?");
}

TEST_F(Over, FieldCutting)
{
    struct Case { const char *fmt; const char *line; int n; const char *field; };
    const Case cases[] = {
        {nullptr, "s\tf\td", 2, "f"},
        {nullptr, "s\tf", 3, "(none)"},
        {nullptr, "s\t\td", 2, "(none)"},
        {nullptr, "s\tf", 0, "s\tf"},
        {nullptr, "s\tf", 8, "s\tf"},
        {nullptr, "s\tf\td\tm\tr\tb\tl", 7, "l"},
        {"Subject\nXref:full\n", "s\tXref:  host a:1", 2, "host a:1"},
        {"Subject\nXref:full\n", "s\tnocolon", 2, "nocolon"},
        {"Xref:full\nSubject\n", "nocolon\tSub: x", 1, "nocolon"},
    };
    for (const Case &c : cases) {
        if (c.fmt) {
            write_file(tmp / "fmt", c.fmt);
            load_overviewfmt((tmp / "fmt").c_str());
        } else {
            load_overviewfmt(nullptr);
        }
        char buf[OVERLINE_SIZE];
        strcpy(buf, c.line);
        extract_overitem(buf, c.n);
        EXPECT_STREQ(buf, c.field) << c.line << " " << c.n;
    }
}

TEST_F(Over, BuiltOnceStoredAfterFlushSyncStops)
{
    for (int n = 1; n <= 3; n++)
        art("alt.test", n);
    start("alt.test 3 1 y\n");
    const std::string l3 = "s3\tf\td\t<3@x>\t\t\t1";
    // The synchroniser's walk from the newest down: all built at first.
    for (int n = 3; n >= 1; n--) {
        int rc;
        line("alt.test", n, 0, &rc);
        EXPECT_EQ(rc, 1) << n;
    }
    int rc;
    EXPECT_EQ(line("alt.test", 3, 0, &rc), l3);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(line("alt.test", 3, 3), "d");
    EXPECT_EQ(line("alt.test", 3, 6), "(none)");
    EXPECT_EQ(line("alt.test", 7, 0, &rc), "<-1>");
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(overcache_count(), 0);
    EXPECT_EQ(read_file(ovfile("alt/test")),
              "1\ts1\tf\td\t<1@x>\t\t\t1\n2\ts2\tf\td\t<2@x>\t\t\t1\n3\t" + l3 + "\n");

    // A new article appears once the active store and directory cache rescan;
    // the walk then stops at the first stored line.
    art("alt.test", 4);
    line("alt.test", 3);
    flush_dircache();
    ASSERT_EQ(save_active(active.c_str(), 1), 0);
    std::vector<int> answers;
    for (int n = 4; n >= 1; n--) {
        line("alt.test", n, 0, &rc);
        answers.push_back(rc);
        if (rc != 1)
            break;
    }
    EXPECT_EQ(answers, (std::vector<int>{1, 0}));
}

// A save that cannot be written leaves the old file whole, and no temporary.
TEST_F(Over, FailedSaveKeepsTheOldFile)
{
    for (int n = 1; n <= 2; n++)
        art("alt.test", n);
    start("alt.test 2 1 y\n");
    line("alt.test", 1);
    ASSERT_EQ(flush_overview(), 0);
    const std::string old = read_file(ovfile("alt/test"));
    ASSERT_NE(old, "");

    line("alt.test", 2);   // dirty again, then the temporary's name is taken
    ASSERT_EQ(mkdir((ovfile("alt/test") + ".tmp").c_str(), 0755), 0);
    flush_overview();
    EXPECT_EQ(read_file(ovfile("alt/test")), old);
    rmdir((ovfile("alt/test") + ".tmp").c_str());

    line("alt.test", 2);
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_NE(read_file(ovfile("alt/test")), old);
    EXPECT_NE(access((ovfile("alt/test") + ".tmp").c_str(), F_OK), 0);
}

TEST_F(Over, FileReading)
{
    struct Case {
        std::vector<int> articles;
        const char *file;
        const char *log;     // trace line expected
        int times;
        int ask;             // article asked for
        const char *answer;
        const char *after;   // file after a flush
    };
    const Case cases[] = {
        {{3, 4, 5}, "1\tL1\n2\tL2\n3\tL3\n4\tL4\n5\tL5\n", "Bad line in", 2, 3, "L3", "3\tL3\n4\tL4\n5\tL5\n"},
        {{3, 4}, "4\tL4\n3\tL3\n", "Bad line in", 1, 4, "L4", "4\tL4\n"},
        {{3, 5}, "3\tL3\n4\tL4\n5\tL5\n", "Article alt.test:4 vanished", 1, 5, "L5", "3\tL3\n4\tL4\n5\tL5\n"},
        {{3, 4}, "3\tL3\n4\tL4\n5\tL5\n6\tL6\n", "Too many lines in", 1, 4, "L4", "3\tL3\n4\tL4\n"},
        {{1}, "1\tL1\r\n\n\n", "Load ", 1, 1, "L1", "1\tL1\r\n\n\n"},
        {{1, 2}, "1\tL1\nno tab here\n2\tL2\n", "Missing tab in", 1, 2, "L2", "1\tL1\n2\tL2\n"},
        {{1}, "1\tA\n1\tB\n", "Load ", 1, 1, "B", "1\tA\n1\tB\n"},
        {{1, 2}, "1\tL1\n2\tL", "Unfinished last line in", 1, 1, "L1", nullptr},
    };
    start("alt.test 9 1 y\n");
    debug_overview(1);
    for (const Case &c : cases) {
        remove_tree(news);
        for (int n : c.articles)
            art("alt.test", n);
        write_file(ovfile("alt/test"), c.file);
        flush_dircache();
        ASSERT_EQ(save_active(active.c_str(), 1), 0);
        logged.clear();
        int rc;
        EXPECT_EQ(line("alt.test", c.ask, 0, &rc), c.answer) << c.file;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(logged.count(c.log), c.times) << c.file;
        ASSERT_EQ(flush_overview(), 0);
        // Files whose lines all matched (or only vanished) are left as they are.
        if (c.after)
            EXPECT_EQ(read_file(ovfile("alt/test")), c.after) << c.file;
        else   // an unfinished line is made again whole
            EXPECT_EQ(read_file(ovfile("alt/test")).find("\n2\tL\n"), std::string::npos);
    }
}

TEST_F(Over, EmptyGroupAndMissingFile)
{
    art("alt.full", 1);
    write_file(ovfile("alt/empty"), "1\told\n");
    start("alt.empty 0 1 y\nalt.full 1 1 y\n");
    int rc;
    EXPECT_EQ(line("alt.empty", 1, 0, &rc), "<-1>");
    // A group without an overview file is normal: no error line for it.
    EXPECT_EQ(line("alt.full", 1, 0, &rc), "s1\tf\td\t<1@x>\t\t\t1");
    EXPECT_EQ(rc, 1);
    for (auto &l : logged.records())
        EXPECT_GT(l.first, LOG_ERR) << l.second;
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_FALSE(file_exists(ovfile("alt/empty")));
    EXPECT_TRUE(file_exists(ovfile("alt/full")));

    // A refused group name gives no node and touches nothing.
    EXPECT_EQ(line("alt..x", 1), "<-1>");
    EXPECT_EQ(overcache_count(), 0);
    EXPECT_EQ(logged.count("Illegal newsgroup alt..x"), 1);
}

TEST_F(Over, EvictsLeastRecentlyUsed)
{
    for (const char *g : {"g.a", "g.b", "g.c"})
        art(g, 1);
    start("g.a 1 1 y\ng.b 1 1 y\ng.c 1 1 y\n", 2);
    line("g.a", 1);
    line("g.b", 1);
    EXPECT_EQ(overcache_count(), 2);
    line("g.c", 1);
    EXPECT_EQ(overcache_count(), 2);
    EXPECT_TRUE(file_exists(ovfile("g/a")));
    EXPECT_FALSE(file_exists(ovfile("g/b")));
    line("g.b", 1);     // b becomes most recent, so c goes next
    int rc;
    line("g.a", 1, 0, &rc);
    EXPECT_EQ(rc, 0);   // served from the file written at eviction
    EXPECT_TRUE(file_exists(ovfile("g/c")));
    EXPECT_FALSE(file_exists(ovfile("g/b")));
}

TEST_F(Over, ResyncAfterGroupRemoved)
{
    art("g.a", 1);
    art("g.b", 1);
    start("g.a 1 1 y\ng.b 1 1 y\n");
    debug_overview(1);
    line("g.a", 1);
    ASSERT_EQ(del_active("g.a", nullptr), 0);
    int rc;
    line("g.a", 1, 0, &rc);
    EXPECT_EQ(logged.count("Head resync g.a"), 1);
    EXPECT_EQ(rc, 0);   // the built line was written back before the reload
    char name[] = "g.a";
    ASSERT_GE(add_active(name, 1, 1, 'y', nullptr, nullptr), 0);

    line("g.b", 1);
    ASSERT_EQ(del_active("g.a", nullptr), 0);
    line("g.a", 1, 0, &rc);
    EXPECT_EQ(logged.count("Body resync g.a"), 1);
    EXPECT_EQ(overcache_count(), 2);
}

// With every cache warm, a filed article shows at once everywhere, with the
// line made at filing; a number given out whose filing failed never shows;
// a removed article is gone at once.
TEST_F(Over, FiledAndRemovedArticlesShowAtOnce)
{
    for (int n = 1; n <= 3; n++)
        art("alt.test", n);
    start("alt.test 3 1 y\n");
    debug_overview(1);
    EXPECT_EQ(active_of("alt.test"), "3 1 3");
    EXPECT_EQ(range("alt.test", 1, 9, 1), "1=s1 2=s2 3=s3");

    EXPECT_EQ(inc_active("alt.test"), 4);     // its filing fails: no file, no news
    EXPECT_EQ(inc_active("alt.test"), 5);
    art("alt.test", 5, "five");
    logged.clear();
    ASSERT_EQ(filed_overview("alt.test", 5, "made at filing"), 0);
    EXPECT_EQ(inc_active("alt.test"), 6);     // fails too, after the others
    EXPECT_EQ(active_of("alt.test"), "4 1 5");
    EXPECT_EQ(listed("alt.test"), (std::vector<int32_t>{1, 2, 3, 5}));
    EXPECT_EQ(query_nextart("alt.test", 3), 5);
    EXPECT_EQ(query_prevart("alt.test", 5), 3);
    EXPECT_EQ(query_prevart("alt.test", 0), 5);
    // The node gained the line: no resync, no reload, no article opened.
    EXPECT_EQ(range("alt.test", 3, 9), "3=s3\tf\td\t<3@x>\t\t\t1 5=made at filing");
    EXPECT_EQ(range("alt.test", 1, 9, 0, 2), "1=s1\tf\td\t<1@x>\t\t\t1 2=s2\tf\td\t<2@x>\t\t\t1 next 3");
    EXPECT_EQ(logged.count("resync") + logged.count("Load ") + logged.count("Fake"), 0);

    remove_tree(news + "/alt/test/1");
    ASSERT_EQ(removed_overview("alt.test", 1), 0);
    remove_tree(news + "/alt/test/5");
    ASSERT_EQ(removed_overview("alt.test", 5), 0);
    EXPECT_EQ(active_of("alt.test"), "2 2 5");   // the high mark does not go down
    EXPECT_EQ(listed("alt.test"), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(query_prevart("alt.test", 2), 0);
    EXPECT_EQ(query_nextart("alt.test", 3), 0);
    EXPECT_EQ(range("alt.test", 1, 9, 1), "2=s2 3=s3");
    EXPECT_EQ(logged.count("resync"), 0);
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(read_file(ovfile("alt/test")),
              "2\ts2\tf\td\t<2@x>\t\t\t1\n3\ts3\tf\td\t<3@x>\t\t\t1\n");
}

// Lines filed for a group without a node are kept with its overview data:
// they join the node when it is made, or reach the file at a flush (in
// article order) and when a group gathers many of them.
TEST_F(Over, LinesFiledWithoutANodeJoinTheGroupsData)
{
    art("alt.test", 1);
    art("alt.many", 1);
    start("alt.test 1 1 y\nalt.many 1 1 y\nalt.late 0 1 y\nalt.odd 0 1 y\n");
    debug_overview(1);
    for (int n : {2, 4, 3}) {                  // filings end in any order
        art("alt.test", n);
        ASSERT_EQ(filed_overview("alt.test", n, ("line " + std::to_string(n)).c_str()), 0);
    }
    art("alt.late", 1);
    // An append that a killed process left unfinished is cut off first.
    std::filesystem::create_directories(over + "/alt/late");
    write_file(ovfile("alt/late"), "0\tcut sh");
    ASSERT_EQ(filed_overview("alt.late", 1, "late one"), 0);
    EXPECT_EQ(overcache_count(), 0);
    EXPECT_EQ(active_of("alt.test"), "4 1 4");
    logged.clear();
    EXPECT_EQ(range("alt.test", 1, 9), "1=s1\tf\td\t<1@x>\t\t\t1 2=line 2 3=line 3 4=line 4");
    EXPECT_EQ(logged.count("Fake overview"), 1);   // only the article filed before

    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(read_file(ovfile("alt/late")), "1\tlate one\n");
    EXPECT_EQ(read_file(ovfile("alt/test")),
              "1\ts1\tf\td\t<1@x>\t\t\t1\n2\tline 2\n3\tline 3\n4\tline 4\n");
    int rc;
    EXPECT_EQ(line("alt.late", 1, 0, &rc), "late one");
    EXPECT_EQ(rc, 0);

    // Lines that cannot be appended are logged and made again when asked for.
    art("alt.odd", 1, "odd");
    ASSERT_EQ(filed_overview("alt.odd", 1, "filed odd"), 0);
    ASSERT_EQ(mkdir((over + "/alt/odd").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ovfile("alt/odd").c_str(), 0755), 0);
    logged.clear();
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(logged.count(ovfile("alt/odd") + ": "), 1);
    EXPECT_EQ(line("alt.odd", 1, 1, &rc), "odd");
    EXPECT_EQ(rc, 1);

    // Many lines of one group go to its file on the way, and stay in order.
    const int many = 1500;
    for (int n = 2; n <= many; n++) {
        art("alt.many", n);
        ASSERT_EQ(filed_overview("alt.many", n, ("m" + std::to_string(n)).c_str()), 0);
    }
    EXPECT_TRUE(file_exists(ovfile("alt/many")));
    logged.clear();
    EXPECT_EQ(range("alt.many", many - 1, many + 5), "1499=m1499 1500=m1500");
    EXPECT_EQ(range("alt.many", 1024, 1026), "1024=m1024 1025=m1025 1026=m1026");
    EXPECT_EQ(logged.count("Bad line") + logged.count("Fake overview"), 0);
}

// A rescan that saw the new article's file before its filing was announced
// counts it once; a group the directory cache does not hold is counted anew.
TEST_F(Over, CountsStayExactAcrossRescans)
{
    for (int n = 1; n <= 2; n++)
        art("alt.test", n);
    start("alt.test 2 1 y\n");
    EXPECT_EQ(active_of("alt.test"), "2 1 2");
    EXPECT_EQ(inc_active("alt.test"), 3);
    art("alt.test", 3);
    ASSERT_EQ(save_active(active.c_str(), 1), 0);  // a checkpoint while it is filed
    flush_dircache();
    EXPECT_EQ(active_of("alt.test"), "3 1 3");    // the rescan lists the new file
    ASSERT_EQ(filed_overview("alt.test", 3, "three"), 0);
    EXPECT_EQ(active_of("alt.test"), "3 1 3");

    remove_tree(news + "/alt/test/1");
    flush_dircache();
    ASSERT_EQ(save_active(active.c_str(), 1), 0);
    EXPECT_EQ(active_of("alt.test"), "2 2 3");
    ASSERT_EQ(removed_overview("alt.test", 1), 0);
    EXPECT_EQ(active_of("alt.test"), "2 2 3");

    // Known here, not cached there: counted on without a scan, or counted
    // anew where the change cannot be told (the lowest article, a refused one).
    struct Step { int number; const char *change; const char *after; };
    const Step steps[] = {
        {4, "filed", "3 2 4"}, {5, "filed", "4 2 5"}, {4, "removed", "3 2 5"},
        {2, "removed", "2 3 5"}, {6, "unfiled", "2 3 5"}, {7, "filed", "3 3 7"},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.number);
        flush_dircache();
        std::string change = st.change;
        std::string file = news + "/alt/test/" + std::to_string(st.number);
        if (change == "filed") {
            EXPECT_EQ(inc_active("alt.test"), st.number);
            art("alt.test", st.number);
            ASSERT_EQ(filed_overview("alt.test", st.number, "filed"), 0);
        } else if (change == "removed") {
            remove_tree(file);
            ASSERT_EQ(removed_overview("alt.test", st.number), 0);
        } else {
            EXPECT_EQ(inc_active("alt.test"), st.number);
            art("alt.test", st.number);      // written, then refused: it goes again
            remove_tree(file);
            ASSERT_EQ(unfiled_overview("alt.test", st.number), 0);
        }
        EXPECT_EQ(active_of("alt.test"), st.after);
    }
    EXPECT_EQ(listed("alt.test"), (std::vector<int32_t>{3, 5, 7}));
}

// A listing that ran while an article's file was in place but not yet told
// (a checkpoint's rescan, its entry then dropped before the tell): the tell
// does not count the article a second time, and a refused article's number
// that such a listing showed does not stay the group's high mark.
TEST_F(Over, ListingsOfFilesNotYetToldCountOnce)
{
    art("alt.test", 1);
    start("alt.test 1 1 y\n");
    EXPECT_EQ(active_of("alt.test"), "1 1 1");
    flush_dircache();

    EXPECT_EQ(inc_active("alt.test"), 2);
    art("alt.test", 2);                              // in place, not told yet
    ASSERT_EQ(save_active(active.c_str(), 1), 0);   // counts unknown
    EXPECT_EQ(inc_active("alt.test"), 3);            // rescans: lists 1 and 2
    flush_dircache();
    ASSERT_EQ(filed_overview("alt.test", 2, "two"), 0);
    EXPECT_EQ(active_of("alt.test"), "2 1 2");

    EXPECT_EQ(inc_active("alt.test"), 4);
    art("alt.test", 4);                              // number 4, then refused
    ASSERT_EQ(save_active(active.c_str(), 1), 0);
    flush_dircache();
    EXPECT_EQ(active_of("alt.test"), "3 1 4");       // a reader's rescan lists it
    flush_dircache();
    remove_tree(news + "/alt/test/4");
    ASSERT_EQ(unfiled_overview("alt.test", 4), 0);
    EXPECT_EQ(active_of("alt.test"), "2 1 2");
    EXPECT_EQ(listed("alt.test"), (std::vector<int32_t>{1, 2}));
}

}  // namespace
