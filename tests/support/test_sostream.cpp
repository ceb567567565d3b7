// Tests of the stream socket layer: the line reader (lines cut across reads
// anywhere, runs of lines taken from the buffer) and binary read on a
// socketpair, output buffering and its flush before reads, overlong replies,
// and the listening socket with accept on loopback.
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct Pair : ::testing::Test {
    int ours = -1, peer = -1;
    void SetUp() override
    {
        SoInitialize();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
        // A fault here shows as a failed read, never as a hung test.
        struct timeval tv = {10, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    void TearDown() override
    {
        if (ours >= 0)
            SoStreamClose(ours);
        if (peer >= 0)
            close(peer);
    }
    void send_peer(const std::string &s) { ASSERT_EQ(write(peer, s.data(), s.size()), (ssize_t)s.size()); }
    // What the peer can read without waiting.
    std::string peer_pending()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, (size_t)n);
        return out;
    }
    std::string peer_read_exactly(size_t len)
    {
        std::string out;
        char buf[8192];
        while (out.size() < len) {
            ssize_t n = read(peer, buf, std::min(sizeof buf, len - out.size()));
            if (n <= 0)
                break;
            out.append(buf, (size_t)n);
        }
        return out;
    }
};

// Feeds input (then end of stream) and reads lines of at most size-1 bytes:
// each item is the line and its continuation mark.
struct ReaderCase {
    const char *name;
    std::string input;
    int size;
    std::vector<std::pair<std::string, int>> lines;
};

TEST_F(Pair, LineReaderSplitsLinesAndMarksContinuations)
{
    using namespace std::string_literals;
    const ReaderCase cases[] = {
        {"crlf, bare lf, empty lines", "GROUP a\r\nLIST\n\r\n\nQUIT\r\n", 100,
         {{"GROUP a", 0}, {"LIST", 0}, {"", 0}, {"", 0}, {"QUIT", 0}}},
        {"exactly fits", "1234567\r\nab\n", 8, {{"1234567", 0}, {"ab", 0}}},
        {"overlong line in pieces; a dot piece is marked", "abcdefghijklmn.\r\n.\r\n", 8,
         {{"abcdefg", 0}, {"hijklmn", 1}, {".", 1}, {".", 0}}},
        {"cr inside a line stays", "a\rb\r\n", 100, {{"a\rb", 0}}},
        {"cr at a piece cut is data", "abcdefg\rx\n", 8, {{"abcdefg", 0}, {"\rx", 1}}},
        {"last line without line end", "one\ntwo", 100, {{"one", 0}, {"two", 0}}},
        {"nul byte inside", std::string("a\0b\n", 4), 100, {{std::string("a\0b", 3), 0}}},
        {"nul bytes in some lines", "a\nb\0\r\nc\r\0\n\0\nd\n"s, 100,
         {{"a", 0}, {"b\0"s, 0}, {"c\r\0"s, 0}, {"\0"s, 0}, {"d", 0}}},
        {"nul in the second piece", "abcdefg\0hij\nk\n"s, 8, {{"abcdefg", 0}, {"\0hij"s, 1}, {"k", 0}}},
    };
    // Lines that take more than one read, a NUL in the last of them.
    ReaderCase reads{"nul after a full buffer", "", 100, {}};
    for (int i = 0; i < 4000; i++) {
        reads.input += "line " + std::to_string(i) + "\n";
        reads.lines.push_back({"line " + std::to_string(i), 0});
    }
    reads.input += "x\0y\nz\n"s;
    reads.lines.push_back({"x\0y"s, 0});
    reads.lines.push_back({"z", 0});
    // Each case through the copying reader and through the one that shows
    // the line where it lies.
    std::vector<ReaderCase> all(std::begin(cases), std::end(cases));
    all.push_back(reads);
    for (bool view : {false, true}) {
        for (const ReaderCase &c : all) {
            SCOPED_TRACE(std::string(c.name) + (view ? ", in place" : ""));
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            ASSERT_EQ(write(sv[1], c.input.data(), c.input.size()), (ssize_t)c.input.size());
            close(sv[1]);
            SoBuf *b = SoStreamBufCreate(sv[0]);
            std::vector<char> line((size_t)c.size);
            auto next = [&](std::string *got) {
                SoLineView v{};
                int n = view ? SoStreamBufRecvView(&v, c.size, b, 5)
                             : SoStreamBufRecv(line.data(), c.size, b, 5);
                if (n > 0 && !view && line[(size_t)n - 1] != '\0')
                    ADD_FAILURE() << "line not ended by NUL";
                if (n > 0)
                    got->assign(view ? v.text : line.data(), (size_t)n - 1);
                if (n > 0 && view) {
                    EXPECT_EQ(v.continued, SoStreamBufContinued(b) == 1);
                    EXPECT_EQ(v.has_nul, got->find('\0') != std::string::npos) << *got;
                }
                return n;
            };
            for (const auto &want : c.lines) {
                std::string got;
                ASSERT_GT(next(&got), 0);
                EXPECT_EQ(got, want.first);
                EXPECT_EQ(SoStreamBufContinued(b), want.second);
            }
            std::string rest;
            EXPECT_EQ(next(&rest), 0);   // end of stream
            EXPECT_EQ(SoStreamBufTimedOut(b), 0);
            SoStreamBufDestroy(b);
            SoStreamClose(sv[0]);
        }
    }
}

// How a text read in lines came back: the lines with their pieces joined,
// whether each held a NUL (as the view said), and the pieces' faults.
struct ReadBack {
    std::vector<std::string> lines;
    std::vector<bool> nul;
    std::string faults;
};

// Reads to the end of stream through the copying reader (how 0), the view
// (1) or runs of views (2, at most 3 a run, stopping after a line that
// begins with '.').
static ReadBack read_back(SoBuf *b, int size, int how)
{
    ReadBack r;
    bool open = false;   // the last piece was cut: the next one continues it
    auto piece = [&](const char *text, int len, bool continued, bool has_nul) {
        std::string t(text, (size_t)len);
        if (len > size - 1)
            r.faults += "piece too long at '" + t + "'; ";
        if (continued && !open)
            r.faults += "continued mark wrong at '" + t + "'; ";
        if (continued && !r.lines.empty()) {
            r.lines.back() += t;
            r.nul.back() = r.nul.back() || has_nul;
        } else {
            r.lines.push_back(t);
            r.nul.push_back(has_nul);
        }
        if (has_nul != (t.find('\0') != std::string::npos))
            r.faults += "nul mark wrong at '" + t + "'; ";
        open = len == size - 1;   // a full piece may be followed by its rest
    };
    std::vector<char> line((size_t)size);
    for (;;) {
        if (how == 2) {
            SoLineView v[3];
            int n = SoStreamBufRecvLines(v, 3, size, b, 5, '.');
            if (n <= 0)
                break;
            for (int i = 0; i < n; i++) {
                if (i < n - 1 && (v[i].len == 0 || v[i].text[0] == '.'))
                    r.faults += "run goes on past a stop; ";
                piece(v[i].text, v[i].len, v[i].continued, v[i].has_nul);
            }
            continue;
        }
        SoLineView v{};
        int n = how == 1 ? SoStreamBufRecvView(&v, size, b, 5)
                         : SoStreamBufRecv(line.data(), size, b, 5);
        if (n <= 0)
            break;
        if (how == 1) {
            if (v.len != n - 1)
                r.faults += "view length wrong; ";
            piece(v.text, n - 1, v.continued, v.has_nul);
        } else {
            std::string_view t(line.data(), (size_t)n - 1);
            piece(line.data(), n - 1, SoStreamBufContinued(b) == 1,
                  t.find('\0') != std::string_view::npos);
        }
    }
    return r;
}

// A text cut into two writes at every place, the second coming once the
// reader has had the first: each line comes back whole, whichever way it is
// read and wherever its bytes were cut (a line end, a CR at a piece's cut,
// a NUL, the end of a line the buffer holds whole or only in part).
TEST_F(Pair, LinesCutAcrossReadsAnywhereComeBackTheSame)
{
    using namespace std::string_literals;
    struct Case {
        const char *name;
        std::string input;
        int size;
        std::vector<std::string> lines;
        std::vector<bool> nul;
    };
    const Case cases[] = {
        {"short lines", "ab\r\n\r\n.\r\n\n..x\r\nlast"s, 100,
         {"ab", "", ".", "", "..x", "last"}, {0, 0, 0, 0, 0, 0}},
        {"pieces, a CR at the cut, a NUL", "ab\r\nabcdefg\rx\n1234567\r\n12345678\nabcdefghijklmnopq\r\nx\0y\r\n.z\nend\r"s,
         8, {"ab", "abcdefg\rx", "1234567", "12345678", "abcdefghijklmnopq", "x\0y"s, ".z", "end"},
         {0, 0, 0, 0, 0, 1, 0, 0}},
        {"NUL in a piece and in a short line", "abcdefg\0hij\n\0\r\nk\r\n"s, 8,
         {"abcdefg\0hij"s, "\0"s, "k"}, {1, 1, 0}},
    };
    for (const Case &c : cases) {
        for (size_t cut = 0; cut <= c.input.size(); cut++) {
            for (int how = 0; how < 3; how++) {
                SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut) +
                             ", read " + std::to_string(how));
                int sv[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
                ASSERT_EQ(write(sv[1], c.input.data(), cut), (ssize_t)cut);
                SoBuf *b = SoStreamBufCreate(sv[0]);
                std::thread writer([&] {
                    ms_sleep(2);
                    size_t rest = c.input.size() - cut;
                    if (write(sv[1], c.input.data() + cut, rest) != (ssize_t)rest)
                        ADD_FAILURE() << "write";
                    close(sv[1]);
                });
                ReadBack r = read_back(b, c.size, how);
                writer.join();
                EXPECT_EQ(r.lines, c.lines);
                EXPECT_EQ(r.nul, c.nul);
                EXPECT_EQ(r.faults, "");
                EXPECT_EQ(SoStreamBufTimedOut(b), 0);
                SoStreamBufDestroy(b);
                SoStreamClose(sv[0]);
            }
        }
    }
}

// Lines that fill the buffer to its last byte, and one that runs past it:
// the same lines through every reader.
TEST_F(Pair, LineEndingAtTheBufferEndAndLinesPastIt)
{
    std::string input;
    std::vector<std::string> want;
    for (int i = 0; input.size() < 16384 - 100; i++) {
        want.push_back("line " + std::to_string(i));
        input += want.back() + "\r\n";
    }
    want.push_back(std::string(16384 - input.size() - 2, 'e'));
    input += want.back() + "\r\n";              // its LF is the buffer's last byte
    want.push_back(std::string(16384 - 150, 'x'));
    input += want.back() + "\n";                // more than the buffer has room for behind it
    input += "tail\r\n";
    want.push_back("tail");
    ASSERT_EQ(input.find('\n', 16384 - 3), (size_t)16383);
    for (int how = 0; how < 3; how++) {
        SCOPED_TRACE(how);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::thread writer([&] {
            // A whole buffer first, then the rest.
            if (write(sv[1], input.data(), 16384) != 16384)
                ADD_FAILURE() << "write";
            ms_sleep(5);
            if (write(sv[1], input.data() + 16384, input.size() - 16384) !=
                (ssize_t)(input.size() - 16384))
                ADD_FAILURE() << "write";
            close(sv[1]);
        });
        SoBuf *b = SoStreamBufCreate(sv[0]);
        ReadBack r = read_back(b, CMDLINE_SIZE + 16384, how);
        writer.join();
        EXPECT_EQ(r.lines, want);
        EXPECT_EQ(r.faults, "");
        SoStreamBufDestroy(b);
        SoStreamClose(sv[0]);
    }
}

// A run of lines ends after an empty line or one that begins with the stop
// byte, or at its limit, and what follows stays in the buffer for any read.
// Output waiting to be sent goes out first, and output that failed ends the
// stream, though lines wait in the buffer.
TEST_F(Pair, RunOfLinesStopsAndFlushesFirst)
{
    SoBuf *b = SoStreamBufCreate(ours);
    send_peer("a\r\nb\r\n.\r\nNEXT\r\n\r\nc\r\nd\r\ne\r\nf\r\n.x\r\nrest");
    ASSERT_EQ(SoStreamPuts(ours, "335 go\r\n"), 0);
    SoLineView v[4];
    // Output waits: the first line comes alone, after it has been sent.
    ASSERT_EQ(SoStreamBufRecvLines(v, 4, 100, b, 5, '.'), 1);
    EXPECT_EQ(std::string(v[0].text, (size_t)v[0].len), "a");
    EXPECT_EQ(peer_pending(), "335 go\r\n");
    auto run = [&] {
        std::string got;
        int n = SoStreamBufRecvLines(v, 4, 100, b, 5, '.');
        for (int i = 0; i < n; i++)
            got += std::string(v[i].text, (size_t)v[i].len) + "|";
        return got;
    };
    EXPECT_EQ(run(), "b|.|");
    char line[100];
    ASSERT_GT(SoStreamBufRecv(line, sizeof line, b, 5), 0);
    EXPECT_STREQ(line, "NEXT");
    EXPECT_EQ(run(), "|");
    EXPECT_EQ(run(), "c|d|e|f|");
    EXPECT_EQ(run(), ".x|");
    // A line without its end waits for it: the run is that line, read.
    shutdown(peer, SHUT_WR);
    EXPECT_EQ(run(), "rest|");
    EXPECT_EQ(SoStreamBufRecvLines(v, 4, 100, b, 5, '.'), 0);
    SoStreamBufDestroy(b);

    // A peer gone with lines still unread.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    b = SoStreamBufCreate(sv[0]);
    ASSERT_EQ(write(sv[1], "x\r\ny\r\nz\r\n", 9), 9);
    ASSERT_EQ(SoStreamBufRecvLines(v, 1, 100, b, 5, '.'), 1);
    close(sv[1]);
    ASSERT_EQ(SoStreamPuts(sv[0], "235 ok\r\n"), 0);
    EXPECT_EQ(SoStreamBufRecvLines(v, 4, 100, b, 5, '.'), -1);
    SoStreamBufDestroy(b);
    SoStreamClose(sv[0]);
}

TEST_F(Pair, LineReaderAssemblesTrickleAndTimesOut)
{
    SoBuf *b = SoStreamBufCreate(ours);
    std::thread writer([this] {
        for (char c : std::string("ARTICLE <x@y>\r\n")) {
            send_peer(std::string(1, c));
            ms_sleep(1);
        }
    });
    char line[CMDLINE_SIZE];
    EXPECT_GT(SoStreamBufRecv(line, sizeof line, b, 10), 0);
    writer.join();
    EXPECT_STREQ(line, "ARTICLE <x@y>");
    // Nothing more comes: the read gives up after its time-out.
    EXPECT_LE(SoStreamBufRecv(line, sizeof line, b, 1), 0);
    EXPECT_EQ(SoStreamBufTimedOut(b), 1);
    SoStreamBufDestroy(b);
}

// A peer that sends a byte, or an empty line, every 50 ms for 2 s: what the
// reader's limits give it. The time of a line counts from its first byte
// and covers its pieces; a deadline ends the reading whatever lines come.
struct TrickleCase {
    const char *what;
    const char *unit;      // sent again and again
    int size;              // line buffer
    int timeout_s;
    long deadline_ms;      // from the start; 0 none
};

TEST_F(Pair, TrickleGetsNoMoreTimeThanSilence)
{
    const TrickleCase cases[] = {
        {"a line that never ends", "x", CMDLINE_SIZE, 1, 0},
        {"its pieces share its time", "x", 8, 1, 0},
        {"empty lines until the deadline", "\n", CMDLINE_SIZE, 10, 700},
        {"bytes until the deadline", "y", CMDLINE_SIZE, 10, 700},
    };
    for (const TrickleCase &c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            for (int i = 0; i < 40 && !stop.load(); i++) {
                if (write(sv[1], c.unit, 1) != 1)
                    break;
                ms_sleep(50);
            }
        });
        SoBuf *b = SoStreamBufCreate(sv[0]);
        std::vector<char> line((size_t)c.size);
        unsigned long start = ms_count();
        unsigned long deadline = c.deadline_ms ? start + (unsigned long)c.deadline_ms : 0;
        int n;
        while ((n = SoStreamBufRecvBy(line.data(), c.size, b, c.timeout_s, deadline)) > 0) {
        }
        unsigned long took = ms_count() - start;
        stop = true;
        writer.join();
        EXPECT_EQ(n, -1);
        EXPECT_EQ(SoStreamBufTimedOut(b), 1);
        long bound = c.deadline_ms ? c.deadline_ms : c.timeout_s * 1000L;
        EXPECT_GE((long)took, bound - 50);
        EXPECT_LT((long)took, bound + 1000);   // the writer goes on for 2 s
        SoStreamBufDestroy(b);
        close(sv[1]);
        SoStreamClose(sv[0]);
    }
}

TEST_F(Pair, BinaryReadUsesBufferedBytesFirst)
{
    std::string payload;
    for (int i = 0; i < 3000; i++)
        payload += (char)(i * 7);   // NULs, CRs and LFs among them
    SoBuf *b = SoStreamBufCreate(ours);
    // The command and the start of the data arrive together; the rest later.
    send_peer("XBATCH 3000\r\n" + payload.substr(0, 100));
    std::thread writer([&] {
        ms_sleep(20);
        send_peer(payload.substr(100, 1400));
        ms_sleep(20);
        send_peer(payload.substr(1500));
    });
    char line[CMDLINE_SIZE];
    ASSERT_GT(SoStreamBufRecv(line, sizeof line, b, 10), 0);
    EXPECT_STREQ(line, "XBATCH 3000");
    std::string got(3000, '\0');
    EXPECT_EQ(SoStreamBinRecv(got.data(), 3000, ours, 10), 3000);
    writer.join();
    EXPECT_EQ(got, payload);

    // Then lines again, and a short batch at end of stream gives fewer bytes.
    send_peer("QUIT\r\nabc");
    shutdown(peer, SHUT_WR);
    ASSERT_GT(SoStreamBufRecv(line, sizeof line, b, 10), 0);
    EXPECT_STREQ(line, "QUIT");
    char rest[10];
    EXPECT_EQ(SoStreamBinRecv(rest, 10, ours, 10), 3);
    EXPECT_EQ(std::string(rest, 3), "abc");
    SoStreamBufDestroy(b);
}

TEST_F(Pair, OutputWaitsInBufferUntilFlushOrRead)
{
    ASSERT_EQ(SoStreamPuts(ours, "211 1 1 1 a\r\n"), 0);
    EXPECT_EQ(peer_pending(), "");   // one send per response, not per line
    ASSERT_EQ(SoStreamFlush(ours), 0);
    EXPECT_EQ(peer_pending(), "211 1 1 1 a\r\n");

    // A reply waiting in the buffer goes out before the thread blocks reading.
    SoBuf *b = SoStreamBufCreate(ours);
    ASSERT_EQ(SoStreamPuts(ours, "200 ready\r\n"), 0);
    std::thread client([this] {
        std::string greeting = peer_read_exactly(11);
        send_peer(greeting == "200 ready\r\n" ? "OK\r\n" : "BAD\r\n");
    });
    char line[CMDLINE_SIZE];
    EXPECT_GT(SoStreamBufRecv(line, sizeof line, b, 10), 0);
    client.join();
    EXPECT_STREQ(line, "OK");
    SoStreamBufDestroy(b);
}

TEST_F(Pair, LargeOutputArrivesWholeAndInOrder)
{
    std::string want;
    std::thread reader;
    for (int i = 0; i < 5000; i++)
        want += "line " + std::to_string(i) + " of an article body\r\n";
    std::string got;
    reader = std::thread([&] { got = peer_read_exactly(want.size() + 3); });
    // Small pieces, a piece larger than the buffer, then the rest.
    size_t at = 0;
    while (at < want.size() / 2) {
        size_t nl = want.find('\n', at);
        ASSERT_EQ(SoStreamWrite(ours, want.data() + at, nl + 1 - at), 0);
        at = nl + 1;
    }
    size_t cut = want.find('\n', at + 40000) + 1;
    ASSERT_EQ(SoStreamWrite(ours, want.data() + at, cut - at), 0);
    ASSERT_EQ(SoStreamWrite(ours, want.data() + cut, want.size() - cut), 0);
    ASSERT_EQ(SoStreamPuts(ours, ".\r\n"), 0);
    SoStreamClose(ours);   // flushes
    ours = -1;
    reader.join();
    EXPECT_EQ(got, want + ".\r\n");
}

TEST_F(Pair, PrintfCutsOverlongReplyButKeepsLineEnd)
{
    struct Case {
        size_t text_len;
        const char *end;
        size_t sent_len;     // bytes sent for this reply
        bool ends_crlf;
    };
    const size_t max = REPLY_BUFSIZE - 1;
    const Case cases[] = {
        {max - 2, "\r\n", max, true},           // fits exactly
        {max - 1, "\r\n", max, true},           // one over: cut, CR LF kept
        {20000, "\r\n", max, true},
        {20000, "", max, false},                // no line end to keep
        {max - 3, "\r\nX\r\n", max - 1, true},  // cut inside a second line: the first stays whole
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text_len);
        std::string text(c.text_len, 'x');
        std::thread reader;
        std::string got;
        reader = std::thread([&] { got = peer_read_exactly(c.sent_len + 8); });
        ASSERT_EQ(SoStreamPrintf(ours, "%s%s", text.c_str(), c.end), 0);
        ASSERT_EQ(SoStreamPrintf(ours, "%d ok\r\n", 205), 0);
        ASSERT_EQ(SoStreamFlush(ours), 0);
        reader.join();
        ASSERT_EQ(got.size(), c.sent_len + 8);
        std::string reply = got.substr(0, c.sent_len);
        EXPECT_EQ(reply.substr(reply.size() - 2) == "\r\n", c.ends_crlf);
        EXPECT_EQ(reply.find("\r\r"), std::string::npos);
        EXPECT_EQ(got.substr(c.sent_len), "205 ok\r\n");
        // The same text in parts, the cut falling in any of them, is sent alike.
        for (size_t split : {(size_t)0, c.text_len / 2, c.text_len}) {
            std::string parts_got;
            reader = std::thread([&] { parts_got = peer_read_exactly(c.sent_len + 8); });
            std::string_view all(text);
            ASSERT_EQ(SoStreamPutParts(ours, {all.substr(0, split), "", all.substr(split), c.end}),
                      0);
            ASSERT_EQ(SoStreamPutParts(ours, {"205", " ok\r\n"}), 0);
            ASSERT_EQ(SoStreamFlush(ours), 0);
            reader.join();
            EXPECT_EQ(parts_got, got) << split;
        }
    }
}

TEST_F(Pair, ReplyPutsWhatPrintfPuts)
{
    const size_t max = REPLY_BUFSIZE - 1;
    struct Case {
        int code;
        size_t text_len;
    };
    const Case cases[] = {
        {235, 6}, {0, 2}, {7, 0}, {42, 3}, {999, 1}, {1000, 4}, {-5, 3},
        {340, max - 6}, {340, max - 5}, {340, max - 4}, {340, 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.text_len));
        std::string text(c.text_len, 't');
        ASSERT_EQ(SoStreamPrintf(ours, "%d %s\r\n", c.code, text.c_str()), 0);
        ASSERT_EQ(SoStreamFlush(ours), 0);
        std::string want = peer_pending();
        ASSERT_EQ(SoStreamReply(ours, c.code, text.c_str()), 0);
        ASSERT_EQ(SoStreamFlush(ours), 0);
        EXPECT_EQ(peer_pending(), want);
    }
}

// A reply sent at once goes after what waits, whole however much the peer
// takes at a time, on a socket and on a pipe; what follows waits as before.
TEST_F(Pair, SendNowGoesAfterWhatWaitsAndWhole)
{
    std::string big;
    for (int i = 0; big.size() < 300000; i++)
        big += std::to_string(i) + "\tline of an overview reply\r\n";
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    for (auto [out, in] : {std::pair{ours, peer}, std::pair{p[1], p[0]}}) {
        for (std::string waiting : {"224 follow\r\n", ""}) {
            std::string got, want = waiting + big + ".\r\n";
            std::thread reader([&, in = in] {
                char buf[8192];
                while (got.size() < want.size()) {
                    ssize_t n = read(in, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, (size_t)n);
                }
            });
            ASSERT_EQ(SoStreamPuts(out, waiting.c_str()), 0);
            ASSERT_EQ(SoStreamSendNow(out, big.data(), big.size()), 0);
            ASSERT_EQ(SoStreamPuts(out, ".\r\n"), 0);
            ASSERT_EQ(SoStreamFlush(out), 0);
            reader.join();
            EXPECT_TRUE(got == want) << got.size() << " " << waiting;
        }
    }
    SoStreamClose(p[1]);
    close(p[0]);
    // A failed peer fails it too.
    close(peer);
    peer = -1;
    EXPECT_EQ(SoStreamSendNow(ours, big.data(), big.size()), -1);
    EXPECT_EQ(SoStreamPuts(ours, "more\r\n"), -1);
}

TEST_F(Pair, FailedPeerGivesMinusOneNotASignal)
{
    close(peer);
    peer = -1;
    ASSERT_EQ(SoStreamPuts(ours, "205 bye\r\n"), 0);
    EXPECT_EQ(SoStreamFlush(ours), -1);
    EXPECT_EQ(SoStreamPuts(ours, "more\r\n"), -1);

    // A pipe without a reader: a plain write, which would raise SIGPIPE.
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[0]);
    SoStreamPuts(p[1], "x\r\n");
    EXPECT_EQ(SoStreamFlush(p[1]), -1);
    SoStreamClose(p[1]);
}

// A peer that takes nothing: the send gives up after the thread's time-out,
// announces its wait to the hooks once (before and after), and from then on
// the socket's output and its reads fail at once.
static int send_blocks, send_resumes;
static int one_second() { return 1; }
static void on_blocked() { send_blocks++; }
static void on_resumed() { send_resumes++; }

TEST_F(Pair, SendThatMakesNoProgressTimesOutAndEndsTheStream)
{
    static const SoSendWait hooks = {one_second, on_blocked, on_resumed};
    send_blocks = send_resumes = 0;
    SoStreamSetSendWait(&hooks);
    SoBuf *in = SoStreamBufCreate(ours);
    send_peer("QUIT\r\n");
    const std::string big(4 << 20, 'a');        // far more than the socket buffers hold
    unsigned long start = ms_count();
    EXPECT_EQ(SoStreamWrite(ours, big.data(), big.size()), -1);
    unsigned long took = ms_count() - start;
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 5000u);
    EXPECT_EQ(send_blocks, 1);
    EXPECT_EQ(send_resumes, 1);
    EXPECT_EQ(SoStreamPuts(ours, "more\r\n"), -1);
    char line[64];
    EXPECT_EQ(SoStreamBufRecv(line, sizeof line, in, 5), -1);   // though QUIT waits unread
    SoStreamBufDestroy(in);
    SoStreamSetSendWait(nullptr);
}

TEST(SoAddr, FormatAndLocality)
{
    struct Case {
        const char *dotted;
        int local;
    };
    const Case cases[] = {
        {"127.0.0.1", 1}, {"127.255.255.254", 1}, {"128.0.0.1", 0},
        {"10.1.2.3", 0},  {"0.0.0.127", 0},       {"255.255.255.255", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dotted);
        in_addr a;
        ASSERT_EQ(inet_pton(AF_INET, c.dotted, &a), 1);
        char out[16];
        format_addr(a.s_addr, out);
        EXPECT_STREQ(out, c.dotted);
        EXPECT_EQ(addr_is_local(a.s_addr), c.local);
    }
}

// A listening socket on a free loopback port into *ls, and a client
// connected to it into *c, its connection waiting to be accepted.
static void listen_and_connect(int *ls, int *c)
{
    SoInitialize();
    *ls = SoStreamSetServer("0", 119);   // port 0: any free port
    ASSERT_GE(*ls, 0);
    sockaddr_in sa = {};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(*ls, (sockaddr *)&sa, &len), 0);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(*c, (sockaddr *)&sa, sizeof sa), 0);
}

TEST(SoServer, AcceptFillsPeerAndCloseWakesAcceptor)
{
    int ls = -1, c = -1;
    ASSERT_NO_FATAL_FAILURE(listen_and_connect(&ls, &c));
    EXPECT_TRUE(fcntl(ls, F_GETFD) & FD_CLOEXEC);
    char host[HOSTNAME_SIZE] = "unset";
    uint32_t addr = 0;
    int s = SoStreamAccept(ls, host, &addr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(addr, htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(addr_is_local(addr));
    // A confirmed name, or the dotted address.
    EXPECT_TRUE(strcmp(host, "localhost") == 0 || strncmp(host, "localhost.", 10) == 0 ||
                strcmp(host, "127.0.0.1") == 0)
        << host;
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    int nodelay = 0;
    socklen_t olen = sizeof nodelay;
    getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &olen);
    EXPECT_NE(nodelay, 0);
    SoStreamPuts(s, "200 welcome\r\n");
    SoStreamClose(s);   // flushes before closing
    char buf[64];
    ssize_t n = read(c, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "200 welcome\r\n");
    close(c);

    int accepted = 0;
    std::thread acceptor([&] { accepted = SoStreamAccept(ls, host, &addr); });
    ms_sleep(50);
    SoStreamClose(ls);
    acceptor.join();
    EXPECT_EQ(accepted, -1);
}

// Accepts that fail for want of descriptors, once a second while it lasts:
// the first is logged, those within a minute after it are only counted, and
// the first one past the minute is logged with that count. The test's clock
// moves a second at each failure, as the pause between them does, and frees
// a descriptor at the 61st, so that the next accept takes the connection.
static std::atomic<unsigned long> fake_ms{0};
static std::atomic<int> spare_fd{-1};

static unsigned long second_per_failure()
{
    unsigned long now = fake_ms += 1000;
    if (now == 61000)
        close(spare_fd.exchange(-1));
    return now;
}

TEST(SoServer, AcceptFailuresAreLoggedOnceAMinuteWithTheirCount)
{
    int ls = -1, c = -1;
    ASSERT_NO_FATAL_FAILURE(listen_and_connect(&ls, &c));

    // Every descriptor below a lowered limit taken: accept fails with EMFILE.
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int highest = c;
    for (int fd = c + 1; fd < 4096; fd++)
        if (fcntl(fd, F_GETFD) != -1)
            highest = fd;
    rlimit low = old;
    low.rlim_cur = (rlim_t)highest + 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = dup(c)) >= 0;)
        taken.push_back(fd);
    ASSERT_FALSE(taken.empty());
    spare_fd = taken.back();
    taken.pop_back();

    LogCapture logged;
    set_accept_failure_clock(second_per_failure, 1);
    int s = SoStreamAccept(ls, nullptr, nullptr);
    set_accept_failure_clock(nullptr, 0);
    for (int fd : taken)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_GE(s, 0);
    std::vector<std::string> lines;
    for (const std::string &t : logged.texts())
        if (t.rfind("accept: ", 0) == 0)
            lines.push_back(t);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "accept: Too many open files",
                         "accept: Too many open files (and 59 more since the last report)"}));
    SoStreamClose(s);
    SoStreamClose(ls);
    close(c);
}

TEST(SoServer, LocalHostName)
{
    char name[HOSTNAME_SIZE];
    uint32_t addr = 0;
    ASSERT_EQ(SoGetLocalHost(name, sizeof name, &addr), 0);
    EXPECT_NE(name[0], '\0');
    EXPECT_NE(addr, 0u);
}
