// Article inspection: refusals with their log texts, the header a bare post
// is completed with, cross-posts and Xref, newsgroup modes for posts and
// transfers, control words, dates, distributions (settings, the group
// distribution table, the local site's list) and the filing groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/intake/inspect.h"
#include "server/words.h"
#include "support/dates.h"
#include "support/platform.h"
#include "support/split.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"
#include "tests/testutil_server.h"

namespace {

long fixed_now = 0;
long fake_clock() { return fixed_now; }

const char *const groups =
    "misc.test 0 1 y\nalt.one 0 1 y\nalt.two 0 1 y\nmod.group 0 1 m\nro.group 0 1 n\n"
    "control 0 1 y\ncontrol.cancel 0 1 y\njunk 0 1 y\nto 0 1 y\nlocal.reference 0 1 y\n"
    "local.stuff 0 1 y\nto.one 0 1 y\nto.two 0 1 y\n";

struct Inspect : ::testing::Test {
    LogCapture logged;
    TempDir dir;
    std::string news = dir / "news";
    article_record rec{"client.example.org"};

    void SetUp() override
    {
        set_site_names(dir / "SEQF");
        write_file(dir / "SEQF", "4000\n");
        cfg_set_text(cfg.KORVANPATHMASTER, "not-for-mail");
        cfg_set_text(cfg.KORVANHOSTNAME, "news.korvan.test");
        cfg_set_text(runtime_text::KORVANORGANIZATION, "");
        cfg_set_text(runtime_text::KORVANDISTRIBUTION, "");
        cfg_set_text(cfg.KORVANMIMEVERSION, "");
        cfg.reply_group = 1;
        cfg.debug_flags = 0;
        ASSERT_NO_FATAL_FAILURE(start_stores({news, dir / "active", groups, dir / "history"}));
        fixed_now = 900000000;
        set_inspect_clock(fake_clock);
        free_groupdistrib();
    }
    void TearDown() override
    {
        set_inspect_clock(nullptr);
        free_groupdistrib();
        stop_stores();
        cfg.debug_flags = 0;
    }

    // Fills the record with header lines (one per "\n") and n body lines.
    void article(const std::string &header, int body_lines = 2)
    {
        reset_article(&rec);
        set_header(&rec.head, header);
        for (int i = 0; i < body_lines; i++)
            linbuf_add(&rec.body, ("body line " + std::to_string(i)).c_str());
        ASSERT_EQ(parse_header(&rec), 1);
    }
    int post(const std::string &header, const char *user = "")
    {
        article(header);
        return inspect_article(&rec, user, nullptr, nullptr);
    }
    int transfer(const std::string &header, const char *const *excl = nullptr,
                 const char *const *dists = nullptr)
    {
        article(header);
        return inspect_article(&rec, nullptr, excl, dists);
    }
    std::string value(int slot) const
    {
        return rec.slots[slot].value ? rec.slots[slot].value : "(none)";
    }
    std::vector<std::string> filed() const
    {
        std::vector<std::string> v;
        for (const filed_group &f : rec.filed)
            v.push_back(f.name + ":" + std::to_string(f.number));
        return v;
    }
};

const std::string xfer_base =
    "Path: peer.example!origin\nFrom: joe@example.com\nSubject: hi\nDate: 8 Jul 1998 12:00:00 GMT\n";

}  // namespace

TEST_F(Inspect, RefusalsLogTheirCauseAndNameItForTheReply)
{
    ASSERT_EQ(history_add("<dup@x>", 1, 0, 1, 10, "misc.test:99"), 0);
    const char *excl[] = {"alias.test", nullptr};
    const char *dists[] = {"world", "!fr", "local", nullptr};
    const std::string too_long = "Message id too long (251 characters): <" + std::string(79, 'i') + "...";
    const char *const bad_id = "bad Message-ID header";
    struct Case {
        bool is_post;
        std::string header;
        const char *log;             // nullptr: refused without a level-6 line
        const char *refusal;         // what the reply names
    };
    const Case cases[] = {
        {true, "From: a@b\nNewsgroups: misc.test\n", "Header 'Subject' missing in post",
         "missing Subject header"},
        {false, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <1@x>\nDate: 1 Jan 1998 0:0:0 GMT\n",
         "Header 'Path' missing in post", "missing Path header"},
        {false, xfer_base + "Newsgroups: misc.test\n", "Header 'Message-ID' missing in post",
         "missing Message-ID header"},
        {false, "Path: a!KORVAN.test!b\nFrom: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <2@x>\nDate: 1 Jan 1998 0:0:0 GMT\n",
         "Found korvan.test in path", "Path header holds korvan.test"},
        {false, "Path: a!alias.test!b\nFrom: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <3@x>\nDate: 1 Jan 1998 0:0:0 GMT\n",
         "Found alias.test in path", "Path header holds alias.test"},
        {true, "From: a@b\nSubject: s\nNewsgroups: ro.group,nosuch\n", "No local posts allowed in group(s)",
         "no group of the Newsgroups header takes posts"},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nControl: " + std::string(32, 'x') + "\n",
         "Control command too long", "bad control command in Control header"},
        {true, "From: a@b\nSubject: cmsg cancel 12@x\nNewsgroups: misc.test\n",
         "Missing or invalid message-id in cancel", "bad control command in Subject header"},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nFollowup-To: nosuch,ro.group\n",
         "Invalid followup group(s)", "no valid group in Followup-To header"},
        {true, "From: <bad\nSubject: s\nNewsgroups: misc.test\n", "Bad From line: <bad", "bad From header"},
        {true, "From: Joe <a@b> trailing\nSubject: s\nNewsgroups: misc.test\n",
         "Bad From line: Joe <a@b> trailing", "bad From header"},
        {false, xfer_base + "Newsgroups: misc.test\nMessage-ID: <4@x>\nDistribution: fr\n",
         "Unwanted distribution \"fr\"", "unwanted distribution in Distribution header"},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <a b@x>\n",
         "Invalid message id <a b@x>", bad_id},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <open@x\n",
         "Invalid message id <open@x", bad_id},
        {false, xfer_base + "Newsgroups: misc.test\nMessage-ID: <a>b@x>\n", "Invalid message id <a>b@x>", bad_id},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <a<b@x>\n",
         "Invalid message id <a<b@x>", bad_id},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <a\rb@x>\n",
         "Invalid message id <a\rb@x>", bad_id},
        // Without "@" or a part on either side of it: refused on both roads.
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <xxxx>\n",
         "Invalid message id <xxxx>", bad_id},
        {false, xfer_base + "Newsgroups: misc.test\nMessage-ID: <xxxx>\n", "Invalid message id <xxxx>", bad_id},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <@x>\n", "Invalid message id <@x>",
         bad_id},
        {false, xfer_base + "Newsgroups: misc.test\nMessage-ID: <x@>\n", "Invalid message id <x@>", bad_id},
        {false, xfer_base + "Newsgroups: misc.test\nMessage-ID: <dup@x>\n",
         "Duplicate article rejected: '<dup@x>'", "duplicate Message-ID"},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: plain@x\n", nullptr, bad_id},
        {true, "From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <" +
                   std::string(247, 'i') + "@x>\n",
         too_long.c_str(), "Message-ID header too long"},
    };
    for (const Case &c : cases) {
        logged.clear();
        int rc = c.is_post ? post(c.header) : transfer(c.header, excl, dists);
        EXPECT_EQ(rc, 0) << c.header;
        EXPECT_EQ(rec.refusal, c.refusal) << c.header;
        if (c.log) {
            EXPECT_TRUE(logged.has(c.log)) << c.header;
        } else {
            for (auto &l : logged.records())
                EXPECT_NE(l.first, LOG_INFO) << l.second;
        }
    }
    // What the refused ones use is still accepted on its own.
    EXPECT_EQ(transfer(xfer_base + "Newsgroups: misc.test\nMessage-ID: <5@x>\nDistribution: local\n",
                       excl, dists), 1);
    EXPECT_EQ(post("From: a@b\nSubject: s\nNewsgroups: misc.test\nControl: " + std::string(31, 'x') + "\n"), 1);
    EXPECT_EQ(post("From: a@b\nSubject: s\nNewsgroups: misc.test\nMessage-ID: <" +
                   std::string(246, 'i') + "@x>\n"), 1);
}

// A Message-ID that the history holds for a post held for its moderator (in
// the junk group alone, stored without Approved, for a moderated group) lets
// the approved copy in and keeps every other copy out; any other stored
// article keeps out every copy.
TEST_F(Inspect, HeldPostGivesWayToItsApprovedCopyOnly)
{
    const std::string held_text = "Newsgroups: misc.test,mod.group\nSubject: s\n\nbody\n";
    struct Case {
        const char *what;
        const char *paths;           // the history's path list
        std::string stored;          // the copy in the spool under the first path
        bool held;
    };
    const Case cases[] = {
        {"held", "junk:5", held_text, true},
        {"held in the reply group too", "junk:5,local.reference:6", held_text, true},
        {"for unknown groups", "junk:5", "Newsgroups: no.such\n\nbody\n", false},
        {"stored approved", "junk:5", "Approved: m@x\n" + held_text, false},
        {"filed in a group", "misc.test:5", held_text, false},
        {"filed twice", "junk:5,misc.test:6", held_text, false},
        {"cancelled", "junk:5", held_text, false},
        {"no stored copy", "junk:5", "", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string id = "<held" + std::to_string(n++) + "@x>";
        ASSERT_EQ(history_add(id.c_str(), 1, 0, 1, 10, c.paths), 0);
        std::string first = std::string(c.paths).substr(0, std::string(c.paths).find(','));
        std::string file = news + "/" + first.replace(first.find(':'), 1, "/");
        std::remove(file.c_str());
        if (!c.stored.empty())
            write_file(file, c.stored);
        if (strcmp(c.what, "cancelled") == 0) {
            std::vector<spool_ref> refs;
            ASSERT_EQ(history_refs(id.c_str(), &refs), 1);
            ASSERT_EQ(history_cancel(id.c_str(), refs), 0);
        }
        for (bool approved : {true, false}) {
            std::string header = xfer_base + "Newsgroups: mod.group\nMessage-ID: " + id + "\n" +
                                 (approved ? "Approved: m@x\n" : "");
            EXPECT_EQ(transfer(header), approved && c.held ? 1 : 0) << c.what << approved;
            EXPECT_EQ(rec.held_copy, c.held ? c.paths : "") << c.what << approved;
            EXPECT_EQ(rec.duplicate, !(approved && c.held)) << c.what << approved;
        }
    }
}

// A post without a Date gets the time of its inspection, which reads back
// as that time: single digits padded, the first and last times a date may
// give, a leap day, and a time past them still written alike.
TEST_F(Inspect, PostDateIsTheClocksTime)
{
    const long times[] = {1, 86399, 951782400, 900000000, INT32_MAX, 4102444800L, 253402300799L,
                          253402300800L};
    for (long t : times) {
        SCOPED_TRACE(t);
        fixed_now = t;
        // With a Message-ID of its own: a made one would hold the clock's
        // latest second for the posts of later tests.
        ASSERT_EQ(post("From: joe@example.com\nNewsgroups: misc.test\nSubject: s\nMessage-ID: <d" +
                       std::to_string(t) + "@x>\n"), 1);
        time_t tt = (time_t)t;
        struct tm tm;
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        char want[64];
        strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        EXPECT_EQ(value(H_DATE), want);
        EXPECT_EQ(getadate(rec.slots[H_DATE].value), t <= INT32_MAX ? t : 0);
    }
}

TEST(MessageId, CheckedForItsBracketsAtAndCharacters)
{
    const std::string longest = "<" + std::string(MSGID_MAX - 4, 'a') + "@b>";
    struct Case {
        std::string id;
        msgid_check want;
    };
    const Case cases[] = {
        {"<a@b>", MSGID_OK}, {"<a@@b>", MSGID_OK}, {"<@a@b>", MSGID_OK}, {"<\x80@\xff>", MSGID_OK},
        {longest, MSGID_OK}, {longest + "x", MSGID_TOO_LONG},
        {"<@b>", MSGID_BAD}, {"<a@>", MSGID_BAD}, {"<ab>", MSGID_BAD}, {"<@>", MSGID_BAD},
        {"<a b@c>", MSGID_BAD}, {"<a\tb@c>", MSGID_BAD}, {"<a\x7f@c>", MSGID_BAD},
        {"<a<b@c>", MSGID_BAD}, {"<a>b@c>", MSGID_BAD}, {"a@b", MSGID_BAD}, {"<a@b", MSGID_BAD},
        {"<>", MSGID_BAD}, {"", MSGID_BAD},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_message_id(c.id.c_str()), c.want) << c.id;
    EXPECT_EQ(check_message_id(nullptr), MSGID_BAD);
}

// Every byte at every place of ids of every length up to well past a few
// words, against the rule read byte by byte.
TEST(MessageId, EveryByteAtEveryPlace)
{
    auto rule = [](const std::string &id) {
        size_t len = id.size();
        if (len == 0 || id[0] != '<')
            return MSGID_BAD;
        if (len > (size_t)MSGID_MAX)
            return MSGID_TOO_LONG;
        if (len < 3 || id[len - 1] != '>')
            return MSGID_BAD;
        bool at = false;
        for (size_t i = 1; i + 1 < len; i++) {
            unsigned char c = (unsigned char)id[i];
            if (c <= ' ' || c == 0x7f || c == '<' || c == '>')
                return MSGID_BAD;
            at |= c == '@' && i >= 2 && i + 2 < len;
        }
        return at ? MSGID_OK : MSGID_BAD;
    };
    int differing = 0;
    for (size_t len = 3; len <= 40; len++) {
        std::string base = "<" + std::string(len - 2, 'a') + ">";
        base[len / 2] = '@';
        for (size_t at = 1; at + 1 < len; at++) {
            for (int c = 1; c < 256; c++) {
                std::string id = base;
                id[at] = (char)c;
                if (check_message_id(id.c_str()) != rule(id) && differing++ < 10)
                    ADD_FAILURE() << "length " << len << ", byte " << c << " at " << at;
            }
        }
    }
    EXPECT_EQ(differing, 0);
    // Lengths about the limit, with a refused byte in the last word.
    for (int n = MSGID_MAX - 12; n <= MSGID_MAX + 2; n++) {
        std::string id = "<" + std::string(n - 4, 'a') + "@b>";
        EXPECT_EQ(check_message_id(id.c_str()), rule(id)) << n;
        id[id.size() - 4] = ' ';
        EXPECT_EQ(check_message_id(id.c_str()), rule(id)) << n;
    }
}

TEST_F(Inspect, BarePostIsCompleted)
{
    ASSERT_EQ(post("From: Joe User <joe@example.com>\nNewsgroups: misc.test\nSubject: hello\n"
                   "Xref: other 1:1\nNNTP-Posting-Host: forged.example\nSender: forged@x\n"), 1);
    EXPECT_EQ(value(H_PATH), "korvan.test!not-for-mail");
    EXPECT_EQ(rec.hops, 1);
    EXPECT_EQ(value(H_DATE), "Thu, 09 Jul 1998 16:00:00 GMT");
    EXPECT_EQ(getadate(rec.slots[H_DATE].value), fixed_now);
    EXPECT_EQ(value(H_LINES), "2");
    EXPECT_EQ(value(H_SENDER), "joe@client.example.org");
    EXPECT_EQ(value(H_NNTP_POSTING_HOST), "client.example.org");
    EXPECT_TRUE(std::regex_match(value(H_MESSAGE_ID),
                                 std::regex(R"(<k1\.01\.[0-9A-Za-z]+\$12W(\.[0-9A-Za-z]+)?@news\.korvan\.test>)")))
        << value(H_MESSAGE_ID);
    EXPECT_TRUE(logged.has("Removed NNTP-Posting-Host: forged.example"));
    EXPECT_EQ(value(H_XREF), "korvnode misc.test:1");   // the old Xref was removed
    EXPECT_EQ(value(H_ORGANIZATION), "(none)");
    EXPECT_EQ(value(H_DISTRIBUTION), "(none)");
    EXPECT_EQ(filed(), std::vector<std::string>{"misc.test:1"});
    EXPECT_EQ(rec.date, fixed_now);
    EXPECT_EQ(rec.arrival, fixed_now);

    // An authenticated poster's Sender names the server; settings fill in
    // Organization and the MIME headers.
    cfg_set_text(runtime_text::KORVANORGANIZATION, "Korvan Test Site");
    cfg_set_text(cfg.KORVANMIMEVERSION, "1.0");
    cfg_set_text(cfg.KORVANMIMETYPE, "text/plain");
    cfg_set_text(cfg.KORVANMIMEENCODING, "8bit");
    ASSERT_EQ(post("From: joe@example.com\nNewsgroups: misc.test\nSubject: again\n"
                   "Path: client!joe\n", "fred"), 1);
    EXPECT_EQ(value(H_SENDER), "fred@korvan.test");
    EXPECT_EQ(value(H_PATH), "korvan.test!client!joe");
    EXPECT_EQ(rec.hops, 2);
    EXPECT_EQ(value(H_ORGANIZATION), "Korvan Test Site");
    EXPECT_EQ(value(H_MIME_VERSION), "1.0");
    EXPECT_EQ(value(H_CONTENT_TYPE), "text/plain");
    EXPECT_EQ(value(H_CONTENT_TRANSFER_ENCODING), "8bit");
    cfg_set_text(cfg.KORVANMIMEVERSION, "");
}

// Every mailbox form of RFC 5322 is a From a post may have; the Sender
// names the address's local part at the client. A transfer passes on
// without a Lines header of the server's.
TEST_F(Inspect, PostTakesEveryMailboxFormInFrom)
{
    for (const char *from : {"joe@example.com", "<joe@example.com>", "Joe User <joe@example.com>",
                             "\"User, Joe (the <first>)\" <joe@example.com>",
                             "joe@example.com (Joe User)", "=?UTF-8?Q?J=C3=B6e?= <joe@example.com>"}) {
        SCOPED_TRACE(from);
        ASSERT_EQ(post(std::string("From: ") + from + "\nNewsgroups: misc.test\nSubject: s\n"), 1);
        EXPECT_EQ(value(H_SENDER), "joe@client.example.org");
        EXPECT_EQ(value(H_FROM), from);
    }
    ASSERT_EQ(transfer(xfer_base + "Newsgroups: misc.test\nMessage-ID: <nolines@x>\n"), 1);
    EXPECT_EQ(value(H_LINES), "(none)");
}

TEST_F(Inspect, GeneratedMessageIdsDifferWithinOneSecond)
{
    std::set<std::string> ids;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\n"), 1);
        ids.insert(value(H_MESSAGE_ID));
    }
    // An id the history already holds (as after a restart within the same
    // second) is passed over.
    fixed_now += 100;
    char when[RADIXPACK_SIZE];
    const std::string taken =
        std::string("<k1.01.") + radixpack((uint32_t)fixed_now, when) + "$12W@news.korvan.test>";
    ASSERT_EQ(history_add(taken.c_str(), 1, 0, 1, 1, ""), 0);
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\n"), 1);
    EXPECT_EQ(value(H_MESSAGE_ID), std::string("<k1.01.") + when + "$12W.1@news.korvan.test>");
    ids.insert(value(H_MESSAGE_ID));

    // A clock read before another post's newer second never goes back to a
    // second whose counter has restarted.
    fixed_now -= 1;
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\n"), 1);
    ids.insert(value(H_MESSAGE_ID));
    EXPECT_EQ(ids.size(), 7u);

    // A host name as long as the setting holds, in a second of its own.
    const std::string host(255, 'h');
    cfg_set_text(cfg.KORVANHOSTNAME, host.c_str());
    fixed_now += 10;
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\n"), 1);
    EXPECT_EQ(value(H_MESSAGE_ID),
              std::string("<k1.01.") + radixpack((uint32_t)fixed_now, when) + "$12W@" + host + ">");
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\n"), 1);
    EXPECT_EQ(value(H_MESSAGE_ID), std::string("<k1.01.") + when + "$12W.1@" + host + ">");
}

TEST_F(Inspect, CrossPostGroupsModesAndXref)
{
    // Case is folded, ".ctl" is cut, unknown and moderated groups are not filed.
    ASSERT_EQ(post("From: a@b\nSubject: s\nNewsgroups: Misc.Test.ctl,alt.one,mod.group,nosuch\n"), 1);
    ASSERT_EQ(rec.groups_list.size(), 4);
    EXPECT_STREQ(rec.groups_list[0], "misc.test");
    EXPECT_EQ(std::string(rec.group_flags.data(), 4), std::string("yym\0", 4));
    EXPECT_EQ(rec.n_local, 2);
    EXPECT_EQ(rec.n_moderated, 1);
    EXPECT_EQ(filed(), (std::vector<std::string>{"misc.test:1", "alt.one:1"}));
    EXPECT_EQ(value(H_XREF), "korvnode misc.test:1 alt.one:1");

    // Approved files it in the moderated group too; numbers keep rising.
    ASSERT_EQ(post("From: a@b\nSubject: s\nApproved: mod@b\nNewsgroups: mod.group,alt.one\n"), 1);
    EXPECT_EQ(filed(), (std::vector<std::string>{"mod.group:1", "alt.one:2"}));

    // A post only to a moderated group is accepted but filed nowhere local
    // (the moderator gets it), so it lands in junk.
    ASSERT_EQ(post("From: a@b\nSubject: s\nNewsgroups: mod.group\n"), 1);
    EXPECT_EQ(filed(), std::vector<std::string>{"junk:1"});

    // Mode n refuses posts but takes transfers; "to." groups go to "to" once.
    EXPECT_EQ(post("From: a@b\nSubject: s\nNewsgroups: ro.group\n"), 0);
    ASSERT_EQ(transfer(xfer_base + "Newsgroups: ro.group,to.one,to.two,alt.one,alt.one\n"
                                   "Message-ID: <x1@y>\n"), 1);
    EXPECT_EQ(filed(), (std::vector<std::string>{"ro.group:1", "to:1", "alt.one:3"}));
    EXPECT_EQ(rec.hops, 2);
    EXPECT_EQ(value(H_PATH), "korvan.test!peer.example!origin");
    EXPECT_EQ(value(H_DATE), "8 Jul 1998 12:00:00 GMT");   // a transfer keeps its Date
}

TEST_F(Inspect, JunkAndReferenceGroups)
{
    cfg.debug_flags = DEBUG_JUNK;
    ASSERT_EQ(transfer(xfer_base + "Newsgroups: no.such,other.none\nMessage-ID: <j@y>\n"), 1);
    EXPECT_EQ(filed(), std::vector<std::string>{"junk:1"});
    EXPECT_EQ(rec.special_group, "junk");
    EXPECT_TRUE(logged.has("Junked <j@y>, no valid groups"));

    // A junk group the active file lacks: accepted, filed nowhere, no Xref.
    cfg_set_text(cfg.KORVANJUNKGROUP, "no.junk.here");
    ASSERT_EQ(transfer(xfer_base + "Newsgroups: no.such\nMessage-ID: <j2@y>\n"), 1);
    EXPECT_TRUE(rec.filed.empty());
    EXPECT_EQ(value(H_XREF), "(none)");

    const std::string refs = "References: <a@elsewhere> <b@NEWS.korvan.test.sub>\n";
    ASSERT_EQ(post("From: a@b\nSubject: s\nNewsgroups: misc.test\n" + refs), 1);
    EXPECT_EQ(filed(), (std::vector<std::string>{"misc.test:1", "local.reference:1"}));
    cfg.reply_group = 0;
    ASSERT_EQ(post("From: a@b\nSubject: s\nNewsgroups: misc.test\n" + refs), 1);
    EXPECT_EQ(filed(), std::vector<std::string>{"misc.test:2"});
}

TEST_F(Inspect, ControlMessagesAndTheirGroups)
{
    struct Case {
        std::string header;
        const char *word, *control, *subject, *special;
        std::vector<std::string> filed;
    };
    const Case cases[] = {
        {"Subject: cmsg   cancel <old@x>\n", "cancel", "cancel <old@x>", "cmsg   cancel <old@x>",
         "control.cancel", {"control.cancel:1"}},
        {"Subject: whatever\nControl: newgroup alt.new moderated\n", "newgroup",
         "newgroup alt.new moderated", "cmsg newgroup alt.new moderated", "control",
         {"control:1"}},
        {"Subject: s\nControl: Frobnicate now\n", "frobnicate", "Frobnicate now",
         "cmsg Frobnicate now", "control", {"control:2"}},
        {"Subject: CMSG version\n", "version", "version", "CMSG version", "control", {"control:3"}},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\n" + c.header), 1) << c.header;
        EXPECT_STREQ(rec.control_word, c.word);
        EXPECT_EQ(value(H_CONTROL), c.control);
        EXPECT_EQ(value(H_SUBJECT), c.subject);
        EXPECT_EQ(rec.special_group, c.special);
        EXPECT_EQ(filed(), c.filed) << c.header;   // never the newsgroups of the header
    }
    EXPECT_TRUE(logged.has("Unknown control message 'frobnicate'"));

    // A bare "cmsg " names no command: an ordinary article.
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: cmsg \n"), 1);
    EXPECT_STREQ(rec.control_word, "");
    EXPECT_EQ(filed(), std::vector<std::string>{"misc.test:1"});
}

TEST_F(Inspect, DatesInTheFutureAndUnparsable)
{
    const std::string ahead = "Date: Fri, 10 Jul 1998 16:00:00 GMT\n";      // now + 86400
    const std::string beyond = "Date: Fri, 10 Jul 1998 16:00:01 GMT\n";
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\n" + ahead), 1);
    EXPECT_EQ(rec.date, fixed_now + 86400);
    EXPECT_EQ(value(H_DATE), "Fri, 10 Jul 1998 16:00:00 GMT");

    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\n" + beyond), 1);
    EXPECT_TRUE(logged.has("Article posted in future 'Fri, 10 Jul 1998 16:00:01 GMT'"));
    EXPECT_EQ(rec.date, fixed_now);
    EXPECT_EQ(value(H_DATE), "Thu, 09 Jul 1998 16:00:00 GMT");

    ASSERT_EQ(transfer(xfer_base.substr(0, xfer_base.find("Date:")) +
                       "Date: garbage\nNewsgroups: misc.test\nMessage-ID: <d@y>\n"
                       "Expires: never\n"), 1);
    EXPECT_TRUE(logged.has("Can't parse header date 'garbage'"));
    EXPECT_TRUE(logged.has("Can't parse expire date 'never'"));
    EXPECT_EQ(value(H_DATE), "garbage");        // a transfer keeps both headers
    EXPECT_EQ(value(H_EXPIRES), "never");
    EXPECT_EQ(rec.date, fixed_now);

    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\nExpires: never\n"), 1);
    EXPECT_EQ(value(H_EXPIRES), "(none)");      // a post loses it
}

TEST_F(Inspect, FollowupsCount)
{
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\nFollowup-To: Poster\n"), 1);
    EXPECT_EQ(rec.followups, 1);
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\n"
                   "Followup-To: alt.one,Alt.Two,ro.group,mod.group\n"), 1);
    EXPECT_EQ(rec.followups, 3);
}

TEST_F(Inspect, DefaultDistributionOfPosts)
{
    // Without a table, a local. group gives "local".
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test,local.stuff\nSubject: s\n"), 1);
    EXPECT_EQ(value(H_DISTRIBUTION), "local");
    ASSERT_EQ(post("From: a@b\nNewsgroups: misc.test\nSubject: s\nDistribution: mine\n"), 1);
    EXPECT_EQ(value(H_DISTRIBUTION), "mine");

    // The table: a later line outranks an earlier one across groups.
    write_file(dir / "group.distrib",
               "# pattern distribution\nmisc.* world\nalt.* \t europe\nbadline\nalt.one de\n");
    EXPECT_EQ(read_groupdistrib((dir / "group.distrib").c_str()), 4);
    EXPECT_TRUE(logged.has("Bad line in " + (dir / "group.distrib") + ": badline"));
    struct Case {
        std::vector<const char *> groups;
        const char *want;
    };
    const Case cases[] = {
        {{"misc.test"}, "world"},
        {{"alt.two", "misc.test"}, "europe"},
        {{"misc.test", "alt.one", "alt.two"}, "de"},
        {{"local.stuff"}, nullptr},            // a table exists: no "local" default
    };
    for (const Case &c : cases) {
        std::vector<const char *> list = c.groups;
        list.push_back(nullptr);
        const char *got = get_groupdistrib(list.data());
        EXPECT_STREQ(got, c.want) << c.groups[0];
    }
    ASSERT_EQ(post("From: a@b\nNewsgroups: alt.two\nSubject: s\nDistribution: mine\n"), 1);
    EXPECT_EQ(value(H_DISTRIBUTION), "europe");
    // The setting outranks the table.
    cfg_set_text(runtime_text::KORVANDISTRIBUTION, "site");
    ASSERT_EQ(post("From: a@b\nNewsgroups: alt.two\nSubject: s\n"), 1);
    EXPECT_EQ(value(H_DISTRIBUTION), "site");
    EXPECT_STREQ(rec.dist_list[0], "site");

    EXPECT_EQ(read_groupdistrib((dir / "missing").c_str()), -1);
    const char *local[] = {"local.stuff", nullptr};
    EXPECT_EQ(get_groupdistrib(local), nullptr);
}

TEST(WantDistrib, ListsWithAndWithoutNegations)
{
    const char *plain[] = {"world", "Local", nullptr};
    const char *negs[] = {"!fr", "!de", nullptr};
    const char *mixed[] = {"!fr", "world", nullptr};
    const char *empty[] = {nullptr};
    struct Case {
        const char *const *list;
        const char *dist;
        int want;
    };
    const Case cases[] = {
        {plain, "world", 1}, {plain, "local", 1}, {plain, "fr", 0},
        {negs, "FR", 0},     {negs, "us", 1},     {mixed, "fr", 0},
        {mixed, "us", 1},    {empty, "us", 0},    {nullptr, "us", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(want_distrib(c.list, c.dist), c.want) << c.dist;
}

TEST(ControlCommand, Words)
{
    struct Case {
        const char *text;
        int want;
        const char *word;
    };
    const Case cases[] = {
        {"  Cancel   <a@b>", 1, "cancel"}, {"cancel a@b", -1, "cancel"},
        {"cancel", -1, "cancel"},          {"NEWGROUP x.y", 1, "newgroup"},
        {"sendsys", 1, "sendsys"},         {"checkgroups\tx", 1, "checkgroups"},
        {"whoami", 0, "whoami"},
    };
    char word[CONTROL_WORD_SIZE];
    for (const Case &c : cases) {
        EXPECT_EQ(get_control_command(c.text, word, CONTROL_WORD_SIZE - 1), c.want) << c.text;
        EXPECT_STREQ(word, c.word);
    }
    const std::string w31(31, 'q'), w32(32, 'q');
    EXPECT_EQ(get_control_command(w31.c_str(), word, 31), 0);
    EXPECT_EQ(get_control_command(w32.c_str(), word, 31), -1);
}

namespace {

// The items of a list, each lower-cased: what the inspection's lists are
// checked against.
std::vector<std::string> lowered_items(const word_list &list)
{
    std::vector<std::string> v;
    for (const char *item : list) {
        std::string s = item;
        for (char &c : s)
            c = (char)ascii_lower((unsigned char)c);
        v.push_back(s);
    }
    return v;
}

std::vector<std::string> items(const word_list &list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

// The host names of the Path, the hops and the Path passed on, against
// split_path_words of the value with the names lower-cased; the server's own
// name is found in any case, and only as a whole name.
TEST_F(Inspect, PathHostsAreThoseOfTheSplitterInLowerCase)
{
    const std::string rest = "From: a@b\nSubject: s\nNewsgroups: misc.test\nDate: 1 Jan 1998 0:0:0 GMT\n";
    struct Case {
        std::string path;            // as it is held after the blanks around it are cut
        bool accepted;
    };
    const Case cases[] = {
        {"peer.example!origin", true},
        {"Peer.EXAMPLE!Mixed-Case_host!not-for-mail", true},
        {"!!a!!b!!", true},
        {"a  !  b\tc", true},
        {"a,b;c:d/e%f", true},
        {"x\x80y!\xffz!caf\xc3\xa9", true},
        {"@#$!", true},
        {"only", true},
        {"a!korvan.testx!korvan.tes!xkorvan.test", true},
        {"a!korvan.test.!b", true},
        {std::string(300, 'h') + "!" + std::string(200, 'Q'), true},
        {"a!KORVAN.Test!b", false},
        {"korvan.test", false},
        {"a!korvan.test", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        logged.clear();
        std::string id = "<path" + std::to_string(n++) + "@x>";
        EXPECT_EQ(transfer("Path: " + c.path + "\nMessage-ID: " + id + "\n" + rest), c.accepted) << c.path;
        word_list want;
        split_path_words(c.path.c_str(), &want);
        if (c.accepted) {
            EXPECT_EQ(items(rec.path_list), lowered_items(want)) << c.path;
            EXPECT_EQ(rec.hops, want.size()) << c.path;
            EXPECT_EQ(value(H_PATH), "korvan.test!" + c.path);
        } else {
            EXPECT_EQ(rec.refusal, "Path header holds korvan.test") << c.path;
            EXPECT_TRUE(logged.has("Found korvan.test in path")) << c.path;
        }
    }
    // The server's name as set, in whatever case, is found in a lower-case
    // Path and named as set.
    cfg_set_text(cfg.KORVANPATHHOST, "Korvan.TEST");
    EXPECT_EQ(transfer("Path: a!korvan.test!b\nMessage-ID: <pathcase@x>\n" + rest), 0);
    EXPECT_EQ(rec.refusal, "Path header holds Korvan.TEST");
    EXPECT_EQ(transfer("Path: a!korvan.tes!b\nMessage-ID: <pathcase2@x>\n" + rest), 1);
    EXPECT_EQ(value(H_PATH), "Korvan.TEST!a!korvan.tes!b");
    cfg_set_text(cfg.KORVANPATHHOST, "korvan.test");
}

// The groups of Newsgroups and Followup-To as split_words cuts them, lower
// case, with ".ctl" cut from the end of a group; empty items stay items.
TEST_F(Inspect, NewsgroupsItemsAreThoseOfTheSplitterInLowerCase)
{
    struct Case {
        const char *groups;
        std::vector<std::string> want;
        const char *filed;           // the first group filed
    };
    const Case cases[] = {
        {"misc.test", {"misc.test"}, "misc.test"},
        {"MISC.Test,Alt.ONE", {"misc.test", "alt.one"}, "misc.test"},
        {"misc.test,,alt.one", {"misc.test", "", "alt.one"}, "misc.test"},
        {"misc.test,", {"misc.test", ""}, "misc.test"},
        {",alt.one", {"", "alt.one"}, "alt.one"},
        {"nosuch , alt.one", {"nosuch ", " alt.one"}, "junk"},
        {"Alt.One.CTL,misc.test.ctl.ctl", {"alt.one", "misc.test.ctl"}, "alt.one"},
        {"x.ctlx,.ctl,alt.two", {"x.ctlx", "", "alt.two"}, "alt.two"},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string id = "<groups" + std::to_string(n++) + "@x>";
        ASSERT_EQ(transfer(xfer_base + "Newsgroups: " + c.groups + "\nMessage-ID: " + id + "\n"), 1)
            << c.groups;
        EXPECT_EQ(items(rec.groups_list), c.want) << c.groups;
        EXPECT_EQ(rec.group_flags.size(), c.want.size()) << c.groups;
        ASSERT_FALSE(rec.filed.empty()) << c.groups;
        EXPECT_EQ(rec.filed[0].name, c.filed) << c.groups;
    }
    struct Followup {
        const char *value;
        int followups;
    };
    const Followup followups[] = {
        {"MISC.TEST", 1}, {"Misc.Test,ALT.one,nosuch", 2}, {",mod.group,", 1}, {"ro.group,RO.GROUP", 0},
    };
    for (const Followup &f : followups) {
        EXPECT_EQ(post(std::string("From: a@b\nSubject: s\nNewsgroups: misc.test\nFollowup-To: ") + f.value +
                       "\n"),
                  f.followups > 0)
            << f.value;
        EXPECT_EQ(rec.followups, f.followups) << f.value;
    }
}

// Headers are taken from the last row of the key table down: of several
// missing ones the last is named, and a refusal comes before what the rows
// below it would have logged.
TEST_F(Inspect, PresenceRulesRunFromTheLastRowDown)
{
    struct Case {
        bool is_post;
        std::string header;
        const char *refusal;         // nullptr: accepted
        const char *log;             // logged, or nullptr
        const char *not_logged;      // not logged, or nullptr
    };
    const Case cases[] = {
        {false, "Newsgroups: misc.test\n", "missing Subject header", "Header 'Subject' missing in post",
         "Header 'Path' missing"},
        {false, "Subject: s\nNewsgroups: misc.test\n", "missing Path header", "Header 'Path' missing in post",
         "Header 'Message-ID' missing"},
        {false, "Subject: s\nPath: a\nNewsgroups: misc.test\n", "missing Message-ID header",
         "Header 'Message-ID' missing in post", "Header 'From' missing"},
        {false, "Subject: s\nPath: a\nMessage-ID: <p1@x>\nNewsgroups: misc.test\n", "missing From header",
         nullptr, "Header 'Date' missing"},
        {true, "Newsgroups: misc.test\n", "missing Subject header", "Header 'Subject' missing in post",
         "Header 'From' missing"},
        {true, "Subject: s\nNewsgroups: misc.test\nNNTP-Posting-Host: h\n", "missing From header",
         "Removed NNTP-Posting-Host: h", nullptr},
        {true, "From: a@b\nNNTP-Posting-Host: h\nNewsgroups: misc.test\n", "missing Subject header", nullptr,
         "Removed NNTP-Posting-Host"},
        {true, "From: a@b\nSubject:   \t \nNewsgroups: misc.test\n", "missing Subject header", nullptr, nullptr},
        {true, "From: a@b\nSubject:  s  \nNewsgroups: misc.test\nSummary:   \nKeywords:  k \n", nullptr,
         nullptr, nullptr},
    };
    for (const Case &c : cases) {
        logged.clear();
        int rc = c.is_post ? post(c.header) : transfer(c.header);
        EXPECT_EQ(rc, c.refusal ? 0 : 1) << c.header;
        if (c.refusal) {
            EXPECT_EQ(rec.refusal, c.refusal) << c.header;
        }
        if (c.log) {
            EXPECT_TRUE(logged.has(c.log)) << c.header;
        }
        if (c.not_logged) {
            EXPECT_FALSE(logged.has(c.not_logged)) << c.header;
        }
    }
    // Blanks around a value are cut; a value of blanks alone is none.
    EXPECT_EQ(value(H_SUBJECT), "s");
    EXPECT_EQ(value(H_SUMMARY), "(none)");
    EXPECT_EQ(value(H_KEYWORDS), "k");
    struct Blanks {
        const char *line;            // a Keywords value as received
        const char *value;           // as the inspection leaves it
    };
    const Blanks blanks[] = {
        {"k", "k"},        {"k\t", "k"},   {"k \t ", "k"},   {"\tk", "k"},    {" \t k l", "k l"},
        {"k  l", "k  l"},  {"\tk\t", "k"}, {"x", "x"},       {" \t", "(none)"},
    };
    for (const Blanks &b : blanks) {
        ASSERT_EQ(post(std::string("From: a@b\nSubject: s\nNewsgroups: misc.test\nKeywords: ") + b.line + "\n"),
                  1)
            << b.line;
        EXPECT_EQ(value(H_KEYWORDS), b.value) << b.line;
    }
}

// A Message-ID the caller checked is taken as such only where the header
// holds the same text; the history is asked all the same.
TEST_F(Inspect, CheckedMessageIdSpareOnlyTheSameText)
{
    ASSERT_EQ(history_add("<stored@x>", 1, 0, 1, 10, "misc.test:99"), 0);
    struct Case {
        const char *header_id;
        const char *checked;
        const char *refusal;         // nullptr: accepted
    };
    const Case cases[] = {
        {"<c1@x>", "<c1@x>", nullptr},
        {"<c2@x>", "<other@x>", nullptr},
        {"<a b@x>", "<ab@x>", "bad Message-ID header"},
        {"<c3@x", "<c3@x>", "bad Message-ID header"},
        {"<c4@x>>", "<c4@x>", "bad Message-ID header"},
        {"<stored@x>", "<stored@x>", "duplicate Message-ID"},
        {"<c5@x>", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        article(xfer_base + "Newsgroups: misc.test\nMessage-ID: " + c.header_id + "\n");
        EXPECT_EQ(inspect_article(&rec, nullptr, nullptr, nullptr, c.checked), c.refusal ? 0 : 1)
            << c.header_id;
        if (c.refusal) {
            EXPECT_EQ(rec.refusal, c.refusal) << c.header_id;
        }
    }
    std::string long_id = "<" + std::string(MSGID_MAX, 'i') + "@x>";
    article(xfer_base + "Newsgroups: misc.test\nMessage-ID: " + long_id + "\n");
    EXPECT_EQ(inspect_article(&rec, nullptr, nullptr, nullptr, "<short@x>"), 0);
    EXPECT_EQ(rec.refusal, "Message-ID header too long");
}
