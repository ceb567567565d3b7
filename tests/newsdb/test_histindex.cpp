// Tests of the history index: the on-disk page format, the hash, splits,
// collisions resolved through the record text, reopening, the page-number
// limit, page read errors, a read-only handle beside a writer and presence
// checks beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "newsdb/histindex.h"
#include "newsdb/history.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// Independent reading of the index file.
struct RawEntry {
    int32_t pos;
    int16_t child, len;
    std::string hash;
    int zero;
};
struct RawPage {
    int16_t left, count;
    std::vector<RawEntry> e;
};
static int16_t le16(const unsigned char *b) { return (int16_t)(b[0] | b[1] << 8); }
static RawPage raw_page(const std::string &file, int n)
{
    const unsigned char *b = (const unsigned char *)file.data() + n * 1024;
    RawPage p{le16(b), le16(b + 2), {}};
    for (int i = 0; i < p.count && i < 60; i++) {
        const unsigned char *e = b + 4 + 17 * i;
        p.e.push_back({(int32_t)(e[0] | e[1] << 8 | e[2] << 16 | (uint32_t)e[3] << 24),
                       le16(e + 4), le16(e + 6), std::string((const char *)e + 8, 8), e[16]});
    }
    return p;
}

struct Index : ::testing::Test {
    LogCapture logs;
    TempDir dir;
    std::string base;
    ndbm_handle *h = nullptr;
    std::map<std::string, long> where;   // key -> position of its line
    long end = 0;                        // length of the record file

    void SetUp() override
    {
        base = dir / "history";
        h = ndbm_open(base.c_str(), 0);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        ndbm_close(h);
    }
    // Stores "key ..." through the record layer; the line lands at the end.
    int add(const std::string &key)
    {
        std::string line = key + " 100~-~90 10 g:1";
        int rc = ndbm_store(h, line.c_str());
        if (rc == 0) {
            where[key] = end;
            end += (long)line.size() + 1;
        }
        return rc;
    }
    void reopen(int read_only = 0)
    {
        ndbm_close(h);
        h = ndbm_open(base.c_str(), read_only);
        ASSERT_NE(h, nullptr);
    }
    std::string idx() { return read_file(base + ".idx"); }
    void expect_all_found()
    {
        for (auto &[k, pos] : where)
            ASSERT_EQ(nidx_getkey(h, k.c_str()), pos) << k;
    }
};

static std::string key8(int i)   // 8 printable characters: its own hash
{
    char b[16];
    snprintf(b, sizeof b, "<k%05d>", i);
    return b;
}

TEST(IndexHash, Table)
{
    struct Case { std::string key, hash; };
    const std::string blanks(8, ' ');
    const Case cases[] = {
        {"", blanks},
        {"ab", blanks},
        {"<a@b.c>", blanks},                                    // 7 characters
        {"ABCDEFGH", "ABCDEFGH"},                               // 8 printable: itself
        {"ABCDEFGHIJKLMNO", "ABCDEFGH"},                        // characters 8-15 ignored
        {std::string("\x01") + "BCDEFG\x1f", "!BCDEFG?"},      // bytes below 0x20 raised
        {"AAAAAAAABBBBBBBB", std::string(8, '\xc5')},           // W2, W3 shifted by 1
        {"AAAAAAAABBBBBBBBCCCCCCCC", "\xc9\xc8\xc8\xc8\xc9\xc8\xc8\xc8"},  // carries of << 2
    };
    for (auto &c : cases) {
        unsigned char out[8];
        nidx_hash(c.key.data(), (int)c.key.size(), out);
        EXPECT_EQ(std::string((char *)out, 8), c.hash) << c.key;
    }
    // Only the first 32 characters count.
    std::string a = std::string(32, 'x') + "one>", b = std::string(32, 'x') + "two>";
    unsigned char ha[8], hb[8];
    nidx_hash(a.data(), (int)a.size(), ha);
    nidx_hash(b.data(), (int)b.size(), hb);
    EXPECT_EQ(memcmp(ha, hb, 8), 0);
}

TEST_F(Index, NewFileIsEmptyRootAndFirstEntryGoesToSlot0)
{
    EXPECT_EQ(idx(), std::string(1024, '\0'));
    EXPECT_EQ(nidx_getkey(h, "<abcdefgh>"), -1);
    ASSERT_EQ(add("<x@y.zz>"), 0);          // 8 characters
    ASSERT_EQ(add("<abcdefgh>"), 0);        // 10 characters: sorts after by length
    std::string f = idx();
    ASSERT_EQ(f.size(), 1024u);
    RawPage root = raw_page(f, 0);
    EXPECT_EQ(root.left, 0);
    ASSERT_EQ(root.count, 2);
    EXPECT_EQ(root.e[0].pos, 0);
    EXPECT_EQ(root.e[0].len, 8);
    EXPECT_EQ(root.e[0].hash, "<x@y.zz>");
    EXPECT_EQ(root.e[1].pos, where["<abcdefgh>"]);
    EXPECT_EQ(root.e[1].len, 10);
    EXPECT_EQ(root.e[1].hash, "<abcdefg");
    EXPECT_EQ(root.e[0].child | root.e[1].child | root.e[0].zero | root.e[1].zero, 0);
    expect_all_found();
}

TEST_F(Index, RefusesSizeNotMultipleOfPage)
{
    ndbm_close(h);
    h = nullptr;
    write_file(base + ".idx", std::string(1500, '\0'));
    EXPECT_EQ(ndbm_open(base.c_str(), 0), nullptr);
    EXPECT_GT(logs.count("Inconsistent index size 1500"), 0);
}

// The 61st key splits the root whichever slot it takes: page 1 gets the 30
// smallest keys, the root the 31st, page 2 the 30 largest.
TEST_F(Index, RootSplitLayout)
{
    for (int last : {0, 30, 60}) {
        SCOPED_TRACE(last);
        ndbm_close(h);
        unlink((base + ".idx").c_str());
        unlink((base + ".pag").c_str());
        where.clear();
        end = 0;
        h = ndbm_open(base.c_str(), 0);
        ASSERT_NE(h, nullptr);
        std::vector<int> order;
        for (int i = 0; i <= 60; i++)
            if (i != last)
                order.push_back(i);
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        order.push_back(last);
        for (int i : order)
            ASSERT_EQ(add(key8(i)), 0);
        std::string f = idx();
        ASSERT_EQ(f.size(), 3u * 1024);
        RawPage root = raw_page(f, 0), p1 = raw_page(f, 1), p2 = raw_page(f, 2);
        EXPECT_EQ(root.left, 1);
        ASSERT_EQ(root.count, 1);
        EXPECT_EQ(root.e[0].hash, key8(30));
        EXPECT_EQ(root.e[0].child, 2);
        EXPECT_EQ(root.e[0].pos, where[key8(30)]);
        ASSERT_EQ(p1.count, 30);
        ASSERT_EQ(p2.count, 30);
        EXPECT_EQ(p1.left | p2.left, 0);
        for (int i = 0; i < 30; i++) {
            EXPECT_EQ(p1.e[i].hash, key8(i));
            EXPECT_EQ(p1.e[i].pos, where[key8(i)]);
            EXPECT_EQ(p2.e[i].hash, key8(31 + i));
            EXPECT_EQ(p2.e[i].pos, where[key8(31 + i)]);
            EXPECT_EQ(p1.e[i].child | p2.e[i].child, 0);
        }
        EXPECT_EQ(nidx_depth(h), 2);
        expect_all_found();
    }
}

// Walks the tree from the file: keys in strict (length, hash, text) order,
// every page but the root at least half full, all leaves at one depth.
struct Walk {
    const std::string &file, &pag;
    std::vector<std::string> keys;
    int leaf_depth = -1;
    bool ok = true;
    std::string text(int32_t pos) { return pag.substr((size_t)pos, pag.find_first_of(" \t", (size_t)pos) - (size_t)pos); }
    void page(int n, int depth)
    {
        RawPage p = raw_page(file, n);
        if (n != 0 && p.count < 30)
            ok = false;
        bool leaf = p.left == 0;
        if (leaf && leaf_depth < 0)
            leaf_depth = depth;
        if (leaf && depth != leaf_depth)
            ok = false;
        if (!leaf)
            page(p.left, depth + 1);
        for (auto &e : p.e) {
            if ((e.child == 0) != leaf || e.zero != 0)
                ok = false;
            std::string k = text(e.pos);
            if ((int)k.size() != e.len)
                ok = false;
            unsigned char hh[8];
            nidx_hash(k.data(), (int)k.size(), hh);
            if (std::string((char *)hh, 8) != e.hash)
                ok = false;
            keys.push_back(k);
            if (!leaf)
                page(e.child, depth + 1);
        }
    }
    static bool before(const std::string &a, const std::string &b)
    {
        if (a.size() != b.size())
            return a.size() < b.size();
        unsigned char ha[8], hb[8];
        nidx_hash(a.data(), (int)a.size(), ha);
        nidx_hash(b.data(), (int)b.size(), hb);
        if (int c = memcmp(ha, hb, 8))
            return c < 0;
        return a < b;
    }
};

// Many keys in random order, with large groups that share length and hash
// (short ids, ids alike in their first 8 characters, ids alike in their first
// 32), so that splits and lookups depend on the record text.
TEST_F(Index, ManyKeysWithCollisionsSurviveReopen)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 30000; i++)
        keys.push_back("<" + std::to_string(i * 7919 % 100003) + "." + std::to_string(i) +
                       "@news.example>");
    for (int i = 0; i < 2000; i++)
        keys.push_back("<" + std::to_string(i) + ">");          // 3 to 6 characters
    for (int i = 0; i < 3000; i++) {
        char b[32];
        snprintf(b, sizeof b, "<abcdefg%05d>", i);               // 14 characters, one hash
        keys.push_back(b);
    }
    for (int i = 0; i < 1000; i++)
        keys.push_back("<" + std::string(31, 'z') + std::to_string(i) + ">");
    std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    for (auto &k : keys)
        ASSERT_EQ(add(k), 0) << k;
    expect_all_found();

    // Duplicates are refused and change no byte of the index.
    std::string before = idx();
    for (const char *k : {"<17>", "<abcdefg00042>", "<0.0@news.example>"})
        EXPECT_EQ(add(k), -1) << k;
    EXPECT_EQ(idx(), before);
    // Absent keys alike in length and hash to present ones are not found.
    for (const char *k : {"<x17>", "<abcdefg99999>", "<abcdefg0004>"})
        EXPECT_EQ(nidx_getkey(h, k), -1) << k;
    EXPECT_EQ(nidx_getkey(h, ("<" + std::string(31, 'z') + "x>").c_str()), -1);

    reopen();
    expect_all_found();
    int depth = nidx_depth(h);
    EXPECT_GE(depth, 3);   // inner pages have split too
    ndbm_flush(h);
    std::string f = idx(), pag = read_file(base + ".pag");
    Walk w{f, pag, {}, -1, true};
    w.page(0, 1);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.leaf_depth, depth);
    ASSERT_EQ(w.keys.size(), keys.size());
    for (size_t i = 1; i < w.keys.size(); i++)
        ASSERT_TRUE(Walk::before(w.keys[i - 1], w.keys[i])) << w.keys[i - 1] << " " << w.keys[i];
}

// Page numbers are 16-bit: an addition whose split would need a page beyond
// 32767 is refused before anything is written; one that just fits succeeds.
TEST_F(Index, RefusesAdditionBeyondPageLimit)
{
    for (int i = 0; i < 60; i++)
        ASSERT_EQ(add(key8(i)), 0);
    for (int pages : {32767, 32766}) {
        SCOPED_TRACE(pages);
        ndbm_close(h);
        ASSERT_EQ(truncate((base + ".idx").c_str(), (off_t)pages * 1024), 0);   // sparse
        h = ndbm_open(base.c_str(), 0);
        ASSERT_NE(h, nullptr);
        long pag_before = (long)read_file(base + ".pag").size();
        logs.clear();
        int rc = add(key8(60));
        ndbm_flush(h);
        if (pages == 32767) {
            EXPECT_EQ(rc, -1);
            EXPECT_GT(logs.count("History index full"), 0);
            EXPECT_EQ((long)idx().size(), 32767L * 1024);
            EXPECT_EQ((long)read_file(base + ".pag").size(), pag_before);
        } else {
            ASSERT_EQ(rc, 0);
            std::string f = idx();
            ASSERT_EQ((long)f.size(), 32768L * 1024);
            RawPage root = raw_page(f, 0);
            EXPECT_EQ(root.left, 32766);
            EXPECT_EQ(root.e[0].child, 32767);
        }
        expect_all_found();
    }
}

// Pages that cannot be read fail the operation (logged each time); the
// corruption warning reaches standard error once.
TEST_F(Index, PageReadErrorsFailAndWarnOnce)
{
    for (int i = 0; i <= 60; i++)
        ASSERT_EQ(add(key8(i)), 0);
    ndbm_close(h);
    ASSERT_EQ(truncate((base + ".idx").c_str(), 2048), 0);   // page 2 is gone
    testing::internal::CaptureStderr();   // the open may meet the loss first
    h = ndbm_open(base.c_str(), 0);
    ASSERT_NE(h, nullptr);
    logs.clear();
    EXPECT_EQ(nidx_getkey(h, key8(50).c_str()), -1);
    EXPECT_EQ(nidx_getkey(h, key8(40).c_str()), -1);
    long pag_before = (long)read_file(base + ".pag").size();
    EXPECT_EQ(add("<k00055x>"), -1);   // belongs in page 2
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "History may be corrupted, run 'expire -rv'.\n");
    EXPECT_EQ(logs.count("page 2(2048/89)"), 3);
    EXPECT_EQ((long)read_file(base + ".pag").size(), pag_before);
    EXPECT_EQ(nidx_getkey(h, key8(10).c_str()), where[key8(10)]);   // page 1 still serves
}

// A read-only handle sees what a writer adds meanwhile (no stale pages), and
// refuses to store; a second writer is refused while the first holds the index.
TEST_F(Index, ReaderBesideWriter)
{
    ndbm_handle *r = ndbm_open(base.c_str(), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(nidx_getkey(r, key8(1).c_str()), -1);
    for (int round = 0; round < 3; round++) {
        for (int i = round * 40; i < round * 40 + 40; i++)
            ASSERT_EQ(add(key8(i)), 0);
        ASSERT_EQ(ndbm_flush(h), 0);
        for (auto &[k, pos] : where)
            ASSERT_EQ(nidx_getkey(r, k.c_str()), pos) << k;
    }
    EXPECT_EQ(ndbm_store(r, "<new@x> 1~-~1 1 g:1"), -1);
    ndbm_close(r);

    nidx_retry_pause(1);
    EXPECT_EQ(ndbm_open(base.c_str(), 0), nullptr);
    nidx_retry_pause(1000);
}

// Presence checks beside a writer, as connection threads make them while
// another one stores: an added key is never reported absent, a key never
// added never present, and no check reads outside the handle (the sanitizer
// build). Half the keys share length and hash, so that the checks also go
// through the remembered key texts; the writer splits pages all along.
TEST_F(Index, PeekBesideWriter)
{
    const int N = 12000;
    auto key = [](int i) {
        char b[48];
        if (i % 4 < 2)
            snprintf(b, sizeof b, "<abcdefg%05d>", i);   // one length and hash
        else
            snprintf(b, sizeof b, "<%d.%d@news.example>", i * 7919 % 100003, i);
        return std::string(b);
    };
    std::atomic<int> published{0};   // keys 0 .. published-1 of the even ones are stored
    std::atomic<bool> done{false}, wrong{false};
    std::atomic<long> told{0}, untold{0};
    auto reader = [&](unsigned seed) {
        std::mt19937 rnd(seed);
        while (!done.load()) {
            int i = (int)(rnd() % N);
            int before = published.load();
            int got = nidx_peek(h, key(i).c_str());
            if (got < 0) {
                untold++;
                continue;
            }
            told++;
            if ((i % 2 == 1 && got != 0) || (i % 2 == 0 && i < before && got != 1))
                wrong = true;
        }
    };
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < 3; t++)
        readers.emplace_back(reader, t + 1);
    for (int i = 0; i < N; i += 2) {
        ASSERT_EQ(add(key(i)), 0) << key(i);
        published.store(i + 1);
    }
    done = true;
    for (auto &t : readers)
        t.join();
    EXPECT_FALSE(wrong.load());
    EXPECT_GT(told.load(), 1000);   // beside a writer that never pauses, still answers
    for (int i = 0; i < N; i++)
        EXPECT_EQ(nidx_peek(h, key(i).c_str()), i % 2 == 0 ? 1 : 0) << key(i);

    // A reopened handle has only the pages that lookups have read, and
    // remembers only keys stored since: the colliding keys stored before are
    // told by lookups under the lock, which read their lines. A read-only
    // handle never tells.
    reopen();
    EXPECT_EQ(nidx_peek(h, key(0).c_str()), -1);
    EXPECT_EQ(nidx_getkey(h, key(0).c_str()), where[key(0)]);
    EXPECT_EQ(nidx_peek(h, key(0).c_str()), -1);
    const std::string lone = "<" + std::string(40, 'q') + ">";   // a length of its own
    ASSERT_EQ(add(lone), 0);
    EXPECT_EQ(nidx_peek(h, lone.c_str()), 1);
    reopen(1);
    EXPECT_EQ(nidx_peek(h, lone.c_str()), -1);
}
