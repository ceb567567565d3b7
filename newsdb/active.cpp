// Active store: the group table sorted by name (names in one pool), the active
// file it is loaded from and saved to, and the active times file with its
// creation times kept in memory. Every read or change of the tables holds
// active_mutex (a load builds its tables aside and swaps them in under the
// lock; listings copy rows out a chunk at a time). A group's count, lowest
// and highest filed article come from its group index (groupindex.h), which
// is asked and told outside the lock. Callers: intake, overview store
// (removed articles), reader commands, control channel, the synchroniser and
// the search service, linger, start-up.
#include "newsdb/active.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "newsdb/groupindex.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/split.h"
#include "support/textfile.h"

struct group_entry {
    int32_t name;   // offset of the name in the pool
    int32_t low;    // lowest article, as the group's index last told it
    int32_t high;   // highest number given out
    char mode;      // 0: removed
    bool synced;    // high has been raised to the index's highest article since the load
};

struct group_table {
    std::vector<group_entry> entries;
    std::vector<char> pool;  // the names, each ended by NUL
    // Lines of the active file that name no group (a name that is not a
    // newsgroup's), kept as read so that no save drops them.
    std::vector<std::string> kept;
    // The entry find_group found last, or -1: while no name is added and
    // no mode changes, the same name finds it again (the intake asks for
    // one group's mode and then for its number). Read and set under
    // active_mutex; every change of the entries but their marks sets it to -1.
    mutable long last_found = -1;
};

static group_table table;

// The creation times in the order of the active times file (append-only);
// of several lines of one group only the latest counts. Its latest line is
// marked live while the group is in the table and not removed (set at the
// load, by additions and by removals), so that a listing needs no lookup.
struct times_entry {
    size_t name;      // offsets in the pool
    size_t creator;
    long time;
    bool latest;
    bool live;
};

// The latest row of each group is found by its name through an open
// addressed table of row numbers (a power of two of slots, at most half of
// them used) whose names are read from the pool, so that rows and pool may
// grow beneath it. A slot keeps the high half of its name's hash beside the
// row, so that a probe compares the names only where the halves agree.
struct times_table {
    std::vector<times_entry> rows;
    std::string pool;              // the file's text with its names and creators ended by NUL,
                                   // then those added since
    std::vector<uint64_t> latest;  // slots: the hash's high half, a row number; or NO_SLOT
    size_t used = 0;               // slots that hold a row
};
constexpr uint32_t NO_ROW = UINT32_MAX;
constexpr uint64_t NO_SLOT = UINT64_MAX;   // no row is NO_ROW

static times_table created;
static std::atomic<int> active_changed;
static mutex_handle active_mutex = -1;
static int trace;

constexpr long SAVE_TIMEOUT = 31498;
constexpr long SWAP_TIMEOUT = 31498;
constexpr long ADD_TIMEOUT = 31718;
constexpr long DEL_TIMEOUT = 31790;
constexpr long INC_TIMEOUT = 31824;
constexpr long NEXT_TIMEOUT = 31867;
constexpr long ENTRY_TIMEOUT = 31922;
constexpr long QUERY_TIMEOUT = 31590;
constexpr long TEST_TIMEOUT = 31543;
constexpr long FILED_TIMEOUT = 31846;
constexpr long COPY_TIMEOUT = 31877;
constexpr long TIMES_TIMEOUT = 31889;

constexpr int TABLE_GROWTH = 128;
constexpr int POOL_GROWTH = 8192;
constexpr int POOL_PER_LINE = 64;

static const char *const default_groups[] = {
    "control 0 1 n\n", "control.cancel 0 1 n\n", "control.newgroup 0 1 n\n",
    "control.rmgroup 0 1 n\n", "junk 0 1 n\n",
};

#define TRACE(...)                  \
    do {                            \
        if (trace)                  \
            ksyslog(LOG_DEBUG, __VA_ARGS__); \
    } while (0)

static const char *entry_name(const group_table &t, const group_entry &e)
{
    return t.pool.data() + e.name;
}

// Ranges this short are sorted by insertion.
constexpr size_t SHORT_RANGE = 32;

static unsigned char name_byte(const char *pool, const group_entry &e, size_t depth)
{
    return (unsigned char)pool[e.name + depth];
}

// Puts the n entries in the order of their names' byte at depth through tmp,
// those with the same byte in the order they had. false when they all have
// the same byte (nothing moved).
static bool distribute(group_entry *e, group_entry *tmp, size_t n, const char *pool,
                       size_t depth)
{
    size_t start[256] = {};
    for (size_t i = 0; i < n; i++)
        start[name_byte(pool, e[i], depth)]++;
    if (start[name_byte(pool, e[0], depth)] == n)
        return false;
    for (size_t b = 0, at = 0; b < 256; b++) {
        size_t count = start[b];
        start[b] = at;
        at += count;
    }
    for (size_t i = 0; i < n; i++)
        tmp[start[name_byte(pool, e[i], depth)]++] = e[i];
    std::copy(tmp, tmp + n, e);
    return true;
}

// Sorts n entries whose names share their first depth bytes into name order
// (strcmp's), keeping the order of entries of one name (their lines'). A
// stable radix sort from the first byte on: a level reads one byte of each
// name, at first in the order of the pool, so that a common prefix
// ("comp.os.", "alt.binaries.") costs one pass a byte instead of being
// compared again in every comparison. Of the buckets the largest is taken on
// in the loop and the others (each at most half) recursively: the stack
// stays within log2(n) frames.
static void sort_by_name(group_entry *e, group_entry *tmp, size_t n, const char *pool,
                         size_t depth)
{
    while (n > SHORT_RANGE) {
        if (!distribute(e, tmp, n, pool, depth)) {
            if (name_byte(pool, e[0], depth) == 0)
                return;      // one name, its entries in order
            depth++;
            continue;
        }
        // Bucket 0 holds the names that end here, in order already.
        size_t largest = 0, largest_n = 0;
        for (size_t i = 0, j; i < n; i = j) {
            unsigned char b = name_byte(pool, e[i], depth);
            for (j = i + 1; j < n && name_byte(pool, e[j], depth) == b; j++) {
            }
            if (b == 0)
                continue;
            if (j - i <= largest_n) {
                sort_by_name(e + i, tmp, j - i, pool, depth + 1);
                continue;
            }
            sort_by_name(e + largest, tmp, largest_n, pool, depth + 1);
            largest = i;
            largest_n = j - i;
        }
        e += largest;
        n = largest_n;
        depth++;
    }
    for (size_t i = 1; i < n; i++) {
        group_entry x = e[i];
        size_t j = i;
        for (; j > 0 && strcmp(pool + x.name + depth, pool + e[j - 1].name + depth) < 0; j--)
            e[j] = e[j - 1];
        e[j] = x;
    }
}

static void sort_table(group_table &t)
{
    t.last_found = -1;
    const char *pool = t.pool.data();
    auto below = [pool](const group_entry &a, const group_entry &b) {
        return strcmp(pool + a.name, pool + b.name) < 0;
    };
    // An active file this server saved is in name order already.
    if (std::is_sorted(t.entries.begin(), t.entries.end(), below))
        return;
    std::vector<group_entry> tmp;
    try {
        tmp.resize(t.entries.size());
    } catch (const std::bad_alloc &) {
        // No room beside the table: comparisons give the same order.
        std::sort(t.entries.begin(), t.entries.end(),
                  [pool](const group_entry &a, const group_entry &b) {
                      int c = strcmp(pool + a.name, pool + b.name);
                      return c < 0 || (c == 0 && a.name < b.name);
                  });
        return;
    }
    sort_by_name(t.entries.data(), tmp.data(), t.entries.size(), pool, 0);
}

// First entry whose name is not below name.
static size_t lower_index(const group_table &t, const char *name)
{
    size_t lo = 0, hi = t.entries.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (strcmp(entry_name(t, t.entries[mid]), name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Binary search by name; of equal names (a duplicate left by a load whose
// rewrite failed) the one not removed. -1 when absent.
static long find_group(const group_table &t, const char *name)
{
    if (t.last_found >= 0 && strcmp(entry_name(t, t.entries[t.last_found]), name) == 0)
        return t.last_found;
    size_t i = lower_index(t, name);
    long found = -1;
    for (; i < t.entries.size() && strcmp(entry_name(t, t.entries[i]), name) == 0; i++) {
        if (found < 0)
            found = (long)i;
        if (t.entries[i].mode) {
            found = (long)i;
            break;
        }
    }
    t.last_found = found;
    return found;
}

// Appends an entry at the table's end. 0, or -1 when memory ran out (the
// table is then unchanged).
static int append_group(group_table &t, const char *name, int32_t low, int32_t high, char mode)
{
    size_t len = strlen(name);
    size_t used = t.pool.size();
    if (used + len + 1 > (size_t)INT32_MAX)
        return -1;
    try {
        if (t.entries.size() == t.entries.capacity()) {
            t.entries.reserve(t.entries.capacity() + TABLE_GROWTH);
            TRACE("Allocated space for %d active groups", (int)t.entries.capacity());
        }
        if (used + len + 1 >= t.pool.capacity()) {
            t.pool.reserve(std::max(t.pool.capacity() + POOL_GROWTH, used + len + 1));
            TRACE("Allocated %d characters for groupnames", (int)t.pool.capacity());
        }
        t.pool.insert(t.pool.end(), name, name + len + 1);
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for group %s", name);
        t.pool.resize(used);
        return -1;
    }
    t.entries.push_back(group_entry{(int32_t)used, low, high, mode, false});  // room reserved above
    t.last_found = -1;
    return 0;
}

static const char *created_name(const times_table &t, size_t row)
{
    return t.pool.data() + t.rows[row].name;
}

// Appends a creation time at the end of the rows (not yet the latest of its
// group for lookups: set_latest makes it so).
static void append_created(times_table &t, const char *name, long when, const char *creator)
{
    times_entry r{t.pool.size(), 0, when, true, false};
    t.pool.append(name).push_back('\0');
    r.creator = t.pool.size();
    t.pool.append(creator).push_back('\0');
    t.rows.push_back(r);
}

// How many slots a pass over many names asks for before it reads the first.
constexpr size_t SLOTS_AHEAD = 8;

// A hash of the name taken eight bytes at a time: the slot comes from its
// low bits, the half a slot keeps from its high ones.
static uint64_t name_hash(const char *name)
{
    size_t len = strlen(name);
    uint64_t h = len * 0x9e3779b97f4a7c15ull, w;
    for (; len >= 8; name += 8, len -= 8) {
        memcpy(&w, name, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    w = 0;
    for (size_t i = 0; i < len; i++)
        w |= (uint64_t)(unsigned char)name[i] << (8 * i);
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
}

// The slot of name (of that hash): where its latest row stands, or the free
// slot where it would. The table has slots.
static size_t latest_slot(const times_table &t, const char *name, uint64_t hash)
{
    size_t mask = t.latest.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        uint64_t s = t.latest[i];
        if (s == NO_SLOT ||
            (s >> 32 == hash >> 32 && strcmp(created_name(t, (uint32_t)s), name) == 0))
            return i;
    }
}

// The latest row of name, or NO_ROW.
static uint32_t latest_row(const times_table &t, const char *name)
{
    if (t.latest.empty())
        return NO_ROW;
    return (uint32_t)t.latest[latest_slot(t, name, name_hash(name))];   // NO_SLOT: NO_ROW
}

// Puts row, whose name has that hash, in its slot.
static void place_row(times_table &t, uint32_t row, uint64_t hash)
{
    size_t s = latest_slot(t, created_name(t, row), hash);
    if (t.latest[s] == NO_SLOT)
        t.used++;
    else
        t.rows[(uint32_t)t.latest[s]].latest = false;
    t.latest[s] = (hash >> 32) << 32 | row;
}

// Makes row the latest of its group; the one before it no longer is.
static void set_latest(times_table &t, uint32_t row)
{
    if ((t.used + 1) * 2 > t.latest.size()) {
        std::vector<uint64_t> old;
        old.swap(t.latest);
        t.latest.assign(std::max<size_t>(64, old.size() * 2), NO_SLOT);
        for (uint64_t s : old)
            if (s != NO_SLOT)
                t.latest[latest_slot(t, created_name(t, (uint32_t)s),
                                     name_hash(created_name(t, (uint32_t)s)))] = s;
    }
    place_row(t, row, name_hash(created_name(t, row)));
}

// Indexes rows appended in file order: of the rows of one group the last is
// its latest.
static void index_created(times_table &t)
{
    t.latest.assign(std::max<size_t>(64, std::bit_ceil(t.rows.size() * 2 + 1)), NO_SLOT);
    t.used = 0;
    // The table has room for every row. Each row's slot is asked of the
    // memory a few rows before it is taken, so that the reads, scattered
    // over the table, overlap.
    size_t n = t.rows.size(), mask = t.latest.size() - 1;
    uint64_t hashes[SLOTS_AHEAD];
    for (size_t i = 0; i < n + SLOTS_AHEAD; i++) {
        if (i >= SLOTS_AHEAD)
            place_row(t, (uint32_t)(i - SLOTS_AHEAD), hashes[i % SLOTS_AHEAD]);
        if (i < n) {
            uint64_t h = name_hash(created_name(t, i));
            __builtin_prefetch(&t.latest[h & mask]);
            hashes[i % SLOTS_AHEAD] = h;
        }
    }
}

// Records a group's creation after the load: it becomes the group's latest,
// live. Caller holds active_mutex.
static void add_created(times_table &t, const char *name, long when, const char *creator)
{
    uint32_t row = (uint32_t)t.rows.size();
    append_created(t, name, when, creator);
    t.rows[row].live = true;
    set_latest(t, row);
}

// The group came into the table or left it: its latest creation, if it has
// one, is listed or no longer. Caller holds active_mutex.
static void set_created_live(times_table &t, const char *name, bool live)
{
    uint32_t row = latest_row(t, name);
    if (row != NO_ROW)
        t.rows[row].live = live;
}

// Marks the latest creation of each group of g that is not removed live.
static void mark_created_live(times_table &t, const group_table &g)
{
    for (times_entry &r : t.rows)
        r.live = false;
    if (t.latest.empty())
        return;
    // The slots are asked for ahead, as index_created does.
    size_t n = g.entries.size(), mask = t.latest.size() - 1;
    uint64_t hashes[SLOTS_AHEAD];
    for (size_t i = 0; i < n + SLOTS_AHEAD; i++) {
        if (i >= SLOTS_AHEAD) {
            const group_entry &e = g.entries[i - SLOTS_AHEAD];
            uint64_t h = hashes[i % SLOTS_AHEAD];
            uint32_t row = NO_ROW;
            if (e.mode)
                row = (uint32_t)t.latest[latest_slot(t, entry_name(g, e), h)];
            if (row != NO_ROW)
                t.rows[row].live = true;
        }
        if (i < n) {
            uint64_t h = name_hash(entry_name(g, g.entries[i]));
            __builtin_prefetch(&t.latest[h & mask]);
            hashes[i % SLOTS_AHEAD] = h;
        }
    }
}

// One line of the active times file, at start in the pool and ended by a NUL
// at end: the name up to the first blank or tab, the time in decimal after
// it, and after one more blank the creator. Lines without a name and a time
// (or with a time beyond a long) are passed over. The name and the creator
// are ended in place and become a row.
static void parse_created_line(times_table &t, size_t start, size_t end)
{
    char *line = t.pool.data() + start;
    size_t len = end - start;
    if (len > 0 && line[len - 1] == '\r')
        line[--len] = '\0';
    size_t nlen = strcspn(line, " \t");
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (nlen == 0 || !line[nlen] || !digit(line[nlen + 1]))
        return;
    char *p = line + nlen + 1;
    long when = 0;
    for (; digit(*p); p++) {
        long d = *p - '0';
        if (when > LONG_MAX / 10 || (when == LONG_MAX / 10 && d > LONG_MAX % 10))
            return;
        when = when * 10 + d;
    }
    if (*p && *p != ' ' && *p != '\t')
        return;
    line[nlen] = '\0';
    size_t creator = *p ? (size_t)(p + 1 - t.pool.data()) : end;   // end: ""
    t.rows.push_back(times_entry{start, creator, when, true, false});
}

// Reads the active times file at path into t. A missing file, or none named,
// gives no rows; so does one that cannot be read (logged). 0, or -1 when
// memory ran out. The file's text becomes the pool, its lines' names and
// creators ended in place (later creations are appended behind it); what
// follows a NUL byte in the file is not read.
static int load_created(const char *path, times_table &t)
{
    struct stat st;
    if (!path || !*path || (stat(path, &st) != 0 && errno == ENOENT))
        return 0;
    if (load_file(path, &t.pool) != 0) {   // ends in a line feed
        t.pool.clear();
        return 0;
    }
    try {
        const char *text = t.pool.data();
        size_t size = strlen(text), lines = 0;
        for (const char *p = text; (p = (const char *)memchr(p, '\n', size - (p - text))); p++)
            lines++;
        t.rows.reserve(lines);
        for (size_t p = 0, eol; p < size && (eol = t.pool.find('\n', p)) < size; p = eol + 1) {
            t.pool[eol] = '\0';
            parse_created_line(t, p, eol);
        }
        index_created(t);
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for %s", path);
        t = times_table();
        return -1;
    }
    return 0;
}

// What the group's index said after a filing or a removal (count, first and
// last article; count -1: it could not say): the low mark follows it, and high
// never stays below the last article filed. true when a mark changed.
// Whether marks low and high differ from what the group's index tells
// (count articles, first to last): the low mark is the first article, the
// high mark at least the last; an empty group has low one above high.
static bool marks_differ(int32_t low, int32_t high, int count, int32_t first, int32_t last)
{
    if (count > 0)
        return low != first || high < last;
    return low <= high && high < INT32_MAX;
}

static bool note_groupinfo(const char *name, int count, int32_t first, int32_t last)
{
    if (count < 0)
        return false;
    mutex_lock lock(&active_mutex, FILED_TIMEOUT);
    if (!lock.ok())
        return false;
    long i = find_group(table, name);
    if (i < 0)
        return false;
    group_entry &e = table.entries[i];
    if (!marks_differ(e.low, e.high, count, first, last))
        return false;
    if (count > 0) {
        e.low = first;
        e.high = std::max(e.high, last);
    } else {
        e.low = e.high + 1;
    }
    active_changed = 1;
    return true;
}

// Writes text lines to a temporary file beside path and renames it over path,
// so that the file is never seen half written. 0, or -1 with errno set.
static int write_replace(const char *path, const std::vector<std::string> &lines)
{
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = xfopen(tmp.c_str(), "w");
    if (!f)
        return -1;
    bool ok = true;
    for (const std::string &l : lines)
        if (fputs(l.c_str(), f) == EOF) {
            ok = false;
            break;
        }
    int err = 0;
    if (!ok || fflush(f) != 0 || fsync(fileno(f)) != 0)
        err = errno ? errno : EIO;
    if (fclose(f) != 0 && !err)
        err = errno;
    if (!err && xrename(tmp.c_str(), path) != 0)
        err = errno;
    if (err) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

int init_active(const char *newsdir)
{
    TRACE("Init active for %s", newsdir ? newsdir : "");
    active_mutex = create_mutex();
    return active_mutex == -1 ? -1 : 0;
}

void exit_active()
{
    TRACE("Exit active");
    if (active_mutex != -1) {
        destroy_mutex(active_mutex);
        active_mutex = -1;
    }
}

int new_active(const char *path)
{
    TRACE("New %s", path);
    std::vector<std::string> lines(std::begin(default_groups), std::end(default_groups));
    if (write_replace(path, lines) != 0) {
        ksyslog(LOG_ERR, "Can't create %s: %s", path, strerror(errno));
        return -1;
    }
    TRACE("Created new %s", path);
    return 0;
}

// Reads leading digits into *val; false when there is none or they overflow.
static bool read_number(const char *p, int32_t *val)
{
    if (!isdigit((unsigned char)*p))
        return false;
    long v = 0;
    for (; isdigit((unsigned char)*p); p++) {
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX)
            return false;
    }
    *val = (int32_t)v;
    return true;
}

// A line of the active file that cannot be read as it stands, logged with
// the file, the line number, the line and what is wrong (at the error level,
// which a start-up also writes on standard error).
static void bad_line(const char *path, int lineno, const std::string &line, const std::string &why)
{
    ksyslog(LOG_ERR, "Bad line in %s:%d: '%s': %s", path, lineno, line.c_str(), why.c_str());
}

// The status a group gets whose line has none, or one no group can have:
// readers read it as before, articles of peers still come in, and nothing
// is posted to it here until the line is put right.
constexpr char STATUS_IN_DOUBT = 'n';

// Parses one cleaned line (number lineno) of the active file at path into t.
// A line that cannot be read keeps its group: numbers that cannot be read
// are taken from the group's index after the load (*from_index gets the
// name), a missing or unknown status becomes STATUS_IN_DOUBT; a line whose
// name is no newsgroup's is kept as it is. 0, or -1 when memory ran out.
static int parse_active_line(char *line, int lineno, const char *path, group_table &t,
                             std::vector<std::string> *from_index)
{
    // The line as read, for the log of a bad one: copied into room the
    // thread keeps, so that a good line costs no allocation.
    thread_local std::string as_read;
    as_read.assign(line);
    ascii_lower_in_place(line, as_read.size());
    char *blank = strchr(line, ' ');
    if (blank)
        *blank = '\0';
    const char *name = line;
    if (!valid_newsgroup(name)) {
        bad_line(path, lineno, as_read,
                 std::string("Bad group name ") + name + "; the line is kept as it is");
        try {
            t.kept.push_back(as_read);
        } catch (const std::bad_alloc &) {
            ksyslog(LOG_ERR, "Can't add %s", name);
            return -1;
        }
        return 0;
    }
    // The fields after the name: high, low, status.
    const char *fields[3] = {nullptr, nullptr, nullptr};
    char *p = blank ? blank + 1 : nullptr;
    for (int i = 0; i < 3 && p && *p; i++) {
        fields[i] = p;
        p = strchr(p, ' ');
        if (p)
            *p++ = '\0';
    }
    int32_t high = 0, low = 0;
    std::string wrong;
    if (!fields[0])
        wrong = "Missing high message number";
    else if (!read_number(fields[0], &high))
        wrong = "Bad high message number";
    else if (!fields[1])
        wrong = "Missing low message number";
    else if (!read_number(fields[1], &low))
        wrong = "Bad low message number";
    bool marks_known = wrong.empty();
    if (!marks_known)
        bad_line(path, lineno, as_read,
                 wrong + " for " + name + "; the group is kept, its marks taken from its index");
    char mode = fields[2] ? fields[2][0] : 0;
    if (mode != 'm' && mode != 'n' && mode != 'y') {
        wrong = fields[2] ? std::string("Unknown group mode ") + fields[2] : "Missing last field";
        bad_line(path, lineno, as_read,
                 wrong + " for " + name + "; the group is kept with status " + STATUS_IN_DOUBT +
                     " (read as before, no posting here)");
        mode = STATUS_IN_DOUBT;
    }
    try {
        if (!marks_known)
            from_index->push_back(name);
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Can't add %s", name);
        return -1;
    }
    if (append_group(t, name, marks_known ? low : 1, marks_known ? high : 0, mode) != 0) {
        ksyslog(LOG_ERR, "Can't add %s", name);
        return -1;
    }
    return 0;
}

// The marks of a group whose line gave none, from its index: the highest
// article it ever held (or a file above it) and its lowest present one.
static void marks_from_index(const std::string &name)
{
    int32_t first = 0, last = 0, top = 0;
    int count = groupindex_info(name.c_str(), &first, &last, &top);
    if (count < 0)
        return;
    int32_t high = groupindex_highest_file(name.c_str(), std::max(count > 0 ? last : 0, top));
    mutex_lock lock(&active_mutex, FILED_TIMEOUT);
    if (!lock.ok())
        return;
    long i = find_group(table, name.c_str());
    if (i < 0)
        return;
    group_entry &e = table.entries[i];
    e.high = std::max(e.high, high);
    e.low = count > 0 ? first : e.high + 1;
}

static int load_active_once(const char *path, const char *times_path, bool again)
{
    struct stat st;
    if (stat(path, &st) != 0 && errno == ENOENT && new_active(path) != 0)
        return -1;
    string_list lines = nullptr;
    std::vector<int> where;
    int n = load_textfile(path, &lines, &where);
    if (n < 1)
        return n;

    group_table t;
    int result = 0;
    try {
        t.entries.reserve(n);
        TRACE("Allocated space for %d active groups", n);
        t.pool.reserve((size_t)n * POOL_PER_LINE);
        TRACE("Allocated %d characters for groupnames", n * POOL_PER_LINE);
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for %d active groups", n);
        result = -1;
    }
    std::vector<std::string> from_index;
    for (int i = 0; result == 0 && i < n; i++)
        result = parse_active_line(lines[i], i < (int)where.size() ? where[i] : i + 1, path, t,
                                   &from_index);
    free_textfile(lines);
    times_table tt;
    if (result == 0)
        result = load_created(times_path, tt);
    if (result != 0)
        return -1;
    // Every entry has a status until duplicates are dropped, and a dropped
    // one shares its name with the one kept: the creations are marked before
    // the sort, which reads the names in the order of the pool.
    mark_created_live(tt, t);
    sort_table(t);

    bool dups = false;
    for (size_t i = 0; i + 1 < t.entries.size(); i++) {
        group_entry &a = t.entries[i], &b = t.entries[i + 1];
        if (a.mode && b.mode && strcmp(entry_name(t, a), entry_name(t, b)) == 0) {
            ksyslog(LOG_NOTICE, "Duplicate group %s removed", entry_name(t, a));
            a.mode = 0;
            t.last_found = -1;
            dups = true;
        }
    }

    int groups = (int)t.entries.size();
    {
        mutex_lock lock(&active_mutex, SWAP_TIMEOUT);
        if (!lock.ok()) {
            ksyslog(LOG_ERR, "Can't replace active table from %s", path);
            return -1;
        }
        std::swap(table, t);
        std::swap(created, tt);
        if (dups)
            active_changed = 1;
    }
    // Asked outside the lock, as the group index always is.
    for (const std::string &name : from_index)
        marks_from_index(name);
    if (active_changed && !again) {
        if (save_active(path, 0) != 0)
            return groups;  // the table stands; a later save writes it
        return load_active_once(path, times_path, true);
    }
    return groups;
}

int load_active(const char *path, const char *times_path)
{
    return load_active_once(path, times_path, false);
}

int save_active(const char *path, int force)
{
    if (!active_changed && !force) {
        TRACE("%s is uptodate", path);
        return 0;
    }
    mutex_lock lock(&active_mutex, SAVE_TIMEOUT);
    if (!lock.ok())
        return -1;
    bool changed = active_changed;
    std::vector<std::string> lines;
    int result = 0;
    try {
        lines.reserve(table.entries.size());
        char buf[64];
        for (const group_entry &e : table.entries) {
            if (!e.mode)
                continue;
            snprintf(buf, sizeof buf, " %ld %ld %c\n", (long)e.high, (long)e.low, e.mode);
            lines.push_back(std::string(entry_name(table, e)) + buf);
        }
        // As read, but a last backslash, which would join the next line,
        // gets a blank after it (the loader drops it again).
        for (const std::string &kept : table.kept)
            lines.push_back(kept + (kept.back() == '\\' ? " \n" : "\n"));
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        result = -1;
    }
    if (result == 0)
        result = write_replace(path, lines);
    if (result != 0) {
        ksyslog(LOG_ERR, "%s: %s", path, strerror(errno));
        return -1;
    }
    TRACE("Saved %s %s", path, changed ? "" : "(forced)");
    active_changed = 0;
    return 0;
}

// Appends the group's line to the active times file: 0, or -1 when that
// failed (logged). A last line left without its line end (a write cut short)
// is ended first, so that the new line is read back as a line of its own, as
// the creation times in memory hold it.
static int append_times(const char *path, const char *name, long when, const char *creator)
{
    FILE *f = xfopen(path, "a+");
    int err = 0;
    if (!f)
        err = errno;
    else {
        bool cut = fseek(f, -1, SEEK_END) == 0 && getc(f) != '\n';
        fseek(f, 0, SEEK_END);
        if (fprintf(f, "%s%s %ld %s\n", cut ? "\n" : "", name, when, creator) < 0)
            err = errno ? errno : EIO;
        if (fclose(f) != 0 && !err)
            err = errno;
    }
    if (err)
        ksyslog(LOG_ERR, "%s: %s", path, strerror(err));
    return err ? -1 : 0;
}

// Appends the creation of a group to the active times file and, once it is
// there, to the creation times in memory. Caller holds active_mutex.
static void record_creation(const char *path, const char *name, const char *creator)
{
    long now = (long)time(nullptr);
    if (append_times(path, name, now, creator) != 0)
        return;
    try {
        add_created(created, name, now, creator);
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for the creation of %s", name);
    }
}

int add_active(char *name, int32_t low, int32_t high, int mode, const char *creator,
               const char *times_path)
{
    for (char *p = name; *p; p++)
        *p = (char)tolower((unsigned char)*p);
    mode = tolower((unsigned char)mode);
    if (!valid_newsgroup(name) || !isgraph(mode))
        return -1;
    // The creator reaches the active times file: no control characters.
    std::string who = creator ? creator : "usenet";
    for (char &c : who)
        if (iscntrl((unsigned char)c))
            c = '?';
    bool with_times = times_path && *times_path;

    mutex_lock lock(&active_mutex, ADD_TIMEOUT);
    if (!lock.ok())
        return -1;
    long i = find_group(table, name);
    if (i >= 0) {
        group_entry &e = table.entries[i];
        if (e.mode == mode)
            return 2;
        int result;
        if (e.mode) {
            ksyslog(LOG_INFO, "%s changed %s to %c", who.c_str(), name, mode);
            result = 1;
        } else {
            if (with_times)
                record_creation(times_path, name, who.c_str());
            set_created_live(created, name, true);
            ksyslog(LOG_INFO, "%s added %s with status %c", who.c_str(), name, mode);
            result = 0;
        }
        e.mode = (char)mode;
        table.last_found = -1;
        active_changed = 1;
        return result;
    }
    if (append_group(table, name, low, high, (char)mode) != 0) {
        ksyslog(LOG_ERR, "Can't add %s", name);
        return -1;
    }
    // Move the new last entry to its place in name order.
    size_t at = lower_index(table, name);
    if (at > table.entries.size() - 1)
        at = table.entries.size() - 1;
    std::rotate(table.entries.begin() + at, table.entries.end() - 1, table.entries.end());
    table.last_found = -1;
    if (with_times) {
        record_creation(times_path, name, who.c_str());
        ksyslog(LOG_INFO, "%s added %s with status %c", who.c_str(), name, mode);
    } else {
        TRACE("%s added %s with status %c", who.c_str(), name, mode);
    }
    set_created_live(created, name, true);
    active_changed = 1;
    return 0;
}

int del_active(const char *name, const char *creator)
{
    if (!creator || !*creator)
        creator = "usenet";
    mutex_lock lock(&active_mutex, DEL_TIMEOUT);
    if (!lock.ok())
        return -1;
    long i = find_group(table, name);
    if (i < 0 || !table.entries[i].mode)
        return -1;
    table.entries[i].mode = 0;
    table.last_found = -1;
    set_created_live(created, name, false);
    ksyslog(LOG_INFO, "%s removed newsgroup %s", creator, name);
    active_changed = 1;
    return 0;
}

// The next number of the group of entry e, high first raised to last when
// last is not -1 (the group then counts as synced). Caller holds
// active_mutex. 0 when the group has no numbers left.
static int32_t give_number(group_entry &e, const char *name, int32_t last)
{
    if (last >= 0) {
        if (e.high < last)
            e.high = last;
        e.synced = true;
    }
    if (e.high == INT32_MAX) {
        ksyslog(LOG_ERR, "No article numbers left in %s", name);
        return 0;
    }
    e.high++;
    active_changed = 1;
    return e.high;
}

int32_t inc_active(const char *name)
{
    {
        mutex_lock lock(&active_mutex, INC_TIMEOUT);
        if (!lock.ok())
            return 0;
        long i = find_group(table, name);
        if (i < 0 || !table.entries[i].mode)
            return 0;
        if (table.entries[i].synced)
            return give_number(table.entries[i], name, -1);
    }
    // The active file may lag behind the group's index (a run that ended
    // without saving it): a number is never given out again, whether its
    // article is filed, was removed since (the index keeps the highest it
    // ever held) or left only a file that a killed filing wrote. The index
    // and the spool are asked outside the lock.
    int32_t first = 0, last = 0, top = 0;
    int count = groupindex_info(name, &first, &last, &top);
    if (count < 0)
        return 0;
    note_groupinfo(name, count, first, last);
    int32_t floor = groupindex_highest_file(name, std::max(count > 0 ? last : 0, top));
    mutex_lock lock(&active_mutex, INC_TIMEOUT);
    if (!lock.ok())
        return 0;
    // Looked up again: the table may have changed while the lock was free.
    long i = find_group(table, name);
    if (i < 0 || !table.entries[i].mode)
        return 0;
    return give_number(table.entries[i], name, floor);
}

int sync_active()
{
    std::vector<std::string> names;
    {
        mutex_lock lock(&active_mutex, COPY_TIMEOUT);
        if (!lock.ok())
            return -1;
        try {
            for (const group_entry &e : table.entries)
                if (e.mode)
                    names.push_back(entry_name(table, e));
        } catch (const std::bad_alloc &) {
            ksyslog(LOG_ERR, "Out of memory for %zu group names", table.entries.size());
            return -1;
        }
    }
    auto started = std::chrono::steady_clock::now();
    int changed = 0;
    for (const std::string &name : names) {
        int32_t first = 0, last = 0;
        int count = groupindex_info(name.c_str(), &first, &last);
        if (count > 0 && note_groupinfo(name.c_str(), count, first, last))
            changed++;
    }
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started).count();
    ksyslog(LOG_INFO, "Active table checked against %zu group indexes in %ld ms: %d changed",
            names.size(), ms, changed);
    return changed;
}

int filed_active(const char *name, int32_t number, long arrival)
{
    int32_t first = 0, last = 0;
    int count = groupindex_filed(name, number, arrival, &first, &last);
    note_groupinfo(name, count, first, last);
    return count < 0 ? -1 : 0;
}

int removed_active(const char *name, int32_t number, spool_removal how)
{
    int32_t first = 0, last = 0;
    int count = groupindex_remove(name, number, how, &first, &last);
    note_groupinfo(name, count, first, last);
    return count < 0 ? -1 : 0;
}

char *next_group(char *buf, size_t size)
{
    if (!buf || size == 0 || strnlen(buf, size) == size)
        return nullptr;
    mutex_lock lock(&active_mutex, NEXT_TIMEOUT);
    if (!lock.ok())
        return nullptr;
    size_t i = 0, n = table.entries.size();
    if (*buf) {
        i = lower_index(table, buf);
        if (i >= n || strcmp(entry_name(table, table.entries[i]), buf) != 0)
            return nullptr;
        while (i < n && strcmp(entry_name(table, table.entries[i]), buf) == 0)
            i++;
    }
    for (; i < n; i++) {
        const group_entry &e = table.entries[i];
        if (!e.mode)
            continue;
        const char *name = entry_name(table, e);
        size_t len = strlen(name);
        if (len >= size) {
            ksyslog(LOG_NOTICE, "Group name too long, passed over: %s", name);
            continue;
        }
        memcpy(buf, name, len + 1);
        return buf;
    }
    return nullptr;
}

int get_groupentry(int index, char *buf, size_t size)
{
    mutex_lock lock(&active_mutex, ENTRY_TIMEOUT);
    if (!lock.ok())
        return -1;
    if (index < 0 || (size_t)index >= table.entries.size())
        return -1;
    const group_entry &e = table.entries[index];
    if (!e.mode)
        return 1;
    const char *name = entry_name(table, e);
    size_t used = strnlen(buf, size), len = strlen(name);
    if (used + len + 3 > size)
        return -1;
    memcpy(buf + used, name, len);
    buf[used + len] = ' ';
    buf[used + len + 1] = e.mode;
    buf[used + len + 2] = '\0';
    return 0;
}

int copy_active_rows(const char *after, size_t max, active_rows *out)
{
    out->rows.clear();
    out->names.clear();
    mutex_lock lock(&active_mutex, COPY_TIMEOUT);
    if (!lock.ok())
        return -1;
    size_t i = lower_index(table, after), n = table.entries.size();
    while (i < n && strcmp(entry_name(table, table.entries[i]), after) == 0)
        i++;
    for (; i < n && out->rows.size() < max; i++) {
        const group_entry &e = table.entries[i];
        if (!e.mode)
            continue;
        out->rows.push_back(active_row{out->names.size(), e.high, e.low, e.mode});
        out->names.append(entry_name(table, e)).push_back('\0');
    }
    return (int)out->rows.size();
}

long copy_times_rows(long from, long since, size_t max, times_rows *out)
{
    out->rows.clear();
    out->text.clear();
    mutex_lock lock(&active_mutex, TIMES_TIMEOUT);
    if (!lock.ok())
        return -1;
    size_t end = created.rows.size();
    size_t i = from < 0 ? 0 : std::min((size_t)from, end);
    size_t stop = i + std::min(max, end - i);
    for (; i < stop; i++) {
        const times_entry &r = created.rows[i];
        if (!r.latest || !r.live || r.time < since)
            continue;
        const char *name = created_name(created, i);
        long g = find_group(table, name);
        if (g < 0)
            continue;
        const group_entry &e = table.entries[g];
        times_row row{out->text.size(), 0, r.time, e.high, e.low, e.mode};
        out->text.append(name).push_back('\0');
        row.creator = out->text.size();
        out->text.append(created.pool.data() + r.creator).push_back('\0');
        out->rows.push_back(row);
    }
    return (long)i;
}

int query_active(const char *name, int32_t *count, int32_t *low, int32_t *high)
{
    int mode;
    int32_t marked_low, marked_high;
    {
        mutex_lock lock(&active_mutex, QUERY_TIMEOUT);
        if (!lock.ok())
            return 0;
        long i = find_group(table, name);
        if (i < 0 || !table.entries[i].mode) {
            ksyslog(LOG_INFO, "Can't find newsgroup %s", name);
            return 0;
        }
        mode = (unsigned char)table.entries[i].mode;
        marked_low = table.entries[i].low;
        marked_high = table.entries[i].high;
    }
    int32_t first = 0, last = 0;
    int n = groupindex_info(name, &first, &last);
    if (n < 0)
        return 0;
    // Filing and removal keep the marks in step; the lock is taken again
    // only when the index tells otherwise (and the marks are checked again).
    if (marks_differ(marked_low, marked_high, n, first, last))
        note_groupinfo(name, n, first, last);
    if (count)
        *count = n;
    if (low)
        *low = n ? first : 0;
    if (high)
        *high = n ? last : 0;
    return mode;
}

int test_active(const char *name)
{
    mutex_lock lock(&active_mutex, TEST_TIMEOUT);
    if (!lock.ok())
        return 0;
    long i = find_group(table, name);
    return i < 0 ? 0 : (unsigned char)table.entries[i].mode;
}

// What valid_newsgroup makes of each byte of a name: bits, so that one OR
// over the name tells whether it held any but digits.
enum name_char_kind : unsigned char {
    NAME_DIGIT = 0,
    NAME_OTHER = 1,
    NAME_DOT = 2 | NAME_OTHER,
    NAME_BAD = 4 | NAME_OTHER,
};

static constexpr struct name_char_table {
    unsigned char kind[256];
    constexpr name_char_table() : kind()
    {
        for (int c = 0; c < 256; c++)
            kind[c] = c < 0x20 || c == 0x7f || c == ' ' || c == ':' || c == '!' || c == '\\' ||
                              c == '/'
                          ? NAME_BAD
                      : c >= '0' && c <= '9' ? NAME_DIGIT
                      : c == '.'             ? NAME_DOT
                                             : NAME_OTHER;
    }
} name_chars;

int valid_newsgroup(const char *name)
{
    // A leading "#" would read back as a comment of the active file.
    if (!name || *name == '.' || *name == '#')
        return 0;
    unsigned seen = 0;
    for (const char *p = name; *p; p++) {
        unsigned char kind = name_chars.kind[(unsigned char)*p];
        seen |= kind;
        if (kind > NAME_OTHER && (kind == NAME_BAD || p[1] == '.' || p[1] == '\0'))
            return 0;
    }
    return seen & NAME_OTHER;   // digits alone are no name
}

int debug_active(int on)
{
    trace = on != 0;
    return trace;
}
