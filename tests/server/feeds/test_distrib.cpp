// Tests of the distribution decision: a table of newsfeeds files and articles
// with the sites that must receive each article (through real info-line queues),
// the newsgroup decision on its own, and the default neighbour line end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "server/article.h"
#include "server/cfg.h"
#include "server/feeds/distrib.h"
#include "server/feeds/feeds.h"
#include "server/feeds/queues.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/split.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// What the inspection and filing would have left in the record.
struct art_spec {
    const char *groups;      // "group:flag,..." (flag y: filed here)
    int n_moderated;
    const char *path;        // Path value, or nullptr
    const char *dist;        // Distribution value, or nullptr (no header)
    int32_t size;
    int32_t hops;
    const char *special;     // special filing group
    const char *control;     // Control value, or nullptr
};

// Builds an article_record from an art_spec. The header lines are added and parsed first; the
// group, path, distribution, size, hops and special fields are assigned afterwards, so the spec's
// values are the ones the record holds.
struct test_article {
    // The record is made with "peer.example"; the Path cases that refuse a site test against the
    // site's own name in the Path, not this value.
    article_record rec{"peer.example"};
    std::vector<std::string> group_names;
    explicit test_article(const art_spec &a)
    {
        // These two fixed lines come to 24 and 14 bytes, which the size test below adds up.
        linbuf_add(&rec.head, "Message-ID: <t@example>");
        linbuf_add(&rec.head, "Subject: test");
        if (a.control)
            linbuf_add(&rec.head, (std::string("Control: ") + a.control).c_str());
        parse_header(&rec);
        std::string names;
        // strdupa copies the groups text onto the stack before strtok writes into it, so the const
        // spec is left untouched. For example, "comp.os:y,rec.misc:n" gives the names
        // "comp.os,rec.misc", the flags y and n, and n_local 1.
        for (char *item = strtok(strdupa(a.groups), ","); item; item = strtok(nullptr, ",")) {
            char *colon = strchr(item, ':');
            // An item with no colon is taken as filed here ('y').
            rec.group_flags.push_back(colon ? colon[1] : 'y');
            // The name is cut at the colon so that the flag letter stays out of groups_list.
            if (colon)
                *colon = '\0';
            names += (names.empty() ? "" : ",") + std::string(item);
            if (rec.group_flags.back() == 'y')
                rec.n_local++;
        }
        split_words(names.c_str(), ',', &rec.groups_list);
        rec.n_moderated = a.n_moderated;
        if (a.path)
            split_path_words(a.path, &rec.path_list);
        if (a.dist)
            split_words(a.dist, ',', &rec.dist_list);
        rec.size = a.size;
        rec.hops = a.hops;
        // A null special group becomes the empty string.
        rec.special_group = a.special ? a.special : "";
    }
};

class Distrib : public ::testing::Test {
protected:
    LogCapture logged;
    TempDir dir;
    void SetUp() override
    {
        // The temporary directory is the spool, so the outgoing and queue trees that the cases
        // remove lie inside it.
        cfg_set_text(cfg.KORVANSPOOLDIR, dir.path.c_str());
        cfg_set_text(cfg.KORVANNEWSDIR, (dir / "news").c_str());
        cfg.debug_flags = 0;
    }
    void TearDown() override
    {
        free_feeds();
        cfg.debug_flags = 0;
    }
    // The previous table is freed before the new file is read. The ASSERT only leaves this helper,
    // so the test goes on after a failed read.
    void load(const std::string &feeds)
    {
        free_feeds();
        write_file(dir / "newsfeeds", feeds);
        ASSERT_EQ(read_newsfeeds((dir / "newsfeeds").c_str()), 0);
    }
    // Names of the sites whose queue took something, in table order.
    static std::string receivers()
    {
        std::string out;
        for (int i = 0; i < n_sites; i++) {
            // A site counts as a receiver only when bytes reached its queue, as the Wm comment
            // above explains.
            if (sites[i].queued_bytes > 0)
                out += (out.empty() ? "" : ",") + std::string(sites[i].name);
        }
        return out;
    }
};

// Every site line carries "Wm" (an info-line batch queue that is never handed
// on by size), so a site received the article exactly when its queue counts bytes.
struct distrib_case {
    const char *what;
    const char *feeds;
    art_spec art;
    // Passed as the second argument of distrib_art; the L cases show that 1 is a local post and 0
    // a transfer.
    int local;
    // Comma-separated site names in file order, or "" when no site takes the article.
    const char *expect;
};

// One group filed here, a two-element Path, no Distribution header, 500 bytes and 2 hops.
static const art_spec plain = {"comp.os:y", 0, "a!b", nullptr, 500, 2, "", nullptr};

// Each case's feeds text is a whole newsfeeds file. In the size case, for example, "eq" with <500
// takes the 500-byte article, "less" with <499 refuses it, and a bare "<" sets no limit, so
// nolimit takes it.
static const distrib_case cases[] = {
    {"empty subscriptions follow the local site; !* before positives narrows",
     "ME:comp.*::\nempty::Wm:\nnarrow:!*,comp.lang.*:Wm:\nother:rec.*:Wm:\n",
     plain, 1, "empty,other"},
    {"a negation on the first filed group carries over a second unmatched group",
     "ME:*::\nfirstneg:!comp.os:Wm:\nsecondneg:!rec.misc:Wm:\n",
     {"comp.os:y,rec.misc:y", 0, nullptr, nullptr, 500, 1, "", nullptr}, 1, "secondneg"},
    {"only filed groups count; without ME only positive patterns feed",
     "narrow:!*,comp.*:Wm:\nr:rec.*:Wm:\nempty::Wm:\n",
     {"comp.os:n,rec.misc:y", 0, nullptr, nullptr, 500, 1, "", nullptr}, 1, "r"},
    {"junk reaches a site only through a pattern for the junk group",
     "j:junk:Wm:\nalt:alt.*:Wm:\n",
     {"alt.x:n", 0, nullptr, nullptr, 500, 1, "junk", nullptr}, 0, "j"},
    {"newgroup: the Control argument decides after the special group refused",
     "ng:!control.*,comp.*:Wm:\nctl:control.*:Wm:\nother:rec.*:Wm:\n",
     {"comp.new:n", 0, nullptr, nullptr, 500, 1, "control.newgroup", "newgroup comp.new moderated"},
     0, "ng,ctl"},
    {"rmgroup argument after blanks and a tab",
     "rm:!*,comp.old:Wm:\nother:!*,comp.x:Wm:\n",
     {"comp.old:n", 0, nullptr, nullptr, 500, 1, "control.rmgroup", "rmgroup \t comp.old"}, 0, "rm"},
    {"a bare newgroup gives an empty argument: only a pattern for the empty text",
     "emptypat:!*,:Wm:\nstar:comp.*:Wm:\n",
     {"comp.new:n", 0, nullptr, nullptr, 500, 1, "control.newgroup", "newgroup"}, 0, "emptypat"},
    {"other control words do not look at the argument",
     "c:!*,comp.*:Wm:\n",
     {"comp.new:n", 0, nullptr, nullptr, 500, 1, "control.cancel", "cancel comp.new"}, 0, ""},
    {"moderation: all groups unmoderated",
     "ME:*::\nmu::m,u,Wm:\nm::m,Wm:\nu::Nu,Wm:\n",
     {"a.b:y,c.d:y", 0, nullptr, nullptr, 500, 1, "", nullptr}, 1, "mu,u"},
    {"moderation: the only group moderated",
     "ME:*::\nmu::Nmu,Wm:\nm::Nm,Wm:\nu::u,Wm:\n",
     {"a.b:y", 1, nullptr, nullptr, 500, 1, "", nullptr}, 1, "mu,m"},
    {"moderation: more filed groups than moderated ones",
     "ME:*::\nmu::m,u,Wm:\nm::m,Wm:\nu::u,Wm:\n",
     {"a.b:y,c.d:y", 1, nullptr, nullptr, 500, 1, "", nullptr}, 1, "mu,m,u"},
    {"moderation: m and u together need a filed group",
     "mu::m,u,Wm:\nany:*:Wm:\n",
     {"a.b:n", 0, nullptr, nullptr, 500, 1, "junk", nullptr}, 1, "any"},
    {"size limit equal to the size passes, one byte less refuses",
     "ME:*::\neq::<500,Wm:\nless::<499,Wm:\nnolimit::<,Wm:\n", plain, 1, "eq,nolimit"},
    {"G alone refuses every cross-post; G2 takes two groups",
     "ME:*::\ng1::G,Wm:\ng2::G2,Wm:\n",
     {"a.b:y,c.d:y", 0, nullptr, nullptr, 500, 1, "", nullptr}, 1, "g2"},
    {"H alone passes 3 hops",
     "ME:*::\nh::H,Wm:\nh2::H2,Wm:\n", {"a.b:y", 0, nullptr, nullptr, 500, 3, "", nullptr}, 1, "h"},
    {"H alone refuses 4 hops",
     "ME:*::\nh::H,Wm:\n", {"a.b:y", 0, nullptr, nullptr, 500, 4, "", nullptr}, 1, ""},
    {"own name in Path refuses",
     "ME:*::\npeer::Wm:\nother::Wm:\n", {"a.b:y", 0, "x!peer!y", nullptr, 500, 3, "", nullptr}, 0, "other"},
    {"own name in Path passes with Ap",
     "ME:*::\npeer::Ap,Wm:\n", {"a.b:y", 0, "x!peer!y", nullptr, 500, 3, "", nullptr}, 0, "peer"},
    {"an exclusion in Path refuses even with Ap",
     "ME:*::\nx/relay1,relay2::Ap,Wm:\nfree/elsewhere::Wm:\n",
     {"a.b:y", 0, "host!relay2!relay1", nullptr, 500, 3, "", nullptr}, 0, "free"},
    {"no Distribution header: only Ad refuses",
     "ME:*::\nd::Ad,Wm:\nany::Wm:\npos:/world,na:Wm:\nneg:/!local:Wm:\n",
     {"a.b:y", 0, nullptr, nullptr, 500, 1, "", nullptr}, 1, "any,pos,neg"},
    {"a distribution the list does not name: only lists with a negation take it",
     "ME:*::\nd::Ad,Wm:\nany::Wm:\npos:/world,na:Wm:\nneg:/!local:Wm:\n",
     {"a.b:y", 0, nullptr, "fr", 500, 1, "", nullptr}, 1, "d,any,neg"},
    {"a negated distribution refuses",
     "ME:*::\npos:/world,na:Wm:\nneg:/!local:Wm:\n",
     {"a.b:y", 0, nullptr, "local", 500, 1, "", nullptr}, 1, ""},
    {"either of two distributions is enough (case ignored)",
     "ME:*::\npos:/world,na:Wm:\nneg:/!local:Wm:\n",
     {"a.b:y", 0, nullptr, "local,NA", 500, 1, "", nullptr}, 1, "pos,neg"},
    {"L takes only local posts (transfer)",
     "ME:*::\nl::L,Wm:\nall::Wm:\n", plain, 0, "all"},
    {"L takes only local posts (post)",
     "ME:*::\nl::L,Wm:\nall::Wm:\n", plain, 1, "l,all"},
};

TEST_F(Distrib, EachSiteGetsWhatItsFiltersLetThrough)
{
    for (const distrib_case &c : cases) {
        // All cases share one test, so the trace names the case whose expectation failed.
        SCOPED_TRACE(c.what);
        load(c.feeds);
        test_article a(c.art);
        EXPECT_EQ(distrib_art(&a.rec, c.local), 0);
        EXPECT_EQ(receivers(), c.expect);
        // A fresh spool for the next case: the queue files are gone with it.
        free_feeds();
        // Removing the queue trees keeps one case's queue files from reaching the next. load also
        // rebuilds the table, so queued_bytes starts from zero again.
        remove_tree(dir / "outgoing");
        remove_tree(dir / "queue");
    }
}

// One article meets three refusals at once: "x" excludes relay2 from the Path even with Ap, "d"
// needs a Distribution header but the article has none, and "big" allows 10 bytes against 500.
TEST_F(Distrib, RefusalTracesNameTheSiteOrThePathElement)
{
    load("x/relay1,relay2::Ap,Wm:\nd::Ad,Wm:\nbig::<10,Wm:\n");
    cfg.debug_flags = DEBUG_FEED;
    test_article a({"a.b:y", 0, "host!relay2!relay1", nullptr, 500, 3, "", nullptr});
    distrib_art(&a.rec, 0);
    // The trace names relay2, which comes earlier in the Path than relay1, although the exclusion
    // list names relay1 first.
    EXPECT_TRUE(logged.has("relay2 in path"));
    EXPECT_TRUE(logged.has("d needs distribution"));
    EXPECT_TRUE(logged.has("Article too large for big"));
    EXPECT_FALSE(logged.has("No distribution header"));    // only under D
    EXPECT_EQ(receivers(), "");
}

TEST_F(Distrib, SizeIsComputedOnceWhenALimitNeedsIt)
{
    load("ME:*::\nbig::<100000,Wm:\nsmall::<20,Wm:\n");
    // A size of 0 is given here, so the 45 checked below must be worked out from the head and the
    // body.
    test_article a({"a.b:y", 0, nullptr, nullptr, 0, 1, "", nullptr});
    linbuf_add(&a.rec.body, "hello");
    distrib_art(&a.rec, 1);
    // "Message-ID: <t@example>\n" 24, "Subject: test\n" 14, "\n" 1, "hello\n" 6
    EXPECT_EQ(a.rec.size, 45);
    // 45 bytes fit under 100000 but exceed the 20 allowed to "small".
    EXPECT_EQ(receivers(), "big");
}

// No fixture is used here, and no feeds file is read: only the pattern matching is called.
TEST(MatchSiteGroups, PatternsAgainstFiledGroupsThenSpecialGroup)
{
    test_article a({"comp.os:y,rec.misc:y", 0, nullptr, nullptr, 1, 1, "control.newgroup", nullptr});
    // The patterns are writable arrays because the function takes char *const elements, not string
    // literals.
    char p1[] = "!comp.*", p2[] = "rec.*", p3[] = "control.*";
    char *neg_then_rec[] = {p1, p2, nullptr};
    char *special[] = {p3, nullptr};
    char *none[] = {nullptr};
    // With no pattern list, the third argument comes back unchanged; with an empty list, the 0
    // that was passed in comes back.
    EXPECT_EQ(match_site_groups(&a.rec, nullptr, 7), 7);
    EXPECT_EQ(match_site_groups(&a.rec, none, 0), 0);
    // comp.os is refused by !comp.*, but rec.misc, the other filed group, matches rec.*.
    EXPECT_NE(match_site_groups(&a.rec, neg_then_rec, 0), 0);   // rec.misc takes it
    // Neither filed group matches control.*, so the special group control.newgroup is what lets
    // the article through.
    EXPECT_NE(match_site_groups(&a.rec, special, 0), 0);        // through control.newgroup
}

// The default newsfeeds file with a neighbour: local posts in ordinary groups
// go out as one UUCP job each; transfers, control groups and the distribution
// local do not.
TEST_F(Distrib, DefaultNeighbourLineFeedsLocalPostsAsUucpJobs)
{
    // The current directory is saved and restored because the UUCP C. job files are counted in the
    // temporary directory, which this test makes the working directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The neighbour is set only while the default file is written and read, then cleared; the site
    // name comes out lowercased.
    cfg_set_text(cfg.NNTPNEIGHBOR, "Upstream");
    cfg_set_text(cfg.KORVANSEQF, (dir / "SEQF").c_str());
    // The sequence file is set to 0.
    write_file(dir / "SEQF", "0\n");
    cfg_set_text(cfg.KORVANNODENAME, "here");
    cfg_set_text(cfg.KORVANHOSTNAME, "here.example");
    free_feeds();
    // An empty path makes read_newsfeeds write and read the default file.
    ASSERT_EQ(read_newsfeeds(""), 0);
    cfg_set_text(cfg.NNTPNEIGHBOR, "");
    ASSERT_EQ(n_sites, 1);
    EXPECT_STREQ(sites[0].name, "upstream");

    // Counts the entries whose names begin with "C." in the temporary directory; an unreadable
    // directory counts as 0.
    auto jobs = [&] {
        int n = 0;
        DIR *d = opendir(dir.path.c_str());
        while (dirent *e = d ? readdir(d) : nullptr)
            n += strncmp(e->d_name, "C.", 2) == 0;
        if (d)
            closedir(d);
        return n;
    };
    // jobs_after is the running total of job files. Only the first local post and the last one,
    // posted to world, add a job. The transfer is refused by L, the post to local by !local, and
    // the control and junk posts by the ME line's subscriptions.
    struct {
        art_spec art;
        int local;
        int jobs_after;
    } steps[] = {
        {{"comp.os:y", 0, "here", nullptr, 100, 1, "", nullptr}, 1, 1},
        {{"comp.os:y", 0, "far!here", nullptr, 100, 2, "", nullptr}, 0, 1},        // transfer
        {{"comp.os:y", 0, "here", "local", 100, 1, "", nullptr}, 1, 1},            // !local
        {{"control:y", 0, "here", nullptr, 100, 1, "control.cancel", "cancel <x>"}, 1, 1},
        {{"junk:y", 0, "here", nullptr, 100, 1, "junk", nullptr}, 1, 1},
        {{"rec.x:y,comp.os:y", 0, "here", "world", 100, 1, "", nullptr}, 1, 2},
    };
    for (auto &s : steps) {
        test_article a(s.art);
        linbuf_add(&a.rec.body, "body");
        distrib_art(&a.rec, s.local);
        EXPECT_EQ(jobs(), s.jobs_after) << s.art.groups << " " << (s.art.dist ? s.art.dist : "");
    }
    EXPECT_FALSE(file_exists(sites[0].queue_path));     // each job took its queue file
    free_feeds();
    // The working directory is restored before the temporary directory goes away.
    ASSERT_EQ(chdir(cwd), 0);
}
