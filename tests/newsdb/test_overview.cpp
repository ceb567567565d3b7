// Overview format, line building and the overview store with its ".overview"
// files, over a real group index and active store in a temporary spool; and
// filings, range reads and flushes on threads of their own at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/overfmt.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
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
        ASSERT_EQ(init_groupindex(over.c_str(), 0), 0);
        ASSERT_EQ(init_active(news.c_str()), 0);
    }
    void TearDown() override
    {
        exit_overview();
        exit_active();
        exit_groupindex();
        debug_overview(0);
        load_overviewfmt(nullptr);
    }
    // Active file lines, then the store (budget: bytes of waiting lines, 0 default).
    void start(const std::string &groups, long long budget = 0, const std::string &fmt = "",
               const char *missing = "")
    {
        write_file(active, groups);
        ASSERT_GT(load_active(active.c_str()), 0);
        ASSERT_EQ(init_overview(fmt.c_str(), missing, budget), 0);
    }
    // A restart of the stores below the server: everything read from disk again.
    void restart()
    {
        exit_overview();
        exit_active();
        exit_groupindex();
        set_newsdir(news.c_str());
        ASSERT_EQ(init_groupindex(over.c_str(), 0), 0);
        ASSERT_EQ(init_active(news.c_str()), 0);
        ASSERT_GT(load_active(active.c_str()), 0);
        ASSERT_EQ(init_overview("", "", 0), 0);
    }
    // An article filed as the server files one: its file, its index entry,
    // then (line given) the line made at filing.
    void filed(const std::string &group, int n, const char *line = nullptr,
               const std::string &subject = "")
    {
        art(group, n, subject);
        ASSERT_EQ(filed_active(group.c_str(), n, 1000 + n), 0);
        if (line) {
            ASSERT_EQ(filed_overview(group.c_str(), n, line), 0);
        }
    }
    void gone(const std::string &group, int n)
    {
        ASSERT_EQ(removed_overview(group.c_str(), n, spool_removal::now_logged), 0);
    }
    // The article numbers of a group's overview file, in file order.
    std::string file_numbers(const std::string &dir)
    {
        std::string text = read_file(ovfile(dir)), out;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            out += (out.empty() ? "" : " ") + text.substr(at, text.find('\t', at) - at);
            at = end + 1;
        }
        return out;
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
    // The line of one article as a range of one serves it, or "<-1>"; *rc
    // (when given) 1 when the line was built now (the overview trace tells,
    // which this turns on), 0 when it was stored, -1 when there is none.
    std::string line(const char *group, long n, int field = 0, int *rc = nullptr)
    {
        debug_overview(1);
        std::string built = "Fake overview " + std::string(group) + ":" + std::to_string(n);
        auto times_built = [&] {
            int k = 0;
            for (const std::string &t : logged.texts())
                k += t == built;
            return k;
        };
        int before = times_built();
        overview_range r;
        int got = get_overrange(group, n, n, field, 1, &r);
        int result = got == 1 && r.numbers[0] == n ? (times_built() > before ? 1 : 0) : -1;
        if (rc)
            *rc = result;
        return result < 0 ? "<-1>" : std::string(r.text.data() + r.starts[0]);
    }
    // alt.test afresh with the articles and the ".overview" text (the files
    // of the last use closed first), its index made from them.
    void use_file(const std::vector<int> &articles, const std::string &text)
    {
        flush_overview();
        exit_groupindex();
        remove_tree(news);
        remove_tree(over);
        for (int n : articles)
            art("alt.test", n);
        write_file(ovfile("alt/test"), text);
        set_newsdir(news.c_str());
        ASSERT_EQ(init_groupindex(over.c_str(), 0), 0);
    }
    // A walk's runs as " {line|line...}", each line checked to end in LF.
    static void add_runs(void *ctx, const char *text, const uint32_t *lens, size_t count)
    {
        std::string *o = (std::string *)ctx;
        *o += " {";
        for (size_t i = 0; i < count; i++) {
            *o += (i ? "|" : "") + std::string(text, lens[i]);
            EXPECT_EQ(text[lens[i]], '\n');
            text += lens[i] + 1;
        }
        *o += "}";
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
        int n = groupindex_numbers(group, &nums);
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
        // Bytes is the size as sent (a Bytes header is not taken), Lines the
        // article's own header.
        {nullptr, "", "Subject: s\nFrom: f\nDate: d\nMessage-ID: <m>\nReferences: <r>\nBytes: 10\nLines: 2\n\nb\n",
         "s\tf\td\t<m>\t<r>\t90\t2"},
        {nullptr, "", "from:\t f\r\nSUBJECT:   s\r\nLines: 2\r\n\r\n", "s\tf\t\t\t\t36\t2"},
        // Without a Lines header, the body lines: a CR before an LF is not
        // sent twice, another CR is sent; a last line without its line end
        // is sent with CR LF; an empty Lines header counts as none.
        {nullptr, "", "Subject: s\n\n\nline\r\ncr\rin\nlast", "s\t\t\t\t\t35\t4"},
        {nullptr, "", "Subject: s\nLines:\n\nb\n", "s\t\t\t\t\t25\t1"},
        // No empty line: the sender adds one, and there is no body (a last
        // line without its line end gives no value).
        {nullptr, "", "Subject: s\nFrom: f", "s\t\t\t\t\t23\t0"},
        {"Subject\nBytes:full\nLines\n", "", "Subject: s\n\nb\n", "s\tBytes: 17\t1"},
        {"Subject\nFrom\nXref:full\n", "", "Xref: host a.b:1\nFrom: f\nSubject: s\n\n", "s\tf\tXref: host a.b:1"},
        {"Subject\nXref:FULL\n", "-", "Subject: s\n\n", "s\tXref: -"},
        {"Subject\nXref: full\n", "", "Subject: s\nXref: h a:1\n\n", "s\th a:1"},
        {"Subject\nFrom\n", "", "Subject: first\nSubject: second\nFrom: f\n\n", "first\tf"},
        // A folded header is joined as it stands, its TABs made blanks; a
        // line without a colon is passed over and ends the fold before it.
        {"Subject\nFrom\n", "-", "Subject: s\n  folded without colon\nFrom: f\n\n", "s  folded without colon\tf"},
        {"Subject\nReferences\nFrom\n", "-", "X-Before: x\n\tnot taken\nReferences: <a@x>\n\t<b@x>\t<c@x>\n <d@x>\nSubject:\n\tfolded at once\nFrom: f\n\n",
         "folded at once\t<a@x> <b@x> <c@x> <d@x>\tf"},
        {"Subject\nFrom\n", "-", "Subject: s\nno colon\n folded\nFrom: f\n\n", "s\tf"},
        {"Subject\nFrom\n", "-", "Subject: s\n  folded: here\n\tagain\nno colon\nFrom: f\n  x\n\n",
         "s  folded: here again\tf  x"},
        {"Subject\nFrom\n", "", "Subject: s\n\nFrom: in body\n", "s\t"},
        // A name is matched whole in any case, whatever other names share
        // its length or first letter; bytes that differ only in the case bit
        // but are no letters differ.
        {"Subject\nFrom\nDate\n", "-", "PATH: p\ndATE: d\nFrom:: f\nfROM: f\nsUBJECT: s\nSubjects: x\n\n",
         "s\t: f\td"},
        {"@x\n1st\nReferences\n", "-", "`x: no\n@X: yes\n1ST: one\nNewsgroups: n\nreferences: r\n\n",
         "yes\tone\tr"},
        {"Subject\n", "-", "Subjec: no\nSubject\t: no\n\n", "-"},
    };
    write_file(tmp / "fmt", "");
    for (const Case &c : cases) {
        if (c.fmt)
            write_file(tmp / "fmt", c.fmt);
        set_newsdir(news.c_str());
        init_overviewfmt(c.fmt ? (tmp / "fmt").c_str() : "", c.missing, "(none)");
        write_file(news + "/alt/test/1", c.article);
        char buf[OVERLINE_SIZE];
        EXPECT_STREQ(make_overline("alt.test", 1, buf), c.line) << c.article;
        char from_text[OVERLINE_SIZE];
        make_overline_text(c.article, strlen(c.article), from_text);
        EXPECT_STREQ(from_text, c.line) << c.article;
    }
    load_overviewfmt(nullptr);
    EXPECT_EQ(overview_items(), 7);
    EXPECT_EQ(overview_index("message-id"), 4);
    EXPECT_EQ(overview_index("Xref"), 0);

    // A long header line is read to its end: the fields after it keep their
    // values, and when the values together exceed the line (as long as XOVER
    // sends whole), the longest are cut alike and every other field stays whole.
    set_newsdir(news.c_str());
    init_overviewfmt("", "", "(none)");
    const std::string path(12891, 'p'), refs(9000, 'r'), big(7000, 's');
    struct Long { const char *what; std::string article; std::string line; };
    const Long longs[] = {
        {"long Path", "Path: " + path + "\nSubject: s\nFrom: f\nDate: d\nMessage-ID: <m>\nLines: 1\n\nb\n",
         "s\tf\td\t<m>\t\t12961\t1"},
        {"long References", "Subject: s\nReferences: " + refs + "\nBytes: 9\nLines: 2\nMessage-ID: <m>\n\n",
         "s\t\t\t<m>\t" + refs.substr(0, OVERLINE_BUILT_MAX - 15) + "\t9065\t2"},
        {"two long values", "Subject: " + big + "\nFrom: " + big + "\nLines: 3\n\n",
         big.substr(0, 3955) + "\t" + big.substr(0, 3955) + "\t\t\t\t14031\t3"},
        {"CR LF lines", "Path: " + path + "\r\nSubject: s\r\n\r\n", "s\t\t\t\t\t12913\t0"},
    };
    for (const Long &c : longs) {
        write_file(news + "/alt/test/2", c.article);
        char buf[OVERLINE_SIZE + 16];
        memset(buf, '#', sizeof buf);
        make_overline("alt.test", 2, buf);
        EXPECT_EQ(std::string(buf), c.line) << c.what;
        EXPECT_EQ(buf[OVERLINE_SIZE], '#') << c.what;
        char from_text[OVERLINE_SIZE];
        make_overline_text(c.article.data(), c.article.size(), from_text);
        EXPECT_STREQ(from_text, buf) << c.what;
    }
    // A cut never splits a UTF-8 character.
    std::string accents;
    for (int i = 0; i < 5000; i++)
        accents += "\xc3\xa9";
    write_file(news + "/alt/test/2", "Subject: " + accents + "\nLines: 1\n\n");
    char buf[OVERLINE_SIZE];
    make_overline("alt.test", 2, buf);
    std::string got = buf, subject = got.substr(0, got.find('\t'));
    EXPECT_EQ(got.substr(got.find('\t')), "\t\t\t\t\t10023\t1");
    EXPECT_EQ(subject.size() % 2, 0u);
    EXPECT_EQ(subject, accents.substr(0, subject.size()));
    EXPECT_EQ(subject.size(), (size_t)OVERLINE_BUILT_MAX - 6 - 5 - 1);

    // A refused group name opens no file, even one that exists.
    write_file(tmp / "1", "Subject: outside\n\n");
    set_newsdir(news.c_str());
    init_overviewfmt("", "?", "(none)");
    EXPECT_STREQ(make_overline("..", 1, buf), "?\t?\t?\t?\t?\t?\t?");
}

// Header names meet the format's items in any case however the names fall
// together: names of one length whose first bytes share their low bits,
// names of 2 to 17 bytes that differ in their first, middle or last bytes,
// an empty name, an item named twice (the first takes the value), and a
// format of more items than are looked up at once. The line is the same from
// the file, from the whole text, and from the header with the body's counts
// given apart, a NUL in the header line or not.
TEST_F(Over, NamesMeetTheirItemsHoweverTheyFallTogether)
{
    std::string many_fmt, many_article = "x-5: five\nSUBJECT: s\nX-69: last\n\n", many_line;
    for (int i = 0; i < 70; i++) {
        many_fmt += "X-" + std::to_string(i) + "\n";
        many_line += i == 5 ? "five\t" : i == 69 ? "last\t" : "-\t";
    }
    many_fmt += "Subject\nsubject\n";
    many_line += "s\t-";
    struct Case { std::string fmt, article, line; };
    const Case cases[] = {
        {"Ax\n!x\nAbcdefghi\nAbcdefghij\nAbcdefghijklmnopq\n",
         "!X: bang\nax: a\nABCDEFGHI: nine\nAbcdefghiJ: ten\nabcdefghijklmnopQ: seventeen\n\n",
         "a\tbang\tnine\tten\tseventeen"},
        {"Abcdefghi\nAbcdefghijklmnopq\nAbcd\n",
         "!bcdefghi: no\nAbcdefghj: no\nAbcdefghizklmnopq: no\nAbcdefghijklmnopr: no\nAbce: no\n"
         "Abcdefghijklmnopq\t: no\nAbcdefghijklmnoPq: yes\nABCD: four\n\n",
         "-\tyes\tfour"},
        {"Abcde\nAbcdefg\nAbc\n", "Abcdx: no\nAbcdefx: no\nAbx: no\nABCDE: five\nabcdefg: seven\naBc: 3\n\n",
         "five\tseven\t3"},
        {"Subject\nsubject\nSUBJECT\n", "subject: s\nSubject: t\n\n", "s\t-\t-"},
        {"Subject\n:full\nFrom\n", "From: f\n: empty name\nSubject: s\n\n", "s\t: empty name\tf"},
        {"Path\nDate\nFrom\nLines\n", "PATH: p\nFROM: f\nfrom: g\nLINES: 3\n\nb\n", "p\t-\tf\t3"},
        {many_fmt, many_article, many_line},
        {"", std::string("Subject\0x: a\nFrom: f\0tail\nDate\0: d\n\nb\n", 38), "a\tf\td\t-\t-\t43\t1"},
    };
    set_newsdir(news.c_str());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.article);
        write_file(tmp / "fmt", c.fmt);
        init_overviewfmt((tmp / "fmt").c_str(), "-", "(none)");
        write_file(news + "/alt/test/1", c.article);
        char from_file[OVERLINE_SIZE], whole[OVERLINE_SIZE], apart[OVERLINE_SIZE];
        EXPECT_EQ(make_overline("alt.test", 1, from_file), c.line);
        EXPECT_STREQ(make_overline_text(c.article.data(), c.article.size(), whole), c.line.c_str());
        size_t body = c.article.find("\n\n") + 2;
        article_tally t(true);
        t.add(c.article.data() + body, c.article.size() - body);
        article_counts counts = t.counts();
        EXPECT_STREQ(make_overline_text(c.article.data(), body, apart, &counts), c.line.c_str());
    }
    load_overviewfmt(nullptr);
    init_overviewfmt("", "", "(none)");
}

// The counts of an article as sent, by their definition: each line with CR
// LF for its line end (a CR before the LF not sent twice), an unfinished
// last line with CR LF added, the empty line added when the header has none.
static article_counts sent_counts(const std::string &text, bool in_body)
{
    article_counts c;
    for (size_t i = 0; i < text.size();) {
        size_t nl = text.find('\n', i);
        if (nl == std::string::npos) {
            c.bytes += (long long)(text.size() - i) + 2;
            c.body_lines += in_body;
            break;
        }
        std::string content = text.substr(i, nl - i);
        c.bytes += (long long)content.size() - (!content.empty() && content.back() == '\r') + 2;
        if (in_body)
            c.body_lines++;
        else if (content.empty() || content == "\r")
            in_body = true;
        i = nl + 1;
    }
    c.bytes += in_body ? 0 : 2;
    return c;
}

TEST(Tally, CountsTheSameInAnyPieces)
{
    const std::string texts[] = {
        "Subject: s\n\nb\n", "Subject: s\r\n\r\nline\r\ncr\rin\r\n\r\n\nlast\r",
        "H: v\r\n\r\n\r\r\n\r\n", "no header end\r\nstill header", "\n\n\n", "\r\n", "\r",
        "a\r\r\n\n\rb\n", "",
    };
    for (const std::string &text : texts) {
        for (bool body : {false, true}) {
            SCOPED_TRACE(text + (body ? " (body)" : ""));
            article_counts want = sent_counts(text, body);
            // Whole, in two pieces cut anywhere, and a byte at a time.
            for (size_t cut = 0; cut <= text.size() + 1; cut++) {
                article_tally t(body);
                if (cut <= text.size()) {
                    t.add(text.data(), cut);
                    t.add(text.data() + cut, text.size() - cut);
                } else {
                    for (char ch : text)
                        t.add(&ch, 1);
                }
                article_counts got = t.counts();
                EXPECT_EQ(got.bytes, want.bytes) << cut;
                EXPECT_EQ(got.body_lines, want.body_lines) << cut;
            }
        }
    }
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

TEST_F(Over, BuiltWhenAskedForThenStored)
{
    for (int n = 1; n <= 3; n++)
        art("alt.test", n);
    start("alt.test 3 1 y\n");
    const std::string l3 = "s3\tf\td\t<3@x>\t\t68\t1";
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
    EXPECT_EQ(line("alt.test", 3, 5), "(none)");
    EXPECT_EQ(line("alt.test", 3, 6), "68");
    EXPECT_EQ(line("alt.test", 7, 0, &rc), "<-1>");
    // Stored at once, one line per article, and found again after a restart.
    EXPECT_EQ(read_file(ovfile("alt/test")),
              "3\t" + l3 + "\n2\ts2\tf\td\t<2@x>\t\t68\t1\n1\ts1\tf\td\t<1@x>\t\t68\t1\n");
    restart();
    logged.clear();
    debug_overview(1);
    EXPECT_EQ(range("alt.test", 1, 9, 1), "1=s1 2=s2 3=s3");
    EXPECT_EQ(logged.count("Fake overview"), 0);

    // A range built at once is stored in article order.
    for (int n = 1; n <= 3; n++)
        art("alt.other", n);
    char name[] = "alt.other";
    ASSERT_EQ(add_active(name, 1, 3, 'y', nullptr, nullptr), 0);
    EXPECT_EQ(range("alt.other", 1, 9, 1), "1=s1 2=s2 3=s3");
    EXPECT_EQ(file_numbers("alt/other"), "1 2 3");
}

// An index made from a directory listing takes the places of the lines its
// ".overview" already holds; lines it cannot use are made anew when asked for.
TEST_F(Over, ExistingFileLinesAreTaken)
{
    struct Case {
        std::vector<int> articles;
        const char *file;
        int ask;             // article asked for
        const char *answer;
        int made;            // lines made for the whole group's range
    };
    const Case cases[] = {
        {{3, 4, 5}, "1\tL1\n2\tL2\n3\tL3\n4\tL4\n5\tL5\n", 3, "L3", 0},
        {{3, 4}, "4\tL4\n3\tL3\n", 4, "L4", 0},
        {{3, 5}, "3\tL3\n4\tL4\n5\tL5\n", 5, "L5", 0},
        {{1}, "1\tA\n1\tB\n", 1, "B", 0},
        {{1, 2}, "1\tL1\nno tab here\n2\tL2\n", 2, "L2", 0},
        {{1, 2}, "1\tL1\r\n2\tL2\n", 2, "L2", 1},         // a CR line is made again
        {{1, 2}, "1\tL1\n2\tL", 1, "L1", 1},              // so is an unfinished one
        {{1, 2, 3}, "", 2, "s2\tf\td\t<2@x>\t\t68\t1", 3},
    };
    start("alt.test 9 1 y\n");
    debug_overview(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        use_file(c.articles, c.file);
        int rc;
        EXPECT_EQ(line("alt.test", c.ask, 0, &rc), c.answer);
        logged.clear();
        range("alt.test", 1, 9);
        EXPECT_EQ(logged.count("Fake overview"), c.made - (rc == 1 ? 1 : 0));
        logged.clear();
        range("alt.test", 1, 9);
        EXPECT_EQ(logged.count("Fake overview"), 0);   // all stored now
    }
}

// A walk that takes stored lines in runs gives every article the line that
// a copying range gives it, whatever the file holds: numbers of every width
// (and across a change of width), numbers written otherwise, lines of other
// articles, short or unfinished ones, a NUL, a CR.
TEST_F(Over, RunsGiveTheLinesACopyingRangeGives)
{
    struct Case {
        const char *what;
        std::vector<int> articles;
        std::string file;
    };
    auto lines_of = [](std::vector<int> numbers) {
        std::string text;
        for (int n : numbers)
            text += std::to_string(n) + "\tline " + std::to_string(n) + "\n";
        return text;
    };
    const Case cases[] = {
        {"plain", {1, 2, 3}, lines_of({1, 2, 3})},
        {"widths", {8, 9, 10, 11, 98, 99, 100, 101},
         lines_of({8, 9, 10, 11, 98, 99, 100, 101})},
        {"leading zero", {1, 2, 3}, "1\ta\n02\tb\n3\tc\n"},
        {"other article", {1, 2, 3}, "1\ta\n3\tb\n3\tc\n"},
        {"no tab", {1, 2}, "1\ta\n2 b\n"},
        {"number alone", {1, 2, 3}, "1\ta\n2\t\n3\n"},
        {"short", {1, 2}, "1\n2\tb\n"},
        {"unfinished", {1, 2}, "1\ta\n2\tb"},
        {"nul", {1, 2, 3}, std::string("1\ta\n2\tb\0b\n3\tc\n", 13)},
        {"cr", {1, 2, 3}, "1\ta\n2\tb\r\n3\tc\n"},
        {"digits after", {1, 12}, "12\ta\n1\tb\n"},
    };
    start("alt.test 9 1 y\n");
    auto each = [](void *ctx, int32_t number, std::string_view line, size_t) {
        *(std::string *)ctx += " " + std::to_string(number) + "=" + std::string(line);
    };
    auto runs = [](void *ctx, const char *text, const uint32_t *lens, size_t count) {
        for (size_t i = 0; i < count; i++) {
            std::string whole(text, lens[i]);
            size_t tab = whole.find('\t');
            *(std::string *)ctx += " " + whole.substr(0, tab) + "=" + whole.substr(tab + 1);
            text += lens[i] + 1;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        use_file(c.articles, c.file);
        std::string walked;
        int32_t next = 0;
        EXPECT_EQ(walk_overrange("alt.test", 1, 200, 0, 100, each, &walked, &next, runs),
                  (int)c.articles.size());
        use_file(c.articles, c.file);
        overview_range r;
        ASSERT_EQ(get_overrange("alt.test", 1, 200, 0, 100, &r), (int)c.articles.size());
        std::string copied;
        for (size_t i = 0; i < r.numbers.size(); i++)
            copied += " " + std::to_string(r.numbers[i]) + "=" + (r.text.data() + r.starts[i]);
        EXPECT_EQ(walked, copied);
    }
}

// A walk hands over each stored line with the "number TAB" before it when
// that is written as the number's own text, so that it may be sent as it
// lies; a number written otherwise, a line made now and a field have none.
TEST_F(Over, WalkTellsTheStoredNumberBeforeALine)
{
    start("alt.test 9 1 y\n");
    exit_groupindex();
    for (int n : {1, 2, 3, 4, 10, 11, 12})
        art("alt.test", n);
    write_file(ovfile("alt/test"), "1\tL1\n02\tL2\n0003\tL3\n10\tLong10\n11\tLong11\n12\tLong12\n");
    ASSERT_EQ(init_groupindex(over.c_str(), 0), 0);
    auto walk = [](int field) {
        std::string out;
        auto each = [](void *ctx, int32_t number, std::string_view line, size_t stored) {
            std::string *o = (std::string *)ctx;
            *o += (o->empty() ? "" : " ") + std::to_string(number) + "=[" +
                  std::string(line.data() - stored, stored) + "]" + std::string(line);
        };
        int32_t next = 0;
        EXPECT_EQ(walk_overrange("alt.test", 1, 12, field, 100, each, &out, &next), 7);
        return out;
    };
    EXPECT_EQ(walk(0), "1=[1\t]L1 2=[]L2 3=[]L3 4=[]s4\tf\td\t<4@x>\t\t68\t1 10=[10\t]Long10 "
                       "11=[11\t]Long11 12=[12\t]Long12");
    EXPECT_EQ(walk(1), "1=[]L1 2=[]L2 3=[]L3 4=[]s4 10=[]Long10 11=[]Long11 12=[]Long12");

    // Asked for runs, the lines a walk gave with their number come in runs
    // of those that lie one after the other, in the range's order (4's line,
    // made by the first walk, now lies at the file's end); a field walk has
    // none.
    std::string out;
    auto each = [](void *ctx, int32_t number, std::string_view line, size_t stored) {
        *(std::string *)ctx += " " + std::to_string(number) + "=" + std::to_string(stored) + ":" +
                               std::string(line.substr(0, 3));
    };
    auto runs = add_runs;
    int32_t next = 0;
    EXPECT_EQ(walk_overrange("alt.test", 1, 12, 0, 100, each, &out, &next, runs), 7);
    EXPECT_EQ(out, " {1\tL1} 2=0:L2 3=0:L3 {4\ts4\tf\td\t<4@x>\t\t68\t1} {10\tLong10|11\tLong11|12\tLong12}");
    out.clear();
    EXPECT_EQ(walk_overrange("alt.test", 1, 12, 1, 100, each, &out, &next, runs), 7);
    EXPECT_EQ(out, " 1=0:L1 2=0:L2 3=0:L3 4=0:s4 10=0:Lon 11=0:Lon 12=0:Lon");

    // A line that no longer holds its article's number ends the run before it.
    std::string text = read_file(ovfile("alt/test"));
    size_t at = text.find("\n11\tLong11\n");
    ASSERT_NE(at, std::string::npos);
    text.replace(at + 1, 2, "13");
    ASSERT_EQ(text.compare(0, 5, "1\tL1\n"), 0);
    text[0] = '2';                          // and a short line
    write_file(ovfile("alt/test"), text);
    out.clear();
    EXPECT_EQ(walk_overrange("alt.test", 10, 12, 0, 100, each, &out, &next, runs), 3);
    EXPECT_EQ(out, " {10\tLong10} 11=0:s11 {12\tLong12}");
    out.clear();
    EXPECT_EQ(walk_overrange("alt.test", 1, 1, 0, 100, each, &out, &next, runs), 1);
    EXPECT_EQ(out, " 1=0:s1\t");
}

// A place that no longer holds its article's line (the file replaced from
// outside) gives the line made anew, never another article's line.
TEST_F(Over, ChangedFileGivesLinesMadeAnew)
{
    start("alt.test 0 1 y\n");
    filed("alt.test", 1, "first");
    filed("alt.test", 2, "second");
    EXPECT_EQ(range("alt.test", 1, 2), "1=first 2=second");
    write_file(ovfile("alt/test"), "2\tsecond\n1\tfirst\n");
    EXPECT_EQ(range("alt.test", 1, 2, 1), "1=s1 2=s2");
    remove_tree(ovfile("alt/test"));
    restart();
    EXPECT_EQ(range("alt.test", 2, 2, 1), "2=s2");

    // Zeros where a line's bytes were (a write lost with the machine's power):
    // the line is made anew, not sent with them.
    filed("alt.test", 3, "third");
    EXPECT_EQ(range("alt.test", 3, 3), "3=third");
    std::string text = read_file(ovfile("alt/test"));
    size_t at = text.find("third");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, std::string(5, '\0'));
    write_file(ovfile("alt/test"), text);
    EXPECT_EQ(range("alt.test", 3, 3, 1), "3=s3");
}

TEST_F(Over, EmptyGroupAndMissingFile)
{
    art("alt.full", 1);
    start("alt.empty 0 1 y\nalt.full 1 1 y\n");
    int rc;
    EXPECT_EQ(line("alt.empty", 1, 0, &rc), "<-1>");
    EXPECT_EQ(range("alt.empty", 1, 9), "");
    // A group without an overview file is normal: no error line for it.
    EXPECT_EQ(line("alt.full", 1, 0, &rc), "s1\tf\td\t<1@x>\t\t68\t1");
    EXPECT_EQ(rc, 1);
    for (auto &l : logged.records())
        EXPECT_GT(l.first, LOG_ERR) << l.second;
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_FALSE(file_exists(ovfile("alt/empty")));
    EXPECT_TRUE(file_exists(ovfile("alt/full")));
    // A refused group name has no index: nothing to read, nothing touched.
    EXPECT_EQ(line("alt..x", 1), "<-1>");
    EXPECT_EQ(range("alt..x", 1, 9), "");
}

// Lines made at filing wait in memory, are served from there (placed in the
// file first), reach the file in article order, and go when their article
// goes; counts follow the filings and removals at once.
TEST_F(Over, FiledLinesWaitThenJoinTheFile)
{
    art("alt.test", 1);
    start("alt.test 1 1 y\nalt.late 0 1 y\nalt.odd 0 1 y\n");
    debug_overview(1);
    EXPECT_EQ(active_of("alt.test"), "1 1 1");
    for (int n : {2, 4, 3})                    // filings end in any order
        filed("alt.test", n, ("line " + std::to_string(n)).c_str());
    EXPECT_EQ(active_of("alt.test"), "4 1 4");
    EXPECT_FALSE(file_exists(ovfile("alt/test")));
    logged.clear();
    EXPECT_EQ(range("alt.test", 1, 9), "1=s1\tf\td\t<1@x>\t\t68\t1 2=line 2 3=line 3 4=line 4");
    EXPECT_EQ(logged.count("Fake overview"), 1);   // only the article filed before
    EXPECT_EQ(file_numbers("alt/test"), "2 3 4 1");

    // An append that a killed process left unfinished is cut off first.
    std::filesystem::create_directories(over + "/alt/late");
    write_file(ovfile("alt/late"), "0\tcut sh");
    filed("alt.late", 1, "late one");
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(read_file(ovfile("alt/late")), "1\tlate one\n");

    // A removed article's waiting line goes with it.
    filed("alt.test", 5, "line 5");
    filed("alt.test", 6, "line 6");
    gone("alt.test", 5);
    gone("alt.test", 1);
    EXPECT_EQ(active_of("alt.test"), "4 2 6");
    EXPECT_EQ(range("alt.test", 1, 9, 0, 2), "2=line 2 3=line 3 next 4");
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(file_numbers("alt/test"), "2 3 4 1 6");

    // Lines that cannot be appended are logged and made again when asked for.
    filed("alt.odd", 1, "filed odd", "odd");
    ASSERT_EQ(mkdir(ovfile("alt/odd").c_str(), 0755), 0);
    logged.clear();
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(logged.count("Overview of alt.odd: "), 1);
    int rc;
    EXPECT_EQ(line("alt.odd", 1, 1, &rc), "odd");
    EXPECT_EQ(rc, 1);
}

// Waiting lines of numbers of every width reach the file as "number TAB
// line" LF, empty lines too, and come back whole in one run, the numbers
// counted up across each change of width.
TEST_F(Over, WaitingLinesOfEveryWidthJoinTheFileAsWritten)
{
    start("alt.wide 0 1 y\n");
    std::vector<int> numbers;
    for (int from : {1, 95, 995, 9995, 99995})
        for (int n = from; n < from + 11; n++)
            numbers.push_back(n);
    std::string want_file, want_walk;
    for (int n : numbers) {
        std::string text = n % 7 == 0 ? "" : "line " + std::string((size_t)(n % 13), 'x');
        filed("alt.wide", n, text.c_str());
        want_file += std::to_string(n) + "\t" + text + "\n";
        want_walk += (want_walk.empty() ? "" : "|") + std::to_string(n) + "\t" + text;
    }
    ASSERT_EQ(flush_overview(), 0);
    EXPECT_EQ(read_file(ovfile("alt/wide")), want_file);
    std::string out;
    auto each = [](void *ctx, int32_t number, std::string_view, size_t) {
        *(std::string *)ctx += " made " + std::to_string(number);
    };
    int32_t next = 0;
    EXPECT_EQ(walk_overrange("alt.wide", 1, 200000, 0, 100, each, &out, &next, add_runs),
              (int)numbers.size());
    EXPECT_EQ(out, " {" + want_walk + "}");
    EXPECT_EQ(next, 0);
}

// Waiting lines reach the file in article order whatever order their
// filings ended in: in order, crossing a little as parallel filings do,
// reversed, shuffled.
TEST_F(Over, WaitingLinesAreAppendedInOrderFromAnyFilingOrder)
{
    const int many = 600;
    std::vector<int> ascending;
    for (int n = 1; n <= many; n++)
        ascending.push_back(n);
    std::vector<int> crossing;                    // eight filers, each a little behind the last
    for (int n = 1; n <= many; n += 8)
        for (int k = 7; k >= 0; k--)
            if (n + k <= many)
                crossing.push_back(n + k);
    std::vector<int> reversed(ascending.rbegin(), ascending.rend());
    std::vector<int> shuffled = ascending;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<int> swapped = ascending;         // every pair out of order
    for (size_t i = 0; i + 1 < swapped.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    const std::pair<const char *, std::vector<int>> orders[] = {
        {"ascending", ascending}, {"crossing", crossing}, {"reversed", reversed},
        {"shuffled", shuffled}, {"swapped", swapped},
    };
    std::string want;
    for (int n : ascending)
        want += (want.empty() ? "" : " ") + std::to_string(n);
    std::string groups;
    for (size_t g = 0; g < std::size(orders); g++)
        groups += "alt.o" + std::to_string(g) + " 0 1 y\n";
    start(groups);
    for (size_t g = 0; g < std::size(orders); g++) {
        SCOPED_TRACE(orders[g].first);
        std::string group = "alt.o" + std::to_string(g);
        for (int n : orders[g].second)
            filed(group, n, ("line " + std::to_string(n)).c_str());
        ASSERT_EQ(flush_overview(), 0);
        EXPECT_EQ(file_numbers("alt/o" + std::to_string(g)), want);
        EXPECT_EQ(range(group.c_str(), 299, 301), "299=line 299 300=line 300 301=line 301");
    }
}

// Many lines of one group go to its file on the way, in order; so do the
// lines of many groups once they pass the budget.
TEST_F(Over, WaitingLinesGoOutOnTheWay)
{
    start("alt.many 0 1 y\n", 64 * 1024);
    const int many = 1500;
    for (int n = 1; n <= many; n++)
        filed("alt.many", n, ("m" + std::to_string(n)).c_str());
    EXPECT_TRUE(file_exists(ovfile("alt/many")));
    logged.clear();
    debug_overview(1);
    EXPECT_EQ(range("alt.many", many - 1, many + 5), "1499=m1499 1500=m1500");
    EXPECT_EQ(range("alt.many", 1024, 1026), "1024=m1024 1025=m1025 1026=m1026");
    EXPECT_EQ(logged.count("Fake overview"), 0);

    const std::string big(1000, 'b');
    for (int g = 0; g < 100; g++) {
        std::string name = "alt.g" + std::to_string(g);
        char buf[32];
        snprintf(buf, sizeof buf, "%s", name.c_str());
        ASSERT_EQ(add_active(buf, 1, 0, 'y', nullptr, nullptr), 0);
        filed(name, 1, big.c_str());
    }
    int on_disk = 0;
    for (int g = 0; g < 100; g++)
        on_disk += file_exists(ovfile("alt/g" + std::to_string(g)));
    EXPECT_GT(on_disk, 30);   // the budget of 32 KiB of waiting lines was passed
}

// The counts and lines of a group stay right across a restart of the stores
// below the server.
TEST_F(Over, CountsAndLinesOutlastARestart)
{
    start("alt.test 0 1 y\n");
    for (int n = 1; n <= 5; n++)
        filed("alt.test", n, ("line " + std::to_string(n)).c_str());
    gone("alt.test", 2);
    EXPECT_EQ(inc_active("alt.test"), 6);        // its filing fails: no file, no news
    ASSERT_EQ(save_active(active.c_str(), 0), 0);
    restart();
    EXPECT_EQ(active_of("alt.test"), "4 1 5");
    EXPECT_EQ(range("alt.test", 1, 9), "1=line 1 3=line 3 4=line 4 5=line 5");
    EXPECT_EQ(inc_active("alt.test"), 7);
    EXPECT_EQ(listed("alt.test"), (std::vector<int32_t>{1, 3, 4, 5}));
}

// Filings on two threads, each appending the lines of its own group (many
// waiting lines against a small budget, so that filings append lines of
// both groups), while two threads read ranges of both groups and another
// flushes (which closes the files no call uses, so that they are opened
// again): every range holds only filed articles, ascending, each with its
// own line, and once the threads are done each group serves every line. The
// ThreadSanitizer build runs it too: the store reads its count of groups
// with waiting lines and a file's descriptor beside their locks.
TEST_F(Over, FilingsReadsAndFlushesSideBySide)
{
    const int groups = 2, each = 600;
    start("alt.model 0 1 y\nalt.t0 0 1 y\nalt.t1 0 1 y\n", 16 * 1024);
    // The lines the articles make (the same in every group): a line read
    // while its filing is under way is made from the article, and is the
    // same line.
    std::map<int, std::string> lines;
    for (int n = 1; n <= each; n++) {
        art("alt.model", n);
        char buf[OVERLINE_SIZE];
        lines[n] = make_overline("alt.model", n, buf);
    }
    // Each group's first article filed beforehand, so that its index is there.
    for (int g = 0; g < groups; g++)
        filed("alt.t" + std::to_string(g), 1, lines[1].c_str());
    std::atomic<int> filing{groups}, faults{0}, served{0};
    std::vector<std::thread> threads;
    for (int g = 0; g < groups; g++)
        threads.emplace_back([&, g] {
            std::string group = "alt.t" + std::to_string(g);
            for (int n = 2; n <= each; n++) {
                art(group, n);
                if (filed_active(group.c_str(), n, 1000 + n) != 0 ||
                    filed_overview(group.c_str(), n, lines[n].c_str()) != 0)
                    faults++;
            }
            filing--;
        });
    for (int r = 0; r < 2; r++)
        threads.emplace_back([&, r] {
            for (int round = 0; filing.load() > 0; round++) {
                int g = (round + r) % groups;
                long first = 1 + (round * 37) % each;
                overview_range out;
                std::string group = "alt.t" + std::to_string(g);
                if (get_overrange(group.c_str(), first, first + 99, 0, 100, &out) < 0) {
                    faults++;
                    continue;
                }
                served += (int)out.numbers.size();
                for (size_t i = 0; i < out.numbers.size(); i++) {
                    int32_t n = out.numbers[i];
                    if (n < first || n > first + 99 || (i > 0 && n <= out.numbers[i - 1]) ||
                        out.text.data() + out.starts[i] != lines[n])
                        faults++;
                }
            }
        });
    threads.emplace_back([&] {
        while (filing.load() > 0)
            if (flush_overview() != 0)
                faults++;
    });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(faults.load(), 0) << logged.errors();
    EXPECT_GT(served.load(), 0);   // the reads met the filings
    ASSERT_EQ(flush_overview(), 0);
    for (int g = 0; g < groups; g++) {
        overview_range out;
        std::string group = "alt.t" + std::to_string(g);
        ASSERT_EQ(get_overrange(group.c_str(), 1, each, 0, each, &out), each) << group;
        for (int i = 0; i < each; i++) {
            EXPECT_EQ(out.numbers[(size_t)i], i + 1) << group;
            EXPECT_EQ(out.text.data() + out.starts[(size_t)i], lines[i + 1]) << group;
        }
    }
    EXPECT_EQ(logged.errors(), "");
}

}  // namespace
