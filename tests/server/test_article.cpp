// Tests of the article record: line buffers that grow without moving earlier
// lines, the header key table, and parsing header lines into slots and extras.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "newsdb/overfmt.h"
#include "server/article.h"
#include "server/xlat.h"
#include "support/platform.h"
#include "tests/testutil.h"

TEST(Linbuf, GrowsPastFirstBlockAndLineSlotsKeepingEarlierLines)
{
    linbuf buf;
    EXPECT_EQ(buf.text_size, LINBUF_FIRST_TEXT);
    EXPECT_EQ(buf.lines_size, LINBUF_GROW_LINES);
    std::vector<char *> kept;
    std::vector<std::string> texts;
    for (int i = 0; i < 1000; i++) {           // ~100 KB and 1000 lines
        texts.push_back("line " + std::to_string(i) + " " + std::string(90 + i % 7, 'a' + i % 26));
        kept.push_back(linbuf_add(&buf, texts.back().c_str()));
    }
    const std::string huge(100000, 'z');       // longer than a growth step
    char *huge_at = linbuf_add(&buf, huge.c_str());
    ASSERT_EQ(buf.count, 1001u);
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(kept[i], buf.lines[i]) << i;
        ASSERT_STREQ(kept[i], texts[i].c_str()) << i;
    }
    EXPECT_EQ(std::string(huge_at), huge);
    linbuf_clear(&buf);
    EXPECT_EQ(buf.count, 0u);
    EXPECT_STREQ(linbuf_add(&buf, "again"), "again");
}

TEST(Linbuf, AppendStartsOrExtendsTheLastLine)
{
    linbuf given;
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
}

// A move hands the lines over where they lie (values pointing into them stay
// valid); the buffer moved from holds nothing and takes lines again, and one
// moved onto gives its own storage back (the sanitizer build sees a double
// free or a use after free).
TEST(Linbuf, MoveHandsOverTheLinesAndLeavesAnEmptyBuffer)
{
    linbuf from;
    std::vector<char *> kept;
    const std::string big(LINBUF_GROW_TEXT, 'b');   // a second chunk
    for (const char *line : {"Subject: moved", big.c_str(), "last"})
        kept.push_back(linbuf_add(&from, line));
    linbuf to(std::move(from));
    ASSERT_EQ(to.count, 3u);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(to.lines[i], kept[i]) << i;
    EXPECT_STREQ(to.lines[0], "Subject: moved");
    EXPECT_EQ(from.count, 0u);
    EXPECT_EQ(from.lines, nullptr);
    EXPECT_EQ(from.text_size, 0u);

    linbuf_clear(&from);                             // nothing to clear
    EXPECT_STREQ(linbuf_append(&from, "again", ' '), "again");
    EXPECT_STREQ(linbuf_add(&from, big.c_str()), big.c_str());
    EXPECT_EQ(from.count, 2u);
    EXPECT_STREQ(from.lines[0], "again");

    linbuf other;
    linbuf_add(&other, "replaced");
    other = std::move(to);
    EXPECT_EQ(other.count, 3u);
    EXPECT_EQ(other.lines[2], kept[2]);
    EXPECT_STREQ(other.lines[2], "last");
    EXPECT_EQ(to.count, 0u);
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
        linbuf buf;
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
    }

    linbuf buf;
    for (int i = 0; i < 1000000; i++)
        linbuf_add(&buf, i % 2 ? "" : "x");
    EXPECT_EQ(buf.count, 1000000u);
    EXPECT_LE(buf.text_size, 2 * buf.text_used + 2 * LINBUF_GROW_TEXT);
    EXPECT_LE(buf.lines_size, 2 * buf.count);
    EXPECT_STREQ(buf.lines[999998], "x");
    linbuf_clear(&buf);
    EXPECT_EQ(buf.text_size, LINBUF_FIRST_TEXT);
    EXPECT_LE(buf.lines_size, LINBUF_KEEP_LINES);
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
    article_record rec{"peer.example"};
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

// A line's name is what lies before its first colon, matched whole in any
// case; a folded line is unfolded before it is cut.
TEST_F(Parse, NamesAndFoldsOfEachLine)
{
    struct line_case {
        const char *line;
        int slot;              // -1: an extra, -2: none at all
        const char *name, *value;
    };
    const line_case cases[] = {
        {"Date: today", H_DATE, "Date", "today"},
        {"DATE-received: x", H_DATE_RECEIVED, "Date-Received", "x"},
        {"Dates: x", -1, "Dates", "x"},
        {"Dat: x", -1, "Dat", "x"},
        {"Date\t: x", -1, "Date\t", "x"},
        {": no name", -1, "", "no name"},
        {"1Date: digit first", -1, "1Date", "digit first"},
        {"Keywords: a\n\t  b\n c", H_KEYWORDS, "Keywords", "a b c"},
        {"Summary:\n\tbegins below", H_SUMMARY, "Summary", "begins below"},
        {"X-Folded: one\n two", -1, "X-Folded", "one two"},
        {"Subject:x:y", H_SUBJECT, "Subject", "x:y"},
        {"Organization", -2, nullptr, nullptr},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.line);
        head({c.line});
        ASSERT_EQ(parse_header(&rec), 1);
        ASSERT_EQ(rec.fields.size(), 1u);
        EXPECT_EQ(rec.fields[0].slot, c.slot < 0 ? -1 : c.slot);
        if (c.slot >= 0) {
            EXPECT_STREQ(value((header_slot)c.slot), c.value);
            EXPECT_EQ(nextras(), 0);
        } else if (c.slot == -1) {
            ASSERT_EQ(nextras(), 1);
            EXPECT_STREQ(rec.extras[0].name, c.name);
            EXPECT_STREQ(rec.extras[0].value, c.value);
        } else {
            EXPECT_EQ(rec.fields[0].name, nullptr);
            EXPECT_EQ(nextras(), 0);
        }
        EXPECT_STREQ(rec.fields[0].text, c.line);   // head stays as received
    }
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
// in order, and the reset gives back what the many took.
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
    reset_article(&rec);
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

// The reset leaves every field as a new record has it, whatever the last
// article set (a field it forgets would leak into the next article), and
// keeps the peer; a filled record is freed by its destructor alone (the
// sanitizer build sees a double free or a use after free).
TEST(ArticleRecord, ResetGivesEveryFieldANewRecordsValue)
{
    const article_record fresh{"peer.example"};
    EXPECT_EQ(fresh.first_written, -1);
    EXPECT_EQ(fresh.head.text_size, LINBUF_FIRST_TEXT);
    EXPECT_EQ(fresh.body.text_size, LINBUF_FIRST_TEXT);

    article_record rec{"peer.example"};
    linbuf_add(&rec.head, "Newsgroups: a,b");
    linbuf_add(&rec.head, "X-Other: kept");
    linbuf_add(&rec.body, "text");
    ASSERT_EQ(parse_header(&rec), 1);
    split_words("a,b", ',', &rec.groups_list);
    split_words("world", ',', &rec.dist_list);
    split_path_words("x!y", &rec.path_list);
    rec.group_flags = {'y', 'm'};
    rec.filed.push_back({"a", 1});
    rec.special_group = "control.cancel";
    strcpy(rec.control_word, "cancel");
    rec.held_copy = "junk:3";
    rec.hops = 2;
    rec.followups = 1;
    rec.n_local = 1;
    rec.n_moderated = 1;
    rec.first_written = 0;
    rec.size = 300;
    rec.date = 900000000;
    rec.arrival = 900000001;
    rec.filed_at = 900000002;
    rec.expires = 900000003;
    rec.duplicate = true;
    rec.sender_verified = 1;

    reset_article(&rec);
    EXPECT_STREQ(rec.peer, "peer.example");
    EXPECT_EQ(rec.head.count, 0u);
    EXPECT_EQ(rec.body.count, 0u);
    for (int s = 0; s < nhdkeys; s++)
        EXPECT_EQ(rec.slots[s].value, nullptr) << s;
    EXPECT_TRUE(rec.extras.empty());
    EXPECT_TRUE(rec.path_list.none());
    EXPECT_TRUE(rec.dist_list.none());
    EXPECT_TRUE(rec.groups_list.none());
    EXPECT_TRUE(rec.group_flags.empty());
    EXPECT_TRUE(rec.filed.empty());
    EXPECT_EQ(rec.special_group, fresh.special_group);
    EXPECT_STREQ(rec.control_word, fresh.control_word);
    EXPECT_EQ(rec.held_copy, fresh.held_copy);
    const long got[] = {rec.hops, rec.followups, rec.n_local, rec.n_moderated, rec.first_written,
                        rec.size, rec.date, rec.arrival, rec.filed_at, rec.expires,
                        rec.duplicate, rec.sender_verified};
    const long want[] = {fresh.hops, fresh.followups, fresh.n_local, fresh.n_moderated,
                         fresh.first_written, fresh.size, fresh.date, fresh.arrival,
                         fresh.filed_at, fresh.expires, fresh.duplicate, fresh.sender_verified};
    for (size_t i = 0; i < sizeof got / sizeof got[0]; i++)
        EXPECT_EQ(got[i], want[i]) << "field " << i;

    // The next article parses into the reset record as into a new one.
    linbuf_add(&rec.head, "Subject: next");
    ASSERT_EQ(parse_header(&rec), 1);
    EXPECT_STREQ(rec.slots[H_SUBJECT].value, "next");
    EXPECT_EQ(rec.slots[H_NEWSGROUPS].value, nullptr);
}

// The text in memory copies runs of body lines that lie one after the other
// at once; it must be what the stream writer puts line by line (each line to
// its first NUL and a line feed), and what article_size counts, however the
// lines lie: in one chunk, across chunks, a line moved by an append, lines
// out of order, a NUL left inside a line by an edit in place.
TEST(ArticleText, BodyInMemoryIsTheStreamText)
{
    const std::string big(LINBUF_FIRST_TEXT / 3, 'b');
    struct layout {
        const char *what;
        void (*make)(linbuf *body, const std::string &big);
    };
    const layout layouts[] = {
        {"no body", [](linbuf *, const std::string &) {}},
        {"one line", [](linbuf *b, const std::string &) { linbuf_add(b, "only"); }},
        {"one empty line", [](linbuf *b, const std::string &) { linbuf_add(b, ""); }},
        {"lines in one chunk, empty ones among them",
         [](linbuf *b, const std::string &) {
             for (const char *l : {"", "first", "", "", "x", "last", ""})
                 linbuf_add(b, l);
         }},
        {"lines across chunks",
         [](linbuf *b, const std::string &big) {
             for (int i = 0; i < 8; i++) {
                 linbuf_add(b, big.c_str());
                 linbuf_add(b, ("short " + std::to_string(i)).c_str());
             }
         }},
        {"a line moved by an append, its old copy left behind",
         [](linbuf *b, const std::string &big) {
             linbuf_add(b, "before");
             linbuf_add(b, big.c_str());
             linbuf_add(b, big.c_str());
             linbuf_add(b, "grows");
             linbuf_append(b, big.c_str(), ' ');
             linbuf_add(b, "after");
         }},
        {"a line grown in place by an append",
         [](linbuf *b, const std::string &) {
             linbuf_add(b, "one");
             linbuf_add(b, "two");
             linbuf_append(b, "more", '\t');
             linbuf_add(b, "three");
         }},
        {"lines out of order",
         [](linbuf *b, const std::string &) {
             for (const char *l : {"a", "bb", "ccc", "dddd"})
                 linbuf_add(b, l);
             std::swap(b->lines[0], b->lines[2]);
         }},
        {"a line given twice",
         [](linbuf *b, const std::string &) {
             linbuf_add(b, "same");
             linbuf_add(b, "other");
             b->lines[1] = b->lines[0];
         }},
        {"NULs left by edits in place",
         [](linbuf *b, const std::string &) {
             linbuf_add(b, "cut here")[3] = '\0';
             linbuf_add(b, "next");
             linbuf_add(b, "gone")[0] = '\0';
             linbuf_add(b, "end cut")[6] = '\0';
             linbuf_add(b, "last");
         }},
    };
    for (const layout &l : layouts) {
        SCOPED_TRACE(l.what);
        article_record rec{"peer.example"};
        linbuf_add(&rec.head, "Path: a!b");
        linbuf_add(&rec.head, "Subject: s");
        ASSERT_EQ(parse_header(&rec), 1);
        l.make(&rec.body, big);
        std::string want = "Path: a!b\nSubject: s\n\n";
        for (uint32_t i = 0; i < rec.body.count; i++)
            want += std::string(linbuf_line(&rec.body, i)) + "\n";
        std::string mem = "left from before";
        EXPECT_EQ(article_text(&rec, 0, 0, &mem), (long)want.size());
        EXPECT_TRUE(mem == want) << mem.size() << " bytes, not " << want.size();
        EXPECT_EQ(article_size(&rec, 0), (long)want.size());
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(spew_article(f, &rec, nullptr, 0, 0), (long)want.size());
        std::string streamed(want.size() + 1, '\0');
        rewind(f);
        streamed.resize(fread(streamed.data(), 1, streamed.size(), f));
        fclose(f);
        EXPECT_TRUE(streamed == want);
    }
}

// The header lines the writer makes (Xref, and a post's replaced and added
// headers) are the same in memory as on a stream, and as counted.
TEST(ArticleText, MadeHeadersInMemoryAreTheStreamText)
{
    struct head_case {
        const char *what;
        bool post;
        int xref;
        std::vector<std::pair<header_slot, const char *>> set;   // values the inspection made
        const char *want;                                        // the header written
    };
    const head_case cases[] = {
        {"xref first", false, 1, {{H_XREF, "host a.b:1 c.d:2"}},
         "Xref: host a.b:1 c.d:2\nSubject: s\nX-Other: o\nFrom: f\n"},
        {"post: replaced, added, path in front", true, 0,
         {{H_SUBJECT, "new subject"}, {H_PATH, "here!not-for-mail"}, {H_DATE, "today"},
          {H_MESSAGE_ID, "<m@here>"}, {H_ORGANIZATION, ""}},
         "Path: here!not-for-mail\nSubject: new subject\nX-Other: o\nFrom: f\nDate: today\n"
         "Organization: \nMessage-ID: <m@here>\n"},
        {"post: long value", true, 1, {{H_XREF, "h x:1"}, {H_SUMMARY, nullptr}},
         "Xref: h x:1\nSubject: s\nX-Other: o\nFrom: f\nSummary: "},
    };
    const std::string long_value(5000, 'v');
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.what);
        article_record rec{"peer.example"};
        for (const char *l : {"Subject: s", "X-Other: o", "From: f"})
            linbuf_add(&rec.head, l);
        ASSERT_EQ(parse_header(&rec), 1);
        linbuf_add(&rec.body, "body");
        rec.post = c.post;
        std::string want = c.want;
        for (const auto &[slot, value] : c.set) {
            const char *v = value ? value : long_value.c_str();
            rec.slots[slot].value = linbuf_add(&rec.values, v);
            if (!value)
                want += long_value + "\n";
        }
        want += "\nbody\n";
        std::string mem;
        EXPECT_EQ(article_text(&rec, 0, c.xref, &mem), (long)want.size());
        EXPECT_EQ(mem, want);
        EXPECT_EQ(article_size(&rec, c.xref), (long)want.size());
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(spew_article(f, &rec, nullptr, 0, c.xref), (long)want.size());
        std::string streamed(want.size() + 1, '\0');
        rewind(f);
        streamed.resize(fread(streamed.data(), 1, streamed.size(), f));
        fclose(f);
        EXPECT_EQ(streamed, want);
        std::string head;
        article_head_text(&rec, c.xref, &head);
        EXPECT_EQ(head + "\nbody\n", want);
    }
}

// The counts the writer gives with the text are what article_tally, begun at
// the place it names, counts of the text written, and the overview line made
// from the header with them is the line made from the whole text: for a
// transfer, a post's made headers, Xref, a link stub, a Lines header, and
// bodies with empty lines, dots, CRs at the ends of lines and inside them,
// translated characters, NULs left by edits in place (one after a CR), line
// feeds left so, lines across chunks and out of order, and no body at all.
TEST(ArticleText, BodyCountsAreThoseOfTheTextWritten)
{
    TempDir dir;
    const std::string big(LINBUF_FIRST_TEXT / 3, 'b');
    struct body_case {
        const char *what;
        std::vector<std::string> lines;
        void (*edit)(linbuf *body);    // nullptr: none
    };
    const body_case bodies[] = {
        {"no body", {}, nullptr},
        {"one empty line", {""}, nullptr},
        {"empty lines first, between and last", {"", "", "a", "", "b", ""}, nullptr},
        {"lines of dots", {".", "..", ".x", ". ", "."}, nullptr},
        {"CRs", {"\r", "ends in cr\r", "cr\rinside", "\r\r", "", "\rfirst", "last\r"}, nullptr},
        {"translated characters", {"ABC abc", "A\r", "xAx"},
         [](linbuf *b) {
             for (uint32_t i = 0; i < b->count; i++)
                 tran2bse(linbuf_line(b, i));
         }},
        {"NULs left by edits", {"cut here", "ab\rcd", "gone", "x\r", "end cut", "last"},
         [](linbuf *b) {
             linbuf_line(b, 0)[3] = '\0';
             linbuf_line(b, 1)[3] = '\0';    // right after the CR
             linbuf_line(b, 2)[0] = '\0';
             linbuf_line(b, 3)[1] = '\0';    // the CR is cut off
             linbuf_line(b, 4)[6] = '\0';
         }},
        {"line feeds left by edits", {"a-b", "cr-\rx", "-", "tail-", "ok\r"},
         [](linbuf *b) {
             for (uint32_t i = 0; i < b->count; i++)
                 for (char *p = linbuf_line(b, i); *p; p++)
                     if (*p == '-')
                         *p = '\n';
             linbuf_line(b, 1)[2] = '\r';
             linbuf_line(b, 1)[3] = '\n';    // "cr\r\nx"
         }},
        {"lines across chunks", {big, "short\r", big + "\r", "", big, "x"}, nullptr},
        {"lines out of order and moved", {"a\r", "bb", "", "dddd\r"},
         [](linbuf *b) {
             std::swap(b->lines[0], b->lines[2]);
             linbuf_append(b, "more\r", ' ');
             b->lines[1] = b->lines[3];
         }},
    };
    struct head_case {
        const char *what;
        std::vector<std::string> lines;
        bool post;
        int xref, link;
    };
    const head_case heads[] = {
        {"transfer", {"Path: a!b", "Subject: s\r", "From: f", "X-Other:  o  "}, false, 0, 0},
        {"folded, with Lines", {"Subject: one\n\ttwo", "Lines: 12", "References: <a@b>\n <c@d>"},
         false, 0, 0},
        {"Xref first", {"Subject: s", "Xref: old a:1", "Message-ID: <m@x>"}, false, 1, 0},
        {"post's made headers", {"Subject: s", "From: f"}, true, 1, 0},
        {"link stub", {"Subject: s", "From: f", "Message-ID: <m@x>"}, false, 0, 1},
        {"no header", {}, false, 0, 0},
        {"a header line of a CR alone", {"Subject: s", "\r", "Lines: 4", "From: f"}, false, 0, 0},
        {"values that end in a line feed", {"Subject: s\n", "X-Other: o", "Lines: \n"}, false, 1, 0},
        {"an empty line in a post's header", {"Subject: s", "", "From: f"}, true, 1, 0},
    };
    const char *formats[] = {
        nullptr,
        "Bytes\nSubject\nLines\nXref:full\nX-Other:full\nReferences\n",
    };
    write_file(dir / "chartrans", "200 65\n201 114\n");   // "A" and "r" in the base set
    ASSERT_EQ(read_chartrans((dir / "chartrans").c_str()), 0);
    for (const char *fmt : formats) {
        if (fmt)
            write_file(dir / "overview.fmt", fmt);
        ASSERT_EQ(init_overviewfmt(fmt ? (dir / "overview.fmt").c_str() : "", "-", "(none)"), 0);
        for (const head_case &h : heads) {
            for (const body_case &b : bodies) {
                SCOPED_TRACE(std::string(h.what) + ", " + b.what + (fmt ? ", format file" : ""));
                article_record rec{"peer.example"};
                for (const std::string &l : h.lines)
                    linbuf_add(&rec.head, l.c_str());
                ASSERT_EQ(parse_header(&rec), 1);
                rec.post = h.post;
                if (h.post) {
                    rec.slots[H_PATH].value = linbuf_add(&rec.values, "here!not-for-mail");
                    rec.slots[H_DATE].value = linbuf_add(&rec.values, "today");
                    rec.slots[H_SUBJECT].value = linbuf_add(&rec.values, "made\tsubject");
                }
                if (h.xref)
                    rec.slots[H_XREF].value = linbuf_add(&rec.values, "here a.b:1 c.d:2");
                rec.filed = {{"a.b", 1}, {"c.d", 2}};
                rec.first_written = 0;
                for (const std::string &l : b.lines)
                    linbuf_add(&rec.body, l.c_str());
                if (b.edit)
                    b.edit(&rec.body);
                std::string text = "left from before";
                size_t body_at = 12345;
                article_counts counts{77, 77};
                long n = article_text(&rec, h.link, h.xref, &text, &body_at, &counts);
                ASSERT_EQ(n, (long)text.size());
                std::string plain;
                EXPECT_EQ(article_text(&rec, h.link, h.xref, &plain), n);
                EXPECT_TRUE(plain == text);   // the counting leaves the text as it is
                ASSERT_LE(body_at, text.size());
                if (h.link) {
                    EXPECT_EQ(body_at, text.size());
                } else {
                    std::string head;
                    article_head_text(&rec, h.xref, &head);
                    EXPECT_TRUE(text.compare(0, body_at, head + "\n") == 0);
                }
                article_tally t(true);
                t.add(text.data() + body_at, text.size() - body_at);
                article_counts want = t.counts();
                EXPECT_EQ(counts.bytes, want.bytes);
                EXPECT_EQ(counts.body_lines, want.body_lines);
                char whole[OVERLINE_SIZE], from_counts[OVERLINE_SIZE];
                make_overline_text(text.data(), text.size(), whole);
                make_overline_text(text.data(), body_at, from_counts, &counts);
                EXPECT_STREQ(from_counts, whole);
            }
        }
    }
    write_file(dir / "chartrans", "65 65\n");
    EXPECT_EQ(read_chartrans((dir / "chartrans").c_str()), 0);   // back to no translation
    init_overviewfmt("", "", "(none)");
}
