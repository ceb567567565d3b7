// Tests of the history index: the file layout read back independently, the
// keyed hash, splits, keys alike in hash told apart by their record text,
// the page limit, the rebuild of a missing, old, short or damaged index, a
// kill or a failed write in the middle of a split, record positions past
// 4 GB, the memory budget, a read-only handle beside a writer and presence
// checks beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "newsdb/histdb.h"
#include "newsdb/histindex.h"
#include "newsdb/histrec.h"
#include "newsdb/history.h"
#include "support/sizes.h"
#include "support/platform.h"
#include "support/test_hooks.h"
#include "tests/testutil.h"

// --- Independent reading of the index file -----------------------------------------

static uint64_t le(const std::string &f, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (unsigned char)f[at + (size_t)i];
    return v;
}
struct RawEntry {
    uint64_t hash, pos;
    uint32_t child;
    int len;
};
struct RawPage {
    uint32_t left;
    int count, level;
    std::vector<RawEntry> e;
};
static RawPage raw_page(const std::string &f, uint32_t n)
{
    size_t b = (size_t)n * 4096;
    RawPage p{(uint32_t)le(f, b + 8, 4), (int)le(f, b + 12, 2), (int)le(f, b + 14, 1), {}};
    for (int i = 0; i < p.count && i < 204; i++) {
        size_t e = b + 16 + 20 * (size_t)i;
        p.e.push_back({le(f, e, 8), le(f, e + 8, 6), (uint32_t)le(f, e + 14, 4),
                       (int)le(f, e + 18, 2)});
    }
    return p;
}
// The header of the index file f, as the index's open reads it.
static nidx_header raw_header(const std::string &f)
{
    nidx_header hd;
    EXPECT_EQ(f.size() >= 4096 ? nidx_decode_header((const unsigned char *)f.data(), &hd) : -1, 0);
    return hd;
}
// The key's hash under seed, as the index's pages hold it.
static uint64_t key_hash(uint64_t seed, const std::string &k)
{
    return nidx_keyhash(seed, k.data(), k.size());
}

// Undoes a hook's setting at the end of a test, also when it fails.
struct Restore {
    void (*undo)();
    ~Restore() { undo(); }
};

struct Index : ::testing::Test {
    LogCapture logs;
    TempDir dir;
    std::string base;
    history_db *h = nullptr;
    std::map<std::string, long> where;   // key -> position of its line
    long end = 0;                        // length of the record file

    void SetUp() override
    {
        base = dir / "history";
        h = hdb_open(base.c_str(), 0);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override { hdb_close(h); }
    nidx_index *x() const { return hdb_index(h); }
    // Stores "key ..." as the history stores it; the line lands at the end.
    int add(const std::string &key, long arrival = 100)
    {
        std::string line = key + " " + std::to_string(arrival) + "~-~90 10 g:1";
        int rc = hdb_store(h, line.c_str());
        if (rc == 0) {
            where[key] = end;
            end += (long)line.size() + 1;
        }
        return rc;
    }
    void reopen(int read_only = 0)
    {
        hdb_close(h);
        h = hdb_open(base.c_str(), read_only);
        ASSERT_NE(h, nullptr);
    }
    // An empty history in place of the files so far.
    void start_afresh()
    {
        hdb_close(h);
        unlink((base + ".idx").c_str());
        unlink((base + ".pag").c_str());
        where.clear();
        end = 0;
        h = hdb_open(base.c_str(), 0);
        ASSERT_NE(h, nullptr);
    }
    std::string idx() { return read_file(base + ".idx"); }
    // The seed of the index as its file's header holds it.
    uint64_t seed() { return raw_header(idx()).seed; }
    void peek_beside_writer(bool all_remembered);
    // Every key is found, and the check beside the lock never calls one absent.
    void expect_all_found()
    {
        for (auto &[k, pos] : where) {
            ASSERT_NE(nidx_peek(x(), k.c_str()), 0) << k;
            ASSERT_EQ(nidx_getkey(x(), k.c_str()), pos) << k;
        }
    }
    // Keys in tree order: hash, length, text.
    std::vector<std::string> ordered()
    {
        std::vector<std::string> keys;
        for (auto &kv : where)
            keys.push_back(kv.first);
        const uint64_t s = seed();
        std::sort(keys.begin(), keys.end(), [&](const std::string &a, const std::string &b) {
            uint64_t ha = key_hash(s, a), hb = key_hash(s, b);
            if (ha != hb)
                return ha < hb;
            return a.size() != b.size() ? a.size() < b.size() : a < b;
        });
        return keys;
    }
};

static std::string msgid(int i)
{
    return "<" + std::to_string(i * 7919 % 100003) + "." + std::to_string(i) + "@news.example>";
}

// The file of a new index: header, empty root, journal area; then entries
// in the root in hash order, and the header's count and indexed end once
// it is closed.
TEST_F(Index, NewIndexLayout)
{
    std::string f = idx();
    ASSERT_EQ(f.size(), 35u * 4096);
    EXPECT_EQ(f.substr(0, 8), "KVHIDX02");
    EXPECT_EQ(le(f, 8, 4), 2u);        // version
    EXPECT_EQ(le(f, 12, 4), 4096u);    // page size
    EXPECT_EQ(le(f, 16, 4), 20u);      // entry size
    EXPECT_EQ(le(f, 20, 4), 35u);      // pages
    EXPECT_EQ(le(f, 32, 4), 1u);       // root
    EXPECT_NE(le(f, 48, 8), 0u);       // seed
    RawPage root = raw_page(f, 1);
    EXPECT_EQ(root.count | root.level | (int)root.left, 0);
    EXPECT_EQ(nidx_getkey(x(), "<abcdefgh>"), -1);

    for (const char *k : {"<x@y.zz>", "<abcdefgh>", "<a-rather-longer@message.id>"})
        ASSERT_EQ(add(k), 0);
    hdb_close(h);
    h = nullptr;
    f = idx();
    EXPECT_EQ(le(f, 24, 8), 3u);                                      // entries
    EXPECT_EQ((long)le(f, 56, 8), end);                               // indexed end
    h = hdb_open(base.c_str(), 1);
    ASSERT_NE(h, nullptr);
    root = raw_page(f, 1);
    ASSERT_EQ(root.count, 3);
    std::vector<std::string> order = ordered();
    for (int i = 0; i < 3; i++) {
        const std::string &k = order[(size_t)i];
        EXPECT_EQ(root.e[i].hash, key_hash(raw_header(f).seed, k)) << k;
        EXPECT_EQ((long)root.e[i].pos, where[k]) << k;
        EXPECT_EQ(root.e[i].len, (int)k.size()) << k;
        EXPECT_EQ(root.e[i].child, 0u);
    }
    expect_all_found();
}

// The hash is keyed by the index's seed and takes the whole key.
TEST_F(Index, KeyHashIsSeededAndWhole)
{
    TempDir other;
    history_db *h2 = hdb_open((other / "history").c_str(), 0);
    ASSERT_NE(h2, nullptr);
    const std::string a = "<" + std::string(40, 'x') + "1@example>";
    const std::string b = "<" + std::string(40, 'x') + "2@example>";
    const uint64_t mine = seed(), its = raw_header(read_file(other / "history.idx")).seed;
    EXPECT_EQ(key_hash(mine, a), key_hash(mine, a));
    EXPECT_NE(key_hash(mine, a), key_hash(mine, b));   // the 42nd character counts
    EXPECT_NE(key_hash(mine, a), key_hash(its, a));    // another index, another seed
    EXPECT_NE(key_hash(mine, "<a>"), key_hash(mine, "<b>"));
    // Asked again, a thread's last key gives the hash of the key and seed
    // asked for, under the hash mask in force.
    const std::string longer(300, 'y');
    for (const auto &[k, s] : std::vector<std::pair<std::string, uint64_t>>{
             {a, mine}, {a, mine}, {a, its}, {b, its}, {a, mine}, {longer, mine}, {longer, mine},
             {"<a>", mine}}) {
        EXPECT_EQ(nidx_keyhash_again(s, k.data(), k.size()), key_hash(s, k)) << k;
    }
    {
        Restore wide{[] { set_history_hash_mask(0); }};
        set_history_hash_mask(0xff);
        EXPECT_EQ(nidx_keyhash_again(mine, "<a>", 3), key_hash(mine, "<a>"));
    }
    EXPECT_EQ(nidx_keyhash_again(mine, "<a>", 3), key_hash(mine, "<a>"));
    hdb_close(h2);
}

// The 205th key splits the root whichever slot it takes: the 102 smallest
// keys go to the first new page, the 102 largest to the second, the root
// (which stays where it is) keeps the 103rd.
TEST_F(Index, RootSplitLayout)
{
    for (int last : {0, 102, 204}) {
        SCOPED_TRACE(last);
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        std::vector<std::string> keys;
        for (int i = 0; i < 205; i++)
            keys.push_back(msgid(i));
        const uint64_t s = seed();
        std::sort(keys.begin(), keys.end(), [&](const std::string &a, const std::string &b) {
            return key_hash(s, a) < key_hash(s, b);
        });
        std::string final_key = keys[(size_t)last];
        std::vector<std::string> order = keys;
        order.erase(order.begin() + last);
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        order.push_back(final_key);
        for (size_t i = 0; i < order.size(); i++) {
            ASSERT_EQ(add(order[i]), 0);
            if (i == 203) {
                ASSERT_EQ(nidx_pages(x()), 35);   // a full root, no split yet
            }
        }
        std::string f = idx();
        ASSERT_EQ(f.size(), 37u * 4096);
        RawPage root = raw_page(f, 1), lower = raw_page(f, 35), upper = raw_page(f, 36);
        EXPECT_EQ(root.level, 1);
        EXPECT_EQ(root.left, 35u);
        ASSERT_EQ(root.count, 1);
        EXPECT_EQ(root.e[0].child, 36u);
        EXPECT_EQ((long)root.e[0].pos, where[keys[102]]);
        ASSERT_EQ(lower.count, 102);
        ASSERT_EQ(upper.count, 102);
        EXPECT_EQ(lower.level | upper.level | (int)lower.left | (int)upper.left, 0);
        for (int i = 0; i < 102; i++) {
            EXPECT_EQ((long)lower.e[i].pos, where[keys[(size_t)i]]);
            EXPECT_EQ((long)upper.e[i].pos, where[keys[103 + (size_t)i]]);
        }
        EXPECT_EQ(nidx_depth(x()), 2);
        expect_all_found();
    }
}

// Walks the tree from the file: pages sealed, keys in strict (hash,
// length, text) order, levels one apart, all leaves at one depth, every
// page but the root at least min_fill full.
struct Walk {
    nidx_header hd;
    const std::string &file, &pag;
    int min_fill;
    std::vector<std::string> keys;
    int leaf_depth = -1;
    bool ok = true;
    std::string text(uint64_t pos)
    {
        return pag.substr((size_t)pos, pag.find_first_of(" \t", (size_t)pos) - (size_t)pos);
    }
    void page(uint32_t n, int depth, int level)
    {
        const unsigned char *img = (const unsigned char *)file.data() + (size_t)n * 4096;
        if (!nidx_page_ok(img, n, hd.seed, level, hd.page_count, nullptr))
            ok = false;
        RawPage p = raw_page(file, n);
        if (n != NIDX_ROOT && p.count < min_fill)
            ok = false;
        bool leaf = p.level == 0;
        if (leaf && leaf_depth < 0)
            leaf_depth = depth;
        if (leaf && depth != leaf_depth)
            ok = false;
        if (!leaf)
            page(p.left, depth + 1, p.level - 1);
        for (auto &e : p.e) {
            std::string k = text(e.pos);
            if ((int)k.size() != e.len || key_hash(hd.seed, k) != e.hash)
                ok = false;
            keys.push_back(k);
            if (!leaf)
                page(e.child, depth + 1, p.level - 1);
        }
    }
    bool in_order()
    {
        for (size_t i = 1; i < keys.size(); i++) {
            const std::string &a = keys[i - 1], &b = keys[i];
            uint64_t ha = key_hash(hd.seed, a), hb = key_hash(hd.seed, b);
            bool before = ha != hb ? ha < hb : a.size() != b.size() ? a.size() < b.size() : a < b;
            if (!before)
                return false;
        }
        return true;
    }
};

static void walk_tree(history_db *h, const std::string &base, int min_fill, size_t want_keys)
{
    hdb_flush(h);
    std::string f = read_file(base + ".idx"), pag = read_file(base + ".pag");
    Walk w{raw_header(f), f, pag, min_fill, {}};
    w.page(NIDX_ROOT, 1, -1);
    EXPECT_TRUE(w.ok);
    EXPECT_TRUE(w.in_order());
    EXPECT_EQ(w.leaf_depth, nidx_depth(hdb_index(h)));
    EXPECT_EQ(w.keys.size(), want_keys);
}

// Many keys in random order, with a hash cut to 12 bits so that thousands
// share their hash (and many their length too) and splits and lookups hang
// on the record text; a cache of a few pages, so that pages come and go.
TEST_F(Index, ManyKeysAlikeInHashSurviveReopen)
{
    set_history_hash_mask(0xfff);
    Restore hash{[] { set_history_hash_mask(0); }};
    nidx_cache_budget(300 * 1024);
    Restore budget{[] { nidx_cache_budget(0); }};
    reopen();
    std::vector<std::string> keys;
    for (int i = 0; i < 36000; i++)
        keys.push_back(msgid(i));
    for (int i = 0; i < 2000; i++)
        keys.push_back("<" + std::to_string(i) + ">");
    std::shuffle(keys.begin(), keys.end(), std::mt19937(11));
    for (auto &k : keys)
        ASSERT_EQ(add(k), 0) << k;
    EXPECT_LE(nidx_memory(x()), 300 * 1024);
    expect_all_found();

    // Duplicates are refused and change no byte of the index.
    hdb_flush(h);
    std::string before = idx();
    for (const char *k : {"<17>", "<0.0@news.example>"})
        EXPECT_EQ(add(k), -1) << k;
    EXPECT_EQ(idx(), before);
    for (const char *k : {"<x17>", "<9999999>", "<1.1@news.examplf>"})
        EXPECT_EQ(nidx_getkey(x(), k), -1) << k;

    reopen();
    expect_all_found();
    EXPECT_GE(nidx_depth(x()), 3);   // inner pages have split too
    walk_tree(h, base, 102, keys.size());
}

// Stores through the history store, with a cache of a few pages: most
// leaves are read beside the lock and lent to the store, the root takes the
// first entries (written at once), leaves change in place (kept in the
// cache) or split. The file the last writer left holds every key in order
// under sound checksums, and no page a byte past its entries: a leaf's new
// image is made of what changed and the rest of the page it was made from.
TEST_F(Index, StoresOfTheHistoryStoreLeaveWholePages)
{
    hdb_close(h);
    h = nullptr;
    nidx_cache_budget(64 << 10);
    Restore budget{[] { nidx_cache_budget(0); }};
    history_flush_tick(10);
    Restore tick{[] { history_flush_tick(1000); }};
    ASSERT_EQ(init_history(base.c_str(), 0), 0);
    std::vector<std::string> keys;
    for (int i = 0; i < 9000; i++)
        keys.push_back(msgid(i));
    std::shuffle(keys.begin(), keys.end(), std::mt19937(5));
    for (size_t i = 0; i < keys.size(); i++) {
        const std::string &k = keys[i];
        ASSERT_EQ(history_has(k.c_str()), 0) << k;
        ASSERT_EQ(history_add(k.c_str(), 100, 0, 90, 10, "g:1"), 0) << k;
        ASSERT_EQ(history_has(k.c_str()), 1) << k;
        where[k] = end;
        end += (long)k.size() + 17;   // " 100~-~90 10 g:1" and the line feed
        if (i == 150 || i == 4000) {
            ASSERT_EQ(reopen_history(base.c_str(), 0), 0);   // kept leaves written
        }
    }
    ASSERT_EQ(exit_history(), 0);
    const std::string f = idx(), pag = read_file(base + ".pag");
    ASSERT_EQ((long)pag.size(), end);
    Walk w{raw_header(f), f, pag, 102, {}};
    w.page(NIDX_ROOT, 1, -1);
    EXPECT_TRUE(w.ok);
    EXPECT_TRUE(w.in_order());
    EXPECT_EQ(w.keys.size(), keys.size());
    EXPECT_GE(w.leaf_depth, 2);
    for (uint32_t n = NIDX_FIRST_DATA; n < w.hd.page_count; n++) {
        RawPage p = raw_page(f, n);
        size_t used = (size_t)n * 4096 + 16 + 20 * (size_t)p.count;
        EXPECT_GE(f.find_first_not_of('\0', used), (size_t)(n + 1) * 4096) << n;
    }
    h = hdb_open(base.c_str(), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(logs.count("rebuilt"), 0);
    expect_all_found();
}

// A check beside the lock takes the leaf the thread's last check of the
// same key descended to only while no page above it has changed, and that
// check's answer only while the leaf has not changed either: after stores
// that split leaves (and move half of each to a new page), a key checked
// before is still found; a key checked absent is found once it is stored
// (in its leaf, in place), as an offer, its inspection and its store go.
TEST_F(Index, RepeatedPeekAfterSplitsDescendsAgain)
{
    int next = 0;
    for (; next < 2000; next++)
        ASSERT_EQ(add(msgid(next)), 0);
    std::mt19937 rnd(3);
    for (int trial = 0; trial < 60; trial++) {
        std::string k = msgid((int)(rnd() % (unsigned)next));
        ASSERT_EQ(nidx_peek(x(), k.c_str()), 1) << k;
        ASSERT_EQ(nidx_peek(x(), k.c_str()), 1) << k;   // the same leaf again
        for (int i = 0; i < 300; i++, next++)
            ASSERT_EQ(add(msgid(next)), 0);
        ASSERT_EQ(nidx_peek(x(), k.c_str()), 1) << k << " after " << next;
        for (int i = 0; i < 5; i++, next++) {
            std::string n = msgid(next);
            ASSERT_EQ(nidx_peek(x(), n.c_str()), 0) << n;
            ASSERT_EQ(nidx_peek(x(), n.c_str()), 0) << n;
            ASSERT_EQ(add(n), 0);
            ASSERT_EQ(nidx_peek(x(), n.c_str()), 1) << n;
        }
    }
    EXPECT_EQ(nidx_depth(x()), 2);   // leaves below the root
}

// A thread's last descent and leaf answer belong to one open of one index
// under one seed: after the index is rebuilt in place (a new seed), or the
// history is closed and another opened in its place (under the allocator of
// the thread sanitizer build, at the same address, and with the same change
// count after the same steps), the key checked last is checked afresh.
TEST_F(Index, PeekMemoDoesNotOutliveItsIndex)
{
    struct Case {
        const char *name;
        bool other_history;   // else rebuilt in place
    };
    for (const Case &c : {Case{"rebuilt in place", false}, Case{"another open", true}}) {
        for (int round = 0; round < 2; round++) {
            ASSERT_NO_FATAL_FAILURE(start_afresh());
            // a in the first index of round 0, b in that of round 1; the
            // other open holds the other one.
            std::string a = msgid(5), b = msgid(100000 + round);
            for (int i = 0; i < 300; i++)
                ASSERT_EQ(add(i == 5 && round ? b : msgid(i)), 0);
            const std::string &in = round ? b : a, &out = round ? a : b;
            // Checked last: the key whose answer the event changes, or keeps.
            const std::string &last = c.other_history ? out : in;
            const std::string &first = c.other_history ? in : out;
            for (int again = 0; again < 2; again++) {
                ASSERT_EQ(nidx_peek(x(), first.c_str()), &first == &in ? 1 : 0) << c.name;
                ASSERT_EQ(nidx_peek(x(), last.c_str()), &last == &in ? 1 : 0) << c.name;
            }
            ASSERT_EQ(nidx_peek(x(), last.c_str()), &last == &in ? 1 : 0) << c.name;
            if (c.other_history) {
                ASSERT_NO_FATAL_FAILURE(start_afresh());
                for (int i = 0; i < 300; i++)
                    ASSERT_EQ(add(i == 5 && !round ? b : msgid(i)), 0);
            } else {
                ASSERT_GE(nidx_rebuild(x(), end, "is rebuilt by the test"), 0);
            }
            // last is stored in the index now in both cases.
            EXPECT_NE(nidx_peek(x(), last.c_str()), 0) << c.name << " " << round;
            EXPECT_NE(nidx_peek(x(), last.c_str()), 0) << c.name << " " << round;
            // first is in neither index now: never found present.
            EXPECT_NE(nidx_peek(x(), first.c_str()), 1) << c.name;
            EXPECT_EQ(nidx_getkey(x(), last.c_str()), where[last]) << c.name;
        }
    }
}

// The page limit: an addition whose split needs a page beyond it is refused
// before anything is written; one more page lets the root split.
TEST_F(Index, RefusesAdditionBeyondPageLimit)
{
    set_history_page_limit(35);
    Restore limit{[] { set_history_page_limit(0); }};
    for (int i = 0; i < 204; i++)
        ASSERT_EQ(add(msgid(i)), 0);
    hdb_flush(h);
    const std::string idx_before = idx(), pag_before = read_file(base + ".pag");
    EXPECT_EQ(add(msgid(204)), -1);
    EXPECT_STREQ(hdb_fault(h), "the history index is full");
    hdb_flush(h);
    EXPECT_EQ(idx(), idx_before);
    EXPECT_EQ(read_file(base + ".pag"), pag_before);
    set_history_page_limit(37);
    EXPECT_EQ(add(msgid(204)), 0);
    EXPECT_EQ(nidx_pages(x()), 37);
    expect_all_found();
}

// An index that is missing, of the old layout, shorter than its header
// says, damaged (random bytes in its header or in a page, a journal whose
// images are lost), ahead of the record file or marked is built again from
// the record file when it is opened for writing (a damaged page deep in the
// tree when a lookup meets it), and finds every key; of two lines of one
// key the first counts. With sort runs of 500 keys and a hash cut to 10
// bits, the build merges runs and orders keys alike in hash by their text.
TEST_F(Index, RebuildsFromTheRecordFile)
{
    auto header = [&](void (*change)(nidx_header *)) {
        std::string f = idx();
        nidx_header hd;
        ASSERT_EQ(nidx_decode_header((const unsigned char *)f.data(), &hd), 0);
        change(&hd);
        nidx_encode_header(hd, (unsigned char *)f.data());
        write_file(base + ".idx", f);
    };
    auto garble = [&](size_t at, size_t n) {
        std::string f = idx();
        std::mt19937 rnd((unsigned)at);
        for (size_t i = 0; i < n; i++)
            f[at + i] = (char)rnd();
        write_file(base + ".idx", f);
    };
    struct Case {
        const char *what;
        std::function<void()> damage;
        bool at_open;   // found at the open (else by the first lookup that meets it)
    };
    const Case cases[] = {
        {"missing", [&] { unlink((base + ".idx").c_str()); }, true},
        {"old layout", [&] { write_file(base + ".idx", std::string(3 * 1024, '\0')); }, true},
        {"shorter", [&] { ASSERT_EQ(truncate((base + ".idx").c_str(), 40 * 4096), 0); }, true},
        {"header garbled", [&] { garble(20, 40); }, true},
        {"deep page garbled", [&] { garble((size_t)(nidx_pages(x()) - 1) * 4096 + 300, 64); }, false},
        {"journal lost", [&] { header([](nidx_header *hd) { hd->jcount = 3; hd->jpages[0] = 1; }); },
         true},
        {"ahead", [&] { header([](nidx_header *hd) { hd->indexed_end += 1000; }); }, true},
        {"marked", [&] { header([](nidx_header *hd) { hd->flags |= NIDX_NEEDS_REBUILD; }); }, true},
    };
    for (int variant = 0; variant < 2; variant++) {
        set_history_build_run(variant ? 500 : 0);
        set_history_hash_mask(variant ? 0x3ff : 0);
        Restore run{[] { set_history_build_run(0); set_history_hash_mask(0); }};
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (variant ? " (runs, collisions)" : ""));
            ASSERT_NO_FATAL_FAILURE(start_afresh());
            for (int i = 0; i < 3000; i++)
                ASSERT_EQ(add(msgid(i)), 0);
            hdb_close(h);
            h = nullptr;
            // A second line of a stored key: the first one stays in force.
            std::string dup = msgid(5) + " 999~-~1 1 g:9\n";
            int fd = open((base + ".pag").c_str(), O_WRONLY | O_APPEND);
            ASSERT_EQ(write(fd, dup.data(), dup.size()), (ssize_t)dup.size());
            close(fd);
            end += (long)dup.size();
            h = hdb_open(base.c_str(), 0);   // enters nothing: the key is there
            ASSERT_NE(h, nullptr);
            c.damage();
            hdb_close(h);
            logs.clear();
            testing::internal::CaptureStderr();
            h = hdb_open(base.c_str(), 0);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(logs.count("History index rebuilt from"), c.at_open ? 1 : 0);
            expect_all_found();
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("History index rebuilt: 3000 entries"), std::string::npos) << err;
            EXPECT_EQ(logs.count("History index rebuilt from " + base + ".idx: 3000 entries"), 1);
            ASSERT_EQ(add("<after@rebuild>"), 0);
            reopen();
            EXPECT_EQ(logs.count("History index rebuilt from"), 1);   // this one sound
            expect_all_found();
            walk_tree(h, base, 1, 3001);
        }
    }
}

// A process killed at any write of a split (of the root, and of a leaf
// below it) leaves an index that the next open finishes or takes as it was:
// every key is found, the one being stored too (its line went out first),
// and more keys go in.
TEST_F(Index, KillDuringSplitLeavesUsableIndex)
{
    for (int stored : {204, 3000}) {
        ASSERT_NO_FATAL_FAILURE(start_afresh());
        for (int i = 0; i < stored; i++)
            ASSERT_EQ(add(msgid(i)), 0);
        // Keys go in until one falls into a full leaf: its store splits.
        std::string chosen;
        int depth = -1;
        for (int i = 100000; chosen.empty(); i++) {
            std::string k = msgid(i);
            ASSERT_EQ(nidx_haskey(x(), k.c_str()), 0);
            if (nidx_last_page(x(), &depth) == NIDX_ENTRIES)
                chosen = k;
            else
                ASSERT_EQ(add(k), 0);
        }
        EXPECT_EQ(depth, stored == 204 ? 0 : 1);
        hdb_close(h);
        h = nullptr;
        const std::string idx0 = idx(), pag0 = read_file(base + ".pag");
        const std::map<std::string, long> where0 = where;
        const long end0 = end;
        const std::string line = chosen + " 100~-~90 10 g:1";
        for (int writes = 0; writes <= 6; writes++) {
            SCOPED_TRACE(std::to_string(stored) + " keys, killed at write " +
                         std::to_string(writes + 1));
            write_file(base + ".idx", idx0);
            write_file(base + ".pag", pag0);
            where = where0;
            end = end0;
            fflush(nullptr);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                history_db *c = hdb_open(base.c_str(), 0);
                set_history_write_fault(writes, 0);
                _exit(c && hdb_store(c, line.c_str()) == 0 ? 3 : 1);   // 3: the split was done
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), writes == 6 ? 3 : 0);
            where[chosen] = end;
            end += (long)line.size() + 1;
            h = hdb_open(base.c_str(), 0);
            ASSERT_NE(h, nullptr);
            expect_all_found();
            for (int i = 0; i < 300; i++)
                ASSERT_EQ(add(msgid(200000 + i)), 0);
            reopen();
            expect_all_found();
            walk_tree(h, base, 102, where.size());
            hdb_close(h);
            h = nullptr;
        }
    }
    h = hdb_open(base.c_str(), 0);
}

// A process killed while leaves it stored into are kept in its cache (no
// header write since) leaves an index whose header names the record file
// indexed no further than the pages in the file: the next open enters the
// lines after that point again, so every key is found, none twice.
TEST_F(Index, KillWithKeptLeavesLosesNoKey)
{
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(add(msgid(i)), 0);
    hdb_close(h);   // a header write: every page in the file
    h = nullptr;
    const long durable = end;
    std::vector<std::string> lines;
    for (int i = 3000; i < 3500; i++) {
        std::string key = msgid(i), line = key + " 100~-~90 10 g:1";
        where[key] = end;
        end += (long)line.size() + 1;
        lines.push_back(line);
    }
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        history_db *c = hdb_open(base.c_str(), 0);
        int stored = 0;
        for (const std::string &line : lines)
            stored += c && hdb_store(c, line.c_str()) == 0;
        _exit(stored == (int)lines.size() ? 0 : 1);   // as a kill ends it: nothing more written
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    nidx_header hd;
    std::string f = idx();
    ASSERT_EQ(nidx_decode_header((const unsigned char *)f.data(), &hd), 0);
    EXPECT_LE((long)hd.indexed_end, durable);   // the kept leaves never reached the file
    h = hdb_open(base.c_str(), 0);
    ASSERT_NE(h, nullptr);
    expect_all_found();
    EXPECT_EQ(add(msgid(3100)), -1);            // stored before the kill: known
    reopen();
    expect_all_found();
}

// A write that fails in the middle of a split: before the journal names the
// change, the addition is refused and nothing changes; after it, the
// addition stands, lookups see it at once, and the pages are written out by
// the next addition that can write.
TEST_F(Index, FailedWriteDuringSplitIsFinishedLater)
{
    for (int i = 0; i < 204; i++)
        ASSERT_EQ(add(msgid(i)), 0);
    hdb_flush(h);
    const std::string idx0 = idx(), pag0 = read_file(base + ".pag");
    const std::map<std::string, long> where0 = where;
    const long end0 = end;
    Restore fault{[] { set_history_write_fault(-1, 0); }};
    for (int writes = 0; writes <= 5; writes++) {
        SCOPED_TRACE("failed from write " + std::to_string(writes + 1));
        hdb_close(h);
        write_file(base + ".idx", idx0);
        write_file(base + ".pag", pag0);
        where = where0;
        end = end0;
        h = hdb_open(base.c_str(), 0);
        ASSERT_NE(h, nullptr);
        set_history_write_fault(writes, 1);
        int rc = add(msgid(204));
        EXPECT_EQ(rc, writes < 2 ? -1 : 0);   // the journal, then the header that names it
        if (rc < 0) {
            EXPECT_EQ(read_file(base + ".pag"), pag0);
        }
        expect_all_found();
        EXPECT_EQ(add(msgid(205)), -1);   // nothing can be written meanwhile
        set_history_write_fault(-1, 0);
        for (int i = 205; i < 600; i++)
            ASSERT_EQ(add(msgid(i)), 0);
        expect_all_found();
        reopen();
        EXPECT_EQ(logs.count("rebuilt"), 0);
        expect_all_found();
        walk_tree(h, base, 102, where.size());
    }
}

// Record positions past 4 GB (a sparse record file, its lines 32 MB
// apart): stored, found, fetched, found by time, and kept by the index's
// header across a reopen without a scan of the file.
TEST_F(Index, RecordPositionsBeyond4GB)
{
    const long gap = 32L << 20;
    for (int i = 0; i < 160; i++) {
        end += gap;
        hrec_cut(hdb_records(h), end);   // the file grows to end, sparse
        int fd = open((base + ".pag").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, "\n", 1, end - 1), 1);
        close(fd);
        ASSERT_EQ(add(msgid(i), 1000 + i), 0);
    }
    EXPECT_GT(where[msgid(159)], 5L << 30);
    reopen();
    EXPECT_EQ(logs.count("rebuil"), 0);
    expect_all_found();
    char buf[HISTLINE_READ];
    ASSERT_EQ(hdb_fetch(h, msgid(150).c_str(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1150~-~90 10 g:1");
    for (int i : {0, 140, 159}) {
        long after = hdb_first(h, 1000 + i, buf, sizeof buf);
        EXPECT_EQ(after, where[msgid(i)] + (long)msgid(i).size() + 18) << i;
        EXPECT_EQ(std::string(buf), msgid(i) + " " + std::to_string(1000 + i) + "~-~90 10 g:1");
    }
}

// The index keeps within the budget it is given, and uses most of it.
TEST_F(Index, MemoryWithinBudget)
{
    for (long long budget : {256LL << 10, 1LL << 20, 8LL << 20, 64LL << 20}) {
        nidx_cache_budget(budget);
        reopen();
        EXPECT_LE(nidx_memory(x()), budget) << budget;
        EXPECT_GE(nidx_memory(x()), budget * 3 / 4) << budget;
    }
    nidx_cache_budget(0);
}

// A read-only handle sees what a writer adds meanwhile (no stale pages), and
// refuses to store; a second writer is refused while the first holds the index.
TEST_F(Index, ReaderBesideWriter)
{
    history_db *r = hdb_open(base.c_str(), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(nidx_getkey(hdb_index(r), msgid(1).c_str()), -1);
    for (int round = 0; round < 3; round++) {
        for (int i = round * 150; i < round * 150 + 150; i++)
            ASSERT_EQ(add(msgid(i)), 0);
        ASSERT_EQ(hdb_flush(h), 0);
        for (auto &[k, pos] : where)
            ASSERT_EQ(nidx_getkey(hdb_index(r), k.c_str()), pos) << k;
    }
    EXPECT_EQ(hdb_store(r, "<new@x> 1~-~1 1 g:1"), -1);
    hdb_close(r);

    nidx_retry_pause(1);
    EXPECT_EQ(hdb_open(base.c_str(), 0), nullptr);
    nidx_retry_pause(1000);
}

// Presence checks beside a writer, as connection threads make them while
// another one stores: an added key is never reported absent, a key never
// added never present, and no check reads outside the handle (the sanitizer
// build). The hash is cut to 8 bits, so that most checks meet keys of their
// hash and go through the remembered key texts; the writer splits pages all
// along.
TEST_F(Index, PeekBesideWriter)
{
    set_history_hash_mask(0xff);
    Restore hash{[] { set_history_hash_mask(0); }};
    ASSERT_NO_FATAL_FAILURE(peek_beside_writer(true));
    // With a cache of a few pages most checks read their leaf from the
    // file, and the ring remembers the last 186 keys only.
    nidx_cache_budget(64 << 10);
    Restore budget{[] { nidx_cache_budget(0); }};
    ASSERT_NO_FATAL_FAILURE(start_afresh());
    ASSERT_NO_FATAL_FAILURE(peek_beside_writer(false));
}

// Checks beside a writer that stores 6000 keys, then after reopening; a
// stored key is told present afterwards when all are remembered, and never
// absent.
void Index::peek_beside_writer(bool all_remembered)
{
    const int N = 12000;
    auto key = [](int i) { return msgid(i); };
    std::atomic<int> published{0};   // keys 0 .. published-1 of the even ones are stored
    std::atomic<bool> done{false}, wrong{false};
    std::atomic<long> told{0};
    // Each key is checked twice running, as the offer's check and the
    // inspection's are: the second takes the leaf the first descended to
    // only while no page above it has changed.
    auto reader = [&](unsigned seed) {
        std::mt19937 rnd(seed);
        while (!done.load()) {
            int i = (int)(rnd() % N);
            for (int again = 0; again < 2; again++) {
                int before = published.load();
                int got = nidx_peek(x(), key(i).c_str());
                if (got < 0)
                    continue;
                told++;
                if ((i % 2 == 1 && got != 0) || (i % 2 == 0 && i < before && got != 1))
                    wrong = true;
            }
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
    for (int i = 0; i < N; i += 2) {
        int got = nidx_peek(x(), key(i).c_str());
        EXPECT_EQ(got, all_remembered ? 1 : got) << key(i);
        EXPECT_NE(got, 0) << key(i);
    }

    // A reopened handle remembers no keys: a stored key (of a length of
    // its own) is told by its record line once the pages above its leaf
    // are in memory. A read-only handle never tells.
    const std::string lone = "<" + std::string(40, 'q') + ">";
    ASSERT_EQ(add(lone), 0);
    reopen();
    EXPECT_NE(nidx_peek(x(), lone.c_str()), 0);
    EXPECT_EQ(nidx_getkey(x(), lone.c_str()), where[lone]);
    EXPECT_EQ(nidx_peek(x(), lone.c_str()), 1);
    EXPECT_NE(nidx_peek(x(), ("<" + std::string(40, 'r') + ">").c_str()), 1);
    reopen(1);
    EXPECT_EQ(nidx_peek(x(), lone.c_str()), -1);
}
