// Tests of article reception over a socketpair: folded headers kept as they
// came, Received lines kept, dropped mailbox separators, dot stripping, the
// article ending within the header, overlong lines in pieces, articles cut
// across reads anywhere, articles refused for a NUL or a bare CR, the
// signature file and the quotation limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server/article.h"
#include "server/cfg.h"
#include "server/intake/reception.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "tests/testutil.h"

namespace {

std::vector<std::string> lines_of(const linbuf *b)
{
    return std::vector<std::string>(b->lines, b->lines + b->count);
}

// A client stream fed with text (then closed when close_after): the record
// side reads from in.
struct Stream : ::testing::Test {
    LogCapture logged;
    int sv[2] = {-1, -1};
    SoBuf *in = nullptr;
    linbuf head, body;
    TempDir dir;

    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        in = SoStreamBufCreate(sv[0]);
        cfg.read_timeout = 20;
    }
    void TearDown() override
    {
        SoStreamBufDestroy(in);
        close(sv[0]);
        if (sv[1] >= 0)
            close(sv[1]);
    }
    // The whole text fits the socket buffer, so it is written before reading.
    void send(const std::string &text, bool close_after = false)
    {
        ASSERT_EQ(write(sv[1], text.data(), text.size()), (ssize_t)text.size());
        if (close_after) {
            close(sv[1]);
            sv[1] = -1;
        }
    }
    std::string next_line()
    {
        char line[256];
        return SoStreamBufRecv(line, sizeof line, in, 5) > 0 ? line : "<end>";
    }
};

struct HeaderCase {
    const char *name;
    const char *in;
    std::vector<std::string> head;
};

// Each header is one line of head as it came: a continuation line joins it
// after a line feed, its own blanks kept.
TEST_F(Stream, HeaderLinesKeepTheirFoldsAndLoseOnlySeparatorsAndADot)
{
    const HeaderCase cases[] = {
        {"two continuation lines join as they came",
         "Subject: a\r\n   b  \r\n\t \tc\r\nFrom: x\r\n\r\n",
         {"Subject: a\n   b  \n\t \tc", "From: x"}},
        {"Received with its continuation lines is kept",
         "Path: p\r\nReceived: by a\r\n  via b\r\n\tvia c\r\nFrom: x\r\n\r\n",
         {"Path: p", "Received: by a\n  via b\n\tvia c", "From: x"}},
        {"mailbox separators in any case, and a leading continuation",
         "  stray\r\nfrom someone Mon\r\n  more\r\n>FROM x\r\nRECEIVED: y\r\nPath: p\r\n\r\n",
         {"RECEIVED: y", "Path: p"}},
        {"one leading dot is stripped, of any line",
         "..Subject: x\r\n.From: y\r\n.  folded\r\n\r\n",
         {".Subject: x", "From: y\n  folded"}},
    };
    for (const HeaderCase &tc : cases) {
        send(std::string(tc.in) + "body\r\n.\r\nNEXT\r\n");
        int ended = -1;
        EXPECT_EQ(receive_header(in, &head, &ended), (int)tc.head.size()) << tc.name;
        EXPECT_EQ(ended, 0) << tc.name;
        EXPECT_EQ(lines_of(&head), tc.head) << tc.name;
        EXPECT_EQ(receive_block(in, &body, nullptr, ended), 1) << tc.name;
        EXPECT_EQ(lines_of(&body), std::vector<std::string>{"body"}) << tc.name;
        EXPECT_EQ(next_line(), "NEXT") << tc.name;
    }
}

// Lines lying whole in the buffer are taken in runs: with every count of
// header and body lines around a run's length, sent in one write, the
// article is read the same and the next command stays unread.
TEST_F(Stream, ManyLinesInOneWriteAreReadWholeAndNoFurther)
{
    for (int nh : {1, 31, 32, 33, 64, 65}) {
        for (int nb : {0, 31, 32, 33, 64, 65}) {
            std::string text;
            std::vector<std::string> want_head, want_body;
            for (int i = 0; i < nh; i++) {
                want_head.push_back("X-H" + std::to_string(i) + ": v");
                text += want_head.back() + "\r\n";
            }
            text += "\r\n";
            for (int i = 0; i < nb; i++) {
                want_body.push_back(i % 5 == 4 ? "" : "." + std::to_string(i));
                text += (want_body.back().empty() ? "" : ".") + want_body.back() + "\r\n";
            }
            send(text + ".\r\nNEXT\r\n");
            int ended = -1;
            ASSERT_EQ(receive_header(in, &head, &ended), nh) << nh << " " << nb;
            ASSERT_EQ(ended, 0);
            EXPECT_EQ(lines_of(&head), want_head) << nh << " " << nb;
            EXPECT_EQ(receive_block(in, &body, nullptr, ended), nb) << nh << " " << nb;
            EXPECT_EQ(lines_of(&body), want_body) << nh << " " << nb;
            EXPECT_EQ(next_line(), "NEXT") << nh << " " << nb;
        }
    }
}

TEST_F(Stream, BodyLinesLoseOneLeadingDotAndKeepEmptyLines)
{
    send("Subject: s\r\n\r\n.x\r\n..\r\n\r\n...y\r\n x\r\n.\r\nQUIT\r\n");
    int ended;
    ASSERT_EQ(receive_header(in, &head, &ended), 1);
    EXPECT_EQ(receive_block(in, &body, "", ended), 5);
    EXPECT_EQ(lines_of(&body), (std::vector<std::string>{"x", ".", "", "..y", " x"}));
    EXPECT_EQ(next_line(), "QUIT");
}

TEST_F(Stream, DotWithinTheHeaderEndsTheArticleAndTheSignatureFollows)
{
    write_file(dir / "sig", "-- \r\nA. Poster\nhttp://example.org/");
    send("Path: p\r\nFrom: f\r\n.\r\nQUIT\r\n");
    int ended = 0;
    EXPECT_EQ(receive_header(in, &head, &ended), 2);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(receive_block(in, &body, (dir / "sig").c_str(), ended), 3);
    EXPECT_EQ(lines_of(&body), (std::vector<std::string>{"-- ", "A. Poster", "http://example.org/"}));
    EXPECT_EQ(next_line(), "QUIT");      // nothing of the next command was read
}

TEST_F(Stream, EmptyHeaderGivesZeroAfterReadingTheArticleThrough)
{
    const char *cases[] = {
        "\r\nSubject: x\r\n\r\nbody\r\n..\r\n.\r\nNEXT\r\n",   // empty first line
        "From someone\r\n\r\nbody\r\n.\r\nNEXT\r\n",          // only dropped lines
        ".\r\nNEXT\r\n",                                       // "." at once
    };
    for (const char *text : cases) {
        send(text);
        int ended = 0;
        EXPECT_EQ(receive_header(in, &head, &ended), 0) << text;
        EXPECT_EQ(ended, 1) << text;
        EXPECT_EQ(next_line(), "NEXT") << text;
    }
}

TEST_F(Stream, OverlongLinesArriveWholeAndAPieceIsNeverTheEnd)
{
    // Pieces of ARTLINE_SIZE - 1 bytes: the second piece of each line below
    // is ".", " b" or empty, none of which may act as a line of its own.
    const std::string a(7935, 'a');
    const std::string hdr = "X-Long: " + std::string(7935 - 8, 'h');
    send(hdr + " folded-not\r\nSubject: s\r\n\r\n" + a + ".\r\n" + a + " b\r\n" + a +
         "\r\nReceived: " + std::string(20000, 'r') + "\r\nend\r\n.\r\nQUIT\r\n");
    int ended;
    ASSERT_EQ(receive_header(in, &head, &ended), 2);
    EXPECT_EQ(lines_of(&head), (std::vector<std::string>{hdr + " folded-not", "Subject: s"}));
    ASSERT_EQ(receive_block(in, &body, nullptr, ended), 5);
    EXPECT_EQ(lines_of(&body), (std::vector<std::string>{a + ".", a + " b", a,
                                                        "Received: " + std::string(20000, 'r'),
                                                        "end"}));
    EXPECT_EQ(next_line(), "QUIT");
}

TEST_F(Stream, StreamEndFailsHeaderOrBodyEvenWithASignature)
{
    write_file(dir / "sig", "one\n");
    send("Subject: s\r\n\r\nbody line\r\n", true);
    int ended;
    ASSERT_EQ(receive_header(in, &head, &ended), 1);
    EXPECT_EQ(receive_block(in, &body, (dir / "sig").c_str(), ended), -1);
    EXPECT_EQ(receive_header(in, &head, &ended), -1);
}

TEST_F(Stream, MissingSignatureIsLoggedAndLeftOut)
{
    send("Subject: s\r\n\r\nb\r\n.\r\n");
    int ended;
    ASSERT_EQ(receive_header(in, &head, &ended), 1);
    std::string sig = dir / "nosig";
    EXPECT_EQ(receive_block(in, &body, sig.c_str(), ended), 1);
    const std::vector<log_record> want = {{LOG_ERR, sig + ": No such file or directory"}};
    EXPECT_EQ(logged.records(), want);
}

// The room an article may take, as sent: an article that needs more is read
// through its "." and dropped (nothing of it kept, none of it taken as the
// next command); one that fits exactly is taken whole.
TEST_F(Stream, ArticleLargerThanItsRoomIsReadToItsEndAndDropped)
{
    const std::string small = "Subject: s\r\n\r\nb\r\n.\r\n";   // 12 + 2 + 3 + 3 bytes
    const std::string big_line = std::string(20000, 'x') + "\r\n";
    struct {
        const char *name;
        std::string text;
        long room;
        int header, body;     // results; body not read when the header failed
    } cases[] = {
        {"fits exactly", small, 20, 1, 1},
        {"one byte short, in the body's end", small, 19, 1, RECEIVE_TOO_LARGE},
        {"header too large", "Subject: " + std::string(100, 's') + "\r\nFrom: f\r\n\r\nb\r\n.\r\n", 50,
         RECEIVE_TOO_LARGE, 0},
        {"too large at the end within the header", "Subject: s\r\n.\r\n", 13, RECEIVE_TOO_LARGE, 0},
        {"one long line in pieces", "Subject: s\r\n\r\n" + big_line + big_line + "b\r\n.\r\n", 10000, 1,
         RECEIVE_TOO_LARGE},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::thread writer([&] { send(tc.text + "NEXT\r\n"); });
        long room = tc.room;
        int ended = -1;
        int h = receive_header(in, &head, &ended, &room);
        EXPECT_EQ(h, tc.header);
        if (h > 0) {
            EXPECT_EQ(receive_block(in, &body, nullptr, ended, &room), tc.body);
            EXPECT_EQ(body.count, tc.body > 0 ? 1u : 0u);
        } else {
            EXPECT_EQ(ended, 1);
            EXPECT_EQ(head.count, 0u);
        }
        writer.join();
        EXPECT_EQ(next_line(), "NEXT");
    }
}

// A NUL anywhere and a bare CR in the header are never stored or cut away:
// the article is read through its "." and refused whole, whichever line and
// whichever piece of a long line holds them. A bare CR in the body is data.
TEST_F(Stream, NulOrBareCrIsReadToTheEndAndRefused)
{
    const std::string nul("\0", 1), a(7935, 'a');
    struct {
        const char *name;
        std::string text;
        int header, body;     // results; body not read when the header failed
    } cases[] = {
        {"NUL in a header value", "X-A: a" + nul + "b\r\nNewsgroups: g\r\n\r\nb\r\n.\r\n",
         RECEIVE_NUL, 0},
        {"NUL at the start of a header line", nul + "Newsgroups: g\r\n\r\nb\r\n.\r\n", RECEIVE_NUL, 0},
        {"NUL in a dropped separator line", "From x" + nul + "\r\nS: s\r\n\r\nb\r\n.\r\n",
         RECEIVE_NUL, 0},
        {"NUL in the last header line", "S: s" + nul + "\r\n.\r\n", RECEIVE_NUL, 0},
        {"bare CR in a header value", "X-C: a\rInjected: b\r\n\r\nb\r\n.\r\n", RECEIVE_BARE_CR, 0},
        {"bare CR in a folded line", "S: s\r\n  more\rx\r\n\r\nb\r\n.\r\n", RECEIVE_BARE_CR, 0},
        {"bare CR in a piece of a long header line", "X-L: " + a + "\rz\r\n\r\nb\r\n.\r\n",
         RECEIVE_BARE_CR, 0},
        {"NUL in the body", "S: s\r\n\r\nb" + nul + "c\r\nmore\r\n.\r\n", 1, RECEIVE_NUL},
        {"NUL in a piece of a long body line", "S: s\r\n\r\n" + a + nul + "\r\n.\r\n", 1, RECEIVE_NUL},
        {"bare CR in the body is kept", "S: s\r\n\r\nb\rc\r\n.\r\n", 1, 1},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::thread writer([&] { send(tc.text + "NEXT\r\n"); });
        int ended = -1;
        int h = receive_header(in, &head, &ended);
        EXPECT_EQ(h, tc.header);
        if (h > 0) {
            int b = receive_block(in, &body, nullptr, ended);
            EXPECT_EQ(b, tc.body);
            if (b < 0)
                EXPECT_EQ(body.count, 0u);
            else
                EXPECT_EQ(lines_of(&body), std::vector<std::string>{"b\rc"});
        } else {
            EXPECT_EQ(ended, 1);
            EXPECT_EQ(head.count, 0u);
        }
        writer.join();
        EXPECT_EQ(next_line(), "NEXT");
    }
}

// An article cut into two writes at every place, the second coming once the
// reader has had the first: the same header and body, the same refusal when
// it is too large, and the next command left unread, wherever the cut falls
// (within a line, between CR and LF, at a dot, at a fold, in the line that
// ends the header or the article).
TEST_F(Stream, ArticleCutAcrossReadsAnywhereIsReadTheSame)
{
    const std::string text = "Path: p\r\nSubject: a\r\n  fold\r\nFrom x\r\n..Dot: d\r\n\r\n"
                             "body\r\n\r\n..\r\n.x\r\nb\rc\r\n\r\n.\r\nNEXT\r\n";
    const std::vector<std::string> want_head = {"Path: p", "Subject: a\n  fold", ".Dot: d"};
    const std::vector<std::string> want_body = {"body", "", ".", "x", "b\rc", ""};
    const long size = (long)text.find("NEXT");
    for (size_t cut = 0; cut <= text.size(); cut++) {
        for (long room : {size, size - 1}) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + ", room " + std::to_string(room));
            send(text.substr(0, cut));
            std::thread writer([&] {
                ms_sleep(2);
                send(text.substr(cut));
            });
            long left = room;
            int ended = -1;
            EXPECT_EQ(receive_header(in, &head, &ended, &left), 3);
            EXPECT_EQ(ended, 0);
            EXPECT_EQ(lines_of(&head), want_head);
            int b = receive_block(in, &body, nullptr, ended, &left);
            if (room == size) {
                EXPECT_EQ(b, 6);
                EXPECT_EQ(lines_of(&body), want_body);
                EXPECT_EQ(left, 0);
            } else {
                EXPECT_EQ(b, RECEIVE_TOO_LARGE);
                EXPECT_EQ(body.count, 0u);
            }
            writer.join();
            EXPECT_EQ(next_line(), "NEXT");
        }
    }
    // Lines longer than a piece, cut near the piece's end and at the line's.
    const std::string a(ARTLINE_SIZE + 5, 'a');
    const std::string lng = "S: s\r\n\r\n" + a + "\r\n." + a + "\r\n.\r\nNEXT\r\n";
    for (size_t at : {(size_t)ARTLINE_SIZE - 2, (size_t)ARTLINE_SIZE, (size_t)ARTLINE_SIZE + 8,
                      a.size() + 8, a.size() + 9, a.size() + 10, 2 * a.size() + 10}) {
        for (size_t cut = at + 8 - 3; cut <= at + 8 + 3; cut++) {
            SCOPED_TRACE("long lines cut at " + std::to_string(cut));
            send(lng.substr(0, cut));
            std::thread writer([&] {
                ms_sleep(2);
                send(lng.substr(cut));
            });
            int ended = -1;
            EXPECT_EQ(receive_header(in, &head, &ended), 1);
            EXPECT_EQ(receive_block(in, &body, nullptr, ended), 2);
            EXPECT_EQ(lines_of(&body), (std::vector<std::string>{a, a}));
            writer.join();
            EXPECT_EQ(next_line(), "NEXT");
        }
    }
}

struct QuoteCase {
    int lines, quoted, limit, result;
};

TEST(Maxquote, MoreThanHalfQuotedAboveTheLimitIsRefused)
{
    const QuoteCase cases[] = {
        {10, 10, 10, 0},    // at the limit anything passes
        {11, 6, 10, -1},
        {11, 5, 10, 0},
        {12, 6, 10, 0},     // exactly half passes
        {3, 2, 0, -1},      // limit 0: every body is checked (callers skip 0)
    };
    for (const QuoteCase &tc : cases) {
        linbuf b;
        for (int i = 0; i < tc.lines; i++)
            linbuf_add(&b, i < tc.quoted ? "> quoted" : "own words");
        EXPECT_EQ(check_maxquote(&b, tc.limit), tc.result)
            << tc.lines << " lines, " << tc.quoted << " quoted, limit " << tc.limit;
    }
}

TEST(Maxquote, WhichLinesCountAsQuoted)
{
    const std::pair<const char *, int> cases[] = {
        {"> a", 1}, {">>", 1}, {"  | piped", 1}, {": colon", 1}, {"jd> said", 1},
        {"ABC>x", 1}, {"", 0}, {"plain text", 0}, {"Note: x", 0}, {"abcd> x", 0},
        {"a -> b", 0}, {"x|y", 0},
    };
    for (auto &[line, quoted] : cases)
        EXPECT_EQ(is_quoted_line(line), quoted) << '"' << line << '"';
}

} // namespace
