// Article spool access: opening by number, by message-id and through link
// stubs, header values, and the four kinds of article response on a socket,
// long lines sent whole.
#include <gtest/gtest.h>

#include <ctype.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "newsdb/artspool.h"
#include "newsdb/history.h"
#include "newsdb/spool.h"
#include "support/lines.h"
#include "support/test_hooks.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "tests/testutil.h"

namespace {

std::string rest_of(FILE *f)
{
    std::string out;
    char buf[ARTLINE_SIZE];
    while (read_artline(f, buf, sizeof buf) > 0)
        out += buf;
    return out;
}

struct Spool : ::testing::Test {
    LogCapture logged;
    TempDir tmp;
    std::string news = tmp / "news";
    void SetUp() override
    {
        set_newsdir(news.c_str());
    }
    void article(const std::string &rel, const std::string &text) { write_file(news + "/" + rel, text); }
};

TEST_F(Spool, OpenByNumberGivesMessageIdAndRewinds)
{
    struct Case { std::string header; std::string msgid; };
    const std::string longid(400, 'x');
    const Case cases[] = {
        {"From: a\nMessage-ID: <a@b>\n", "<a@b>"},
        {"From: a\n", "<missing>"},
        {"MESSAGE-id:   <a b\tc@d>\n", "<a_b_c@d>"},
        {"Message-ID: none here\nMessage-ID: <second@x>\n", "<second@x>"},
        {"message-id: <lower@x>\n", "<missing>"},          // must begin with a capital M
        {"Message-ID: <>\n", "<>"},
        {"Message-ID: <unclosed\n", "<unclosed>"},
        {"From: a\n\nMessage-ID: <body@x>\n", "<missing>"},
        {"Message-ID: <a@b>\r\n", "<a@b>"},
        {"Message-ID:\n <folded@x>\n", "<folded@x>"},
        {"Message-ID: none\n\t<folded@x> (again)\n", "<folded@x>"},
        {"From: a\n <not@x>\n", "<missing>"},             // another header's fold
        {"X-Long: " + std::string(9000, 'y') + "\nMessage-ID: <after@x>\n", "<after@x>"},
        {std::string("Message-ID: <a\0b@x>\n", 20), "<a>"},          // a NUL ends it
        {std::string("Message-ID: x\0 <a@x>\n", 21), "<missing>"},   // as it ends the line
        {"Message-ID: <a b\tc d@x> tail\n", "<a_b_c_d@x>"},
        // Another field between ends the Message-ID field and its folds.
        {"Message-ID: none\nX-Other: y\n <not@x>\n", "<missing>"},
        {"Message-ID:\nMIME-Version: 1.0\n <not@x>\n", "<missing>"},
        {"Message-ID:\n\t\n <late@x>\n", "<late@x>"},
    };
    int n = 1;
    for (const Case &c : cases) {
        std::string text = c.header + "\nbody\n";
        article("alt/test/" + std::to_string(n), text);
        char msgid[MSGID_BUFSIZE];
        FILE *f = openartbynum("alt.test", n, msgid);
        ASSERT_NE(f, nullptr) << c.header;
        EXPECT_EQ(msgid, c.msgid) << c.header;
        std::string all = rest_of(f);   // from the start, CR before LF dropped
        std::string expect = text;
        for (size_t p; (p = expect.find("\r\n")) != std::string::npos;)
            expect.erase(p, 1);
        if (expect.find('\0') == std::string::npos) {   // rest_of reads text without NULs
            EXPECT_EQ(all, expect);
        }
        fclose(f);
        // Read whole, the same message-id and every byte as stored.
        stored_text whole;
        char read_id[MSGID_BUFSIZE];
        ASSERT_EQ(readartbynum("alt.test", n, read_id, &whole), 1) << c.header;
        EXPECT_STREQ(read_id, msgid) << c.header;
        EXPECT_EQ(std::string(whole.data, whole.len), text);
        n++;
    }
    // An overlong message-id stays within the caller's 256 bytes, still closed.
    article("alt/test/99", "Message-ID: <" + longid + ">\n\n");
    char msgid[MSGID_BUFSIZE + 8];
    memset(msgid, '#', sizeof msgid);
    FILE *f = openartbynum("alt.test", 99, msgid);
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(strlen(msgid), (size_t)MSGID_BUFSIZE - 1);
    EXPECT_EQ(msgid[MSGID_BUFSIZE - 2], '>');
    EXPECT_EQ(msgid[MSGID_BUFSIZE], '#');
    EXPECT_EQ(openartbynum("alt.test", 12345, msgid), nullptr);
    stored_text whole;
    EXPECT_EQ(readartbynum("alt.test", 12345, msgid, &whole), -1);
    EXPECT_EQ(readartbynum("../alt.test", 1, msgid, &whole), -1);
}

TEST_F(Spool, LinkStubs)
{
    article("comp/os/3", "Xref: host comp.os:3 alt.test:7\nMessage-ID: <s@x>\n\nstored body\n");
    article("alt/test/7", "X-Linked: comp.os:3\nMessage-ID: <s@x>\n\n");
    article("alt/test/8", "X-Linked:gone.group:9\nMessage-ID: <g@x>\n\n");
    // Locations that would leave the spool are never followed.
    write_file(tmp / "outside/1", "secret\n");
    article("alt/test/9", "X-Linked: /../outside:1\nMessage-ID: <e@x>\n\n");
    article("alt/test/10", "X-Linked: ..:1\n\n");
    article("alt/test/11", "Subject: X-Linked: comp.os:3\n\n");

    char msgid[MSGID_BUFSIZE];
    FILE *f = openartbynum("alt.test", 7, msgid);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rest_of(f), "Xref: host comp.os:3 alt.test:7\nMessage-ID: <s@x>\n\nstored body\n");
    fclose(f);
    EXPECT_TRUE(logged.records().empty());

    // Missing copy: logged, and the stub serves its own header lines; by
    // path the stream stands after the stub line, by number at its start.
    f = openartlink((news + "/alt/test/8").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rest_of(f), "Message-ID: <g@x>\n\n");
    fclose(f);
    const std::vector<log_record> missing = {{LOG_NOTICE, "Missing X-Linked:gone.group:9\n"}};
    EXPECT_EQ(logged.records(), missing);
    f = openartbynum("alt.test", 8, msgid);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(msgid, "<g@x>");
    EXPECT_EQ(rest_of(f), "X-Linked:gone.group:9\nMessage-ID: <g@x>\n\n");
    fclose(f);
    // Read whole, a stub gives what the stream by number gives.
    stored_text whole;
    ASSERT_EQ(readartbynum("alt.test", 7, msgid, &whole), 1);
    EXPECT_STREQ(msgid, "<s@x>");
    EXPECT_EQ(std::string(whole.data, whole.len),
              "Xref: host comp.os:3 alt.test:7\nMessage-ID: <s@x>\n\nstored body\n");
    ASSERT_EQ(readartbynum("alt.test", 8, msgid, &whole), 1);
    EXPECT_STREQ(msgid, "<g@x>");
    EXPECT_EQ(std::string(whole.data, whole.len), "X-Linked:gone.group:9\nMessage-ID: <g@x>\n\n");
    for (const char *n : {"9", "10"}) {
        ASSERT_EQ(readartbynum("alt.test", atol(n), msgid, &whole), 1) << n;
        EXPECT_EQ(std::string(whole.data, whole.len).find("secret"), std::string::npos) << n;
    }

    for (const char *n : {"9", "10"}) {
        f = openartlink((news + "/alt/test/" + n).c_str());
        ASSERT_NE(f, nullptr);
        std::string rest = rest_of(f);
        EXPECT_EQ(rest.find("secret"), std::string::npos) << n;
        fclose(f);
    }
    // Only a first line that begins with the marker makes a stub.
    f = openartlink((news + "/alt/test/11").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rest_of(f), "Subject: X-Linked: comp.os:3\n\n");
    fclose(f);
    EXPECT_EQ(openartlink((news + "/alt/test/404").c_str()), nullptr);
}

TEST_F(Spool, OpenByMessageIdThroughHistory)
{
    ASSERT_EQ(init_history((tmp / "history").c_str(), 0), 0);
    article("comp/os/misc/12", "Message-ID: <x1y2@h>\n\nbody\n");
    article("alt/test/3", "X-Linked: comp.os.misc:12\nMessage-ID: <x1y2@h>\n\n");
    article("alt/test/4", "X-Linked: comp.os.misc:13\nMessage-ID: <lost@h>\nSubject: s\n\n");
    article("comp/os/misc/20", "Message-ID: <viastub@h>\n\nbody\n");
    article("alt/test/6", "X-Linked: comp.os.misc:20\nMessage-ID: <viastub@h>\n\n");
    ASSERT_EQ(history_add("<x1y2@h>", 100, 0, 90, 1234, "comp.os.misc:12,alt.test:3"), 0);
    ASSERT_EQ(history_add("<viastub@h>", 100, 0, 90, 1234, "alt.test:6"), 0);
    ASSERT_EQ(history_add("<lost@h>", 100, 0, 90, 1234, "alt.test:4"), 0);
    ASSERT_EQ(history_add("<nofile@h>", 100, 0, 90, 1234, "alt.test:5"), 0);

    stored_text whole;
    for (const char *id : {"<x1y2@h>", "<viastub@h>"}) {
        FILE *f = openartbyid(id);
        ASSERT_NE(f, nullptr) << id;
        EXPECT_EQ(rest_of(f), "Message-ID: " + std::string(id) + "\n\nbody\n") << id;
        fclose(f);
        ASSERT_EQ(readartbyid(id, nullptr, &whole), 1) << id;
        EXPECT_EQ(std::string(whole.data, whole.len), "Message-ID: " + std::string(id) + "\n\nbody\n");
    }
    // A stub whose copy is missing: its header lines without the stub line.
    FILE *f = openartbyid("<lost@h>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rest_of(f), "Message-ID: <lost@h>\nSubject: s\n\n");
    fclose(f);
    ASSERT_EQ(readartbyid("<lost@h>", nullptr, &whole), 1);
    EXPECT_EQ(std::string(whole.data, whole.len), "Message-ID: <lost@h>\nSubject: s\n\n");
    for (const char *id : {"<nofile@h>", "<unknown@h>", "<../../../etc/passwd>"}) {
        EXPECT_EQ(openartbyid(id), nullptr) << id;
        EXPECT_EQ(readartbyid(id, nullptr, &whole), -1) << id;
    }
    exit_history();
}

// One pass over a header gives the first Message-ID that holds one and the
// first Newsgroups value, each whole and unfolded, and sets the stream back.
TEST_F(Spool, ArticleIdsFromOnePassOverTheHeader)
{
    std::string groups;
    for (int i = 0; i < 1500; i++)
        groups += "alt.g" + std::to_string(i) + ",";
    struct Case { const char *what; std::string header; const char *msgid; bool has; std::string groups; };
    const Case cases[] = {
        {"plain", "Message-ID: <a@b>\nNewsgroups: misc.a\n", "<a@b>", true, "misc.a"},
        {"names in any case, CR LF", "message-id:<a@b> (c)\r\nNEWSGROUPS:  misc.a\r\n", "<a@b>",
         true, "misc.a"},
        {"folded", "Message-ID:\n <a@b>\nNewsgroups: misc.a,\n\talt.b\n", "<a@b>", true,
         "misc.a, alt.b"},
        {"the first of each", "Message-ID: none\nMessage-ID: <a@b>\nNewsgroups: alt.x\n"
                              "Newsgroups: misc.a\nMessage-ID: <c@d>\n", "<a@b>", true, "alt.x"},
        {"none in the header", "From: x\n\nMessage-ID: <a@b>\nNewsgroups: misc.a\n", "", false, ""},
        {"long lines", "X-Long: " + std::string(9000, 'y') + "\nNewsgroups: " + groups +
                           "\nMessage-ID: <a@b>\n", "<a@b>", true, groups},
        {"a NUL in a line", std::string("X-A: a\0b\nMessage-ID: <a@b>\n", 26), "<a@b>", false, ""},
        {"unclosed", "Message-ID: <a@b\n", "<a@b", false, ""},
        {"continuation lines are no fields",
         "X-A: a\n Message-ID: <no@x>\n\tNewsgroups: no\nMessage-ID: <a@b>\nNewsgroups: misc.a\n",
         "<a@b>", true, "misc.a"},
        {"other names", " Message-ID: <no@x>\nMessage-IDs: <no@y>\nNewsgroupsX: no\n"
                        "Message-ID\n: <no@z>\nMessage-ID: <a@b>\n", "<a@b>", false, ""},
    };
    for (const Case &c : cases) {
        FILE *f = stream_of("X-Linked: g:1\n" + c.header + "\nbody\n");
        char first[64];
        ASSERT_NE(fgets(first, sizeof first, f), nullptr);   // as a stub without its copy
        long at = ftell(f);
        article_ids ids;
        scan_article_ids(f, true, &ids);
        EXPECT_EQ(ids.msgid, c.msgid) << c.what;
        EXPECT_EQ(ids.has_groups, c.has) << c.what;
        EXPECT_EQ(ids.groups, c.groups) << c.what;
        EXPECT_EQ(ftell(f), at) << c.what;
        fclose(f);
    }
    // The same pass over an article read whole, by message-id.
    ASSERT_EQ(init_history((tmp / "history").c_str(), 0), 0);
    ASSERT_EQ(history_add("<a@b>", 100, 0, 90, 10, "g:1"), 0);
    for (const Case &c : cases) {
        article("g/1", c.header + "\nbody\n");
        article_ids ids;
        stored_text whole;
        int rc = readartbyid("<a@b>", &ids, &whole);
        EXPECT_EQ(rc, ids.msgid == "<a@b>" ? 1 : -1) << c.what;
        EXPECT_EQ(ids.msgid, c.msgid) << c.what;
        EXPECT_EQ(ids.has_groups, c.has) << c.what;
        EXPECT_EQ(ids.groups, c.groups) << c.what;
    }
    exit_history();
}

// A history line damaged to name another article's file: that file is not
// served for the message-id (the damage logged once for its path), and a
// file is known to be an article or another.
TEST_F(Spool, CopyOfAnotherArticleIsNotServed)
{
    ASSERT_EQ(init_history((tmp / "history").c_str(), 0), 0);
    article("g/12", "From: a\nMessage-ID: <twelve@h>\n\nbody\n");
    article("g/13", "X-Linked: g:12\nMessage-ID: <thirteen@h>\n\n");
    ASSERT_EQ(history_add("<ten@h>", 100, 0, 90, 10, "g:12"), 0);   // g:10 once
    ASSERT_EQ(history_add("<twelve@h>", 100, 0, 90, 10, "g:12"), 0);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(openartbyid("<ten@h>"), nullptr);
    EXPECT_EQ(logged.count("news/g/12 holds <twelve@h>, not <ten@h>: not served"), 1)
        << logged.errors();
    FILE *f = openartbyid("<twelve@h>");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rest_of(f), "From: a\nMessage-ID: <twelve@h>\n\nbody\n");
    fclose(f);
    EXPECT_EQ(artfile_is(spool_ref{"g", 12}, "<twelve@h>"), 1);
    EXPECT_EQ(artfile_is(spool_ref{"g", 12}, "<ten@h>"), 0);
    EXPECT_EQ(artfile_is(spool_ref{"g", 13}, "<thirteen@h>"), 1);   // the stub itself
    EXPECT_EQ(artfile_is(spool_ref{"g", 14}, "<ten@h>"), -1);
    exit_history();
}

TEST_F(Spool, HeaderItem)
{
    const std::string text =
        "From:   Joe <j@x>\nSUBJECT:\t Hello there\r\nSubjectLine: no\nX-Empty:\n"
        "X-Long: " + std::string(9000, 'v') + "\n\t" + std::string(9000, 'w') + " end\n"
        "\nNewsgroups: late\n";
    article("g/1", text);
    struct Case { const char *name; int rc; std::string value; };
    const Case cases[] = {
        {"from", 0, "Joe <j@x>"},
        {"Subject", 0, "Hello there"},
        {"x-empty", 0, ""},
        {"X-Long", 0, std::string(9000, 'v') + " " + std::string(9000, 'w') + " end"},   // whole
        {"Newsgroups", -1, ""},      // only in the body
        {"Sub", -1, ""},
    };
    for (const Case &c : cases) {
        FILE *f = openartlink((news + "/g/1").c_str());
        ASSERT_NE(f, nullptr);
        std::string value = "old";
        EXPECT_EQ(get_headeritem(f, c.name, &value), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(value, c.value) << c.name;
        }
        fclose(f);
    }
    // The stream is left after the line found, so a second call goes on.
    article("g/2", "Path: a\nPath: b\n\n");
    FILE *f = openartlink((news + "/g/2").c_str());
    std::string value;
    ASSERT_EQ(get_headeritem(f, "path", &value), 0);
    EXPECT_EQ(value, "a");
    ASSERT_EQ(get_headeritem(f, "path", &value), 0);
    EXPECT_EQ(value, "b");
    EXPECT_EQ(get_headeritem(f, "path", &value), -1);
    fclose(f);

    // A folded value comes unfolded, and the stream goes on after it.
    article("g/3", "Subject: a\n  b \n\tc\nFrom: x\n \n\n");
    f = openartlink((news + "/g/3").c_str());
    ASSERT_EQ(get_headeritem(f, "subject", &value), 0);
    EXPECT_EQ(value, "a b  c");
    ASSERT_EQ(get_headeritem(f, "from", &value), 0);
    EXPECT_EQ(value, "x ");
    EXPECT_EQ(get_headeritem(f, "path", &value), -1);
    fclose(f);
    // As an overview field: only the line breaks go, the TABs become blanks;
    // a value that begins on the next line begins after its blanks.
    article("g/4", "Subject: a\n  b \n\tc\nX-Late:\n\t \tv\tw\n\n");
    f = openartlink((news + "/g/4").c_str());
    ASSERT_EQ(get_headerfield(f, "subject", &value), 0);
    EXPECT_EQ(value, "a  b  c");
    ASSERT_EQ(get_headerfield(f, "x-late", &value), 0);
    EXPECT_EQ(value, "v w");
    fclose(f);
}

// What send(socket) writes to one end of a socket pair, read at the other.
template <class Send> std::string sent_by(Send send)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return "socketpair failed";
    send(sv[0]);
    SoStreamClose(sv[0]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(sv[1], buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(sv[1]);
    return out;
}

// Sends the open article as kind over a socket pair and closes it; gives
// what arrives.
std::string spew_stream(FILE *f, int kind, line_filter filter)
{
    if (!f)
        return "open failed";
    std::string out = sent_by([&](int sock) { spew_artfile(sock, f, kind, filter); });
    fclose(f);
    return out;
}

// Sends the article at path (opened with openartlink) as kind.
std::string spew(const std::string &path, int kind, line_filter filter)
{
    return spew_stream(openartlink(path.c_str()), kind, filter);
}

// Sends article number of group, read whole, as kind; "too large" when it
// is to be streamed instead.
std::string spew_whole(const char *group, long number, int kind, line_filter filter)
{
    char msgid[MSGID_BUFSIZE];
    stored_text text;
    int rc = readartbynum(group, number, msgid, &text);
    if (rc <= 0)
        return rc == 0 ? "too large" : "open failed";
    return sent_by([&](int sock) { spew_arttext(sock, text, kind, filter); });
}

void upper(char *text)
{
    for (; *text; text++)
        *text = (char)toupper((unsigned char)*text);
}

TEST_F(Spool, SpewKinds)
{
    SoInitialize();
    article("g/1", "Subject: hi there\r\n  folded\n.hidden: dot\nsubject: low\nFrom: me\n\nline one\n.\n..two\n\nend");
    const std::string head =
        "Subject: hi there\r\n  folded\r\n..hidden: dot\r\nsubject: low\r\nFrom: me\r\n";
    const std::string body = "line one\r\n..\r\n...two\r\n\r\nend\r\n";
    struct Case { int kind; line_filter filter; std::string out; };
    const Case cases[] = {
        {KIND_ARTICLE, nullptr, head + "\r\n" + body + ".\r\n"},
        {KIND_HEAD, nullptr, head + ".\r\n"},
        {KIND_BODY, nullptr, body + ".\r\n"},
        {KIND_STAT, nullptr, ""},
        {KIND_ARTICLE, upper,
         "Subject: HI THERE\r\n  FOLDED\r\n..hidden: dot\r\nsubject: LOW\r\nFrom: me\r\n\r\n"
         "LINE ONE\r\n..\r\n...TWO\r\n\r\nEND\r\n.\r\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(spew(news + "/g/1", c.kind, c.filter), c.out) << c.kind;
        EXPECT_EQ(spew_whole("g", 1, c.kind, c.filter), c.out) << c.kind;
    }

    // A header without an empty line and without a final line feed.
    article("g/2", "Subject:");
    EXPECT_EQ(spew(news + "/g/2", KIND_ARTICLE, upper), "Subject:\r\n\r\n.\r\n");
    EXPECT_EQ(spew_whole("g", 2, KIND_ARTICLE, upper), "Subject:\r\n\r\n.\r\n");
}

// Equal texts, or a failure that shows each line of both by its start and
// length (the texts are too long to print).
::testing::AssertionResult same_text(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    auto shape = [](const std::string &t) {
        std::string out;
        for (size_t at = 0; at < t.size();) {
            size_t end = t.find('\n', at);
            end = end == std::string::npos ? t.size() : end + 1;
            out += "[" + t.substr(at, std::min<size_t>(end - at, 12)) + "...(" +
                   std::to_string(end - at) + ")]";
            at = end;
        }
        return out;
    };
    return ::testing::AssertionFailure() << "got " << shape(got) << "\nwant " << shape(want);
}

// Every stored line goes out whole and once, however long: a leading dot
// doubled only at the start of the line, CR LF only at its end, the filter
// over all of it; a header line that ends on a read boundary does not end
// the header.
TEST_F(Spool, SpewLongLinesWhole)
{
    SoInitialize();
    struct Case { const char *what; std::string text; int kind; std::string out; };
    const std::string body_line(20000, 'b'), dot_line = "." + std::string(8000, 'd');
    const std::string big_head = "X-Big: " + std::string(9000, 'y');
    // Ends where a reader of 7929-character pieces would cut.
    const std::string edge_head = "X-Edge: " + std::string(7929 - 8, 'h');
    const std::string subject = "Subject: " + std::string(12000, 's');
    const std::string upper_subject = "Subject: " + std::string(12000, 'S');
    const Case cases[] = {
        {"long body lines", "Subject: s\n\n" + body_line + "\n" + dot_line + "\n", KIND_BODY,
         body_line + "\r\n." + dot_line + "\r\n.\r\n"},
        {"long header line", big_head + "\nSubject: s\n\nbody\n", KIND_HEAD,
         big_head + "\r\nSubject: s\r\n.\r\n"},
        {"header line ending on a piece boundary", edge_head + "\nSubject: after\n\nbody\n",
         KIND_ARTICLE, edge_head + "\r\nSubject: after\r\n\r\nbody\r\n.\r\n"},
        {"the same for BODY", edge_head + "\nSubject: after\n\nbody\n", KIND_BODY,
         "body\r\n.\r\n"},
        {"long last line without a line feed", "Subject: s\n\n" + body_line, KIND_BODY,
         body_line + "\r\n.\r\n"},
        {"long line with CR LF", "Subject: s\r\n\r\n" + body_line + "\r\nx\r\n", KIND_BODY,
         body_line + "\r\nx\r\n.\r\n"},
        {"a line of dots", "S: s\n\n" + std::string(9000, '.') + "\n", KIND_BODY,
         "." + std::string(9000, '.') + "\r\n.\r\n"},
    };
    for (const Case &c : cases) {
        article("g/1", c.text);
        EXPECT_TRUE(same_text(spew(news + "/g/1", c.kind, nullptr), c.out)) << c.what;
        EXPECT_TRUE(same_text(spew_whole("g", 1, c.kind, nullptr), c.out)) << c.what;
    }
    // The filter covers the whole of a long Subject value and body line.
    article("g/2", subject + "\nX-Long: " + std::string(9000, 'x') + "\n\n" + body_line + "\n");
    EXPECT_TRUE(same_text(spew(news + "/g/2", KIND_ARTICLE, upper),
                          upper_subject + "\r\nX-Long: " + std::string(9000, 'x') + "\r\n\r\n" +
                              std::string(20000, 'B') + "\r\n.\r\n"));

    // Many lines: more than one block reaches the socket, in order.
    std::string text = "Subject: s\n\n", expect;
    for (int i = 0; i < 3000; i++) {
        std::string l = std::to_string(i) + std::string(i % 50, 'x');
        text += l + "\n";
        expect += l + "\r\n";
    }
    article("g/3", text);
    EXPECT_EQ(spew(news + "/g/3", KIND_BODY, nullptr), expect + ".\r\n");
}

// Sends the article of group g numbered n (whose file is path) whole, by each
// kind and every copy width, and expects what the stream sends of the file.
void expect_whole_as_stream(const std::string &path, long n, std::initializer_list<int> kinds)
{
    for (int kind : kinds) {
        std::string want = spew_stream(fopen(path.c_str(), "r"), kind, nullptr);
        for (int widest : {2, 1, 0}) {
            set_spew_copy(widest);
            EXPECT_TRUE(same_text(spew_whole("g", n, kind, nullptr), want)) << kind << " " << widest;
        }
        set_spew_copy(2);
    }
}

// An article in memory is sent as the stream of the same file is, for lines
// of every length about the pieces of 16 and 32 bytes the copy works in,
// with and without a leading dot, a CR before the line feed, a CR alone or
// no line feed at the end, and for texts about the size where the response
// no longer fits one block of output in the worst case (every line empty
// or a lone dot, each of which doubles); by each width of copy.
TEST_F(Spool, TextSentAsTheStreamIs)
{
    SoInitialize();
    std::vector<std::string> texts;
    for (size_t len = 0; len <= 70; len++) {
        for (const char *lead : {"", ".", ".."}) {
            std::string line = lead + std::string(len, 'x');
            for (const char *ending : {"\n", "\r\n", "\r", ""}) {
                texts.push_back("Subject: s\n\n" + line + ending + line + ending);
                texts.push_back(line + ending + "\n" + line + ending);
            }
        }
        // The header's end, and the end of the text, at each place within a piece.
        texts.push_back("Subject: " + std::string(len, 'h') + "\r\n\r\nb\n.\n\n\r\n\r");
        texts.push_back(std::string(len, '.') + "\n");
    }
    texts.push_back("");
    texts.push_back("\n");
    texts.push_back("\r\n");
    texts.push_back("\r");
    texts.push_back(".");
    texts.push_back(std::string("X: a\0b\n\n\0\n.\0\n", 13));
    for (size_t size = 16320; size <= 16420; size += 7) {
        texts.push_back("S: s\n\n" + std::string(size - 6, '\n'));
        std::string dots = "S: s\n\n";
        while (dots.size() + 2 <= size)
            dots += ".\n";
        texts.push_back(dots + (dots.size() < size ? "." : ""));
        texts.push_back("S: s\n\n" + std::string(size - 6, 'y'));
    }
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 40) + "... " + std::to_string(text.size()));
        article("g/7", text);
        expect_whole_as_stream(news + "/g/7", 7, {KIND_ARTICLE, KIND_HEAD, KIND_BODY, KIND_STAT});
    }
}

// Lines of every length up to 96 (some with a leading dot, some ended by
// CR LF) of about size bytes in all, after a header.
std::string many_lines(size_t size)
{
    std::string text = "Subject: many\n\n";
    for (int i = 0; text.size() < size; i++) {
        text += std::string(i % 97, i % 5 == 0 ? '.' : 'm');
        text += i % 7 == 0 ? "\r\n" : "\n";
    }
    return text;
}

// Small files are read whole in one read, larger ones as a stream: either way
// every kind sends exactly what a plain stream on the file gives, and a stub
// leads to a large stored copy as well as to a small one.
TEST_F(Spool, OneReadSendsWhatTheFileHolds)
{
    SoInitialize();
    const std::string cases[] = {
        "Subject: crlf\r\nFrom: x\r\n\r\nbody\r\n.\r\n",
        "Subject: a\n" + std::string(ARTLINE_SIZE - 2, 'c') + "\r\nX: y\n\nb\n",  // CR ends a piece
        std::string("Subject: a\n\nwith\0nul\nafter\n", 26),
        "Subject: a\n\nlast line ends in cr\r",
        "",
        "Subject: big\n\n" + std::string(70000, 'p') + "\n.dot\n",            // past one read
        "Subject: edge\n\n" + std::string(65536 - 17, 'e') + "\n",          // exactly the read size
        "Subject: a\r\r\n.\n\r\n.b\r\r\n\r\n",
        "Subject: head only\n\n",
        many_lines(60000),                     // more than one block of output
        // Lines of sixteen bytes and more, where the empty line is CR LF, or
        // the first line of all.
        "Subject: crlf and longer\r\nFrom: somebody@example\r\n\r\n"
        "Subject: in the body, long\r\n.a dot and more than sixteen\r\n",
        "\nSubject: in the body, long enough\n",
        "\r\nSubject: in the body, long enough\r\n",
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text.substr(0, 20) + "... " + std::to_string(text.size()));
        article("g/5", text);
        article("g/6", "X-Linked: g:5\nSubject: stub\n\n");
        const std::string path = news + "/g/5";
        for (int kind : {KIND_ARTICLE, KIND_HEAD, KIND_BODY}) {
            for (line_filter filter : {(line_filter) nullptr, upper}) {
                std::string want = spew_stream(fopen(path.c_str(), "r"), kind, filter);
                EXPECT_EQ(spew(path, kind, filter), want) << kind;
                EXPECT_EQ(spew(news + "/g/6", kind, filter), want) << kind;
                // Read whole where it fits, by number and through the stub.
                for (long n : {5, 6}) {
                    std::string got = spew_whole("g", n, kind, filter);
                    if (text.size() < SPOOL_FETCH_MAX)
                        EXPECT_EQ(got, want) << kind << " " << n;
                    else
                        EXPECT_EQ(got, "too large") << kind << " " << n;
                }
            }
        }
        char msgid[MSGID_BUFSIZE];
        FILE *f = openartbynum("g", 5, msgid);
        ASSERT_NE(f, nullptr);
        FILE *plain = fopen(path.c_str(), "r");
        EXPECT_EQ(rest_of(f), rest_of(plain));   // rewound to the start
        fclose(f);
        fclose(plain);
    }
}

}  // namespace

// Texts of random bytes that articles hold (line ends of every kind, dots,
// NULs, long lines, Message-ID headers), sent whole by every kind and copy
// width as the stream sends them, with the Message-ID the stream finds.
TEST_F(Spool, RandomTextsAreSentAsTheStreamSendsThem)
{
    SoInitialize();
    unsigned long long seed = 88172645463325252ULL;
    auto rnd = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    const char alphabet[] = {'\n', '\r', '.', 'x', 'M', ' ', '\t', '<', '>', '\0', '\n', 'a'};
    for (int round = 0; round < 3000; round++) {
        size_t size = round % 10 == 0 ? 16300 + rnd() % 120 : rnd() % 300;
        std::string text;
        if (round % 3 == 0)
            text = "Message-ID: <r" + std::to_string(round) + "@x>\n";
        while (text.size() < size) {
            unsigned r = (unsigned)(rnd() % 100);
            if (r < 8)
                text += std::string(rnd() % 70, 'y');
            else if (r < 10)
                text += "\r\n";
            else if (r < 12)
                text += "Message-ID:";
            else
                text += alphabet[rnd() % sizeof alphabet];
        }
        SCOPED_TRACE(round);
        article("g/8", text);
        expect_whole_as_stream(news + "/g/8", 8, {KIND_ARTICLE, KIND_HEAD, KIND_BODY});
        if (HasFailure())
            return;
        char m1[MSGID_BUFSIZE], m2[MSGID_BUFSIZE];
        stored_text st;
        ASSERT_GT(readartbynum("g", 8, m1, &st), 0);
        FILE *f = openartbynum("g", 8, m2);
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_STREQ(m1, m2);
    }
}
