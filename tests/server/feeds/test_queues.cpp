// Tests of the site queues: batch lines whose counts match the bytes that
// follow (also after a failed write), info lines for the W letters, and the
// hand-on by rename (postponed while the target exists), by UUCP job and by
// program, with the flush and drop operations of the control channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "newsdb/spool.h"
#include "server/article.h"
#include "server/cfg.h"
#include "server/feeds/feeds.h"
#include "server/feeds/programs.h"
#include "server/feeds/queues.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// An accepted article filed as number 12 in comp.os.misc (and 0 in a second
// group that was not filed), with a body of `body_bytes` bytes.
struct test_article {
    article_record rec{"feeder.example"};
    explicit test_article(const std::string &id, size_t body_bytes = 20, bool stored = true)
    {
        linbuf_add(&rec.head, "Path: feeder!poster");
        linbuf_add(&rec.head, "Newsgroups: comp.os.misc,rec.x");
        linbuf_add(&rec.head, "subject: a\n\tfolded one");
        linbuf_add(&rec.head, ("Message-ID: " + id).c_str());
        linbuf_add(&rec.head, "X-Extra: kept");
        parse_header(&rec);
        std::string line(60, 'b');
        for (size_t done = 0; done < body_bytes; done += line.size() + 1)
            linbuf_add(&rec.body, line.c_str());
        rec.filed = {{"comp.os.misc", 12}, {"rec.x", 0}};
        rec.first_written = stored ? 0 : -1;
        rec.size = (int32_t)article_size(&rec, 0);
        rec.arrival = 850000000;
    }
};

class Queues : public ::testing::Test {
protected:
    LogCapture logged;
    TempDir dir;
    void SetUp() override
    {
        cfg_set_text(cfg.KORVANSPOOLDIR, dir.path.c_str());
        set_newsdir("/news");
        cfg_set_text(cfg.KORVANSEQF, (dir / "SEQF").c_str());
        cfg_set_text(cfg.KORVANNODENAME, "here");
        cfg_set_text(cfg.KORVANHOSTNAME, "here.example");
        write_file(dir / "SEQF", "0\n");
        cfg.debug_flags = DEBUG_FEED;
    }
    void TearDown() override
    {
        free_feeds();
        cfg.debug_flags = 0;
    }
    site_entry *load(const std::string &feeds)
    {
        free_feeds();
        write_file(dir / "newsfeeds", feeds);
        EXPECT_EQ(read_newsfeeds((dir / "newsfeeds").c_str()), 0);
        return n_sites > 0 ? &sites[0] : nullptr;
    }
    std::vector<std::string> files_in(const std::string &sub, const char *prefix = "")
    {
        std::vector<std::string> out;
        DIR *d = opendir((dir / sub).c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] != '.' && strncmp(e->d_name, prefix, strlen(prefix)) == 0)
                out.push_back(e->d_name);
        }
        if (d)
            closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Splits a batch into its entries, checking that every "#! rnews N" line is
// followed by exactly N bytes; returns the counts.
static std::vector<long> batch_counts(const std::string &batch)
{
    std::vector<long> counts;
    size_t at = 0;
    while (at < batch.size()) {
        size_t nl = batch.find('\n', at);
        std::string line = batch.substr(at, nl - at);
        EXPECT_EQ(line.compare(0, 9, "#! rnews "), 0) << "at byte " << at << ": " << line;
        if (nl == std::string::npos || line.compare(0, 9, "#! rnews ") != 0)
            break;
        long n = atol(line.c_str() + 9);
        counts.push_back(n);
        at = nl + 1 + n;
        EXPECT_LE(at, batch.size());
        if (at < batch.size()) {
            EXPECT_EQ(batch.compare(at, 9, "#! rnews "), 0) << "count " << n << " off";
        }
    }
    return counts;
}

TEST_F(Queues, BatchLinesCountTheirArticlesAndFlushRenamesToTheTarget)
{
    // A queue left by an earlier run counts with its whole length.
    write_file(dir / "queue/bat", "#! rnews 7\nold\n\nx\n");
    site_entry *s = load("bat::Tf:" + dir / "out/bat.batch" + "\n");
    ASSERT_TRUE(s && s->batch);
    test_article a("<a@x>", 10), b("<b@x>", 300), c("<c@x>", 1000);
    for (test_article *t : {&a, &b, &c})
        ASSERT_EQ(send_to_site(s, &t->rec), 0);
    EXPECT_NE(s->queue_file, nullptr);                    // stays open between articles
    EXPECT_EQ(s->queued_bytes, 18 + a.rec.size + b.rec.size + c.rec.size);
    std::string queued = read_file(s->queue_path);
    EXPECT_EQ(batch_counts(queued),
              (std::vector<long>{7, a.rec.size, b.rec.size, c.rec.size}));

    ASSERT_EQ(flush_site(s), 0);
    EXPECT_TRUE(logged.has("bat flushed"));
    EXPECT_EQ(read_file(dir / "out/bat.batch"), queued);
    EXPECT_FALSE(file_exists(s->queue_path));
    EXPECT_EQ(s->queued_bytes, 0);
    EXPECT_EQ(s->queue_file, nullptr);
    logged.clear();
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_TRUE(logged.has("Nothing to flush for bat"));

    // While the consumer has not taken the target, the queue waits.
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_TRUE(logged.has("bat not flushed, " + dir / "out/bat.batch" + " exists"));
    EXPECT_EQ(read_file(dir / "out/bat.batch"), queued);
    EXPECT_EQ(s->queued_bytes, a.rec.size);
    ASSERT_EQ(send_to_site(s, &b.rec), 0);
    unlink((dir / "out/bat.batch").c_str());
    ASSERT_EQ(flush_site(s), 0);
    EXPECT_EQ(batch_counts(read_file(dir / "out/bat.batch")), (std::vector<long>{a.rec.size, b.rec.size}));
}

TEST_F(Queues, SizeLimitHandsOnWithTheArticleThatExceedsIt)
{
    test_article a("<a@x>", 100);
    long limit = 2 * a.rec.size + 10;
    site_entry *s = load("lim::S" + std::to_string(limit) + ":*.out\n");
    ASSERT_TRUE(s);
    std::string target = std::string(s->queue_path) + ".out";
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_FALSE(file_exists(target));
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_EQ(batch_counts(read_file(target)).size(), 3u);
    EXPECT_EQ(s->queued_bytes, 0);

    // S0: only the control channel hands the batch on.
    unlink(target.c_str());
    s = load("never::S0:*.out\n");
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_FALSE(file_exists(std::string(s->queue_path) + ".out"));
    ASSERT_EQ(drop_site(s), 0);
    EXPECT_EQ(batch_counts(read_file(std::string(s->queue_path) + ".out")).size(), 5u);
    EXPECT_TRUE(logged.has("never dropped"));
    EXPECT_EQ(s->dropped, 1);
}

// A write that fails half-way (the file size limit here) leaves no partial
// entry: every batch line still counts exactly the bytes that follow it.
TEST_F(Queues, FailedWriteCutsTheQueueBackToTheEntryBefore)
{
    site_entry *s = load("cut::Tf:" + dir / "cut.out" + "\n");
    test_article small("<s@x>", 100), big("<big@x>", 20000);
    ASSERT_EQ(send_to_site(s, &small.rec), 0);
    std::string before = read_file(s->queue_path);

    signal(SIGXFSZ, SIG_IGN);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit lim = old;
    lim.rlim_cur = before.size() + 5000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    int rc = send_to_site(s, &big.rec);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(logged.has_prefix("Write " + std::string(s->queue_path) + ": "));
    EXPECT_EQ(read_file(s->queue_path), before);
    EXPECT_EQ(s->queued_bytes, small.rec.size);
    ASSERT_EQ(send_to_site(s, &small.rec), 0);            // the queue goes on
    ASSERT_EQ(flush_site(s), 0);
    EXPECT_EQ(batch_counts(read_file(dir / "cut.out")),
              (std::vector<long>{small.rec.size, small.rec.size}));
}

struct info_case {
    const char *wflags;
    const char *expect;      // "$H" stands for the header block
};

TEST(InfoLine, ItemsForTheWLetters)
{
    set_newsdir("news");
    test_article a("<a@b>");
    // The header as stored: as it came, the fold kept.
    const std::string header = "Path: feeder!poster\nNewsgroups: comp.os.misc,rec.x\n"
                               "subject: a\n\tfolded one\nMessage-ID: <a@b>\nX-Extra: kept\n\n";
    const std::string size = std::to_string(a.rec.size);
    const info_case cases[] = {
        {"fm", "news/comp/os/misc/12 <a@b>\n"},
        {"n", "comp/os/misc/12\n"},
        {"gG", "comp.os.misc comp.os.misc\n"},
        {"stD", "feeder.example 850000000 ?\n"},
        {"N", "comp.os.misc,rec.x\n"},
        {"mH", "<a@b>\n$H"},
        {"Hm", "$H<a@b>\n"},
        {"H", "$H"},
        {"OmO", "<a@b>\n"},
        {"b", nullptr},
    };
    site_entry site{};
    for (const info_case &c : cases) {
        strcpy(site.wflags, c.wflags);
        std::string expect = c.expect ? c.expect : size + "\n";
        if (size_t at = expect.find("$H"); at != std::string::npos)
            expect.replace(at, 2, header);
        std::string line;
        format_info_line(&site, &a.rec, line);
        EXPECT_EQ(line, expect) << c.wflags;
    }
    // Empty items add nothing, not even the blank; a Distribution is shown.
    a.rec.peer = nullptr;
    a.rec.first_written = -1;
    a.rec.slots[H_DISTRIBUTION].value = linbuf_add(&a.rec.head, "world");
    strcpy(site.wflags, "sfmgD");
    std::string line;
    format_info_line(&site, &a.rec, line);
    EXPECT_EQ(line, "<a@b> world\n");
}

TEST_F(Queues, InfoLineSiteCountsItsLinesAndSkipsUnstoredArticles)
{
    site_entry *s = load("inf::n:\n");                  // W "fm", needs a stored article
    ASSERT_TRUE(s && s->info_lines && s->needs_local);
    test_article stored("<s@x>"), unstored("<u@x>", 20, false);
    ASSERT_EQ(send_to_site(s, &stored.rec), 0);
    EXPECT_EQ(send_to_site(s, &unstored.rec), -1);
    EXPECT_TRUE(logged.has("Not a locally stored article for inf"));
    std::string line = "/news/comp/os/misc/12 <s@x>\n";
    EXPECT_EQ(read_file(s->queue_path), line);
    EXPECT_EQ(s->queued_bytes, (int32_t)line.size());
    ASSERT_EQ(flush_site(s), 0);                          // to the default outgoing file
    EXPECT_EQ(read_file(dir / "outgoing/inf"), line);
}

TEST_F(Queues, UucpSiteMakesOneJobPerArticle)
{
    site_entry *s = load("uu:::\n");
    test_article a("<a@x>", 50), b("<b@x>", 80);
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    ASSERT_EQ(send_to_site(s, &b.rec), 0);
    EXPECT_EQ(files_in("", "C.").size(), 2u);
    std::vector<std::string> data = files_in("", "D.here0");
    std::vector<std::string> payload;
    for (const std::string &name : data)
        if (name.back() == 'd')
            payload.push_back(read_file(dir / name));
    ASSERT_EQ(payload.size(), 2u);
    for (const std::string &p : payload)
        EXPECT_EQ(p.compare(0, 6, "Path: "), 0);         // no batch line
    EXPECT_EQ(payload[0].size(), (size_t)a.rec.size);
    EXPECT_EQ(payload[1].size(), (size_t)b.rec.size);
    EXPECT_FALSE(file_exists(s->queue_path));
    EXPECT_EQ(s->queued_bytes, 0);
}

// The article as a program site's command gets it on its input.
static std::string program_input(const test_article &a)
{
    std::string text;
    article_text(&a.rec, 0, 0, &text);
    return text;
}

// A command that waits (up to 5 s) for the file `go` before it takes its
// article, writing "run" to `runs` and the article to `out`.
static std::string held_command(const std::string &dir)
{
    return "i=0; while [ ! -e " + dir + "/go ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; "
           "echo run >> " + dir + "/runs; cat >> " + dir + "/out";
}

// Polls pred for up to 10 s.
template <class Pred> static bool soon(Pred pred)
{
    for (int i = 0; i < 200 && !pred(); i++)
        ms_sleep(50);
    return pred();
}

// No sender waits for the program: the articles wait in the site's queue
// file, and one run each follows, in their order; a flush waits for them.
TEST_F(Queues, ProgramSiteRunsEachArticleInOrderOffTheSender)
{
    site_entry *s = load("prog::Tp:" + held_command(dir.path) + "\n");
    test_article a("<a@x>", 50), b("<b@x>", 7000), c("<c@x>", 10);
    unsigned long t0 = ms_count();
    for (test_article *t : {&a, &b, &c})
        ASSERT_EQ(send_to_site(s, &t->rec), 0);
    EXPECT_LT(ms_count() - t0, 2000ul);
    write_file(dir / "go", "");
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(dir / "runs"), "run\nrun\nrun\n");
    EXPECT_EQ(read_file(dir / "out"), program_input(a) + program_input(b) + program_input(c));
    // All ran: the next article finds the queue file cut to nothing, and so marked.
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_EQ(read_file(s->queue_path), "#! rnews " + std::to_string(a.rec.size) + "\n" +
                                            program_input(a));
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(dir / "runs"), "run\nrun\nrun\nrun\n");
}

TEST_F(Queues, ProgramSiteSurvivesItsCommandsFailures)
{
    // A command that fails is logged and started again for the next article.
    std::string runs = dir / "runs";
    site_entry *s = load("bad::Tp:echo run >> " + runs + "; cat >/dev/null; exit 1\n");
    test_article a("<a@x>", 50);
    EXPECT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_TRUE(logged.has("bad: echo run >> " + runs + "; cat >/dev/null; exit 1 returns error"));
    EXPECT_EQ(s->dropped, 1);
    EXPECT_EQ(read_file(runs), "run\nrun\n");

    // A command that exits without reading: the write fails (EPIPE), the
    // runs go on with the next article.
    s = load("early::Tp:echo run >> " + runs + "; exit 0\n");
    unlink(runs.c_str());
    test_article huge("<h@x>", 400000);
    EXPECT_EQ(send_to_site(s, &huge.rec), 0);
    EXPECT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_TRUE(logged.has_prefix("Write echo run"));
    EXPECT_EQ(read_file(runs), "run\nrun\n");
}

// At the bound, a sender waits until the program has taken the oldest
// article, and says so, once a minute: a second wait within the minute says
// nothing.
TEST_F(Queues, ProgramSiteAtItsBoundHoldsTheSender)
{
    set_program_queue_bound(1);
    site_entry *s = load("prog::Tp:" + held_command(dir.path) + "\n");
    test_article a("<a@x>", 50), b("<b@x>", 50), c("<c@x>", 50), d("<d@x>", 50);
    const std::string waits = "prog: 1 articles wait for its program, intake waits";
    auto held_behind = [&](test_article *first, test_article *next) {
        ASSERT_EQ(send_to_site(s, &first->rec), 0);
        std::atomic<bool> sent{false};
        std::thread second([&] {
            EXPECT_EQ(send_to_site(s, &next->rec), 0);
            sent = true;
        });
        ms_sleep(500);
        EXPECT_FALSE(sent.load());
        write_file(dir / "go", "");
        second.join();
        EXPECT_EQ(flush_site(s), 0);
        unlink((dir / "go").c_str());
    };
    held_behind(&a, &b);
    EXPECT_EQ(logged.count(waits), 1);
    held_behind(&c, &d);
    EXPECT_EQ(logged.count(waits), 1);
    EXPECT_EQ(read_file(dir / "out"),
              program_input(a) + program_input(b) + program_input(c) + program_input(d));
    set_program_queue_bound(0);
}

// A stop ends the runs after the one in progress; what waits stays in the
// queue file, and the next start runs it, each article once, in order.
TEST_F(Queues, ProgramSiteRunsWhatAStopLeftAtTheNextStart)
{
    std::string feeds = "prog::Tp:echo run >> " + dir / "runs" + "; cat >> " + dir / "out" +
                        "; sleep 0.3\n";
    site_entry *s = load(feeds);
    test_article a("<a@x>", 50), b("<b@x>", 50), c("<c@x>", 50);
    for (test_article *t : {&a, &b, &c})
        ASSERT_EQ(send_to_site(s, &t->rec), 0);
    ms_sleep(100);                     // the first run has begun
    free_feeds();                      // stops the runner, as the server's stop does
    EXPECT_EQ(read_file(dir / "out"), program_input(a));
    EXPECT_TRUE(logged.has("prog: 2 articles wait for its program, kept for the next start"));
    s = load(feeds);
    ASSERT_EQ(start_program_sites(), 0);
    EXPECT_TRUE(logged.has("prog: 2 articles left for its program"));
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(dir / "out"), program_input(a) + program_input(b) + program_input(c));
    EXPECT_EQ(read_file(dir / "runs"), "run\nrun\nrun\n");
}

// What a kill leaves: an entry cut short (its article never answered) is
// cut off, the whole ones before it run; a file that holds no entries is
// set aside whole and the queue starts anew.
TEST_F(Queues, ProgramSiteTakesUpWhatAKillLeft)
{
    std::string feeds = "prog::Tp:cat >> " + dir / "out" + "\n";
    site_entry *s = load(feeds);
    test_article a("<a@x>", 50);
    std::string entry = "#! rnews " + std::to_string(a.rec.size) + "\n" + program_input(a);
    write_file(s->queue_path, entry + entry.substr(0, entry.size() / 2));
    ASSERT_EQ(start_program_sites(), 0);
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(dir / "out"), program_input(a));
    EXPECT_TRUE(logged.has("prog: the entry at byte " + std::to_string(entry.size()) + " of " +
                           s->queue_path + " was cut short before it was answered; removed"));

    s = load(feeds);
    unlink((dir / "out").c_str());
    write_file(s->queue_path, "From someone\nnot a batch\n");
    ASSERT_EQ(start_program_sites(), 0);
    EXPECT_EQ(read_file(dir / "queue/.prog.damaged"), "From someone\nnot a batch\n");
    EXPECT_TRUE(logged.has_prefix("prog: " + std::string(s->queue_path) +
                                  " holds no rnews entry at byte 0: set aside as "));
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(dir / "out"), program_input(a));
}

// Someone else's bytes in the queue file of a running server: the runs stop
// before them, and the next article sets the file aside and is run.
TEST_F(Queues, ProgramSiteSetsADamagedQueueAsideWhileRunning)
{
    site_entry *s = load("prog::Tp:" + held_command(dir.path) + "\n");
    test_article a("<a@x>", 50), b("<b@x>", 50), c("<c@x>", 50);
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    ASSERT_EQ(send_to_site(s, &b.rec), 0);
    std::string queued = read_file(s->queue_path);
    size_t second = queued.size() / 2;
    int fd = open(s->queue_path, O_WRONLY);   // over b's entry, in place
    ASSERT_EQ(pwrite(fd, std::string(second, 'x').data(), second, (off_t)second), (ssize_t)second);
    close(fd);
    write_file(dir / "go", "");
    EXPECT_TRUE(soon([&] { return logged.has_prefix("prog: no rnews entry at byte " +
                                                    std::to_string(second)); }));
    ASSERT_EQ(send_to_site(s, &c.rec), 0);
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(dir / "out"), program_input(a) + program_input(c));
    EXPECT_EQ(read_file(dir / "queue/.prog.damaged"), queued.substr(0, second) +
                                                          std::string(second, 'x'));
}

// A program that never catches up does not fill the disk: the blocks of the
// entries that ran go back to the file system, a megabyte at a time.
TEST_F(Queues, ProgramSiteGivesBackTheBlocksOfWhatRan)
{
    {
        // Only where the file system makes holes.
        int fd = open((dir / "probe").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        bool holes = ftruncate(fd, 1 << 20) == 0 &&
                     fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
        close(fd);
        if (!holes)
            GTEST_SKIP() << "no holes in files here";
    }
    site_entry *s = load("prog::Tp:" + held_command(dir.path) + "\n");
    test_article big("<big@x>", 300000);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(send_to_site(s, &big.rec), 0);
    write_file(dir / "go", "");
    EXPECT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(dir / "runs").size(), 8 * std::string("run\n").size());
    struct stat st;
    ASSERT_EQ(stat(s->queue_path, &st), 0);
    EXPECT_GT(st.st_size, 8 * 300000);
    EXPECT_LT((long long)st.st_blocks * 512, (long long)st.st_size - (1LL << 20));
}

TEST_F(Queues, ProgramBatchMovesToOutgoingAndRunsTheCommand)
{
    std::string dest = dir / "got";
    site_entry *s = load("pb::Tpb:mv %s " + dest + "\n");
    ASSERT_TRUE(s && s->batch && s->outgoing_path);
    test_article a("<a@x>", 50);
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    std::string queued = read_file(s->queue_path);
    ASSERT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(dest), queued);
    EXPECT_FALSE(file_exists(s->outgoing_path));

    // An outgoing file the command has not taken yet postpones the hand-on.
    write_file(s->outgoing_path, "pending");
    ASSERT_EQ(send_to_site(s, &a.rec), 0);
    ASSERT_EQ(flush_site(s), 0);
    EXPECT_EQ(read_file(s->outgoing_path), "pending");
    EXPECT_TRUE(logged.has("pb not flushed, " + std::string(s->outgoing_path) + " exists"));
    EXPECT_EQ(s->queued_bytes, a.rec.size);
}

TEST_F(Queues, FlushAndDropAllSitesAndASiteWhoseMutexFails)
{
    load("one::Tf:*.a\ntwo::Tf:*.b\nuu::Tf:\n");
    ASSERT_EQ(n_sites, 3);
    test_article a("<a@x>", 50);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(send_to_site(&sites[i], &a.rec), 0);
    EXPECT_EQ(files_in("", "C.").size(), 1u);             // not batched: handed on at once
    ASSERT_EQ(flush_site(nullptr), 0);
    EXPECT_TRUE(logged.has("Flushing all sites"));
    EXPECT_TRUE(logged.has("Nothing to flush for uu"));
    EXPECT_FALSE(logged.has("uu flushed"));
    EXPECT_TRUE(file_exists(std::string(sites[0].queue_path) + ".a"));
    EXPECT_TRUE(file_exists(std::string(sites[1].queue_path) + ".b"));

    ASSERT_EQ(send_to_site(&sites[0], &a.rec), 0);
    unlink((std::string(sites[0].queue_path) + ".a").c_str());
    ASSERT_EQ(drop_site(nullptr), 0);
    EXPECT_TRUE(logged.has("Dropping all sites"));
    EXPECT_TRUE(file_exists(std::string(sites[0].queue_path) + ".a"));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(sites[i].dropped, 1);

    // A mutex that cannot be had: sending and flushing fail, dropping still marks.
    mutex_handle saved = sites[1].mutex;
    sites[1].mutex = -1;
    sites[1].dropped = 0;
    EXPECT_EQ(send_to_site(&sites[1], &a.rec), -1);
    EXPECT_EQ(flush_site(&sites[1]), -1);
    logged.clear();
    EXPECT_EQ(drop_site(&sites[1]), 0);
    EXPECT_TRUE(logged.has("two dropped"));
    EXPECT_EQ(sites[1].dropped, 1);
    sites[1].mutex = saved;
}

TEST_F(Queues, OpenFailureDropsTheSite)
{
    write_file(dir / "queue", "a file where the queue directory should be");
    site_entry *s = load("nodir::Tf:*.out\n");
    test_article a("<a@x>");
    EXPECT_EQ(send_to_site(s, &a.rec), -1);
    EXPECT_TRUE(logged.has_prefix("Open " + std::string(s->queue_path) + ": "));
    EXPECT_EQ(s->dropped, 1);
    EXPECT_EQ(s->queue_file, nullptr);
}

// Threads feeding one batch site follow one another at its mutex: every
// article lands whole in exactly one UUCP job, every count matches.
TEST_F(Queues, ConcurrentSendersKeepEveryBatchWhole)
{
    cfg.debug_flags = 0;
    test_article a("<a@x>", 100);
    site_entry *s = load("ub::Tb,S" + std::to_string(5 * a.rec.size) + ":\n");
    ASSERT_TRUE(s && s->batch && !s->parameter);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; t++)
        senders.emplace_back([&] {
            test_article mine("<t@x>", 100);
            for (int i = 0; i < 40; i++)
                EXPECT_EQ(send_to_site(s, &mine.rec), 0);
        });
    for (std::thread &t : senders)
        t.join();
    ASSERT_EQ(flush_site(s), 0);
    size_t entries = 0;
    for (const std::string &name : files_in("", "D.here0")) {
        if (name.back() != 'd')
            continue;
        std::vector<long> counts = batch_counts(read_file(dir / name));
        for (long n : counts)
            EXPECT_EQ(n, a.rec.size);
        entries += counts.size();
    }
    EXPECT_EQ(entries, 160u);
    EXPECT_EQ(files_in("", "C.").size(), files_in("", "D.here0").size() / 2);
}
