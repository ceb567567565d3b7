// History index bulk build: reads the record file once, sorts the keys'
// (hash, length, position) in runs (a run too large for memory goes to a
// nameless file and the runs are merged back), settles keys alike in hash
// and length by their text, and writes leaves and inner pages bottom-up in
// one pass. Reads the record file through its interface (histrec.h). Called
// by nidx_rebuild (histjournal.cpp) while the index is held for writing; no
// lock, no state but the run size.
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <queue>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "newsdb/histindex_parts.h"
#include "newsdb/histrec.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/test_hooks.h"

constexpr long RUN_DEFAULT = 1L << 22;      // entries of one sort run (64 MiB)
constexpr int BUILD_FILL = 170;             // entries a built page gets (of NIDX_ENTRIES)
constexpr long PROGRESS_EVERY = 1000000;    // lines between two progress lines
constexpr int WRITE_BATCH = 256;            // pages written at once

static long run_entries = RUN_DEFAULT;

void set_history_build_run(long entries) { run_entries = entries > 0 ? entries : RUN_DEFAULT; }

// One key: its hash, and its length over its record position.
struct sort_entry {
    uint64_t hash;
    uint64_t lenpos;   // length << 48 | position
    int len() const { return (int)(lenpos >> 48); }
    uint64_t pos() const { return lenpos & NIDX_MAX_POS; }
    bool operator<(const sort_entry &o) const
    {
        return hash != o.hash ? hash < o.hash : lenpos < o.lenpos;
    }
    bool operator>(const sort_entry &o) const { return o < *this; }
};

// --- Sorted runs and their merge -----------------------------------------------------------

// A nameless file for the runs in dir (a named one removed at once where
// the file system has no nameless ones): its descriptor, or -1 after logging.
static int run_file(const char *dir)
{
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string path = std::string(dir) + "/histbuild.XXXXXX";
    fd = mkstemp(path.data());
    if (fd < 0) {
        ksyslog(LOG_ERR, "History index build: a file for sorting in %s: %s", dir,
                strerror(errno));
        return -1;
    }
    unlink(path.c_str());
    return fd;
}

struct run_reader {
    off_t off;                       // next entry to read
    long left;                       // entries not yet read
    std::vector<sort_entry> buf;
    size_t i = 0;
};

// The sorted entries of one run in memory, or the merge of runs in a file;
// read once to count, then again to build.
struct sorted_entries {
    std::vector<sort_entry> mem;             // the only run, when nothing went to the file
    int fd = -1;                             // runs in the file
    std::vector<std::pair<off_t, long>> runs;
    std::vector<run_reader> readers;
    std::priority_queue<std::pair<sort_entry, size_t>, std::vector<std::pair<sort_entry, size_t>>,
                        std::greater<>> heap;
    size_t mi = 0;
    bool failed = false;

    ~sorted_entries()
    {
        if (fd >= 0)
            close(fd);
    }
    bool fill(size_t r)
    {
        run_reader &rd = readers[r];
        size_t n = rd.left < 4096 ? (size_t)rd.left : 4096;
        rd.buf.resize(n);
        rd.i = 0;
        ssize_t want = (ssize_t)(n * sizeof(sort_entry));
        if (n == 0 || pread(fd, rd.buf.data(), (size_t)want, rd.off) != want) {
            if (n != 0) {
                ksyslog(LOG_ERR, "History index build: reading a sorted run: %s",
                        strerror(errno));
                failed = true;
            }
            return false;
        }
        rd.off += want;
        rd.left -= (long)n;
        return true;
    }
    void rewind()
    {
        mi = 0;
        readers.clear();
        heap = {};
        for (auto &[off, count] : runs)
            readers.push_back(run_reader{off, count, {}, 0});
        for (size_t r = 0; r < readers.size(); r++)
            if (fill(r))
                heap.push({readers[r].buf[0], r});
    }
    bool next(sort_entry *e)
    {
        if (fd < 0) {
            if (mi >= mem.size())
                return false;
            *e = mem[mi++];
            return true;
        }
        if (heap.empty())
            return false;
        auto [top, r] = heap.top();
        heap.pop();
        *e = top;
        run_reader &rd = readers[r];
        if (++rd.i < rd.buf.size() || fill(r))
            heap.push({rd.buf[rd.i], r});
        return true;
    }
};

// Reads and sorts every key of the record file into *out. 0 or -1 (logged).
static int sort_keys(const hrec_file *rec, long upto, uint64_t seed, const char *tmpdir,
                     sorted_entries *out)
{
    std::vector<sort_entry> &run = out->mem;
    long guess = upto / 24 + 1024;
    run.reserve((size_t)(guess < run_entries ? guess : run_entries));
    off_t written = 0;
    auto spill = [&]() {
        if (out->fd < 0 && (out->fd = run_file(tmpdir)) < 0)
            return false;
        std::sort(run.begin(), run.end());
        size_t bytes = run.size() * sizeof(sort_entry);
        if (write_all(out->fd, run.data(), bytes, (long)written) < 0) {
            ksyslog(LOG_ERR, "History index build: writing a sorted run: %s", strerror(errno));
            return false;
        }
        out->runs.push_back({written, (long)run.size()});
        written += (off_t)bytes;
        run.clear();
        return true;
    };
    bool ok = true;
    long lines = 0;
    long rc = hrec_scan_lines(rec, 0, upto, [&](const char *key, size_t k, long pos, long) {
        if (++lines % PROGRESS_EVERY == 0)
            fprintf(stderr, "History index rebuild: %ld lines read\n", lines);
        if (k == 0 || k > 0xffff)
            return true;
        if ((long)run.size() >= run_entries && !(ok = spill()))
            return false;
        run.push_back(sort_entry{nidx_keyhash(seed, key, k), (uint64_t)k << 48 | (uint64_t)pos});
        return true;
    });
    if (rc < 0 || !ok)
        return -1;
    if (out->fd >= 0) {
        if (!spill())
            return -1;
        std::vector<sort_entry>().swap(run);
    } else {
        std::sort(run.begin(), run.end());
    }
    out->rewind();
    return 0;
}

// The sorted entries with keys alike in hash and length settled by their
// text: in the order of their text, and of lines of one key the first only.
struct unique_entries {
    sorted_entries *src = nullptr;
    const hrec_file *rec = nullptr;
    sort_entry ahead{};
    bool have_ahead = false;
    std::vector<sort_entry> group;
    size_t gi = 0;

    void rewind()
    {
        src->rewind();
        have_ahead = false;
        group.clear();
        gi = 0;
    }
    bool next(sort_entry *e)
    {
        if (gi < group.size()) {
            *e = group[gi++];
            return true;
        }
        group.clear();
        gi = 0;
        if (!have_ahead && !src->next(&ahead))
            return false;
        group.push_back(ahead);
        have_ahead = false;
        sort_entry x;
        while (src->next(&x)) {
            if (x.hash != group[0].hash || x.len() != group[0].len()) {
                ahead = x;
                have_ahead = true;
                break;
            }
            group.push_back(x);
        }
        if (group.size() > 1)
            settle();
        *e = group[gi++];
        return true;
    }
    // Orders a group by key text (a failed read keeps the entry where it is).
    void settle()
    {
        std::vector<std::pair<std::string, sort_entry>> keyed;
        for (const sort_entry &g : group) {
            std::string k((size_t)g.len(), '\0');
            if (hrec_read_at(rec, (long)g.pos(), k.data(), k.size()) != (long)k.size())
                k.clear();
            keyed.push_back({k, g});
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        group.clear();
        for (size_t i = 0; i < keyed.size(); i++)
            if (i == 0 || keyed[i].first != keyed[i - 1].first || keyed[i].first.empty())
                group.push_back(keyed[i].second);
    }
};

// --- Writing the tree ------------------------------------------------------------------------

// The tree for a known number of entries: per level (leaves first) its
// entries and pages. Each page but the root is followed by one entry that
// goes up a level; the others spread evenly over the level's pages.
struct tree_builder {
    struct level {
        uint64_t items = 0, pages = 0, done = 0;
        int target = 0, count = 0;
        bool has_leftmost = false;
        unsigned char img[NIDX_PAGE];
    };
    std::vector<level> lv;
    int idx_fd;
    uint64_t seed;
    uint32_t next_page = NIDX_FIRST_DATA;
    std::vector<unsigned char> batch;       // pages next_page - batched .. next_page - 1
    int batched = 0;
    bool failed = false;

    void plan(uint64_t n)
    {
        for (;;) {
            uint64_t pages = (n + 1 + BUILD_FILL) / (BUILD_FILL + 1);
            if (pages < 1)
                pages = 1;
            level v;
            v.items = n;
            v.pages = pages;
            lv.push_back(v);
            if (pages == 1)
                break;
            n = pages - 1;
        }
        for (size_t l = 0; l < lv.size(); l++)
            start_page(l);
    }
    void start_page(size_t l)
    {
        level &v = lv[l];
        uint64_t spread = v.items - (v.pages - 1);
        v.target = (int)(spread / v.pages + (v.done < spread % v.pages ? 1 : 0));
        v.count = 0;
        v.has_leftmost = false;
        pg_clear(v.img, (int)l);
    }
    bool flush()
    {
        if (batched > 0 &&
            write_all(idx_fd, batch.data(), (size_t)batched * NIDX_PAGE,
                      (long)(next_page - (uint32_t)batched) * NIDX_PAGE) < 0) {
            ksyslog(LOG_ERR, "History index build: writing pages: %s", strerror(errno));
            failed = true;
        }
        batched = 0;
        return !failed;
    }
    // The page of level l is complete: written out, and its number goes up.
    void finish(size_t l)
    {
        level &v = lv[l];
        pg_set_count(v.img, v.count);
        bool root = l + 1 == lv.size();
        uint32_t n = root ? NIDX_ROOT : next_page;
        nidx_seal(v.img, n, seed);
        if (root) {
            if (write_all(idx_fd, v.img, NIDX_PAGE, (long)NIDX_ROOT * NIDX_PAGE) < 0) {
                ksyslog(LOG_ERR, "History index build: writing the root: %s", strerror(errno));
                failed = true;
            }
        } else {
            if (batched == WRITE_BATCH)
                flush();
            memcpy(batch.data() + (size_t)batched * NIDX_PAGE, v.img, NIDX_PAGE);
            batched++;
            next_page++;
        }
        v.done++;
        if (!root)
            child(l + 1, n);
        if (v.done < v.pages)
            start_page(l);
    }
    void child(size_t l, uint32_t n)
    {
        level &v = lv[l];
        if (!v.has_leftmost) {
            pg_set_leftmost(v.img, n);
            v.has_leftmost = true;
        } else {
            e_set_child(pg_entry(v.img, v.count - 1), n);
        }
    }
    void entry(size_t l, const sort_entry &e)
    {
        level &v = lv[l];
        if (v.count == v.target && v.done + 1 < v.pages) {
            finish(l);          // e separates this page from the next one
            entry(l + 1, e);
            return;
        }
        if (v.count >= NIDX_ENTRIES) {
            failed = true;
            return;
        }
        e_set(pg_entry(v.img, v.count++), e.hash, e.pos(), 0, e.len());
    }
    // After the last entry: the last page of every level, leaves first.
    bool end()
    {
        for (size_t l = 0; l < lv.size(); l++) {
            if (lv[l].count != lv[l].target || lv[l].done + 1 != lv[l].pages)
                failed = true;
            if (!failed)
                finish(l);
        }
        return flush() && !failed;
    }
};

long nidx_build_pages(const hrec_file *rec, long upto, int idx_fd, uint64_t seed, const char *tmpdir,
                      uint32_t *pages)
{
    try {
        sorted_entries sorted;
        if (sort_keys(rec, upto, seed, tmpdir, &sorted) < 0)
            return -1;
        unique_entries keys;
        keys.src = &sorted;
        keys.rec = rec;
        uint64_t n = 0;
        sort_entry e;
        while (keys.next(&e))
            n++;
        keys.rewind();
        tree_builder tree;
        tree.idx_fd = idx_fd;
        tree.seed = seed;
        tree.batch.resize((size_t)WRITE_BATCH * NIDX_PAGE);
        tree.plan(n);
        if (tree.lv.size() > (size_t)NIDX_STACK + 1) {
            ksyslog(LOG_ERR, "History index build: %llu entries make too deep a tree",
                    (unsigned long long)n);
            return -1;
        }
        uint64_t written = 0;
        while (!tree.failed && keys.next(&e)) {
            tree.entry(0, e);
            written++;
        }
        if (sorted.failed || written != n || !tree.end()) {
            if (!sorted.failed)
                ksyslog(LOG_ERR, "History index build: the tree of %llu entries did not close",
                        (unsigned long long)n);
            return -1;
        }
        *pages = tree.next_page;
        return (long)n;
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for the history index build");
        return -1;
    }
}
