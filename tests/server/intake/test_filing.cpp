// Filing: the exact spool files of an article in one and in three groups,
// with and without link emulation, the history entry (path list, size, an
// article filed nowhere), batch lines and sizes, path lists that do not fit,
// an article filed only in the groups its history entry can name, a spool
// file that cannot be written, and a cancel that comes before the stores are
// told of the filing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/overfmt.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/intake/ctlmsg.h"
#include "server/intake/filing.h"
#include "server/intake/inspect.h"
#include "support/dates.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"
#include "tests/testutil_server.h"

namespace fs = std::filesystem;

namespace {

struct Filing : ::testing::Test {
    LogCapture logged;
    TempDir dir;
    std::string news = dir / "news";
    std::string hist = dir / "history";
    article_record rec{"peer.example"};

    void SetUp() override
    {
        set_site_names(dir / "SEQF");
        cfg.link_emulation = 1;
        ASSERT_NO_FATAL_FAILURE(start_stores(
            {news, dir / "active", "misc.test 0 1 y\nalt.one 0 1 y\nalt.two 0 1 y\n", hist}));
    }
    void TearDown() override
    {
        stop_stores();
        cfg.link_emulation = 1;
    }

    // A transferred article, inspected: header names partly in lower case,
    // two other headers, two body lines; more lines may fold (a blank first).
    void transfer(const std::string &groups, const std::string &id, const std::string &more = "",
                  const std::string &subject = "three",
                  const std::vector<std::string> &body = {"body line 0", "body line 1"})
    {
        const std::string header = "Path: peer!origin\nfrom: joe@example.com\nNewsgroups: " +
                                   groups + "\nSubject: " + subject + "\nmessage-id: " + id +
                                   "\nDate: 8 Jul 1998 12:00:00 GMT\nX-Extra: kept\n"
                                   "x-lower: spelled\n" + more;
        reset_article(&rec);
        set_header(&rec.head, header);
        for (const std::string &line : body)
            linbuf_add(&rec.body, line.c_str());
        ASSERT_EQ(parse_header(&rec), 1);
        ASSERT_EQ(inspect_article(&rec, nullptr, nullptr, nullptr), 1);
    }
    std::string history_file()
    {
        exit_history();
        std::string text = read_file(hist + ".pag");
        EXPECT_EQ(init_history(hist.c_str(), 0), 0);
        return text;
    }
    // The names in a group directory but the group's index.
    std::vector<std::string> dir_names(const std::string &d)
    {
        std::vector<std::string> v;
        for (auto &e : fs::directory_iterator(d))
            if (e.path().filename() != ".index")
                v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
};

// The stored copy of transfer(): the header as received, this site in front
// of its Path.
std::string full_text(const std::string &groups, const std::string &id)
{
    return "Path: korvan.test!peer!origin\nfrom: joe@example.com\nNewsgroups: " + groups +
           "\nSubject: three\nmessage-id: " + id +
           "\nDate: 8 Jul 1998 12:00:00 GMT\nX-Extra: kept\nx-lower: spelled\n\nbody line 0\nbody line 1\n";
}

}  // namespace

TEST_F(Filing, OneGroupOneFullCopyAndItsHistoryLine)
{
    transfer("misc.test", "<one@x>");
    ASSERT_EQ(file_article(&rec), 1);
    const std::string want = full_text("misc.test", "<one@x>");
    EXPECT_EQ(read_file(news + "/misc/test/1"), want);    // no Xref line for one group
    EXPECT_EQ(dir_names(news + "/misc/test"), std::vector<std::string>{"1"});
    EXPECT_EQ(rec.size, (int32_t)want.size());
    EXPECT_EQ(article_size(&rec, 0), (long)want.size());
    EXPECT_EQ(rec.first_written, 0);

    ASSERT_EQ(addhistart(&rec), 0);
    const std::string line = history_file();
    EXPECT_NE(line.find("<one@x> "), std::string::npos) << line;
    EXPECT_NE(line.find("~-~899899200 " + std::to_string(want.size()) + " misc.test:1\n"),
              std::string::npos) << line;     // no expiry; Date 8 Jul 1998 12:00 GMT
    EXPECT_EQ(addhistart(&rec), -1);          // stored once only
}

// A filed article is in its groups' indexes as soon as its files are, before
// its history entry; a cancel from another connection that comes before its
// overview line is given leaves it nowhere in the stores.
TEST_F(Filing, FilesEnterTheirIndexesAtOnceAndACancelTakesThemOut)
{
    int32_t *numbers = nullptr;
    ASSERT_EQ(groupindex_numbers("alt.one", &numbers), 0);   // open, still empty
    free(numbers);
    transfer("misc.test,alt.one", "<ghost@x>");
    ASSERT_EQ(file_article(&rec), 2);
    int32_t first = 0, last = 0;
    EXPECT_EQ(groupindex_info("alt.one", &first, &last), 1);
    ASSERT_EQ(addhistart(&rec), 0);
    ASSERT_EQ(cancel_art("<ghost@x>"), 0);
    announce_article(&rec);
    for (const char *group : {"misc.test", "alt.one"}) {
        SCOPED_TRACE(group);
        EXPECT_EQ(groupindex_info(group, &first, &last), 0);
        numbers = nullptr;
        EXPECT_EQ(groupindex_numbers(group, &numbers), 0);
        free(numbers);
    }
    // A refused article's files leave the indexes with them.
    transfer("misc.test", "<refused@x>");
    ASSERT_EQ(file_article(&rec), 1);
    EXPECT_EQ(groupindex_info("misc.test", &first, &last), 1);
    unfile_article(&rec);
    EXPECT_EQ(groupindex_info("misc.test", &first, &last), 0);
}

TEST_F(Filing, ThreeGroupsWithAndWithoutLinkEmulation)
{
    const std::string groups = "misc.test,alt.one,alt.two";
    // Anonymous files linked into place, then named temporaries renamed.
    for (int anonymous : {1, 0}) {
        set_spool_anonymous(anonymous);
        for (int link : {1, 0}) {
            SCOPED_TRACE(std::to_string(anonymous) + " " + std::to_string(link));
            cfg.link_emulation = link;
            const std::string id =
                std::string(link ? "<linked" : "<copies") + std::to_string(anonymous) + "@x>";
            const std::string n = std::to_string(anonymous ? 2 - link : 4 - link);
            transfer(groups, id);
            ASSERT_EQ(file_article(&rec), 3);
            const std::string xref =
                "Xref: korvnode misc.test:" + n + " alt.one:" + n + " alt.two:" + n + "\n";
            const std::string full = xref + full_text(groups, id);
            const std::string stub = "X-Linked: misc.test:" + n + "\n" + xref + "Newsgroups: " + groups +
                                     "\nMessage-ID: " + id + "\nSubject: three\n"
                                     "Date: 8 Jul 1998 12:00:00 GMT\nFrom: joe@example.com\n\n";
            EXPECT_EQ(read_file(news + "/misc/test/" + n), full);
            EXPECT_EQ(read_file(news + "/alt/one/" + n), link ? stub : full);
            EXPECT_EQ(read_file(news + "/alt/two/" + n), link ? stub : full);
            EXPECT_EQ(rec.size, (int32_t)full.size());
            EXPECT_EQ(article_size(&rec, 1), (long)full.size());
            ASSERT_EQ(addhistart(&rec), 0);
            EXPECT_NE(history_file().find(std::to_string(full.size()) + " misc.test:" + n +
                                          ",alt.one:" + n + ",alt.two:" + n + "\n"),
                      std::string::npos);
        }
    }
    set_spool_anonymous(1);
    EXPECT_EQ(dir_names(news + "/alt/two"), (std::vector<std::string>{"1", "2", "3", "4"}));
}

// A transfer is stored line for line as it came, folds, spellings, order and
// Received lines kept, but for this site in front of its Path and the
// received Xref left out; the inspection reads the unfolded values. A post
// keeps every line the inspection does not replace or remove as written;
// the replaced ones carry the new value in their place, the added ones follow.
TEST_F(Filing, TransferAsReceivedAndPostWithWhatTheInspectionCompletes)
{
    const std::string tail = "SUBJECT: folded\n  subject\tline \nfrom: joe@example.com\n"
                             "Newsgroups: misc.test\nXref: other.site misc.test:7\nX-Newsgroups: x\n"
                             "Message-ID: <as-is@x>\nDate: 8 Jul 1998 12:00:00 GMT\nMIME-version: 1.0\n"
                             "X-Empty:\nno colon\n";
    const std::string received = "Received: by relay.example\n\tfrom origin; 8 Jul 1998\nReceived: by b\n";
    reset_article(&rec);
    set_header(&rec.head, "Path: peer!origin\n" + received + tail);
    linbuf_add(&rec.body, "body");
    ASSERT_EQ(parse_header(&rec), 1);
    ASSERT_EQ(inspect_article(&rec, nullptr, nullptr, nullptr), 1);
    EXPECT_STREQ(rec.slots[H_SUBJECT].value, "folded subject\tline");
    ASSERT_EQ(file_article(&rec), 1);
    const std::string as_received = "Path: korvan.test!peer!origin\n" + received +
                                    "SUBJECT: folded\n  subject\tline \nfrom: joe@example.com\n"
                                    "Newsgroups: misc.test\nX-Newsgroups: x\nMessage-ID: <as-is@x>\n"
                                    "Date: 8 Jul 1998 12:00:00 GMT\nMIME-version: 1.0\nX-Empty:\nno colon\n"
                                    "\nbody\n";
    EXPECT_EQ(read_file(news + "/misc/test/1"), as_received);
    EXPECT_EQ(rec.size, (int32_t)as_received.size());
    EXPECT_EQ(article_size(&rec, 0), (long)as_received.size());

    reset_article(&rec);
    set_header(&rec.head, "from: Joe <joe@example.com>\nNewsgroups: misc.test\nsubject: a post\n"
                          "  folded\nSender: forged@x.example\nX-Mine: one\n   two\n"
                          "NNTP-Posting-Host: forged.example\n" + received + "Expires: never\n");
    linbuf_add(&rec.body, "posted");
    ASSERT_EQ(parse_header(&rec), 1);
    ASSERT_EQ(inspect_article(&rec, "", nullptr, nullptr), 1);
    ASSERT_EQ(file_article(&rec), 1);
    const std::string posted = "Path: " + std::string(rec.slots[H_PATH].value) +
                               "\nfrom: Joe <joe@example.com>\nNewsgroups: misc.test\n"
                               "subject: a post\n  folded\nSender: joe@peer.example\nX-Mine: one\n   two\n"
                               "NNTP-Posting-Host: peer.example\nDate: " +
                               rec.slots[H_DATE].value + "\nLines: 1\nMessage-ID: " +
                               rec.slots[H_MESSAGE_ID].value + "\n\nposted\n";
    EXPECT_EQ(read_file(news + "/misc/test/2"), posted);
    EXPECT_EQ(article_size(&rec, 0), (long)posted.size());
}

// The history entry's times come from the Date and Expires values as the
// article holds them, whatever the inspection made of them: a Date in the
// future stays the posting time, one that cannot be read leaves the
// arrival, an Expires that cannot be read none; a post without a readable
// Date has the one made for it.
TEST_F(Filing, HistoryTimesAreTheValuesAsReceived)
{
    struct Case {
        const char *date;      // nullptr: none
        const char *expires;   // nullptr: none
        bool post;
    };
    const Case cases[] = {
        {"8 Jul 1998 12:00:00 GMT", nullptr, false},
        {"Wed, 8 Jul 1998 12:00:00 +0200", "9 Jul 1998 12:00:00 GMT", false},
        {"1 Jan 2037 00:00:00 GMT", "2 Jan 2037 00:00:00 GMT", false},
        {"not a date", "never", false},
        {nullptr, "9 Jul 1998 12:00:00 GMT", true},
        {"not a date", "never", true},
    };
    int i = 0;
    for (const Case &c : cases) {
        const std::string id = "<when" + std::to_string(i++) + "@x>";
        SCOPED_TRACE(id);
        reset_article(&rec);
        set_header(&rec.head, "Path: peer!origin\nFrom: joe@example.com\nNewsgroups: misc.test\n"
                              "Subject: s\nMessage-ID: " + id + "\n" +
                              (c.date ? std::string("Date: ") + c.date + "\n" : "") +
                              (c.expires ? std::string("Expires: ") + c.expires + "\n" : ""));
        linbuf_add(&rec.body, "b");
        ASSERT_EQ(parse_header(&rec), 1);
        ASSERT_EQ(inspect_article(&rec, c.post ? "" : nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(file_article(&rec), 1);
        ASSERT_EQ(addhistart(&rec), 0);
        const char *date = c.post ? rec.slots[H_DATE].value : c.date;
        const char *expires = c.post ? rec.slots[H_EXPIRES].value : c.expires;
        long posted = getadate(date), expiry = expires ? getadate(expires) : 0;
        const std::string times = std::to_string(rec.arrival) + "~" +
                                  (expiry ? std::to_string(expiry) : "-") + "~" +
                                  std::to_string(posted ? posted : rec.arrival) + " ";
        EXPECT_NE(history_file().find(id + " " + times), std::string::npos) << times;
    }
}

TEST_F(Filing, ArticleFiledNowhereStillGetsItsHistoryEntry)
{
    cfg_set_text(cfg.KORVANJUNKGROUP, "no.junk");
    transfer("unknown.group", "<nowhere@x>");
    ASSERT_TRUE(rec.filed.empty());
    EXPECT_EQ(file_article(&rec), 0);
    ASSERT_EQ(addhistart(&rec), 0);
    EXPECT_EQ(history_has("<nowhere@x>"), 1);   // offered again: refused
    EXPECT_FALSE(fs::exists(news + "/unknown"));
    cfg_set_text(cfg.KORVANJUNKGROUP, "junk");
}

TEST_F(Filing, BatchLineCountsTheTextThatFollows)
{
    transfer("misc.test,alt.one", "<batch@x>");
    for (int xref : {0, 1}) {
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        long n = spew_article(f, &rec, "rnews", 0, xref);
        EXPECT_EQ(n, article_size(&rec, xref));
        long total = ftell(f);
        rewind(f);
        std::string text(total, '\0');
        ASSERT_EQ(fread(text.data(), 1, total, f), (size_t)total);
        fclose(f);
        const std::string line = "#! rnews " + std::to_string(n) + "\n";
        ASSERT_EQ(text.compare(0, line.size(), line), 0) << text;
        EXPECT_EQ((long)(text.size() - line.size()), n);
        EXPECT_EQ(text.compare(line.size(), 5, "Xref:") == 0, xref == 1);
        // The text made in memory for the spool is the same, byte for byte.
        std::string mem;
        EXPECT_EQ(article_text(&rec, 0, xref, &mem), n);
        EXPECT_EQ(mem, text.substr(line.size()));
    }
    // Without an Xref value the flag changes nothing.
    rec.slots[H_XREF].value = nullptr;
    EXPECT_EQ(article_size(&rec, 1), article_size(&rec, 0));
}

TEST_F(Filing, PathListKeepsWholeEntriesWithinItsBuffer)
{
    article_record r{};
    r.filed = {{"misc.test", 12}, {"alt.one", 345}, {"alt.two", 6}};
    char buf[64];
    EXPECT_EQ(build_pathlist(&r, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "misc.test:12,alt.one:345,alt.two:6");
    EXPECT_EQ(build_pathlist(&r, buf, 24), 2);         // "misc.test:12" fits, the rest not
    EXPECT_STREQ(buf, "misc.test:12");
    EXPECT_EQ(build_pathlist(&r, buf, 5), 3);
    EXPECT_STREQ(buf, "");
}

// An article for more groups than its history path list can name is filed
// only in those it can name, each with a number, and nothing beyond: the
// history line comes back whole in one read at its widest (the longest
// Message-ID, ten-digit numbers, a far expiry), and a cancel finds every copy.
TEST_F(Filing, ArticleIsFiledOnlyWhereItsHistoryEntryNamesIt)
{
    stop_stores();
    std::string groups, active;
    std::vector<std::string> names;
    for (int i = 0; i < 400; i++) {
        char name[32];
        snprintf(name, sizeof name, "comp.wide.groupname.%05d", i);
        names.push_back(name);
        active += std::string(name) + " 2000000000 1 y\n";
        groups += (i ? "," : "") + std::string(name);
    }
    ASSERT_NO_FATAL_FAILURE(start_stores({news, dir / "active", active, hist}));
    const std::string id = "<" + std::string(250 - 9, 'w') + "@wide.x>";
    ASSERT_EQ(id.size(), 250u);
    transfer(groups, id, "Expires: 31 Dec 9999 23:59:59 GMT\n");
    size_t nfiled = rec.filed.size();
    EXPECT_GT(nfiled, 200u);
    EXPECT_LT(nfiled, names.size());
    for (size_t i = 0; i < nfiled; i++) {
        EXPECT_EQ(rec.filed[i].name, names[i]);
        EXPECT_EQ(rec.filed[i].number, 2000000001);
    }
    const std::string next = names[nfiled];
    EXPECT_TRUE(logged.has("History path list of " + id + " too long, " +
                           std::to_string(names.size() - nfiled) + " group(s) left out"));

    ASSERT_EQ(file_article(&rec), (int)nfiled);
    ASSERT_EQ(addhistart(&rec), 0);
    char line[HISTLINE_READ];
    ASSERT_GE(history_line(id.c_str(), line, sizeof line), 0);
    std::string want = " " + names[0] + ":2000000001";
    for (size_t i = 1; i < nfiled; i++)
        want += "," + names[i] + ":2000000001";
    std::string got = line;
    ASSERT_GT(got.size(), want.size());
    EXPECT_EQ(got.substr(got.size() - want.size()), want);
    std::string file = history_file();
    EXPECT_LE(file.size() + 1, (size_t)HISTLINE_READ);  // the line and its LF, and a NUL

    EXPECT_EQ(inc_active(next.c_str()), 2000000001);  // no number was taken beyond

    ASSERT_EQ(cancel_art(id.c_str()), 0);
    for (size_t i = 0; i < names.size(); i++) {
        std::string dir = news + "/comp/wide/groupname/" + names[i].substr(20);
        EXPECT_FALSE(fs::exists(dir + "/2000000001")) << names[i];
    }
}

// A refused article leaves no copy behind: the peer offers it again later.
TEST_F(Filing, UnwritableSpoolFileFailsAndRemovesEarlierFiles)
{
    transfer("misc.test,alt.one", "<fail@x>");
    write_file(news + "/alt", "not a directory\n");
    EXPECT_EQ(file_article(&rec), -1);
    EXPECT_FALSE(fs::exists(news + "/misc/test/1"));
    EXPECT_TRUE(logged.has_prefix(news + "/alt/one/1: "));
}

// The overview line made at filing from the parsed header and the body is
// the line the overview store builds from the stored copy (through a link
// stub too), for the standard format and one with full and extra items, long
// and odd values, and bodies whose size and lines count differently.
TEST_F(Filing, OverviewLineAtFilingIsTheStoredCopysLine)
{
    struct Case {
        const char *fmt;        // overview format file, nullptr: standard
        const char *missing;
        const char *groups;
        int link;
        std::string more;       // further header lines
        std::string subject;
        std::vector<std::string> body = {"body line 0", "body line 1"};
    };
    const std::string huge(9000, 'h');
    const Case cases[] = {
        {nullptr, "", "misc.test", 1, "", "three"},
        {nullptr, "", "misc.test,alt.one", 1, "References: <r1@x>\n\t<r2@x>\n", "folded\n  subject"},
        {nullptr, "", "misc.test,alt.one,alt.two", 1, "References: <r1@x> <r2@x>\n", "cross"},
        {nullptr, "-", "misc.test,alt.one,alt.two", 0, "Lines: 99\n", "copies"},
        {"Subject\nXref:full\nX-Extra\nBytes\nx-LOWER:full\nReferences\n", "?", "misc.test,alt.one", 1,
         "X-Extra: second\nReferences: <a@x>\t<b@x>\n", "tab\tinside  and blanks  "},
        {nullptr, "", "alt.two", 1, "", "ends in cr\r"},
        {nullptr, "", "alt.one", 1, "Organization: " + huge + "\n", "long later header"},
        {"X-Extra\nSubject\n", "", "alt.one,alt.two", 1, "", huge},
        {"Subject\nOrganization\n", "", "alt.two", 0, "Organization: " + std::string(7920, 'o') + "\n", "s"},
        {nullptr, "", "misc.test,alt.one", 1, "", "no body", {}},
        {nullptr, "", "alt.one", 0, "", "odd body", {"", "ends in cr\r", "cr\rinside", "", std::string(9000, 'b')}},
        {"Xref:full\nLines\nBytes\n", "", "misc.test,alt.two", 0, "Lines: \n", "dots", {".", "..", "", ".x\r", "\r"}},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(i);
        if (c.fmt)
            write_file(dir / "overview.fmt", c.fmt);
        set_newsdir(news.c_str());
        init_overviewfmt(c.fmt ? (dir / "overview.fmt").c_str() : "", c.missing, "(none)");
        cfg.link_emulation = c.link;
        transfer(c.groups, "<ov" + std::to_string(i++) + "@x>", c.more, c.subject, c.body);
        ASSERT_GT(file_article(&rec), 0);
        char at_filing[OVERLINE_SIZE], stored[OVERLINE_SIZE];
        article_overline(&rec, at_filing);
        EXPECT_EQ(rec.overline, at_filing);   // what the stores are given
        for (const filed_group &g : rec.filed)
            EXPECT_STREQ(at_filing, make_overline(g.name.c_str(), g.number, stored)) << g.name;
    }
    load_overviewfmt(nullptr);
}
