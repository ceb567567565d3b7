// Tests of the article record: line buffers that grow without moving earlier
// lines, the header key table, and parsing header lines into slots and extras.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "server/article.h"
#include "support/platform.h"
#include "tests/testutil.h"

TEST(Linbuf, GrowsPastFirstBlockAndLineSlotsKeepingEarlierLines)
{
    linbuf *buf = linbuf_create(nullptr);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->owned, 1u);
    std::vector<char *> kept;
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; i++) {           // ~100 KB and 1000 lines
        texts.push_back("line " + std::to_string(i) + " " + std::string(90 + i % 7, 'a' + i % 26));
        kept.push_back(linbuf_add(buf, texts.back().c_str()));
    }
    const std::string huge(100000, 'z');       // longer than a growth step
    char *huge_at = linbuf_add(buf, huge.c_str());
    ASSERT_EQ(buf->count, 1001u);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(kept[i], buf->lines[i]) << i;
        ASSERT_STREQ(kept[i], texts[i].c_str()) << i;
    }
    EXPECT_EQ(std::string(huge_at), huge);
    linbuf_clear(buf);
    EXPECT_EQ(buf->count, 0u);
    EXPECT_STREQ(linbuf_add(buf, "again"), "again");
    EXPECT_EQ(linbuf_destroy(buf), nullptr);
}

TEST(Linbuf, AppendStartsOrExtendsTheLastLine)
{
    linbuf given{};
    ASSERT_EQ(linbuf_create(&given), &given);
    EXPECT_EQ(given.owned, 0u);
    EXPECT_STREQ(linbuf_append(&given, "first", ' '), "first");     // empty: line 0
    EXPECT_EQ(given.count, 1u);
    char *second = linbuf_add(&given, "Subject: a");
    EXPECT_EQ(linbuf_append(&given, "b", ' '), second);               // in place
    EXPECT_STREQ(linbuf_append(&given, "c", '\t'), "Subject: a b\tc");
    // Fill the block nearly full, then append more than is left: the last
    // line moves whole, the others stay where they were.
    const std::string filler(LINBUF_FIRST_TEXT - given.text_used - 20, 'f');
    char *fill = linbuf_add(&given, filler.c_str());
    const std::string tail(5000, 't');
    char *last = linbuf_append(&given, tail.c_str(), ',');
    EXPECT_EQ(std::string(last), filler + "," + tail);
    EXPECT_EQ(given.lines[given.count - 1], last);
    EXPECT_STREQ(given.lines[0], "first");
    EXPECT_STREQ(given.lines[1], "Subject: a b\tc");
    EXPECT_EQ(given.count, 3u);
    (void)fill;
    EXPECT_EQ(linbuf_destroy(&given), &given);
    EXPECT_EQ(given.lines, nullptr);
    EXPECT_EQ(given.count, 0u);
}

// A line that arrives in many pieces (reception joins each piece to it) and
// a body of many short lines both cost memory linear in their size, and a
// clear gives it back. Cases: the long line sharing its first chunk with
// earlier lines, and one that starts an empty buffer.
TEST(Linbuf, MemoryLinearInTheTextAndGivenBackByClear)
{
    const size_t total = 2u << 20;              // 2 MB in 7935-byte pieces
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared chunk" : "alone");
        linbuf buf{};
        linbuf_create(&buf);
        if (shared) {
            linbuf_add(&buf, "Subject: before");
            linbuf_add(&buf, "");
        }
        const std::string piece(7935, 'p');
        linbuf_add(&buf, piece.c_str());
        size_t len = piece.size();
        while (len < total) {
            linbuf_append(&buf, piece.c_str() + 1, piece[0]);
            len += piece.size();
        }
        const char *line = buf.lines[buf.count - 1];
        ASSERT_EQ(strlen(line), len);
        EXPECT_EQ(std::string(line, len), std::string(len, 'p'));
        EXPECT_LE(buf.text_size, 2 * len + 2 * LINBUF_GROW_TEXT);
        if (shared) {
            EXPECT_STREQ(buf.lines[0], "Subject: before");
            EXPECT_STREQ(buf.lines[1], "");
        }
        linbuf_clear(&buf);
        EXPECT_EQ(buf.text_size, LINBUF_FIRST_TEXT);
        EXPECT_STREQ(linbuf_add(&buf, "next article"), "next article");
        linbuf_destroy(&buf);
    }

    linbuf buf{};
    linbuf_create(&buf);
    for (int i = 0; i < 1000000; i++)
        linbuf_add(&buf, i % 2 ? "" : "x");
    EXPECT_EQ(buf.count, 1000000u);
    EXPECT_LE(buf.text_size, 2 * buf.text_used + 2 * LINBUF_GROW_TEXT);
    EXPECT_LE(buf.lines_size, 2 * buf.count);
    EXPECT_STREQ(buf.lines[999998], "x");
    linbuf_clear(&buf);
    EXPECT_EQ(buf.text_size, LINBUF_FIRST_TEXT);
    EXPECT_LE(buf.lines_size, LINBUF_KEEP_LINES);
    linbuf_destroy(&buf);
}

TEST(HeaderKeys, TableIsSortedAndCoversEverySlotOnce)
{
    std::vector<int> seen(nhdkeys, 0);
    for (int row = 0; row < nhdkeys; row++) {
        if (row > 0) {
            EXPECT_GT(hdkey_compare(hdkey[row].name, row - 1), 0) << hdkey[row].name;
        }
        seen[hdkey[row].slot]++;
        std::string lower = hdkey[row].name, upper = hdkey[row].name;
        for (char &c : lower) c = (char)tolower((unsigned char)c);
        for (char &c : upper) c = (char)toupper((unsigned char)c);
        EXPECT_EQ(find_hdkey(lower.c_str()), &hdkey[row]);
        EXPECT_EQ(find_hdkey(upper.c_str()), &hdkey[row]);
    }
    for (int s = 0; s < nhdkeys; s++)
        EXPECT_EQ(seen[s], 1) << "slot " << s;
    EXPECT_EQ(find_hdkey("Subject "), nullptr);
    EXPECT_EQ(find_hdkey("X-Foo"), nullptr);
    EXPECT_EQ(find_hdkey(""), nullptr);
}

class Parse : public ::testing::Test {
protected:
    LogCapture logged;
    article_record rec{};
    void SetUp() override
    {
        init_article(&rec, "peer.example");
    }
    void TearDown() override
    {
        free_article(&rec);
    }
    void head(const std::vector<std::string> &lines)
    {
        linbuf_clear(&rec.head);
        for (auto &l : lines)
            linbuf_add(&rec.head, l.c_str());
    }
    const char *value(header_slot s) { return rec.slots[s].value; }
    int nextras() { return (int)rec.extras.size(); }
};

TEST_F(Parse, KnownHeadersInAnyCaseAndOtherHeaders)
{
    head({"subject: \t Hello world  ", "MESSAGE-ID: <a@b>", "From:x@y", "Summary:", "Keywords:   ",
          "no colon here", "Subject : spaced name", "X-Trace: one", "x-trace: two", "Path: a!b"});
    ASSERT_EQ(parse_header(&rec), 1);
    EXPECT_STREQ(rec.slots[H_SUBJECT].name, "Subject");
    EXPECT_STREQ(value(H_SUBJECT), "Hello world  ");   // end not trimmed here
    EXPECT_STREQ(rec.slots[H_MESSAGE_ID].name, "Message-ID");
    EXPECT_STREQ(value(H_MESSAGE_ID), "<a@b>");
    EXPECT_STREQ(value(H_FROM), "x@y");
    EXPECT_EQ(value(H_SUMMARY), nullptr);      // empty values are ignored
    EXPECT_EQ(value(H_KEYWORDS), nullptr);
    EXPECT_STREQ(value(H_PATH), "a!b");        // a line without colon ends nothing
    for (int s = 0; s < nhdkeys; s++)
        EXPECT_NE(rec.slots[s].name, nullptr);
    ASSERT_EQ(nextras(), 3);
    EXPECT_STREQ(rec.extras[0].name, "Subject ");
    EXPECT_STREQ(rec.extras[0].value, "spaced name");
    EXPECT_STREQ(rec.extras[1].name, "X-Trace");
    EXPECT_STREQ(rec.extras[2].name, "x-trace");   // received spelling, both kept
    EXPECT_STREQ(rec.extras[2].value, "two");

    // Reparsing another article leaves nothing of the first behind.
    head({"Newsgroups: a.b"});
    ASSERT_EQ(parse_header(&rec), 1);
    EXPECT_EQ(value(H_SUBJECT), nullptr);
    EXPECT_EQ(nextras(), 0);
}

TEST_F(Parse, DuplicateKnownHeaderFails)
{
    for (const char *name : {"Subject", "Xref"}) {
        SCOPED_TRACE(name);
        logged.clear();
        head({std::string(name) + ": first", "Other: x", std::string(name) == "Xref" ? "XREF: second"
                                                                                     : "subject: second"});
        EXPECT_EQ(parse_header(&rec), 0);
        const std::vector<std::string> want = {"Duplicate '" + std::string(name) + "' header\n",
                                               "First is 'first'\n", "Second is 'second'\n"};
        EXPECT_EQ(logged.texts(), want);
        EXPECT_EQ(logged.records().at(0).first, LOG_ERR);
    }
}

// An article is stored as it came: every other header is kept, however many,
// in order, and a clear gives back what the many took.
TEST_F(Parse, EveryOtherHeaderKeptInOrder)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 100000; i++)
        lines.push_back("X-H" + std::to_string(i) + ": v" + std::to_string(i));
    lines.push_back("Subject: after them");
    head(lines);
    ASSERT_EQ(parse_header(&rec), 1);
    ASSERT_EQ(nextras(), 100000);
    for (int i = 0; i < 100000; i++)
        ASSERT_EQ(std::string(rec.extras[i].value), "v" + std::to_string(i));
    EXPECT_STREQ(rec.extras[99999].name, "X-H99999");
    EXPECT_STREQ(value(H_SUBJECT), "after them");   // known headers still taken
    EXPECT_TRUE(logged.records().empty());

    std::string path;
    for (int i = 0; i < 5000; i++)             // a Path of 5000 hosts, as inspected
        path += "host" + std::to_string(i) + "!";
    split_path_words(path.c_str(), &rec.path_list);
    clear_article(&rec);
    EXPECT_TRUE(rec.path_list.none());
    EXPECT_LE(rec.path_list.text.capacity(), 4096u);
    EXPECT_EQ(nextras(), 0);
    EXPECT_LE(rec.extras.capacity(), 256u);
    EXPECT_EQ(value(H_SUBJECT), nullptr);
    EXPECT_EQ(rec.head.count, 0u);
    EXPECT_EQ(rec.head.text_size, LINBUF_FIRST_TEXT);
    EXPECT_LE(rec.head.lines_size, LINBUF_KEEP_LINES);
}

// Continuation lines are joined by reception with linbuf_append; values then
// stay valid while the inspection adds many lines to head.
TEST_F(Parse, ContinuedValuesSurviveLaterGrowth)
{
    linbuf_clear(&rec.head);
    linbuf_add(&rec.head, "Subject: a long");
    linbuf_append(&rec.head, "folded", ' ');
    linbuf_append(&rec.head, "subject", ' ');
    linbuf_add(&rec.head, "References: <1@x>");
    linbuf_append(&rec.head, "<2@x>", ' ');
    ASSERT_EQ(parse_header(&rec), 1);
    EXPECT_STREQ(value(H_SUBJECT), "a long folded subject");
    const char *refs = value(H_REFERENCES);
    EXPECT_STREQ(refs, "<1@x> <2@x>");
    const std::string big(3000, 'q');
    for (int i = 0; i < 200; i++)              // ~600 KB, 200 more lines
        rec.slots[H_SUMMARY].value = linbuf_add(&rec.head, big.c_str());
    EXPECT_STREQ(value(H_SUBJECT), "a long folded subject");
    EXPECT_EQ(value(H_REFERENCES), refs);
    EXPECT_STREQ(refs, "<1@x> <2@x>");
    EXPECT_EQ(std::string(value(H_SUMMARY)), big);
}

TEST(ArticleHelpers, StripBlanks)
{
    struct { const char *in, *out; } strip[] = {
        {"  \t word  \t", "word"}, {"a b", "a b"}, {" \t ", ""}, {"", ""}, {"x\t", "x"},
    };
    for (auto &c : strip) {
        std::string s = c.in;
        EXPECT_STREQ(strip_blanks(s.data()), c.out) << '"' << c.in << '"';
    }
}

// The record frees what it holds once, whoever gets there first: the owner's
// free_article, or its destructor after that (the sanitizer build sees a
// double free), and a record never initialised.
TEST(ArticleRecord, FreedOnceByItsOwnRule)
{
    {
        article_record rec{};
        init_article(&rec, "peer.example");
        linbuf_add(&rec.head, "Newsgroups: a,b");
        linbuf_add(&rec.head, "X-Other: kept");
        ASSERT_EQ(parse_header(&rec), 1);
        split_words("a,b", ',', &rec.groups_list);
        split_path_words("x!y", &rec.path_list);
        rec.filed.push_back({"a", 1});
        rec.special_group = "control";
        free_article(&rec);
        EXPECT_EQ(rec.head.lines, nullptr);
        EXPECT_TRUE(rec.groups_list.none());
        EXPECT_TRUE(rec.filed.empty());
        EXPECT_TRUE(rec.extras.empty());
        free_article(&rec);
    }
    article_record never{};
    (void)never;
}
