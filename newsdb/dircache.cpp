// Directory cache: the per-group index files ".index" (a header and one entry
// per article number) and the table of open groups. table_lock guards the
// table and its list (shared to find a group, exclusive to add or drop one)
// and is held for no file access; each group's own lock guards its index
// (exclusive to change it, shared to read it). A missing or damaged index is made again from
// a listing of the group's directory that holds no lock; filings and removals
// meanwhile wait in the group's side list and join the index when it is done.
// Callers: active store, overview store, reader commands, linger and control
// (flush), shut-down.
#include "newsdb/dircache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "newsdb/spool.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"

// --- The index file ------------------------------------------------------------
// Header (64 bytes, little-endian): magic, version, entry size, count, lowest
// and highest present article, the number and kind of the last change (so that
// a change cut short by a killed process is finished or undone at the next
// open), a checksum of the bytes before it. Entry of article n (16 bytes) at
// 64 + (n - 1) * 16, holes for numbers never filed: arrival (4), flags (2),
// length of the overview line (2), its offset in ".overview" (8).

constexpr char INDEX_FILE[] = "/.index";
constexpr char OVERVIEW_FILE[] = "/.overview";
constexpr unsigned char INDEX_MAGIC[8] = {'K', 'V', 'G', 'I', 'D', 'X', '0', '1'};
constexpr uint32_t INDEX_VERSION = 1;
constexpr long HEADER_SIZE = 64;
constexpr long ENTRY_SIZE = 16;
constexpr int BLOCK_ENTRIES = 256;       // entries read at once
constexpr uint16_t ENTRY_PRESENT = 1;    // the article's file is in place
constexpr uint16_t ENTRY_FILETIME = 2;   // arrival taken from the file's time
constexpr long FILETIME_SLACK = 3600;    // how far a file's time may be from the arrival
constexpr long ORDER_SLACK = 900;        // how far out of number order articles are filed
constexpr int HEADER_LAG = 255;          // new highest articles filed before the header is written

enum change_kind : uint32_t { CHANGE_NONE = 0, CHANGE_FILED = 1, CHANGE_REMOVED = 2 };

struct index_header {
    int32_t count = 0;
    int32_t low = 0;        // 0 when count is 0
    int32_t high = 0;
    int32_t changed = 0;    // article of the last change, 0 none
    uint32_t kind = CHANGE_NONE;
};

struct index_entry {
    uint32_t arrival = 0;
    uint16_t flags = 0;
    uint16_t len = 0;
    uint64_t off = 0;
};

static uint32_t checksum(const unsigned char *b, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 16777619u;
    return h;
}

static void encode_header(const index_header &h, unsigned char *b)
{
    memset(b, 0, HEADER_SIZE);
    memcpy(b, INDEX_MAGIC, sizeof INDEX_MAGIC);
    le_put(b + 8, 4, INDEX_VERSION);
    le_put(b + 12, 4, (uint32_t)ENTRY_SIZE);
    le_put(b + 16, 4, (uint32_t)h.count);
    le_put(b + 20, 4, (uint32_t)h.low);
    le_put(b + 24, 4, (uint32_t)h.high);
    le_put(b + 28, 4, (uint32_t)h.changed);
    le_put(b + 32, 4, h.kind);
    le_put(b + 60, 4, checksum(b, 60));
}

// false when b is no header of this layout, or not a consistent one.
static bool decode_header(const unsigned char *b, index_header *h)
{
    if (memcmp(b, INDEX_MAGIC, sizeof INDEX_MAGIC) != 0 || le_get(b + 8, 4) != INDEX_VERSION ||
        le_get(b + 12, 4) != (uint64_t)ENTRY_SIZE || le_get(b + 60, 4) != checksum(b, 60))
        return false;
    h->count = (int32_t)le_get(b + 16, 4);
    h->low = (int32_t)le_get(b + 20, 4);
    h->high = (int32_t)le_get(b + 24, 4);
    h->changed = (int32_t)le_get(b + 28, 4);
    h->kind = (uint32_t)le_get(b + 32, 4);
    if (h->count < 0 || h->changed < 0)
        return false;
    if (h->count == 0)
        return h->low == 0 && h->high == 0;
    return h->low >= 1 && h->low <= h->high && (int64_t)h->count <= (int64_t)h->high - h->low + 1;
}

static void decode_entry(const unsigned char *b, index_entry *e)
{
    e->arrival = (uint32_t)le_get(b, 4);
    e->flags = (uint16_t)le_get(b + 4, 2);
    e->len = (uint16_t)le_get(b + 6, 2);
    e->off = le_get(b + 8, 8);
}

static void encode_entry(const index_entry &e, unsigned char *b)
{
    le_put(b, 4, e.arrival);
    le_put(b + 4, 2, e.flags);
    le_put(b + 6, 2, e.len);
    le_put(b + 8, 8, e.off);
}

static off_t entry_offset(int32_t n)
{
    return (off_t)HEADER_SIZE + (off_t)(n - 1) * ENTRY_SIZE;
}

// --- Open groups -------------------------------------------------------------------

enum group_state {
    G_NEW,        // index not looked at yet (or the last attempt failed)
    G_OPENING,    // a thread opens the index
    G_BUILDING,   // a thread lists the directory to make the index
    G_READY,      // fd and hdr describe the index (fd -1: no articles, no file yet)
    G_REFUSED,    // the name makes no path: a group without articles
};

// A change that came while the index was being made.
struct side_change {
    change_kind kind;     // CHANGE_NONE: a line's place
    group_line line;      // number, arrival; the place for CHANGE_NONE
};

struct group_handle {
    std::string name;
    std::string index_path;
    std::string over_path;
    int fd = -1;
    index_header hdr;               // as the index stands (the file's may lag, see unsynced)
    int unsynced = 0;               // filings above the file header's highest, not in it yet
    std::atomic<group_state> state{G_NEW};   // written under lock, read without
    std::vector<side_change> side;
    bool verifying = false;         // a listing is being compared with the index
    std::vector<int32_t> touched;   // articles filed or removed meanwhile
    std::shared_mutex lock;         // fd, hdr, state, side, verifying, touched and the index file
    std::mutex build_lock;          // held by the thread that opens or makes the index
    std::mutex append_lock;         // the overview store's appends to ".overview"
    std::mutex over_open;           // opening over_fd
    std::atomic<int> over_fd{-1};
    std::atomic<int> users{0};      // calls using the group: it stays in the table
    std::atomic<bool> recent{true}; // used since the list was last walked
    group_handle *prev = nullptr;   // added later (under table_lock)
    group_handle *next = nullptr;
};

static std::string cache_overroot;
static size_t open_limit = 256;
// Looked up by the caller's text without making a string of it.
struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
static std::unordered_map<std::string, group_handle *, name_hash, std::equal_to<>> groups;
static group_handle *head, *tail;
static std::shared_mutex table_lock;
static std::atomic<bool> table_open{false};
static int trace;

constexpr long HANDLE_BYTES = 4096;     // what an open group costs, for the budget

#define TRACE(...)                  \
    do {                            \
        if (trace)                  \
            ksyslog(LOG_DEBUG, __VA_ARGS__); \
    } while (0)

static void unlink_handle(group_handle *h)
{
    if (h->prev)
        h->prev->next = h->next;
    else
        head = h->next;
    if (h->next)
        h->next->prev = h->prev;
    else
        tail = h->prev;
    h->prev = h->next = nullptr;
}

static void push_head(group_handle *h)
{
    h->prev = nullptr;
    h->next = head;
    if (head)
        head->prev = h;
    head = h;
    if (!tail)
        tail = h;
}

static int write_header(int fd, const index_header &hdr, const std::string &path);

static void free_handle(group_handle *h)
{
    if (h->fd >= 0 && h->unsynced > 0) {
        index_header hdr = h->hdr;
        hdr.changed = 0;
        hdr.kind = CHANGE_NONE;
        write_header(h->fd, hdr, h->index_path);
    }
    if (h->fd >= 0)
        close(h->fd);
    if (h->over_fd >= 0)
        close(h->over_fd);
    delete h;
}

// Takes groups that nobody uses out of the table until at most keep remain,
// oldest first but for those used since the last walk (they move to the
// front, once). Caller holds table_lock exclusively; the caller frees them
// after releasing it.
static void take_idle(size_t keep, std::vector<group_handle *> *out)
{
    size_t looked = 0, limit = 2 * groups.size() + 1;
    for (group_handle *h = tail; h && groups.size() > keep && looked < limit; looked++) {
        group_handle *prev = h->prev;
        if (h->users.load() == 0) {
            unlink_handle(h);
            if (h->recent.exchange(false) && keep > 0) {
                push_head(h);
            } else {
                TRACE("Remove %s from dircache", h->name.c_str());
                groups.erase(groups.find(std::string_view(h->name)));
                out->push_back(h);
            }
        }
        h = prev;
    }
}

static void free_all(std::vector<group_handle *> &victims)
{
    for (group_handle *h : victims)
        free_handle(h);
    victims.clear();
}

static group_handle *new_handle(const char *group)
{
    group_handle *h = new (std::nothrow) group_handle;
    if (!h) {
        ksyslog(LOG_ERR, "Out of memory");
        return nullptr;
    }
    char dir[PATH_SIZE];
    try {
        h->name = group;
        if (group2path(dir, cache_overroot.c_str(), group)) {
            h->index_path = std::string(dir) + INDEX_FILE;
            h->over_path = std::string(dir) + OVERVIEW_FILE;
        } else {
            h->state = G_REFUSED;
        }
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory");
        delete h;
        return nullptr;
    }
    return h;
}

// The group's entry with one more user, or NULL (the cache is not open, no
// memory). A group in the table is found under the shared lock.
static group_handle *acquire(const char *group)
{
    if (!table_open.load()) {
        ksyslog(LOG_NOTICE, "Directory cache not open for %s", group);
        return nullptr;
    }
    {
        std::shared_lock<std::shared_mutex> r(table_lock);
        auto it = groups.find(std::string_view(group));
        if (it != groups.end()) {
            it->second->users++;
            it->second->recent.store(true, std::memory_order_relaxed);
            return it->second;
        }
    }
    std::vector<group_handle *> victims;
    group_handle *h = nullptr;
    {
        std::unique_lock<std::shared_mutex> w(table_lock);
        auto it = groups.find(std::string_view(group));
        if (it != groups.end()) {
            h = it->second;
        } else {
            h = new_handle(group);
            if (!h)
                return nullptr;
            try {
                groups.emplace(h->name, h);
            } catch (const std::bad_alloc &) {
                ksyslog(LOG_ERR, "Out of memory");
                delete h;
                return nullptr;
            }
            push_head(h);
            TRACE("Add %s to dircache", group);
        }
        h->users++;
        take_idle(open_limit, &victims);
    }
    free_all(victims);
    return h;
}

static void release(group_handle *h)
{
    h->users--;
}

// --- Index file access (the group's lock held) -----------------------------------------

// Reads the entries of articles from to from + n - 1 into e; holes and
// entries past the end of the file read as absent. 0, or -1 after logging.
static int read_entries(group_handle *h, int32_t from, int n, index_entry *e)
{
    unsigned char buf[BLOCK_ENTRIES * ENTRY_SIZE];
    for (int done = 0; done < n;) {
        int part = std::min(n - done, BLOCK_ENTRIES);
        size_t want = (size_t)part * ENTRY_SIZE;
        long got = read_all(h->fd, buf, want, (long)entry_offset(from + done));
        if (got < 0) {
            ksyslog(LOG_ERR, "%s: %s", h->index_path.c_str(), strerror(errno));
            return -1;
        }
        memset(buf + got, 0, want - (size_t)got);
        for (int i = 0; i < part; i++)
            decode_entry(buf + i * ENTRY_SIZE, &e[done + i]);
        done += part;
    }
    return 0;
}

static int read_entry(group_handle *h, int32_t n, index_entry *e)
{
    return read_entries(h, n, 1, e);
}

static int write_entry(group_handle *h, int32_t n, const index_entry &e)
{
    unsigned char b[ENTRY_SIZE];
    encode_entry(e, b);
    if (write_all(h->fd, b, sizeof b, (long)entry_offset(n)) != 0) {
        ksyslog(LOG_ERR, "%s: %s", h->index_path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

static int write_header(int fd, const index_header &hdr, const std::string &path)
{
    unsigned char b[HEADER_SIZE];
    encode_header(hdr, b);
    if (write_all(fd, b, sizeof b, 0) != 0) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// The first present article from from up to to (dir 1), or down to to (dir
// -1); 0 when none, -1 on a read failure.
static int32_t find_present(group_handle *h, int32_t from, int32_t to, int dir)
{
    index_entry e[BLOCK_ENTRIES];
    while (dir > 0 ? from <= to : from >= to) {
        int n = (int)std::min<int64_t>(BLOCK_ENTRIES, dir > 0 ? (int64_t)to - from + 1
                                                              : (int64_t)from - to + 1);
        int32_t start = dir > 0 ? from : from - n + 1;
        if (read_entries(h, start, n, e) < 0)
            return -1;
        for (int i = 0; i < n; i++) {
            int k = dir > 0 ? i : n - 1 - i;
            if (e[k].flags & ENTRY_PRESENT)
                return start + k;
        }
        from = dir > 0 ? from + n : from - n;
    }
    return 0;
}

// Makes the index file of a group that had none. 0, or -1 after logging.
static int create_index(group_handle *h)
{
    make_path_dirs(h->index_path.c_str());
    int fd = open(h->index_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ksyslog(LOG_ERR, "%s: %s", h->index_path.c_str(), strerror(errno));
        return -1;
    }
    index_header empty;
    if (write_header(fd, empty, h->index_path) < 0) {
        close(fd);
        unlink(h->index_path.c_str());
        return -1;
    }
    h->fd = fd;
    h->hdr = empty;
    return 0;
}

// Writes a change: the header first, naming the change, so that a kill
// between the two writes is finished or undone at the next open; then the
// entry. An entry that cannot be written takes the old header back. The new
// count, or -1 (logged).
static int commit_change(group_handle *h, const index_header &hdr, int32_t n, const index_entry &e)
{
    if (write_header(h->fd, hdr, h->index_path) < 0)
        return -1;
    if (write_entry(h, n, e) < 0) {
        write_header(h->fd, h->hdr, h->index_path);
        return -1;
    }
    h->hdr = hdr;
    h->unsynced = 0;
    return hdr.count;
}

// The article's file is in place: its entry and the header. The count, or -1.
static int filed_locked(group_handle *h, int32_t n, long arrival, uint16_t flags = 0)
{
    if (n < 1)
        return -1;
    if (h->fd < 0 && create_index(h) < 0)
        return -1;
    // No entry above the highest article is present (a change cut short
    // there is undone when the index opens): a new number needs no read.
    index_entry e;
    if (n <= h->hdr.high && read_entry(h, n, &e) < 0)
        return -1;
    if (n <= h->hdr.high && (e.flags & ENTRY_PRESENT)) {
        // A listing made the entry from the file's time just before its
        // filing was told: the filing's arrival is the exact one.
        if ((e.flags & ENTRY_FILETIME) && !flags && arrival > 0) {
            e.flags = ENTRY_PRESENT;
            e.arrival = (uint32_t)arrival;
            if (write_entry(h, n, e) < 0)
                return -1;
        }
        return h->hdr.count;
    }
    index_header hdr = h->hdr;
    hdr.low = hdr.count == 0 ? n : std::min(hdr.low, n);
    hdr.high = std::max(hdr.high, n);
    hdr.count++;
    index_entry fresh;
    fresh.arrival = arrival > 0 ? (uint32_t)arrival : 0;
    fresh.flags = (uint16_t)(ENTRY_PRESENT | flags);
    // A new highest article needs only its entry: the next open counts the
    // entries above the file header's highest. The header follows every
    // HEADER_LAG of them, so that the count at an open stays short.
    if (n > h->hdr.high && h->unsynced < HEADER_LAG) {
        if (write_entry(h, n, fresh) < 0)
            return -1;
        h->hdr.count = hdr.count;
        h->hdr.low = hdr.low;
        h->hdr.high = hdr.high;
        h->unsynced++;
        return hdr.count;
    }
    hdr.changed = n;
    hdr.kind = CHANGE_FILED;
    return commit_change(h, hdr, n, fresh);
}

// The new lowest and highest article once n leaves a group whose header is hdr.
static int bounds_without(group_handle *h, int32_t n, index_header *hdr)
{
    if (hdr->count == 0) {
        hdr->low = hdr->high = 0;
        return 0;
    }
    if (n == hdr->low && (hdr->low = find_present(h, n + 1, hdr->high, 1)) <= 0)
        return -1;
    if (n == hdr->high && (hdr->high = find_present(h, n - 1, hdr->low, -1)) <= 0)
        return -1;
    return 0;
}

static int removed_locked(group_handle *h, int32_t n)
{
    if (h->fd < 0 || n < 1 || n < h->hdr.low || n > h->hdr.high)
        return h->fd < 0 ? 0 : h->hdr.count;
    index_entry e;
    if (read_entry(h, n, &e) < 0)
        return -1;
    if (!(e.flags & ENTRY_PRESENT))
        return h->hdr.count;
    index_header hdr = h->hdr;
    hdr.count--;
    hdr.changed = n;
    hdr.kind = CHANGE_REMOVED;
    if (bounds_without(h, n, &hdr) < 0)
        return -1;
    return commit_change(h, hdr, n, index_entry{});
}

// Records the lines' places, a run of consecutive articles at a time.
static int lines_locked(group_handle *h, const group_line *lines, size_t n)
{
    if (h->fd < 0)
        return 0;
    index_entry e[BLOCK_ENTRIES];
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && j - i < BLOCK_ENTRIES && lines[j].number == lines[j - 1].number + 1)
            j++;
        int32_t from = lines[i].number;
        int run = (int)(j - i);
        if (from < 1 || read_entries(h, from, run, e) < 0)
            return -1;
        for (int k = 0; k < run; k++) {
            const group_line &l = lines[i + (size_t)k];
            if ((e[k].flags & ENTRY_PRESENT) && l.len <= UINT16_MAX) {
                e[k].len = (uint16_t)l.len;
                e[k].off = l.off;
            }
        }
        unsigned char buf[BLOCK_ENTRIES * ENTRY_SIZE];
        for (int k = 0; k < run; k++)
            encode_entry(e[k], buf + k * ENTRY_SIZE);
        // Entries of articles that are not there stay holes: only the
        // present ones, whose bytes were read, are written back.
        for (int k = 0; k < run;) {
            if (!(e[k].flags & ENTRY_PRESENT)) {
                k++;
                continue;
            }
            int m = k;
            while (m < run && (e[m].flags & ENTRY_PRESENT))
                m++;
            if (write_all(h->fd, buf + k * ENTRY_SIZE, (size_t)(m - k) * ENTRY_SIZE,
                          (long)entry_offset(from + k)) != 0) {
                ksyslog(LOG_ERR, "%s: %s", h->index_path.c_str(), strerror(errno));
                return -1;
            }
            k = m;
        }
        i = j;
    }
    return 0;
}

// --- Opening and making an index --------------------------------------------------------

// Finishes or undoes the change a killed process left half done, then checks
// the header against the entries it names. false: the index must be made again.
static bool repair_and_check(group_handle *h, index_header *hdr, off_t size)
{
    index_entry e;
    if (hdr->changed > 0 && hdr->kind != CHANGE_NONE) {
        if (read_entry(h, hdr->changed, &e) < 0)
            return false;
        bool present = e.flags & ENTRY_PRESENT;
        if (hdr->kind == CHANGE_FILED && !present) {
            hdr->count--;
            if (bounds_without(h, hdr->changed, hdr) < 0)
                return false;
        } else if (hdr->kind == CHANGE_REMOVED && present) {
            if (write_entry(h, hdr->changed, index_entry{}) < 0)
                return false;
        }
        hdr->changed = 0;
        hdr->kind = CHANGE_NONE;
        if (write_header(h->fd, *hdr, h->index_path) < 0)
            return false;
    }
    // Articles filed above the header's highest since it was written.
    int64_t last = size > HEADER_SIZE ? (int64_t)((size - HEADER_SIZE) / ENTRY_SIZE) : 0;
    if (last > hdr->high && last - hdr->high <= 64 * (int64_t)HEADER_LAG) {
        index_entry tail[BLOCK_ENTRIES];
        bool found = false;
        for (int64_t from = (int64_t)hdr->high + 1; from <= last; from += BLOCK_ENTRIES) {
            int part = (int)std::min<int64_t>(BLOCK_ENTRIES, last - from + 1);
            if (read_entries(h, (int32_t)from, part, tail) < 0)
                return false;
            for (int i = 0; i < part; i++) {
                if (!(tail[i].flags & ENTRY_PRESENT))
                    continue;
                int32_t n = (int32_t)from + i;
                if (hdr->count++ == 0)
                    hdr->low = n;
                hdr->high = n;
                found = true;
            }
        }
        if (found && write_header(h->fd, *hdr, h->index_path) < 0)
            return false;
    } else if (last > hdr->high) {
        return false;   // more entries above the header than it lets lag: made again
    }
    if (hdr->count == 0)
        return true;
    if (size < entry_offset(hdr->high) + ENTRY_SIZE)
        return false;
    for (int32_t n : {hdr->low, hdr->high})
        if (read_entry(h, n, &e) < 0 || !(e.flags & ENTRY_PRESENT))
            return false;
    return true;
}

// 1 opened (state ready), 0 the index must be made, -1 a failure (logged).
static int open_index(group_handle *h)
{
    int fd = open(h->index_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : (ksyslog(LOG_ERR, "%s: %s", h->index_path.c_str(),
                                               strerror(errno)), -1);
    unsigned char b[HEADER_SIZE];
    index_header hdr;
    struct stat st;
    h->fd = fd;
    bool good = fstat(fd, &st) == 0 && read_all(fd, b, sizeof b, 0) == (long)sizeof b &&
                decode_header(b, &hdr) && repair_and_check(h, &hdr, st.st_size);
    h->fd = -1;
    if (!good) {
        ksyslog(LOG_WARNING, "Index of %s damaged, made again from its directory",
                h->name.c_str());
        close(fd);
        return 0;
    }
    std::unique_lock<std::shared_mutex> w(h->lock);
    h->fd = fd;
    h->hdr = hdr;
    h->state = G_READY;
    return 1;
}

size_t overview_line_number(const char *p, size_t len, int32_t *number)
{
    int64_t v = 0;
    size_t k = 0;
    while (k < len && p[k] >= '0' && p[k] <= '9' && v <= INT32_MAX)
        v = v * 10 + (p[k++] - '0');
    if (k == 0 || k >= len || p[k] != '\t' || v > INT32_MAX)
        return 0;
    *number = (int32_t)v;
    return k + 1;
}

// What a listing gave: the entries of the group's articles, ascending.
struct listing {
    std::vector<std::pair<int32_t, long>> files;   // number, file time
    std::vector<index_entry> entries;              // one per file
};

// Takes the places of the lines of ".overview" (the last line of a number
// wins, as the file is read) for the listed articles.
static void take_overview_lines(const std::string &path, listing *l)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buf(1 << 20);
    uint64_t base = 0;     // file offset of buf[0]
    size_t have = 0;
    for (;;) {
        ssize_t n = read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += (size_t)n;
        size_t start = 0;
        for (;;) {
            char *nl = (char *)memchr(buf.data() + start, '\n', have - start);
            if (!nl)
                break;
            size_t len = (size_t)(nl - buf.data()) - start;
            const char *line = buf.data() + start;
            int32_t v = 0;
            // A line with a CR before its line feed is not one this store
            // wrote: it is made again when asked for.
            if (overview_line_number(line, len, &v) > 0 && len <= UINT16_MAX &&
                line[len - 1] != '\r') {
                auto it = std::lower_bound(l->files.begin(), l->files.end(),
                                           std::pair<int32_t, long>((int32_t)v, LONG_MIN));
                if (it != l->files.end() && it->first == v) {
                    index_entry &e = l->entries[(size_t)(it - l->files.begin())];
                    e.len = (uint16_t)len;
                    e.off = base + start;
                }
            }
            start += len + 1;
        }
        if (start == 0 && have == buf.size())
            buf.resize(buf.size() * 2);   // a line longer than the buffer
        memmove(buf.data(), buf.data() + start, have - start);
        base += start;
        have -= start;
    }
    close(fd);
}

// Writes the listing as a new index file at path: the header and the
// present entries, in runs. The descriptor, or -1 after logging.
static int write_listing(const std::string &path, const listing &l, index_header *hdr)
{
    make_path_dirs(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    hdr->count = (int32_t)l.files.size();
    hdr->low = l.files.front().first;
    hdr->high = l.files.back().first;
    std::vector<unsigned char> run;
    bool ok = write_header(fd, *hdr, path) == 0;
    for (size_t i = 0; ok && i < l.files.size();) {
        size_t j = i + 1;
        while (j < l.files.size() && j - i < 4096 && l.files[j].first == l.files[j - 1].first + 1)
            j++;
        run.assign((j - i) * ENTRY_SIZE, 0);
        for (size_t k = i; k < j; k++)
            encode_entry(l.entries[k], run.data() + (k - i) * ENTRY_SIZE);
        if (write_all(fd, run.data(), run.size(), (long)entry_offset(l.files[i].first)) != 0) {
            ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
            ok = false;
        }
        i = j;
    }
    if (!ok) {
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

// Makes the index from a listing of the group's directory and the lines of
// its ".overview". No lock is held while the directory is read: the changes
// that come meanwhile wait in the side list and are applied, under the
// group's lock, to the new index before it takes the old one's name.
static void build_index(group_handle *h)
{
    {
        std::unique_lock<std::shared_mutex> w(h->lock);
        h->state = G_BUILDING;
        h->side.clear();
    }
    auto started = std::chrono::steady_clock::now();
    listing l;
    int fd = -1;
    index_header hdr;
    std::string temp = h->index_path + ".tmp";
    bool failed = false;
    try {
        if (list_groupdir(h->name.c_str(), &l.files) < 0 &&
            errno != ENOENT)
            ksyslog(LOG_ERR, "%s: %s", h->name.c_str(), strerror(errno));
        l.entries.resize(l.files.size());
        for (size_t i = 0; i < l.files.size(); i++) {
            l.entries[i].flags = ENTRY_PRESENT | ENTRY_FILETIME;
            l.entries[i].arrival = l.files[i].second > 0 ? (uint32_t)l.files[i].second : 0;
        }
        if (!l.files.empty()) {
            take_overview_lines(h->over_path, &l);
            fd = write_listing(temp, l, &hdr);
            failed = fd < 0;
        }
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory listing %s", h->name.c_str());
        failed = true;
    }
    std::unique_lock<std::shared_mutex> w(h->lock);
    if (failed) {
        h->state = G_NEW;     // the next use tries again
        return;
    }
    if (fd < 0 && unlink(h->index_path.c_str()) != 0 && errno != ENOENT)
        ksyslog(LOG_ERR, "%s: %s", h->index_path.c_str(), strerror(errno));
    h->fd = fd;
    h->hdr = fd < 0 ? index_header{} : hdr;
    h->state = G_READY;
    for (const side_change &c : h->side) {
        if (c.kind == CHANGE_FILED)
            filed_locked(h, c.line.number, (long)c.line.arrival);
        else if (c.kind == CHANGE_REMOVED)
            removed_locked(h, c.line.number);
        else
            lines_locked(h, &c.line, 1);
    }
    h->side.clear();
    if (h->fd >= 0 && fd >= 0 && rename(temp.c_str(), h->index_path.c_str()) != 0) {
        ksyslog(LOG_ERR, "%s: %s", h->index_path.c_str(), strerror(errno));
        close(h->fd);
        unlink(temp.c_str());
        h->fd = -1;
        h->state = G_NEW;
        return;
    }
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started).count();
    TRACE("Found %d articles in %s", h->hdr.count, h->name.c_str());
    if (h->hdr.count > 0)
        ksyslog(LOG_INFO, "Index of %s made from its directory: %d articles in %ld ms",
                h->name.c_str(), h->hdr.count, ms);
}

static group_state state_of(group_handle *h)
{
    return h->state.load(std::memory_order_acquire);
}

// Makes the group's index usable: opened, or made from a listing. A caller
// that must not wait for a listing (a filing) comes back while another thread
// makes the index (state G_BUILDING: its change joins the side list).
static void ready_group(group_handle *h, bool wait_for_listing)
{
    for (;;) {
        group_state st = state_of(h);
        if (st == G_READY || st == G_REFUSED || (st == G_BUILDING && !wait_for_listing))
            return;
        std::unique_lock<std::mutex> b(h->build_lock, std::try_to_lock);
        if (!b.owns_lock()) {
            if (wait_for_listing)
                b.lock();         // waits for the other thread, then looks again
            else
                ms_sleep(1);      // an open is short; a listing shows as G_BUILDING
            continue;
        }
        if (state_of(h) != G_NEW)
            continue;
        {
            std::unique_lock<std::shared_mutex> w(h->lock);
            h->state = G_OPENING;
        }
        int rc = open_index(h);
        if (rc == 0) {
            build_index(h);
        } else if (rc < 0) {
            std::unique_lock<std::shared_mutex> w(h->lock);
            h->state = G_NEW;
        }
        return;
    }
}

// The group's entry, ready to read; NULL when it cannot be had.
static group_handle *ready_handle(const char *group)
{
    group_handle *h = acquire(group);
    if (!h)
        return nullptr;
    ready_group(h, true);
    if (state_of(h) == G_NEW) {   // opening or making the index failed
        release(h);
        return nullptr;
    }
    return h;
}

// Runs fn(h) under the group's shared lock on a ready entry: fn's result, or
// fail when the entry cannot be had.
template <class R, class F> static R with_group(const char *group, R fail, F fn)
{
    group_handle *h = ready_handle(group);
    if (!h)
        return fail;
    R result;
    {
        std::shared_lock<std::shared_mutex> r(h->lock);
        result = h->state == G_READY ? fn(h) : fn(nullptr);
    }
    release(h);
    return result;
}

// --- Operations ----------------------------------------------------------------------------

int init_dircache(const char *overroot, long long budget)
{
    TRACE("Init cache below %s", get_newsdir());
    cache_overroot = overroot ? overroot : get_newsdir();
    // Each open group may hold two descriptors: leave most of the process's
    // descriptors to its connections.
    struct rlimit rl;
    size_t fds = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? (size_t)rl.rlim_cur
                     : 1024;
    size_t by_fds = fds > 256 ? (fds - 128) / 8 : 16;
    size_t by_budget = budget > 0 ? (size_t)(budget / HANDLE_BYTES) : 256;
    open_limit = std::max<size_t>(16, std::min(by_fds, by_budget));
    table_open = true;
    return 0;
}

static void close_idle(size_t keep)
{
    std::vector<group_handle *> victims;
    {
        std::unique_lock<std::shared_mutex> w(table_lock);
        take_idle(keep, &victims);
    }
    free_all(victims);
}

void exit_dircache()
{
    if (!table_open.exchange(false))
        return;
    close_idle(0);
}

void flush_dircache()
{
    if (!table_open.load())
        return;
    TRACE("Flush directory cache");
    close_idle(0);
}

static int present_numbers(group_handle *h, std::vector<int32_t> *out);

int query_groupdir(const char *group, int32_t **numbers)
{
    return with_group(group, -1, [numbers](group_handle *h) -> int {
        if (!h || h->hdr.count == 0)
            return 0;
        std::vector<int32_t> present;
        if (h->fd < 0 || present_numbers(h, &present) < 0)
            return -1;
        size_t n = std::min(present.size(), (size_t)h->hdr.count);
        if (n == 0)
            return 0;
        int32_t *copy = (int32_t *)malloc(sizeof(int32_t) * n);
        if (!copy) {
            ksyslog(LOG_ERR, "Out of memory");
            return -1;
        }
        std::copy_n(present.begin(), n, copy);
        *numbers = copy;
        return (int)n;
    });
}

int query_groupinfo(const char *group, int32_t *first, int32_t *last)
{
    return with_group(group, -1, [first, last](group_handle *h) -> int {
        if (!h || h->hdr.count == 0)
            return 0;
        if (first)
            *first = h->hdr.low;
        if (last)
            *last = h->hdr.high;
        return h->hdr.count;
    });
}

int32_t query_prevart(const char *group, int32_t n)
{
    return with_group(group, (int32_t)0, [n](group_handle *h) -> int32_t {
        if (!h || h->hdr.count == 0)
            return 0;
        if (n <= 0)
            return h->hdr.high;
        if (n <= h->hdr.low)
            return 0;
        int32_t r = find_present(h, std::min(n - 1, h->hdr.high), h->hdr.low, -1);
        return r > 0 ? r : 0;
    });
}

int32_t query_nextart(const char *group, int32_t n)
{
    return with_group(group, (int32_t)0, [n](group_handle *h) -> int32_t {
        if (!h || h->hdr.count == 0 || n >= h->hdr.high)
            return 0;
        int32_t r = find_present(h, std::max(n + 1, h->hdr.low), h->hdr.high, 1);
        return r > 0 ? r : 0;
    });
}

// A filing or removal: applied to the index under the group's exclusive lock,
// or kept in the side list while the index is being made.
static int change_group(const char *group, change_kind kind, int32_t number, long arrival,
                        int32_t *first, int32_t *last)
{
    group_handle *h = acquire(group);
    if (!h)
        return -1;
    ready_group(h, false);
    int count = -1;
    {
        std::unique_lock<std::shared_mutex> w(h->lock);
        if (h->state == G_BUILDING) {
            try {
                h->side.push_back(side_change{kind, group_line{number, (uint32_t)arrival, 0, 0}});
            } catch (const std::bad_alloc &) {
                ksyslog(LOG_ERR, "Out of memory");
            }
        } else if (h->state == G_READY) {
            if (h->verifying) {
                try {
                    h->touched.push_back(number);
                } catch (const std::bad_alloc &) {
                    ksyslog(LOG_ERR, "Out of memory");
                }
            }
            count = kind == CHANGE_FILED ? filed_locked(h, number, arrival)
                                         : removed_locked(h, number);
            if (count > 0) {
                if (first)
                    *first = h->hdr.low;
                if (last)
                    *last = h->hdr.high;
            }
        } else if (h->state == G_REFUSED) {
            count = 0;
        }
    }
    release(h);
    return count;
}

int filed_groupdir(const char *group, int32_t number, long arrival, int32_t *first,
                   int32_t *last)
{
    return change_group(group, CHANGE_FILED, number, arrival, first, last);
}

int removed_groupdir(const char *group, int32_t number, int32_t *first, int32_t *last)
{
    return change_group(group, CHANGE_REMOVED, number, 0, first, last);
}

// The present articles of the index, ascending, into *out. Caller holds the
// group's lock (either way). 0, or -1 after logging.
static int present_numbers(group_handle *h, std::vector<int32_t> *out)
{
    out->clear();
    index_entry e[BLOCK_ENTRIES];
    for (int32_t from = h->hdr.low; h->fd >= 0 && h->hdr.count > 0 && from <= h->hdr.high;) {
        int part = (int)std::min<int64_t>(BLOCK_ENTRIES, (int64_t)h->hdr.high - from + 1);
        if (read_entries(h, from, part, e) < 0)
            return -1;
        for (int i = 0; i < part; i++)
            if (e[i].flags & ENTRY_PRESENT)
                out->push_back(from + i);
        from += part;
    }
    return 0;
}

int32_t highest_file_above(const char *group, int32_t from)
{
    if (from < 0)
        return from;
    int32_t found = from;
    for (int32_t n = from + 1, misses = 0; misses < 16 && n > 0; n++) {
        if (spool_present(spool_ref{group, n})) {
            found = n;
            misses = 0;
        } else {
            misses++;
        }
    }
    return found;
}

int verify_groupdir(const char *group)
{
    group_handle *h = ready_handle(group);
    if (!h)
        return -1;
    int changes = -1;
    {
        std::unique_lock<std::shared_mutex> w(h->lock);
        if (h->state != G_READY || h->verifying) {
            int rc = h->state == G_REFUSED ? 0 : -1;
            w.unlock();
            release(h);
            return rc;
        }
        h->verifying = true;
        h->touched.clear();
    }
    std::vector<std::pair<int32_t, long>> files;
    std::vector<int32_t> indexed;
    try {
        bool listed = list_groupdir(group, &files) == 0 || errno == ENOENT;
        int rc;
        {
            std::shared_lock<std::shared_mutex> r(h->lock);
            rc = present_numbers(h, &indexed);
        }
        std::unique_lock<std::shared_mutex> w(h->lock);
        if (listed && rc == 0) {
            // What was filed or removed since the listing began is right in
            // the index already; the rest follows the directory.
            std::sort(h->touched.begin(), h->touched.end());
            auto touched = [h](int32_t n) {
                return std::binary_search(h->touched.begin(), h->touched.end(), n);
            };
            changes = 0;
            size_t j = 0;
            for (const auto &[n, mtime] : files) {
                while (j < indexed.size() && indexed[j] < n) {
                    if (!touched(indexed[j]) && removed_locked(h, indexed[j]) >= 0)
                        changes++;
                    j++;
                }
                if (j < indexed.size() && indexed[j] == n)
                    j++;
                else if (!touched(n) && filed_locked(h, n, mtime, ENTRY_FILETIME) >= 0)
                    changes++;
            }
            for (; j < indexed.size(); j++)
                if (!touched(indexed[j]) && removed_locked(h, indexed[j]) >= 0)
                    changes++;
        }
        h->verifying = false;
        h->touched.clear();
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory listing %s", group);
        std::unique_lock<std::shared_mutex> w(h->lock);
        h->verifying = false;
        h->touched.clear();
    }
    release(h);
    if (changes > 0)
        ksyslog(LOG_INFO, "Index of %s brought in step with its directory: %d change(s)", group,
                changes);
    return changes;
}

group_handle *open_group(const char *group)
{
    return ready_handle(group);
}

void close_group(group_handle *g)
{
    if (g)
        release(g);
}

int group_lines(group_handle *h, long first, long last, int most, std::vector<group_line> *out,
                int32_t *next)
{
    out->clear();
    *next = 0;
    std::shared_lock<std::shared_mutex> r(h->lock);
    if (h->state != G_READY || h->hdr.count == 0)
        return 0;
    int64_t from = std::max<int64_t>(first, h->hdr.low);
    int64_t to = std::min<int64_t>(last, h->hdr.high);
    index_entry e[BLOCK_ENTRIES];
    while (from <= to) {
        int part = (int)std::min<int64_t>(BLOCK_ENTRIES, to - from + 1);
        if (read_entries(h, (int32_t)from, part, e) < 0)
            return -1;
        for (int i = 0; i < part; i++) {
            if (!(e[i].flags & ENTRY_PRESENT))
                continue;
            int32_t number = (int32_t)from + i;
            if ((int)out->size() >= most) {
                *next = number;
                return (int)out->size();
            }
            out->push_back(group_line{number, e[i].arrival, e[i].len, e[i].off});
        }
        from += part;
    }
    return (int)out->size();
}

int query_grouplines(const char *group, long first, long last, int most,
                     std::vector<group_line> *out, int32_t *next)
{
    group_handle *h = ready_handle(group);
    if (!h)
        return -1;
    int n = group_lines(h, first, last, most, out, next);
    release(h);
    return n;
}

int set_group_lines(group_handle *h, const group_line *lines, size_t n)
{
    std::unique_lock<std::shared_mutex> w(h->lock);
    if (h->state == G_BUILDING) {
        try {
            for (size_t i = 0; i < n; i++)
                h->side.push_back(side_change{CHANGE_NONE, lines[i]});
        } catch (const std::bad_alloc &) {
            ksyslog(LOG_ERR, "Out of memory");
            return -1;
        }
        return 0;
    }
    return h->state == G_READY ? lines_locked(h, lines, n) : 0;
}

int query_groupsince(const char *group, long since, std::vector<int32_t> *out)
{
    out->clear();
    return with_group(group, -1, [since, out](group_handle *h) -> int {
        if (!h || h->hdr.count == 0)
            return 0;
        index_entry e[BLOCK_ENTRIES];
        bool done = false;
        try {
            for (int32_t to = h->hdr.high; to >= h->hdr.low && !done;) {
                int part = (int)std::min<int64_t>(BLOCK_ENTRIES, (int64_t)to - h->hdr.low + 1);
                int32_t from = to - part + 1;
                if (read_entries(h, from, part, e) < 0)
                    return -1;
                for (int i = part - 1; i >= 0; i--) {
                    if (!(e[i].flags & ENTRY_PRESENT))
                        continue;
                    long slack = (e[i].flags & ENTRY_FILETIME) ? FILETIME_SLACK : 0;
                    long arrival = (long)e[i].arrival + slack;
                    if (arrival >= since)
                        out->push_back(from + i);
                    else if (arrival + ORDER_SLACK < since)
                        done = true;   // the lower numbers arrived earlier still
                }
                to = from - 1;
            }
        } catch (const std::bad_alloc &) {
            ksyslog(LOG_ERR, "Out of memory");
            return -1;
        }
        std::reverse(out->begin(), out->end());
        return 0;
    });
}

int group_overview_fd(group_handle *h, bool create)
{
    int fd = h->over_fd.load();
    if (fd >= 0 || h->over_path.empty())
        return fd;
    std::lock_guard<std::mutex> once(h->over_open);
    if ((fd = h->over_fd.load()) >= 0)
        return fd;
    fd = open(h->over_path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0 && create && errno == ENOENT) {
        make_path_dirs(h->over_path.c_str());
        fd = open(h->over_path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT, 0666);
    }
    if (fd >= 0)
        h->over_fd = fd;
    return fd;
}

void lock_group_appends(group_handle *h)
{
    h->append_lock.lock();
}

void unlock_group_appends(group_handle *h)
{
    h->append_lock.unlock();
}

int debug_dircache(int on)
{
    trace = on != 0;
    return trace;
}
