// Tests of the feed site table: newsfeeds lines and the entries they give (as
// a table), reading a whole file (ME line, duplicates, find_site), and the
// default file written when the newsfeeds file is missing.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "server/cfg.h"
#include "server/feeds/feeds.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// Joins the words as "[a,b]". A size of 1 means only "[" has been written so far, so the first
// word gets no comma; an empty list gives "[]".
static std::string list_text(const word_list &l)
{
    std::string s = "[";
    for (const char *w : l) s += (s.size() == 1 ? "" : ",") + std::string(w);
    return s + "]";
}

// The entry's fields that differ from a plain UUCP site, in a fixed order.
static std::string describe(const site_entry &e)
{
    // A null name is shown as "(null)", so an entry left empty still describes without crashing.
    std::string s = e.name ? e.name : "(null)";
    // Lists for which none() is true are left out; subscriptions are always shown, as "(null)"
    // when none.
    if (!e.exclusions.none()) s += " excl=" + list_text(e.exclusions);
    if (!e.distributions.none()) s += " dist=" + list_text(e.distributions);
    s += " subs=" + (e.subscriptions.none() ? std::string("(null)") : list_text(e.subscriptions));
    // Numeric fields are written only when they are nonzero, so each expected string names only
    // what the line changed.
    auto num = [&](const char *k, long v) { if (v) s += std::string(" ") + k + "=" + std::to_string(v); };
    num("size", e.max_size);
    num("Ad", e.need_distribution);
    num("Ap", e.ignore_path);
    num("hops", e.max_hops);
    num("L", e.local_only);
    num("groups", e.max_groups);
    num("mod", e.moderated_only);
    num("unmod", e.unmoderated_only);
    num("S", e.batch_limit);
    num("uupc", e.uupc);
    // Grade C is the default and is left out.
    if (e.grade != 'C') s += std::string(" grade=") + e.grade;
    num("local", e.needs_local);
    num("batch", e.batch);
    num("compress", e.compress);
    num("info", e.info_lines);
    // A Tp line shows as type=2.
    if (e.site_type != SITE_FILE) s += " type=" + std::to_string(e.site_type);
    if (e.parameter) s += std::string(" param='") + e.parameter + "'";
    if (e.outgoing_path) s += std::string(" out=") + e.outgoing_path;
    // The W letters are always written, even when they are empty.
    s += std::string(" W=") + e.wflags;
    return s;
}

class Feeds : public ::testing::Test {
protected:
    LogCapture logged;
    TempDir dir;
    std::string old_cwd;
    // The fixture works inside the temporary directory, so "nf" and the default file name refer to
    // files there. The spool is "/sp", which makes the derived paths such as /sp/queue/e and
    // /sp/outgoing/e fixed strings.
    void SetUp() override
    {
        char buf[4096];
        // If the old directory cannot be found, "/" is restored instead.
        old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        cfg_set_text(cfg.KORVANSPOOLDIR, "/sp");
        cfg_set_text(cfg.NNTPNEIGHBOR, "");
        cfg.debug_flags = DEBUG_FEEDREAD;   // the traces must not disturb anything
    }
    void TearDown() override
    {
        free_feeds();
        cfg.debug_flags = 0;
        // A failed restore is only reported, because TearDown cannot stop the test.
        if (chdir(old_cwd.c_str()) != 0) perror(old_cwd.c_str());
    }
};

struct ParseCase {
    const char *line;
    const char *entry;     // describe() of the entry, or nullptr when dropped
    const char *why;       // why the line gives no site ("" when it gives one)
};

// Bare letters take default values: "<,G,H,S" sets no size, hops 3, groups 1 and S 131072.
// Non-numbers and zeros, as in "<x,Gx,H0,S0", leave only groups=1. A later W replaces an earlier
// one: "Wb,Wm" ends with W=m.
static const ParseCase parse_cases[] = {
    // Fields, lists and case.
    {"ME:*,!control,!control.*,!junk/!local::",
     "me dist=[!local] subs=[*,!control,!control.*,!junk] local=1 W=f", ""},
    {"Foo.Bar/Peer1,PEER2:Comp.*::", "foo.bar excl=[peer1,peer2] subs=[Comp.*] local=1 W=f", ""},
    {"e:a,,b,/x,,::", "e dist=[x,,] subs=[a,,b,] local=1 W=f", ""},
    {"e:/:,,:", "e dist=[] subs=[] local=1 W=f", ""},
    // Limits with and without numbers.
    {"e::<1000,G5,H7,S99,L:", "e subs=[] size=1000 hops=7 L=1 groups=5 S=99 local=1 W=f", ""},
    {"e::<,G,H,S:", "e subs=[] hops=3 groups=1 S=131072 local=1 W=f", ""},
    {"e::<x,Gx,H0,S0:", "e subs=[] groups=1 local=1 W=f", ""},
    {"e::Adp,A,m,u:", "e subs=[] Ad=1 Ap=1 mod=1 unmod=1 local=1 W=f", ""},
    {"e::Nmu:", "e subs=[] mod=1 unmod=1 local=1 W=f", ""},
    {"e::,L,,:", "e subs=[] L=1 local=1 W=f", ""},
    {"e::Lxyz,Fjunk:", "e subs=[] L=1 local=1 W=f", ""},
    // UUCP grade and UUPC.
    {"e::U:", "e subs=[] uupc=1 local=1 W=f", ""},
    {"e::Ud:", "e subs=[] uupc=1 grade=d local=1 W=f", ""},
    {"e::TU:", "e subs=[] uupc=1 local=1 W=f", ""},
    {"e::Tc:", "e subs=[] local=1 batch=1 compress=1 W=f", ""},
    // W letters.
    {"e::W:", "e subs=[] local=1 W=f", ""},
    {"e::Wfg:", "e subs=[] local=1 W=fg", ""},
    {"e::WbfgGmnstDHNObfg:", "e subs=[] local=1 batch=1 info=1 param='/sp/outgoing/e' W=bfgGmnstDHNObfg", ""},
    {"e::Wb,Wm:", "e subs=[] batch=1 info=1 param='/sp/outgoing/e' W=m", ""},
    {"e::I,Wfg:", "e subs=[] local=1 batch=1 info=1 param='/sp/outgoing/e' W=m", ""},
    {"e::n:", "e subs=[] local=1 batch=1 info=1 param='/sp/outgoing/e' W=fm", ""},
    {"e::n,Wb:/tmp/x", "e subs=[] local=1 batch=1 info=1 param='/tmp/x' W=fm", ""},
    // Parameters, file and program sites.
    {"e::F:/var/out/e", "e subs=[] local=1 batch=1 param='/var/out/e' W=f", ""},
    {"e::Tp:/usr/bin/feed -h news:119 %s",
     "e subs=[] local=1 type=2 param='/usr/bin/feed -h news:119 %s' out=/sp/outgoing/e W=f", ""},
    {"e::Tpb:cmd %s 100%%", "e subs=[] local=1 batch=1 type=2 param='cmd %s 100%%' out=/sp/outgoing/e W=f", ""},
    {"ME::Tp:", "me subs=[] local=1 type=2 W=f", ""},
    // Dropped lines.
    {"nocolon", nullptr, "Missing subscriptions in 'nocolon'"},
    {"Ab/c:comp", nullptr, "Missing flags in 'ab'"},
    {"ab:comp:L", nullptr, "Missing parameters in 'ab'"},
    {"e::Q:", nullptr, "Unknown flag Q"},
    {"e::Ax:", nullptr, "Unknown flag Ax"},
    {"e::Nx:", nullptr, "Unknown flag Nx"},
    {"e::Tz:", nullptr, "Unknown flag Tz"},
    {"e::Wfz:", nullptr, "Unknown flag Wz"},
    {"e::U/:", nullptr, "Unknown flag U/"},
    {"e::WbfgGmnstDHNObfgm:", nullptr, "Too many W flags"},
    {"e::Tp:", nullptr, "Missing parameter field"},
    {"Me::Tp:", nullptr, "Missing parameter field"},
    {"e::Tpb:cmd", nullptr, "Missing string flag in parameter field"},
    {"e::Tpc:cmd %s %s", nullptr, "Missing string flag in parameter field"},
    {"e::Tpb:cmd %d %s", nullptr, "Missing string flag in parameter field"},
    {"../etc:*::", nullptr, "Bad site name '..'"},
    {".hidden:*::", nullptr, "Bad site name '.hidden'"},
    {"a..b:*::", nullptr, "Bad site name 'a..b'"},
    {":*::", nullptr, "Bad site name ''"},
};

TEST_F(Feeds, ParseLines)
{
    // Every line is parsed into the entry that holds the line before it:
    // nothing of an earlier site may remain, and a dropped line leaves it empty.
    std::list<std::string> lines;            // the entry points into its line
    // One entry is reused for every case, which shows that no earlier site's fields survive a
    // parse.
    site_entry e{};
    const std::string empty = describe(site_entry{});
    for (const ParseCase &c : parse_cases) {
        SCOPED_TRACE(c.line);
        logged.clear();
        // "stale" shows that parse_site sets the reason every time, to "" when it succeeds.
        std::string why = "stale";
        // emplace_back returns the new string, and data() gives the writable buffer that
        // parse_site works in.
        int r = parse_site(lines.emplace_back(c.line).data(), &e, &why);
        EXPECT_EQ(r, c.entry ? 0 : -1);
        if (c.entry) {
            EXPECT_EQ(describe(e), c.entry);
            EXPECT_EQ(e.queue_path, std::string("/sp/queue/") + e.name);
            EXPECT_EQ(e.queued_bytes, 0);
            EXPECT_EQ(e.queue_file, nullptr);
            EXPECT_EQ(e.dropped, 0);
        } else {
            EXPECT_EQ(describe(e), empty);
            EXPECT_STREQ(e.queue_path, "");
            EXPECT_EQ(e.grade, 0);
        }
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(logged.errors(), "");   // the reader logs the line with its place
    }
    // The last entry parsed is still held and is released here.
    free_site_entry(&e);
}

TEST_F(Feeds, ReadsTableInFileOrder)
{
    write_file(dir / "nf",
               "# feeds\n"
               "ME/Alias.Here:*,!junk/world,local::\n"
               "Up.Stream/a,b:comp.*:Tc:\n"
               "broken line\n"
               "prog::Tp:/bin/feed\n"
               "UP.stream:*::\n"
               "me:misc.*::\n");
    std::vector<std::string> errors;
    // The errors vector gets the same messages that are logged.
    ASSERT_EQ(read_newsfeeds("nf", &errors), 0);
    ASSERT_EQ(n_sites, 3);
    EXPECT_STREQ(sites[0].name, "up.stream");
    EXPECT_STREQ(sites[1].name, "prog");
    EXPECT_STREQ(sites[2].name, "me");   // an ordinary site, not the ME line
    for (int i = 0; i < n_sites; i++) EXPECT_NE(sites[i].mutex, -1);
    EXPECT_EQ(describe(mysite), "me excl=[alias.here] dist=[world,local] subs=[*,!junk] local=1 W=f");
    // Lookup ignores case, as the stored names are lowercase.
    EXPECT_EQ(find_site("UP.STREAM"), &sites[0]);
    EXPECT_EQ(find_site("Me"), &sites[2]);
    EXPECT_EQ(find_site("nowhere"), nullptr);
    // Each line that gives no site is told with its place: on which line of
    // the file it begins, and why.
    const std::vector<std::string> told = {
        "Bad line in nf:4: 'broken line': Missing subscriptions in 'broken line'",
        "Bad line in nf:6: 'UP.stream:*::': site up.stream given twice, first on line 3"};
    EXPECT_EQ(errors, told);
    EXPECT_EQ(logged.errors(), told[0] + "|" + told[1]);
    // The entries' mutexes work.
    mutex_lock lock(&sites[1].mutex, 1000);
    EXPECT_TRUE(lock.ok());
}

TEST_F(Feeds, FailingMeLineClearsMysite)
{
    write_file(dir / "nf", "ME:*::\nsite:*::\n\\\n  ME::Q:\n");
    std::vector<std::string> errors;
    ASSERT_EQ(read_newsfeeds("nf", &errors), 0);
    // Only "site" is left in the table.
    EXPECT_EQ(n_sites, 1);
    EXPECT_EQ(mysite.name, nullptr);
    EXPECT_TRUE(mysite.subscriptions.none());
    EXPECT_EQ(errors, std::vector<std::string>{"Bad line in nf:4: 'ME::Q:': Unknown flag Q"});
}

TEST_F(Feeds, UnreadableOrEmptyFileGivesEmptyTable)
{
    // A file with only a comment and a blank line gives no sites and no ME line.
    write_file(dir / "nf", "# only a comment\n\n");
    EXPECT_EQ(read_newsfeeds("nf"), 0);
    EXPECT_EQ(n_sites, 0);
    EXPECT_EQ(mysite.name, nullptr);
    // A directory where the file should be also gives an empty table, and no default file is
    // written in its place.
    ASSERT_EQ(mkdir((dir / "adir").c_str(), 0755), 0);
    EXPECT_EQ(read_newsfeeds("adir"), 0);
    EXPECT_EQ(n_sites, 0);
    EXPECT_FALSE(file_exists(dir / NEWSFEEDS_DEFAULT));
}

TEST_F(Feeds, DefaultFileWithNeighbour)
{
    // The default file keeps the neighbour's case, but the site entry's name and queue path are
    // lowercased.
    cfg_set_text(cfg.NNTPNEIGHBOR, "News.Up.Example");
    ASSERT_EQ(read_newsfeeds("missing"), 0);
    EXPECT_EQ(read_file(dir / NEWSFEEDS_DEFAULT),
              "ME:*,!control,!control.*,!junk/!local::\n"
              "News.Up.Example:/!local:L:\n");
    EXPECT_EQ(describe(mysite), "me dist=[!local] subs=[*,!control,!control.*,!junk] local=1 W=f");
    ASSERT_EQ(n_sites, 1);
    EXPECT_EQ(describe(sites[0]), "news.up.example dist=[!local] subs=[] L=1 local=1 W=f");
    EXPECT_STREQ(sites[0].queue_path, "/sp/queue/news.up.example");
    EXPECT_EQ(logged.errors(), "");
}

TEST_F(Feeds, DefaultFileWithoutNeighbour)
{
    // An empty path and a missing file both lead to the default file.
    for (const char *path : {"", "missing"}) {
        SCOPED_TRACE(path);
        free_feeds();
        logged.clear();
        // The stale contents must be replaced, so the file is written again on each call.
        write_file(dir / NEWSFEEDS_DEFAULT, "stale:*::\n");   // written anew every time
        ASSERT_EQ(read_newsfeeds(path), 0);
        EXPECT_EQ(read_file(dir / NEWSFEEDS_DEFAULT), "ME:*,!control,!control.*,!junk/!local::\n");
        EXPECT_EQ(n_sites, 0);
        EXPECT_STREQ(mysite.name, "me");
        bool told = false;
        // The message must be logged at LOG_INFO, not as an error.
        for (auto &l : logged.records()) told |= l.first == LOG_INFO && l.second == "No posting to the world";
        EXPECT_TRUE(told);
    }
}

TEST_F(Feeds, DefaultFileThatCannotBeWritten)
{
    // A directory under the default name makes writing the file fail, so reading returns -1 with
    // an empty table.
    ASSERT_EQ(mkdir((dir / NEWSFEEDS_DEFAULT).c_str(), 0755), 0);
    EXPECT_EQ(read_newsfeeds(nullptr), -1);
    EXPECT_EQ(n_sites, 0);
    // rfind at position 0 checks that the logged error begins with the file name.
    EXPECT_EQ(logged.errors().rfind(std::string(NEWSFEEDS_DEFAULT) + ": ", 0), 0u);
}
