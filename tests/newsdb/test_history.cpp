// Tests of the history store: line format, lookups and paths, cancelling in
// place, input validation, the time search, read-only reopening, the flushing
// thread and concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "newsdb/history.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

struct History : ::testing::Test {
    LogCapture logs;
    TempDir dir;
    std::string base;
    void SetUp() override
    {
        history_flush_tick(10);
        base = dir / "history";
        ASSERT_EQ(init_history(base.c_str(), 0), 0);
    }
    void TearDown() override
    {
        exit_history();
        history_flush_tick(1000);
    }
    // The record file as on disk after the history is closed.
    std::string closed_pag()
    {
        exit_history();
        return read_file(base + ".pag");
    }
};

TEST_F(History, StoreLookupPathsAndCancel)
{
    ASSERT_EQ(history_add("<x1y2>", 100, 0, 90, 1234, "comp.os.misc:12,alt.test:3"), 0);
    ASSERT_EQ(history_add("<e@x>", 101, 200, 95, 5, "g:1"), 0);
    EXPECT_EQ(history_add("<x1y2>", 102, 0, 90, 1, "a:1"), -1);   // duplicate

    EXPECT_EQ(history_has("<x1y2>"), 1);
    EXPECT_EQ(history_has("<nope>"), 0);
    char buf[HISTLINE_READ];
    EXPECT_EQ(history_paths("<x1y2>", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "comp/os/misc/12 alt/test/3");
    EXPECT_EQ(logs.count("Re-reading record"), 0);   // the lookup's read serves the line
    const std::string line1 = "<x1y2> 100~-~90 1234 comp.os.misc:12,alt.test:3";
    EXPECT_EQ(history_line("<x1y2>", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), line1);
    EXPECT_EQ(history_line("<e@x>", buf, sizeof buf), (long)line1.size() + 1);
    EXPECT_STREQ(buf, "<e@x> 101~200~95 5 g:1");
    char small[12];
    EXPECT_EQ(history_line("<x1y2>", small, sizeof small), 0);   // cut to fit
    EXPECT_STREQ(small, "<x1y2> 100~");
    EXPECT_EQ(history_line("<nope>", buf, sizeof buf), -1);

    // Only the line whose path list names the files the caller read.
    std::vector<spool_ref> refs;
    ASSERT_EQ(parse_path_list("comp.os.misc:12", &refs), 0);
    EXPECT_EQ(history_cancel("<x1y2>", refs), 1);
    EXPECT_EQ(history_line("<x1y2>", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), line1);
    ASSERT_EQ(parse_path_list("comp.os.misc:12,alt.test:3", &refs), 0);
    EXPECT_EQ(history_cancel("<x1y2>", refs), 0);
    EXPECT_EQ(history_line("<x1y2>", buf, sizeof buf), 0);   // the line as it stands
    EXPECT_STREQ(buf, "<x1y2> 100");
    EXPECT_EQ(history_has("<x1y2>"), 1);   // still present
    EXPECT_EQ(history_paths("<x1y2>", buf, sizeof buf), 0);
    debug_history(1);
    logs.clear();
    EXPECT_EQ(history_cancel("<x1y2>", refs), -1);
    debug_history(0);
    EXPECT_TRUE(logs.has("Already canceled (new): <x1y2>"));
    EXPECT_EQ(history_cancel("x1y2", refs), -1);
    EXPECT_EQ(history_cancel("<absent>", {}), -1);

    std::string cancelled = "<x1y2> 100" + std::string(line1.size() - 10, ' ');
    EXPECT_EQ(closed_pag(), cancelled + "\n<e@x> 101~200~95 5 g:1\n");
}

// The path list as references: what the spool opens and removes.
TEST_F(History, PathListAsReferences)
{
    ASSERT_EQ(history_add("<r@x>", 100, 0, 90, 12, "comp.os.misc:12,alt.test:3"), 0);
    ASSERT_EQ(history_add("<none@x>", 100, 0, 90, 12, ""), 0);
    auto texts = [](const std::vector<spool_ref> &refs) { return format_path_list(refs); };
    spool_ref first;
    ASSERT_EQ(history_first_ref("<r@x>", &first), 1);
    EXPECT_EQ(spool_ref_text(first), "comp.os.misc:12");
    std::vector<spool_ref> refs;
    ASSERT_EQ(history_refs("<r@x>", &refs), 1);
    EXPECT_EQ(texts(refs), "comp.os.misc:12,alt.test:3");
    EXPECT_EQ(history_first_ref("<none@x>", &first), 0);
    EXPECT_EQ(history_refs("<none@x>", &refs), 0);
    EXPECT_EQ(history_refs("<absent@x>", &refs), 0);

    ASSERT_EQ(history_refs("<r@x>", &refs), 1);
    ASSERT_EQ(history_cancel("<r@x>", refs), 0);
    EXPECT_EQ(history_first_ref("<r@x>", &first), 0);
    EXPECT_EQ(history_refs("<r@x>", &refs), 0);
    EXPECT_TRUE(refs.empty());
    EXPECT_EQ(history_cancel("<r@x>", refs), -1);
}

TEST_F(History, RefusesInvalidEntries)
{
    struct Case { const char *id, *paths; int rc; };
    const Case cases[] = {
        {"<a@b>", "", 0},                        // stored without a copy
        {"<c@d>", "a:1", 0},
        {"<e@f>", "comp.os:12,alt.x-y:3", 0},
        {"a@b>", "a:1", -1},
        {"<a@b", "a:1", -1},
        {"<a b>", "a:1", -1},
        {"<a\tb>", "a:1", -1},
        {"<a\x01>", "a:1", -1},
        {"<a\n>", "a:1", -1},
        {"", "a:1", -1},
        {"<g1>", "comp.os", -1},                 // no number
        {"<g2>", "comp:x", -1},
        {"<g3>", "comp:1,", -1},
        {"<g4>", "a:1,,b:2", -1},
        {"<g5>", "comp..os:1", -1},
        {"<g6>", ".comp:1", -1},
        {"<g7>", "comp.:1", -1},
        {"<g8>", "../etc:1", -1},
        {"<g9>", "comp/os:1", -1},
        {"<g10>", "comp os:1", -1},
        {"<g11>", "a:1\nb:2", -1},
        {"<g12>", ":1", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(history_add(c.id, 1, 0, 1, 1, c.paths), c.rc) << c.id << " " << c.paths;
    EXPECT_EQ(closed_pag(),
              "<a@b> 1~-~1 1 \n<c@d> 1~-~1 1 a:1\n<e@f> 1~-~1 1 comp.os:12,alt.x-y:3\n");
}

// Message-ids checked 8 bytes at a time: a blank, a control character or
// DEL is refused wherever it lies (first, middle or last word, the bytes the
// last word shares with the one before, just inside the brackets), at every
// length around the word size; bytes from 0x80 up and printable ones pass.
TEST_F(History, MessageIdCharactersAtEveryPlace)
{
    int n = 0;
    for (size_t len = 3; len <= 26; len++) {
        std::string id = "<" + std::string(len - 2, 'a') + ">";
        for (size_t at = 1; at + 1 < len; at++) {
            for (unsigned char bad : {0x01, 0x09, 0x0a, 0x1f, 0x20, 0x7f}) {
                std::string t = id;
                t[at] = (char)bad;
                EXPECT_EQ(history_add(t.c_str(), 1, 0, 1, 1, "a:1"), -1) << len << " " << at << " " << (int)bad;
            }
            for (unsigned char good : {0x21, 0x3c, 0x3e, 0x7e, 0x80, 0xa0, 0xa1, 0xdf, 0xff}) {
                std::string t = id;
                t[at] = (char)good;
                t[1] = (char)('A' + n % 26);   // a new id each time
                t[len - 2] = (char)('A' + n / 26 % 26);
                if (at == 1 || at == len - 2)
                    t[at] = (char)good;
                if (history_has(t.c_str()))
                    continue;
                n++;
                EXPECT_EQ(history_add(t.c_str(), 1, 0, 1, 1, "a:1"), 0) << len << " " << at << " " << (int)good;
                EXPECT_EQ(history_has(t.c_str()), 1) << len << " " << at;
            }
        }
    }
    EXPECT_GT(n, 1000);
}

// The numbers of a line as "%ld" writes them, the expiry "-" when 0: signs,
// every length of digits, the ends of the range; and a line too long for the
// piecewise form goes through snprintf with the same text.
TEST_F(History, LineNumbersAsPrintfWritesThem)
{
    std::vector<long> values = {0, 1, -1, 9, 10, -10, 99, 100, 101, 999, 1000,
                                1700000000, -1700000000, LONG_MAX, LONG_MIN, LONG_MIN + 1};
    for (long p = 1, i = 0; i < 18; i++, p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(-p);
    }
    std::string want;
    for (size_t i = 0; i < values.size(); i++) {
        long a = values[i], e = values[(i + 1) % values.size()],
             t = values[(i + 2) % values.size()], z = values[(i + 3) % values.size()];
        std::string id = "<n" + std::to_string(i) + ">";
        char line[200];
        if (e != 0)
            snprintf(line, sizeof line, "%s %ld~%ld~%ld %ld g:1", id.c_str(), a, e, t, z);
        else
            snprintf(line, sizeof line, "%s %ld~-~%ld %ld g:1", id.c_str(), a, t, z);
        ASSERT_EQ(history_add(id.c_str(), a, e, t, z, "g:1"), 0) << line;
        char got[HISTLINE_READ];
        ASSERT_GE(history_line(id.c_str(), got, sizeof got), 0) << line;
        EXPECT_STREQ(got, line);
        want += std::string(line) + "\n";
    }
    // Near the limit the line is made by snprintf.
    std::string id = "<long>", paths = "g:" + std::string(7858, '7');
    ASSERT_EQ(history_add(id.c_str(), LONG_MIN, -5, LONG_MAX, -1, paths.c_str()), 0);
    want += id + " " + std::to_string(LONG_MIN) + "~-5~" + std::to_string(LONG_MAX) + " -1 " +
            paths + "\n";
    EXPECT_EQ(closed_pag(), want);
}

// A line must come back whole in a read of HISTLINE_READ bytes with its line
// feed and NUL: 7931 characters are stored, 7932 refused.
TEST_F(History, LineLengthLimit)
{
    for (int len : {7931, 7932}) {
        std::string id = "<id" + std::to_string(len) + ">";
        std::string head = id + " 1~-~1 1 ";
        std::string paths = "g:";
        paths += std::string((size_t)len - head.size() - 2, '7');
        int want = len == 7931 ? 0 : -1;
        EXPECT_EQ(history_add(id.c_str(), 1, 0, 1, 1, paths.c_str()), want) << len;
        if (want == 0) {
            char buf[HISTLINE_READ];
            ASSERT_EQ(history_paths(id.c_str(), buf, sizeof buf), 1);
            EXPECT_EQ(std::string(buf), paths.substr(0, 1) + "/" + paths.substr(2));
        }
    }
    EXPECT_EQ(closed_pag().size(), 7932u);
}

// The time search against a brute-force answer, over a record file with
// runs of equal times, cancelled lines and lines not beginning with "<".
TEST(HistoryTime, FirstAndNextByArrival)
{
    TempDir dir;
    std::string base = dir / "history";
    std::string pag;
    std::vector<std::pair<long, std::string>> lines;   // arrival, stripped text
    long t = 1000;
    for (int i = 0; i < 400; i++) {
        t += (i * 37 % 5 == 0) ? 0 : (i % 7) * 3 + 1;
        std::string l;
        if (i % 50 == 13) {
            pag += "junk line " + std::to_string(i) + "\n";
            continue;
        }
        if (i % 9 == 4)
            l = "<c" + std::to_string(i) + "> " + std::to_string(t) + "      ";   // cancelled
        else
            l = "<m" + std::to_string(i) + "> " + std::to_string(t) + "~-~5 10 g:" +
                std::to_string(i);
        pag += l + "\n";
        std::string s = l;
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        lines.push_back({t, s});
    }
    write_file(base + ".pag", pag);
    write_file(base + ".idx", "");
    ASSERT_EQ(init_history(base.c_str(), 1), 0);
    char buf[HISTLINE_READ];
    for (long q = 990; q <= t + 2; q++) {
        size_t want = 0;
        while (want < lines.size() && lines[want].first < q)
            want++;
        long pos = history_first(q, buf, sizeof buf);
        if (want == lines.size()) {
            EXPECT_EQ(pos, -1) << q;
            continue;
        }
        ASSERT_GT(pos, 0) << q;
        ASSERT_EQ(std::string(buf), lines[want].second) << q;
        size_t last = q % 97 == 0 ? lines.size() : std::min(lines.size(), want + 3);
        const long first = pos;
        std::string joined;
        for (size_t k = want + 1; k < last; k++) {   // what follows, one at a time
            std::string one;
            pos = history_next_lines(pos, &one, 1);
            ASSERT_EQ(one, lines[k].second + "\n") << q << " " << k;
            joined += one;
        }
        // The same lines in one call, and no more than asked for.
        std::string many = "kept:";
        if (last > want + 1) {
            EXPECT_EQ(history_next_lines(first, &many, (int)(last - want - 1)), pos) << q;
            EXPECT_EQ(many, "kept:" + joined) << q;
        }
        if (last == lines.size()) {
            EXPECT_EQ(history_next_lines(pos, &many, 5), -1);
            many = "";
            EXPECT_EQ(history_next_lines(first, &many, 100000), last > want + 1 ? pos : -1);
            EXPECT_EQ(many, joined);
        }
    }
    exit_history();
}

TEST(HistoryTime, EmptyFileFindsNothing)
{
    TempDir dir;
    std::string base = dir / "history";
    ASSERT_EQ(init_history(base.c_str(), 0), 0);
    char buf[HISTLINE_READ];
    EXPECT_EQ(history_first(0, buf, sizeof buf), -1);
    exit_history();
}

// Read-only reopening keeps lookups and refuses changes; entries survive
// closing and reopening read-write.
TEST_F(History, ReopenModes)
{
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(history_add(("<r" + std::to_string(i) + "@x>").c_str(), 10 + i, 0, 9, 1,
                               ("g:" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(reopen_history(base.c_str(), 1), 0);
    EXPECT_EQ(history_add("<new@x>", 1, 0, 1, 1, "g:1"), -1);
    std::vector<spool_ref> refs;
    ASSERT_EQ(history_refs("<r1@x>", &refs), 1);
    EXPECT_EQ(history_cancel("<r1@x>", refs), -1);
    for (int i = 0; i < 500; i += 7) {
        spool_ref first;
        ASSERT_EQ(history_first_ref(("<r" + std::to_string(i) + "@x>").c_str(), &first), 1);
        EXPECT_EQ(spool_ref_text(first), "g:" + std::to_string(i));
    }
    char buf[HISTLINE_READ];
    EXPECT_EQ(history_first(12, buf, sizeof buf) > 0, true);
    EXPECT_STREQ(buf, "<r2@x> 12~-~9 1 g:2");

    exit_history();
    ASSERT_EQ(init_history(base.c_str(), 0), 0);
    EXPECT_EQ(history_add("<new@x>", 1, 0, 1, 1, "g:1"), 0);
    EXPECT_EQ(history_has("<r499@x>"), 1);
    EXPECT_EQ(history_add("<r0@x>", 1, 0, 1, 1, "g:1"), -1);
}

// With the history closed every operation fails without touching a file;
// closing again is harmless.
TEST(HistoryClosed, OperationsFail)
{
    LogCapture logs;
    EXPECT_EQ(exit_history(), 0);
    char buf[HISTLINE_READ] = "";
    EXPECT_EQ(history_add("<a@b>", 1, 0, 1, 1, "g:1"), -1);
    EXPECT_EQ(history_has("<a@b>"), 0);
    EXPECT_EQ(history_paths("<a@b>", buf, sizeof buf), 0);
    EXPECT_EQ(history_first(0, buf, sizeof buf), -1);
    std::string lines;
    EXPECT_EQ(history_next_lines(0, &lines, 1), -1);
    logs.clear();
    EXPECT_EQ(history_cancel("no brackets", {}), -1);
    EXPECT_TRUE(logs.records().empty());   // refused before the lock is asked for
}

// A store reaches the file at once; a cancel, written over its line in
// place, waits in the stream's buffer for the flushing thread (or the close),
// which flushes after ten idle ticks.
// A cancel is in the file at once (it must outlast a kill that comes before
// the article's files go); the blanks over a replaced line wait in the
// stream's buffer until the flushing thread writes them after ten idle ticks,
// or a close does.
TEST_F(History, FlushingThreadWritesAfterIdleTicks)
{
    history_flush_tick(1000000);   // the thread as it is now never reaches ten ticks
    ASSERT_EQ(reopen_history(base.c_str(), 0), 0);
    ASSERT_EQ(history_add("<f@x>", 1, 0, 1, 1, "g:1"), 0);
    EXPECT_EQ(read_file(base + ".pag"), "<f@x> 1~-~1 1 g:1\n");
    std::vector<spool_ref> refs;
    ASSERT_EQ(history_refs("<f@x>", &refs), 1);
    ASSERT_EQ(history_cancel("<f@x>", refs), 0);
    const std::string cancelled = "<f@x> 1          \n";
    EXPECT_EQ(read_file(base + ".pag"), cancelled);
    ASSERT_EQ(history_add("<r@x>", 2, 0, 2, 2, "g:2"), 0);
    ASSERT_EQ(history_replace("<r@x>", "g:2", 3, 0, 3, 3, "g:3"), 0);
    const std::string replaced = "<r@x> 3~-~3 3 g:3\n";
    EXPECT_EQ(read_file(base + ".pag"), cancelled + "<r@x> 2~-~2 2 g:2\n" + replaced);

    history_flush_tick(5);
    ASSERT_EQ(reopen_history(base.c_str(), 0), 0);   // the close wrote it out
    std::string blank(17, ' ');   // "<r@x> 2~-~2 2 g:2"
    EXPECT_EQ(read_file(base + ".pag"), cancelled + blank + "\n" + replaced);
    ASSERT_EQ(history_add("<g@x>", 4, 0, 4, 4, "g:4"), 0);
    ASSERT_EQ(history_replace("<g@x>", "g:4", 5, 0, 5, 5, "g:5"), 0);
    std::string want = cancelled + blank + "\n" + replaced + blank + "\n" + "<g@x> 5~-~5 5 g:5\n";
    for (int i = 0; i < 2000 && read_file(base + ".pag") != want; i++)
        ms_sleep(5);
    EXPECT_EQ(read_file(base + ".pag"), want);
}

// A process killed between a store's index write and its line's leaves an
// index that already names the line, and maybe a torn last line. Copies of
// the files cut at that moment are such a crash image: on opening it the
// writer cuts the torn tail and rebuilds the index, so the lost message-id can
// be stored again and the ones on disk are still found.
TEST_F(History, CrashImageIsRepairedOnOpen)
{
    history_flush_tick(1000000);
    ASSERT_EQ(reopen_history(base.c_str(), 0), 0);
    ASSERT_EQ(history_add("<a@x>", 1, 0, 1, 1, "g:1"), 0);
    ASSERT_EQ(history_add("<bb@x>", 2, 0, 2, 2, "g:2"), 0);
    ASSERT_EQ(history_add("<ccc@x>", 3, 0, 3, 3, "g:3"), 0);
    std::string crash = dir / "crash";
    std::string on_disk = "<a@x> 1~-~1 1 g:1\n<bb@x> 2~-~2 2 g:2\n";
    ASSERT_EQ(read_file(base + ".pag"), on_disk + "<ccc@x> 3~-~3 3 g:3\n");
    write_file(crash + ".pag", on_disk + "<ccc@x> 3~-");   // torn while being written
    write_file(crash + ".idx", read_file(base + ".idx"));

    ASSERT_EQ(reopen_history(crash.c_str(), 0), 0);
    for (const char *id : {"<a@x>", "<bb@x>"})
        EXPECT_EQ(history_has(id), 1) << id;
    EXPECT_EQ(history_has("<ccc@x>"), 0);
    EXPECT_EQ(history_add("<ccc@x>", 4, 0, 4, 4, "g:4"), 0);
    EXPECT_EQ(history_has("<ccc@x>"), 1);
    EXPECT_EQ(history_add("<a@x>", 4, 0, 4, 4, "g:4"), -1);
    exit_history();
    EXPECT_EQ(read_file(crash + ".pag"), on_disk + "<ccc@x> 4~-~4 4 g:4\n");
    ASSERT_EQ(init_history(crash.c_str(), 0), 0);   // a sound pair is opened untouched
    for (const char *id : {"<a@x>", "<bb@x>", "<ccc@x>"})
        EXPECT_EQ(history_has(id), 1) << id;
    EXPECT_EQ(logs.count("rebuilding"), 1);
}

// A full index refuses stores (the knob lowers its page limit), and says so
// in one log line a minute however many are refused; ids stored before are
// still found, and a larger limit takes new ones again.
TEST_F(History, FullIndexRefusesAndTellsOncePerMinute)
{
    set_history_page_limit(35);   // header, root and journal: no page for a split
    set_history_report_window(60000);
    int stored = 0;
    while (stored < 300 && history_add(("<f" + std::to_string(stored) + "@x>").c_str(), 1, 0,
                                        1, 1, "g:1") == 0)
        stored++;
    EXPECT_EQ(stored, 204);   // one full root page
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(history_add(("<late" + std::to_string(i) + "@x>").c_str(), 1, 0, 1, 1, "g:1"),
                  -1);
    EXPECT_EQ(logs.count("History entry of <f204@x> refused: the history index is full"), 1);
    EXPECT_EQ(logs.count("refused"), 1);
    EXPECT_EQ(history_has("<late1@x>"), 0);
    EXPECT_EQ(history_has("<f17@x>"), 1);
    set_history_page_limit(0);
    EXPECT_EQ(history_add("<late1@x>", 1, 0, 1, 1, "g:1"), 0);
    std::string pag = closed_pag();
    EXPECT_EQ(std::count(pag.begin(), pag.end(), '\n'), 205);
}

// Threads adding and looking up at once: every entry stored once and found.
// A process killed after a line's write but before its key's: the writer's
// open enters the keys of the unindexed last lines.
TEST_F(History, LinesWithoutKeysAreIndexedOnOpen)
{
    history_flush_tick(1000000);
    ASSERT_EQ(reopen_history(base.c_str(), 0), 0);
    ASSERT_EQ(history_add("<a@x>", 1, 0, 1, 1, "g:1"), 0);
    std::string crash = dir / "crash";
    write_file(crash + ".idx", read_file(base + ".idx"));
    ASSERT_EQ(history_add("<bb@x>", 2, 0, 2, 2, "g:2"), 0);
    ASSERT_EQ(history_add("<ccc@x>", 3, 0, 3, 3, "g:3"), 0);
    write_file(crash + ".pag", read_file(base + ".pag"));

    logs.clear();
    ASSERT_EQ(reopen_history(crash.c_str(), 0), 0);
    for (const char *id : {"<a@x>", "<bb@x>", "<ccc@x>"})
        EXPECT_EQ(history_has(id), 1) << id;
    EXPECT_EQ(history_add("<ccc@x>", 4, 0, 4, 4, "g:4"), -1);
    EXPECT_EQ(logs.count("2 history lines of " + crash + ".pag had no index entry, added"), 1);
}

// A line that cannot be written (the file size limit stands in for a full
// disk) leaves neither line nor key: the same message-id is stored later, and
// the lines around it stay apart. The record line goes out before the index
// is touched, so the limit stops it alone; another id lands where the failed
// line was, and the failed one after it.
TEST_F(History, FailedWriteLeavesNoTrace)
{
    ASSERT_EQ(reopen_history(base.c_str(), 0), 0);
    std::string list = "g:1";
    while (list.size() < 3000)
        list += ",g:" + std::to_string(list.size());
    ASSERT_EQ(history_add("<a@x>", 1, 0, 1, 1, list.c_str()), 0);
    const std::string before = read_file(base + ".pag");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = before.size() + 5;   // room for a fragment of the next line
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int failed = history_add("<abcdefg1>", 5, 0, 5, 5, "g:5");
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(read_file(base + ".pag"), before);
    EXPECT_EQ(history_has("<abcdefg1>"), 0);

    ASSERT_EQ(history_add("<abcdefg2>", 6, 0, 6, 6, "g:6"), 0);
    ASSERT_EQ(history_add("<abcdefg1>", 7, 0, 7, 7, "g:7"), 0);
    spool_ref first;
    EXPECT_EQ(history_first_ref("<abcdefg1>", &first), 1);
    EXPECT_EQ(spool_ref_text(first), "g:7");
    EXPECT_EQ(read_file(base + ".pag"),
              before + "<abcdefg2> 6~-~6 6 g:6\n<abcdefg1> 7~-~7 7 g:7\n");
}

// Replacing an entry appends its new line and blanks the old one whole. The
// ids share their length and first 32 characters, so the index orders them
// by their text, read from the lines: every one must still be found, also
// after the files are opened again.
TEST_F(History, ReplaceMovesTheEntryToANewLine)
{
    const std::string stem = "<replaced-entries-share-one-prefix-";
    auto id = [&](int n) { return stem + std::to_string(10 + n) + "@x>"; };
    for (int n = 0; n < 80; n++)
        ASSERT_EQ(history_add(id(n).c_str(), 100 + n, 0, 50, 10,
                               ("junk:" + std::to_string(n + 1)).c_str()),
                  0);
    const std::string target = id(41);
    const std::string old_line = target + " 141~-~50 10 junk:42";

    struct Case { const char *what; std::string msgid; const char *old_list; int rc; };
    const Case cases[] = {
        {"other path list", target, "junk:41", -1},
        {"prefix of the path list", target, "junk:4", -1},
        {"absent", "<absent@x>", "junk:42", -1},
        {"invalid new value", target, "junk:42", -1},   // path list below is invalid for it
        {"replaced", target, "junk:42", 0},
        {"already replaced", target, "junk:42", -1},
    };
    for (const Case &c : cases) {
        const char *list = strcmp(c.what, "invalid new value") == 0 ? "comp mod:1" : "comp.mod:7";
        EXPECT_EQ(history_replace(c.msgid.c_str(), c.old_list, 500, 0, 50, 20, list), c.rc)
            << c.what;
    }
    EXPECT_EQ(history_add(target.c_str(), 600, 0, 50, 1, "a:1"), -1);

    for (int pass = 0; pass < 2; pass++) {
        for (int n = 0; n < 80; n++) {
            spool_ref first;
            ASSERT_EQ(history_first_ref(id(n).c_str(), &first), 1) << id(n) << " pass " << pass;
            EXPECT_EQ(spool_ref_text(first),
                      n == 41 ? "comp.mod:7" : "junk:" + std::to_string(n + 1));
        }
        // The time-ordered reads know the entry once, by its new arrival.
        std::vector<std::string> seen;
        char line[HISTLINE_READ];
        std::string rest;
        long pos = history_first(0, line, sizeof line);
        ASSERT_GT(pos, 0);
        history_next_lines(pos, &rest, 1000);
        std::string all = std::string(line) + "\n" + rest;
        for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
            if (all.compare(at, target.size(), target) == 0)
                seen.push_back(all.substr(at, nl - at));
        EXPECT_EQ(seen, std::vector<std::string>{target + " 500~-~50 20 comp.mod:7"});
        exit_history();
        ASSERT_EQ(init_history(base.c_str(), 0), 0);
    }
    for (const std::string &l : logs.texts())
        EXPECT_EQ(l.find("index"), std::string::npos) << l;
    const std::string pag = closed_pag();
    EXPECT_NE(pag.find("\n" + std::string(old_line.size(), ' ') + "\n"), std::string::npos);
    EXPECT_EQ(pag.find(old_line), std::string::npos);
    const std::string new_line = target + " 500~-~50 20 comp.mod:7\n";
    EXPECT_EQ(pag.substr(pag.size() - new_line.size()), new_line);
}

// With a cache of the index's whole tree, and with one of a few pages (so
// that stores read their leaf beside the lock and most checks read leaves
// from the file beside it too).
TEST_F(History, ConcurrentUse)
{
    for (long long budget : {0LL, 64LL << 10}) {
        SCOPED_TRACE(budget);
        history_set_cache(budget);
        exit_history();
        unlink((base + ".pag").c_str());
        unlink((base + ".idx").c_str());
        ASSERT_EQ(init_history(base.c_str(), 0), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; t++)
            threads.emplace_back([t] {
                for (int i = 0; i < 1500; i++) {
                    std::string id = "<t" + std::to_string(t) + "." + std::to_string(i) + "@x>";
                    EXPECT_EQ(history_has(id.c_str()), 0);
                    EXPECT_EQ(history_add(id.c_str(), 100 + i, 0, 1, 1, "g:1"), 0);
                    EXPECT_EQ(history_has(id.c_str()), 1);
                    spool_ref first;
                    EXPECT_EQ(history_first_ref(id.c_str(), &first), 1);
                    std::string other =
                        "<t" + std::to_string((t + 1) % 4) + "." + std::to_string(i) + "@x>";
                    history_has(other.c_str());
                    EXPECT_EQ(history_add(id.c_str(), 1, 0, 1, 1, "g:1"), -1);
                }
            });
        for (auto &th : threads)
            th.join();
        char buf[HISTLINE_READ];
        std::string rest;
        long pos = history_first(0, buf, sizeof buf);
        ASSERT_GT(pos, 0);
        ASSERT_GT(history_next_lines(pos, &rest, 10000), pos);
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 5999);
    }
    history_set_cache(0);
}

// Connections check offered ids while the history is stored to and opened
// again: a stored id is always found and an unknown one never, whether the
// check ran beside the lock (most do) or, while the history was reopened,
// under it. The unknown ids share length and hash with the stored ones.
TEST_F(History, ChecksBesideStoresAndReopens)
{
    auto id = [](int i) { return "<abcdefg" + std::to_string(10000 + i) + ">"; };
    const long unlocked_before = history_unlocked_answers();
    std::atomic<int> stored{0};
    std::atomic<bool> done{false}, wrong{false};
    auto checker = [&] {
        for (int n = 0; !done.load(); n++) {
            int upto = stored.load();
            if (upto > 0 && history_has(id(n % upto).c_str()) != 1)
                wrong = true;
            if (history_has(("<abcdefg" + std::to_string(90000 + n % 97) + ">").c_str()) != 0)
                wrong = true;
        }
    };
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; t++)
        checkers.emplace_back(checker);
    for (int i = 0; i < 3000; i++) {
        ASSERT_EQ(history_add(id(i).c_str(), 100 + i, 0, 90, 10, "g:1"), 0);
        stored.store(i + 1);
        if (i % 500 == 499) {
            ASSERT_EQ(reopen_history(base.c_str(), 0), 0);
        }
    }
    done = true;
    for (auto &t : checkers)
        t.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_GT(history_unlocked_answers() - unlocked_before, 1000);
}
