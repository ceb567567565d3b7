// Tests of the incoming queue: peer file names, batch files and appended
// rnews entries (also when a write fails), the respool thread with an
// unpacker that copies its input and one that fails on a file until it is
// moved aside, and XBATCH over a socketpair (sizes refused, short data, a
// queued batch).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/intake/intake_commands.h"
#include "server/modes.h"
#include "server/article.h"
#include "server/services/incoming.h"
#include "support/platform.h"
#include "support/sostream.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

namespace {

// Gives the address in network byte order, as inet_addr returns it, for the peer address argument
// of the queue calls.
uint32_t ip(const char *dotted) { return inet_addr(dotted); }

// Collects the entry names of dir without "." and "..". A directory that cannot be opened gives an
// empty set, so the tests can check that nothing was queued without first making sure the
// directory exists.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// Waits (polling) until done() holds; false after a generous limit.
template <class F> bool eventually(F done)
{
    // 2000 polls with a 10 ms sleep each, about 20 seconds in all. The check after the loop
    // catches a condition that became true during the last sleep.
    for (int i = 0; i < 2000; i++) {
        if (done())
            return true;
        ms_sleep(10);
    }
    return done();
}

// In these cases, names made of letters, digits, dots and hyphens are kept as they are. A leading
// dot, a slash, a blank, an underscore or an empty name each fall back to the dotted form of the
// address.
TEST(QueuePeerName, HostNameOnlyWhenItIsAPlainFileName)
{
    const std::pair<const char *, const char *> cases[] = {
        {"news.example.org", "news.example.org"},
        {"a-b.c9", "a-b.c9"},
        {"../etc", "192.0.2.7"},
        {".hidden", "192.0.2.7"},
        {"a/b", "192.0.2.7"},
        {"a b", "192.0.2.7"},
        {"", "192.0.2.7"},
        {"x_y.example", "192.0.2.7"},
    };
    char out[256];
    for (auto &[host, want] : cases) {
        queue_peer_name(host, ip("192.0.2.7"), out, sizeof out);
        EXPECT_STREQ(out, want) << host;
    }
    // A plain name of 240 characters also falls back to the dotted address when the output buffer
    // is 256 bytes.
    queue_peer_name(std::string(240, 'h').c_str(), ip("192.0.2.7"), out, sizeof out);
    EXPECT_STREQ(out, "192.0.2.7");
}

// Before init_artque both queue calls return -1 and log one record each, the first being the error
// below. exit_artque must then return quietly, because there is no thread to join.
TEST(QueueUninitialised, EveryAttemptFails)
{
    article_record rec{"p"};
    {
        LogCapture logged;
        EXPECT_EQ(que_batch("p", 0, "x", 1), -1);
        EXPECT_EQ(que_article("p", 0, &rec), -1);
        auto records = logged.records();
        EXPECT_EQ(records.size(), 2u);
        EXPECT_EQ(records.at(0), log_record(LOG_ERR, "Article queue not initialized"));
    }
    exit_artque();                                   // nothing to stop
}

// Each test gets a spool in a fresh temporary directory. auto_queue 0 keeps the respool thread
// from consuming files the test writes, and the 5 ms tick lets it cycle quickly once enabled.
// TearDown stops the thread before the TempDir member is removed, and it resets the global cfg for
// the next test.
struct Queue : ::testing::Test {
    LogCapture logged;
    TempDir dir;
    std::string spool, incoming;
    void SetUp() override
    {
        spool = dir / "spool";
        incoming = spool + "/incoming";
        cfg.auto_queue = 0;                          // the thread leaves files alone
        servermode = MODE_RUNNING;
        set_artque_tick_ms(5);
    }
    void TearDown() override
    {
        exit_artque();
        cfg.auto_queue = 0;
    }
    // The rnews argument is the unpacker command line. "true" reads nothing and succeeds, so these
    // tests look only at the queue files.
    void start(const std::string &rnews) { ASSERT_EQ(init_artque(spool.c_str(), rnews.c_str()), 0); }
};

// Lowers the file size limit for the scope; a write past it fails (EFBIG).
struct FileSizeLimit {
    rlimit old;
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the
        // test process.
        signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit lim = old;
        // Only the soft limit is lowered, so the destructor can raise it back to the saved value.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};

TEST_F(Queue, BatchesGetNamesOfTheirOwnAndExactBytes)
{
    start("true");
    // Nineteen bytes: the literal's text plus its final NUL, with an inner NUL and 0xff. The
    // explicit length shows that the batch is stored byte for byte and not as a C string.
    const std::string one("#! rnews 3\nabc\r\n\0\xff", 19), two = "second";
    ASSERT_EQ(que_batch("feed.example", ip("192.0.2.1"), one.data(), one.size()), 0);
    ASSERT_EQ(que_batch("feed.example", ip("192.0.2.1"), two.data(), two.size()), 0);
    // The host name holds a slash, so this batch is named after the dotted address.
    ASSERT_EQ(que_batch("bad/name", ip("192.0.2.9"), two.data(), two.size()), 0);
    std::set<std::string> names = names_in(incoming);
    ASSERT_EQ(names.size(), 3u);
    std::vector<std::string> feed, other;
    for (const std::string &n : names)
        (n.rfind("feed.example.", 0) == 0 ? feed : other).push_back(n);
    ASSERT_EQ(feed.size(), 2u);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].rfind("192.0.2.9.", 0), 0u);
    std::set<std::string> contents = {read_file(incoming + "/" + feed[0]),
                                      read_file(incoming + "/" + feed[1])};
    EXPECT_EQ(contents, (std::set<std::string>{one, two}));
    // Index 13 is the length of "feed.example.", so everything after that prefix must be lowercase
    // hex.
    for (const std::string &n : feed)                // "<host>.<time hex><counter hex>"
        EXPECT_EQ(n.find_first_not_of("0123456789abcdef", 13), std::string::npos) << n;
}

TEST_F(Queue, FailedBatchWriteLeavesNoFile)
{
    start("true");
    std::string big(200000, 'b');
    {
        FileSizeLimit limit(100000);
        // 200000 bytes against a 100000-byte limit: the write fails part way, the call returns -1,
        // and the partial file is removed.
        EXPECT_EQ(que_batch("feed.example", 0, big.data(), big.size()), -1);
    }
    EXPECT_TRUE(names_in(incoming).empty());
    auto records = logged.records();
    ASSERT_FALSE(records.empty());
    // "File too large" is the system's text for EFBIG, so the last record carries the write error.
    EXPECT_NE(records.back().second.find("File too large"), std::string::npos);
}

// The article is built from five header lines and one body line. parse_header must accept it
// (return 1) before que_article is called.
struct QueuedArticle : Queue {
    article_record rec{"feed.example"};
    void SetUp() override
    {
        Queue::SetUp();
        for (const char *line : {"Path: a!b", "From: f@example.org", "Newsgroups: misc.test",
                                 "Subject: s", "Message-ID: <1@a>"})
            linbuf_add(&rec.head, line);
        linbuf_add(&rec.body, "body line");
        ASSERT_EQ(parse_header(&rec), 1);
    }
};

// The expected rnews entry uses LF line ends. 92 is the byte count after the first line:
// 10+20+22+11+18 header bytes, 1 for the blank line and 10 for the body line.
const char entry[] = "#! rnews 92\nPath: a!b\nFrom: f@example.org\nNewsgroups: misc.test\n"
                     "Subject: s\nMessage-ID: <1@a>\n\nbody line\n";

TEST_F(QueuedArticle, ArticlesOfOnePeerAppendToOneFile)
{
    start("true");
    ASSERT_EQ(que_article("feed.example", 0, &rec), 0);
    ASSERT_EQ(que_article("feed.example", 0, &rec), 0);
    // Articles append to a file named by the host alone, while a batch always gets a suffixed
    // name, so two files result.
    ASSERT_EQ(que_batch("feed.example", 0, "x", 1), 0);  // never the same file
    std::set<std::string> names = names_in(incoming);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(read_file(incoming + "/feed.example"), std::string(entry) + entry);
    EXPECT_EQ(std::string(entry).size() - strlen("#! rnews 92\n"), 92u);
}

TEST_F(QueuedArticle, FailedAppendIsCutBack)
{
    start("true");
    ASSERT_EQ(que_article("feed.example", 0, &rec), 0);
    // The 20000-byte body line makes the second entry far larger than the 4000-byte limit allows.
    linbuf_add(&rec.body, std::string(20000, 'z').c_str());
    {
        FileSizeLimit limit(4000);
        EXPECT_EQ(que_article("feed.example", 0, &rec), -1);
    }
    // After the failed append the file holds exactly the first entry again, with no partial second
    // one.
    EXPECT_EQ(read_file(incoming + "/feed.example"), entry);
}

TEST_F(Queue, RespoolThreadFeedsEachFileToTheUnpacker)
{
    std::string out = dir / "unpacked";
    start("cat >> '" + out + "'");
    write_file(incoming + "/b.batch", "second\n");
    write_file(incoming + "/a.batch", "first\n");
    write_file(incoming + "/.hidden", "never\n");
    // A respool file in the spool itself is unpacked before anything in incoming. The incoming
    // files then go in name order (a before b), and dot files are skipped.
    write_file(spool + "/respool", "left over\n");   // from an earlier run: goes first
    // Enabled only after all files exist, so the thread finds them together.
    cfg.auto_queue = 1;
    ASSERT_TRUE(eventually([&] { return names_in(incoming).size() == 1 && !file_exists(spool + "/respool"); }));
    EXPECT_EQ(read_file(out), "left over\nfirst\nsecond\n");
    EXPECT_EQ(names_in(incoming), std::set<std::string>{".hidden"});
    int respooling = 0;
    // Each record is a level and text pair. The log names the respool file once for each of the
    // three inputs.
    for (auto &l : logged.records())
        respooling += l == std::make_pair((int)LOG_INFO, "Respooling " + spool + "/respool");
    EXPECT_EQ(respooling, 3);
}

// A file the unpacker fails on is run again in the next cycles, before any
// other; after its third failure it is moved aside under its own name into
// the "bad" directory of the queue (logged once), and the others go on.
TEST_F(Queue, FailingUnpackerRunsThreeTimesThenTheFileIsMovedAside)
{
    std::string tries = dir / "tries", out = dir / "unpacked";
    // The redirection applies to the whole setting, so the unpacker is one
    // command: it fails on a file holding "bad", and unpacks the others.
    std::string cmd = "sh -c 'x=$(cat); echo \"$x\" >> \"$0\"; case $x in *bad*) exit 2;; esac; "
                      "echo \"$x\" >> \"$1\"' '" + tries + "' '" + out + "'";
    start(cmd);
    write_file(incoming + "/a", "a bad\n");
    write_file(incoming + "/b", "b good\n");
    cfg.auto_queue = 1;
    // out appears only after b is unpacked, which by the order below follows all three failures of
    // a.
    ASSERT_TRUE(eventually([&] { return file_exists(out); }));
    // Stopped before reading so no later cycle adds runs.
    exit_artque();
    // Three runs of the failing file, nothing else before it moved aside.
    EXPECT_EQ(read_file(tries), "a bad\na bad\na bad\nb good\n");
    EXPECT_EQ(read_file(out), "b good\n");
    EXPECT_EQ(read_file(incoming + "/bad/a"), "a bad\n");
    EXPECT_FALSE(file_exists(spool + "/respool"));
    EXPECT_EQ(names_in(incoming), std::set<std::string>{"bad"});
    std::string error = "Error 2: " + cmd + " < '" + spool + "/respool'";
    std::string moved = "Batch a failed 3 times, moved to " + incoming + "/bad/a";
    int errors = 0, moves = 0;
    for (auto &l : logged.records()) {
        errors += l == std::make_pair((int)LOG_ERR, error);
        moves += l == std::make_pair((int)LOG_ERR, moved);
    }
    EXPECT_EQ(errors, 3);
    EXPECT_EQ(moves, 1);

    // A respool file left by an earlier run gets a name of its own there, and
    // a name already taken is not replaced.
    logged.clear();
    // Second phase: a leftover respool file and a new "a" both fail. bad/a is already taken, so
    // both need fresh names under bad.
    write_file(spool + "/respool", "left bad\n");
    write_file(incoming + "/a", "a bad again\n");
    start(cmd);
    ASSERT_TRUE(eventually([&] { return names_in(incoming + "/bad").size() == 3; }));
    exit_artque();
    std::set<std::string> bad = names_in(incoming + "/bad");
    EXPECT_EQ(read_file(incoming + "/bad/a"), "a bad\n");
    bad.erase("a");
    std::string texts;
    for (const std::string &name : bad)
        texts += read_file(incoming + "/bad/" + name);
    // The generated names are not known, so either order of the two texts is accepted.
    EXPECT_TRUE(texts == "left bad\na bad again\n" || texts == "a bad again\nleft bad\n") << texts;
    EXPECT_EQ(names_in(incoming), std::set<std::string>{"bad"});
    EXPECT_FALSE(file_exists(spool + "/respool"));
}

// XBATCH on one end of a socketpair; the test plays the peer on the other.
struct Xbatch : Queue {
    // sv[0] is the server's end and sv[1] the test's peer end.
    int sv[2] = {-1, -1};
    client_entry c{};
    void SetUp() override
    {
        Queue::SetUp();
        // SOCK_CLOEXEC closes these ends in any program the process execs. A child holding sv[1]
        // would keep the reads in replies from seeing end of file.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        c.sock = sv[0];
        c.buf = SoStreamBufCreate(sv[0]);
        c.host = "feed.example";
        c.addr = ip("192.0.2.1");
        // A test lowers batch_memory, and cfg is global, so it is reset here.
        cfg.batch_memory = BATCH_MEMORY_DEFAULT;
        start("true");
    }
    void TearDown() override
    {
        // The stream buffer is destroyed while its socket is still open.
        SoStreamBufDestroy(c.buf);
        close(sv[0]);
        close(sv[1]);
        Queue::TearDown();
    }
    // Data is written before the handler runs, so it is already waiting. end shuts the peer's
    // write side so the handler sees end of file. A null size gives argc 1, to test the missing
    // argument.
    void run(const char *size, const std::string &data, bool end)
    {
        if (!data.empty()) {
            ASSERT_EQ(write(sv[1], data.data(), data.size()), (ssize_t)data.size());
        }
        if (end)
            shutdown(sv[1], SHUT_WR);
        const char *argv[] = {"XBATCH", size, nullptr};
        xbatch_commands[0].handler(&c, size ? 2 : 1, (char **)argv);
        SoStreamFlush(c.sock);
    }
    std::string replies()
    {
        // Shutting the server's write side makes the read loop end after the last reply instead of
        // blocking.
        shutdown(sv[0], SHUT_WR);
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
};

TEST_F(Xbatch, BatchIsQueuedExactly)
{
    std::string data(1000, '\0');
    // The bytes cycle through many values, starting with NUL at index 0.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 7);
    // QUIT follows in the same write, checking that the handler takes exactly 1000 bytes and
    // leaves the rest buffered.
    run("1000", data + "QUIT\r\n", false);
    EXPECT_EQ(replies(), "339 Continue to send batch.\r\n239 Thanks.\r\n");
    std::set<std::string> names = names_in(incoming);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(read_file(incoming + "/" + *names.begin()), data);
    EXPECT_EQ(c.xfer_accepted, 1);
    char line[64];                                   // the next command is still there
    EXPECT_GT(SoStreamBufRecv(line, sizeof line, c.buf, 5), 0);
    EXPECT_STREQ(line, "QUIT");
}

TEST_F(Xbatch, SizesRefusedBeforeAnythingIsRead)
{
    // The limit is 4096 and batch memory 3000. "3001" is under the limit but above the memory, so
    // it is refused too. The overflowing number counts as too large, not as a usage error.
    set_xbatch_limit(4096);
    cfg.batch_memory = 3000;                         // below the limit of one batch
    const std::pair<const char *, const char *> cases[] = {
        {"0", "501 Usage: XBATCH size.\r\n"},
        {"-5", "501 Usage: XBATCH size.\r\n"},
        {"12x", "501 Usage: XBATCH size.\r\n"},
        {"99999999999999999999999", "437 Batch too large.\r\n"},
        {"4097", "437 Batch too large.\r\n"},
        {"3001", "437 Batch too large.\r\n"},       // never fits the batch memory
    };
    std::string want;
    for (auto &[size, reply] : cases) {
        run(size, "", false);
        want += reply;
    }
    run(nullptr, "", false);
    want += "501 Usage: XBATCH size.\r\n";
    set_xbatch_limit(0);                             // back to the default
    // Sent after all refusals: reading it back as the next line shows that no refused command
    // consumed input.
    write(sv[1], "HELP\r\n", 6);
    char line[64];
    EXPECT_GT(SoStreamBufRecv(line, sizeof line, c.buf, 5), 0);
    EXPECT_STREQ(line, "HELP");                      // nothing was taken as batch data
    EXPECT_EQ(replies(), want);
    EXPECT_TRUE(names_in(incoming).empty());
}

TEST_F(Xbatch, ShortBatchIsRefusedAndEndsTheInput)
{
    // 600 of 1000 bytes then end of file: 436, no file, neither counter raised, and no further
    // line can be read.
    run("1000", std::string(600, 'x'), true);
    EXPECT_EQ(replies(), "339 Continue to send batch.\r\n436 Not enough.\r\n");
    EXPECT_TRUE(names_in(incoming).empty());
    EXPECT_EQ(c.xfer_accepted + c.xfer_rejected, 0);
    char line[64];
    EXPECT_LE(SoStreamBufRecv(line, sizeof line, c.buf, 5), 0);
}

// End of file before any batch byte gives the 339 reply and nothing after it.
TEST_F(Xbatch, NothingSentGetsNoReplyAfterContinue)
{
    run("10", "", true);
    EXPECT_EQ(replies(), "339 Continue to send batch.\r\n");
    EXPECT_TRUE(names_in(incoming).empty());
}

TEST_F(Xbatch, QueueFailureAnswers436)
{
    // With the queue stopped, the data is read but que_batch fails, so the reply is 436 and the
    // transfer counts as rejected.
    exit_artque();
    run("3", "abc", false);
    EXPECT_EQ(replies(), "339 Continue to send batch.\r\n436 Failed to queue batch.\r\n");
    EXPECT_EQ(c.xfer_rejected, 1);
}

} // namespace
