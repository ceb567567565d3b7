// Group index file: the ".index" format and its change protocol on one open
// descriptor. A change writes the header first, naming the change, then the
// entry (a removal removes the article's file between the two); a new
// highest article writes its entry only, and the header follows every
// HEADER_LAG of them (the next open counts the entries above the file
// header's highest). No state and no lock of its own: every call works on the
// caller's gfile, under the group's lock that the caller holds.
#include "newsdb/groupfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/bytes.h"
#include "support/files.h"
#include "support/platform.h"

constexpr unsigned char INDEX_MAGIC[8] = {'K', 'V', 'G', 'I', 'D', 'X', '0', '1'};
constexpr uint32_t INDEX_VERSION = 1;
constexpr long HEADER_SIZE = GFILE_HEADER_SIZE;
constexpr long ENTRY_SIZE = GFILE_ENTRY_SIZE;
constexpr int BLOCK_ENTRIES = 256;       // entries read at once
constexpr long FILETIME_SLACK = 3600;    // how far a file's time may be from the arrival
constexpr long ORDER_SLACK = 900;        // how far out of number order articles are filed
constexpr int HEADER_LAG = 255;          // new highest articles filed before the header is written
constexpr int CENSUS_ENTRIES = 4096;     // entries read at once by the check at open
constexpr off_t HOLE_PAGE = 4096;        // the unit in which cleared entries become a hole

// --- The format ------------------------------------------------------------------

static uint32_t checksum(const unsigned char *b, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ b[i]) * 16777619u;
    return h;
}

void gfile_encode_header(const gfile_header &h, unsigned char *b)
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

// The bytes begin a header of this layout (whatever the rest says): the
// file is an index whose length tells its highest entry.
static bool header_layout(const unsigned char *b)
{
    return memcmp(b, INDEX_MAGIC, sizeof INDEX_MAGIC) == 0 && le_get(b + 8, 4) == INDEX_VERSION &&
           le_get(b + 12, 4) == (uint64_t)ENTRY_SIZE;
}

bool gfile_decode_header(const unsigned char *b, gfile_header *h)
{
    if (!header_layout(b) || le_get(b + 60, 4) != checksum(b, 60))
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

// Where an entry's fields lie in its bytes, after its 4 bytes of arrival.
constexpr size_t ENTRY_FLAGS_AT = 4, ENTRY_LEN_AT = 6, ENTRY_OFF_AT = 8;

static void decode_entry(const unsigned char *b, gfile_entry *e)
{
    e->arrival = (uint32_t)le_get(b, 4);
    e->flags = (uint16_t)le_get(b + ENTRY_FLAGS_AT, 2);
    e->len = (uint16_t)le_get(b + ENTRY_LEN_AT, 2);
    e->off = le_get(b + ENTRY_OFF_AT, 8);
}

static void encode_entry(const gfile_entry &e, unsigned char *b)
{
    le_put(b, 4, e.arrival);
    le_put(b + ENTRY_FLAGS_AT, 2, e.flags);
    le_put(b + ENTRY_LEN_AT, 2, e.len);
    le_put(b + ENTRY_OFF_AT, 8, e.off);
}

static off_t entry_offset(int32_t n)
{
    return (off_t)HEADER_SIZE + (off_t)(n - 1) * ENTRY_SIZE;
}

// The highest article a file of size bytes has an entry for.
static int32_t entries_in(off_t size)
{
    int64_t n = size > HEADER_SIZE ? (int64_t)((size - HEADER_SIZE) / ENTRY_SIZE) : 0;
    return (int32_t)std::min<int64_t>(n, INT32_MAX);
}

// --- Reading and writing entries and the header ---------------------------------------

// The bytes of the entries of articles from to from + n - 1 (n at most
// BLOCK_ENTRIES) into buf, those past the end of the file zero (absent). 0,
// or -1 after logging.
static int read_entry_bytes(const gfile *f, int32_t from, int n, unsigned char *buf)
{
    size_t want = (size_t)n * ENTRY_SIZE;
    long got = read_all(f->fd, buf, want, (long)entry_offset(from));
    if (got < 0) {
        ksyslog(LOG_ERR, "%s: %s", f->path.c_str(), strerror(errno));
        return -1;
    }
    memset(buf + got, 0, want - (size_t)got);
    return 0;
}

int gfile_read_entries(const gfile *f, int32_t from, int n, gfile_entry *e)
{
    unsigned char buf[BLOCK_ENTRIES * ENTRY_SIZE];
    for (int done = 0; done < n;) {
        int part = std::min(n - done, BLOCK_ENTRIES);
        if (read_entry_bytes(f, from + done, part, buf) < 0)
            return -1;
        for (int i = 0; i < part; i++)
            decode_entry(buf + i * ENTRY_SIZE, &e[done + i]);
        done += part;
    }
    return 0;
}

static int read_entry(const gfile *f, int32_t n, gfile_entry *e)
{
    return gfile_read_entries(f, n, 1, e);
}

static int write_entry(gfile *f, int32_t n, const gfile_entry &e)
{
    unsigned char b[ENTRY_SIZE];
    encode_entry(e, b);
    if (write_all(f->fd, b, sizeof b, (long)entry_offset(n)) != 0) {
        ksyslog(LOG_ERR, "%s: %s", f->path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

static int write_header(int fd, const gfile_header &hdr, const std::string &path)
{
    unsigned char b[HEADER_SIZE];
    gfile_encode_header(hdr, b);
    if (write_all(fd, b, sizeof b, 0) != 0) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

int32_t gfile_find_present(const gfile *f, int32_t from, int32_t to, int dir)
{
    gfile_entry e[BLOCK_ENTRIES];
    while (dir > 0 ? from <= to : from >= to) {
        int n = (int)std::min<int64_t>(BLOCK_ENTRIES, dir > 0 ? (int64_t)to - from + 1
                                                              : (int64_t)from - to + 1);
        int32_t start = dir > 0 ? from : from - n + 1;
        if (gfile_read_entries(f, start, n, e) < 0)
            return -1;
        for (int i = 0; i < n; i++) {
            int k = dir > 0 ? i : n - 1 - i;
            if (e[k].flags & GFILE_PRESENT)
                return start + k;
        }
        from = dir > 0 ? from + n : from - n;
    }
    return 0;
}

// --- Changes --------------------------------------------------------------------------

// Makes the index file of a group that had none. 0, or -1 after logging.
static int create_index(gfile *f)
{
    make_path_dirs(f->path.c_str());
    int fd = open(f->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ksyslog(LOG_ERR, "%s: %s", f->path.c_str(), strerror(errno));
        return -1;
    }
    gfile_header empty;
    if (write_header(fd, empty, f->path) < 0) {
        close(fd);
        unlink(f->path.c_str());
        return -1;
    }
    f->fd = fd;
    f->hdr = empty;
    return 0;
}

// Writes a change: the header first, naming the change, so that a kill
// between the writes is finished or undone at the next open; then what
// between does (a removal's file removed; false: it was not, and the old
// header is taken back); then the entry. An entry that cannot be written
// takes the old header back, unless between has run: its header then stays,
// for the next open to finish the change. The new count, or -1 (logged).
static int commit_change(gfile *f, const gfile_header &hdr, int32_t n, const gfile_entry &e,
                         const std::function<bool()> &between = {})
{
    if (write_header(f->fd, hdr, f->path) < 0)
        return -1;
    if (between && !between()) {
        write_header(f->fd, f->hdr, f->path);
        return -1;
    }
    if (write_entry(f, n, e) < 0) {
        if (!between)
            write_header(f->fd, f->hdr, f->path);
        return -1;
    }
    f->hdr = hdr;
    f->unsynced = 0;
    return hdr.count;
}

int gfile_filed(gfile *f, int32_t n, long arrival, uint16_t flags)
{
    if (n < 1)
        return -1;
    if (f->fd < 0 && create_index(f) < 0)
        return -1;
    // No entry above the highest article is present (a change cut short
    // there is undone when the index opens): a new number needs no read.
    gfile_entry e;
    if (n <= f->hdr.high && read_entry(f, n, &e) < 0)
        return -1;
    if (n <= f->hdr.high && (e.flags & GFILE_PRESENT)) {
        // A listing made the entry from the file's time just before its
        // filing was told: the filing's arrival is the exact one.
        if ((e.flags & GFILE_FILETIME) && !flags && arrival > 0) {
            e.flags = GFILE_PRESENT;
            e.arrival = (uint32_t)arrival;
            if (write_entry(f, n, e) < 0)
                return -1;
        }
        return f->hdr.count;
    }
    gfile_header hdr = f->hdr;
    hdr.low = hdr.count == 0 ? n : std::min(hdr.low, n);
    hdr.high = std::max(hdr.high, n);
    hdr.count++;
    gfile_entry fresh;
    fresh.arrival = arrival > 0 ? (uint32_t)arrival : 0;
    fresh.flags = (uint16_t)(GFILE_PRESENT | flags);
    // A new highest article needs only its entry: the next open counts the
    // entries above the file header's highest. The header follows every
    // HEADER_LAG of them, so that the count at an open stays short.
    if (n > f->hdr.high && f->unsynced < HEADER_LAG) {
        if (write_entry(f, n, fresh) < 0)
            return -1;
        f->hdr.count = hdr.count;
        f->hdr.low = hdr.low;
        f->hdr.high = hdr.high;
        f->unsynced++;
        f->top = std::max(f->top, n);
        return hdr.count;
    }
    hdr.changed = n;
    hdr.kind = GFILE_FILED;
    int count = commit_change(f, hdr, n, fresh);
    if (count >= 0)
        f->top = std::max(f->top, n);
    return count;
}

// The new lowest and highest article once n leaves a group whose header is hdr.
static int bounds_without(const gfile *f, int32_t n, gfile_header *hdr)
{
    if (hdr->count == 0) {
        hdr->low = hdr->high = 0;
        return 0;
    }
    if (n == hdr->low && (hdr->low = gfile_find_present(f, n + 1, hdr->high, 1)) <= 0)
        return -1;
    if (n == hdr->high && (hdr->high = gfile_find_present(f, n - 1, hdr->low, -1)) <= 0)
        return -1;
    return 0;
}

// The lowest article moved from old_low up to low: the whole pages of
// entries below it, all cleared, become a hole (they read as zeros, as
// before), so that the check at open passes over what the group no longer
// holds. Where the file system keeps no holes, nothing changes.
static void release_below(gfile *f, int32_t old_low, int32_t low)
{
    off_t page = HOLE_PAGE;
    off_t from = page, to = entry_offset(low) / page * page;
    if (to > from && to > entry_offset(old_low) / page * page)
        fallocate(f->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from);
}

int gfile_removed(gfile *f, int32_t n, const std::function<bool()> &drop_file)
{
    if (f->fd < 0 || n < 1 || n < f->hdr.low || n > f->hdr.high)
        return f->fd < 0 ? 0 : f->hdr.count;
    gfile_entry e;
    if (read_entry(f, n, &e) < 0)
        return -1;
    if (!(e.flags & GFILE_PRESENT))
        return f->hdr.count;
    gfile_header hdr = f->hdr;
    hdr.count--;
    hdr.changed = n;
    hdr.kind = GFILE_REMOVED;
    if (bounds_without(f, n, &hdr) < 0)
        return -1;
    int32_t old_low = f->hdr.low;
    int count = commit_change(f, hdr, n, gfile_entry{}, drop_file);
    if (count > 0 && hdr.low > old_low)
        release_below(f, old_low, hdr.low);
    return count;
}

// Records the lines' places, a run of consecutive articles at a time.
int gfile_set_lines(gfile *f, const group_line *lines, size_t n)
{
    if (f->fd < 0)
        return 0;
    // The entries' bytes are changed where they were read: the length and
    // offset of each present one, the rest as it was.
    unsigned char buf[BLOCK_ENTRIES * ENTRY_SIZE];
    auto present = [&buf](int k) {
        return (le_get(buf + k * ENTRY_SIZE + ENTRY_FLAGS_AT, 2) & GFILE_PRESENT) != 0;
    };
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && j - i < BLOCK_ENTRIES && lines[j].number == lines[j - 1].number + 1)
            j++;
        int32_t from = lines[i].number;
        int run = (int)(j - i);
        if (from < 1 || read_entry_bytes(f, from, run, buf) < 0)
            return -1;
        for (int k = 0; k < run; k++) {
            const group_line &l = lines[i + (size_t)k];
            if (present(k) && l.len <= UINT16_MAX) {
                le_put(buf + k * ENTRY_SIZE + ENTRY_LEN_AT, 2, l.len);
                le_put(buf + k * ENTRY_SIZE + ENTRY_OFF_AT, 8, l.off);
            }
        }
        // Entries of articles that are not there stay holes: only the
        // present ones, whose bytes were read, are written back.
        for (int k = 0; k < run;) {
            if (!present(k)) {
                k++;
                continue;
            }
            int m = k;
            while (m < run && present(m))
                m++;
            if (write_all(f->fd, buf + k * ENTRY_SIZE, (size_t)(m - k) * ENTRY_SIZE,
                          (long)entry_offset(from + k)) != 0) {
                ksyslog(LOG_ERR, "%s: %s", f->path.c_str(), strerror(errno));
                return -1;
            }
            k = m;
        }
        i = j;
    }
    return 0;
}

// --- Opening and closing --------------------------------------------------------------

// What the entries of an index file hold: the present articles at or below
// the header's highest, and apart those above it (filings the header had not
// counted yet when a kill came).
struct entry_census {
    int64_t count = 0;
    int32_t low = 0, high = 0;
    int64_t above = 0;
    int32_t above_low = 0, above_high = 0;
};

// Reads every entry of the file (size bytes) in large blocks, passing over
// the holes that an index made from a listing has below its lowest article.
// false on a read failure (logged).
static bool take_census(const gfile *f, off_t size, int32_t high, entry_census *c)
{
    std::vector<unsigned char> buf((size_t)CENSUS_ENTRIES * ENTRY_SIZE);
    off_t end = (off_t)HEADER_SIZE + (off_t)entries_in(size) * ENTRY_SIZE;
    for (off_t at = HEADER_SIZE; at < end;) {
        off_t data = lseek(f->fd, at, SEEK_DATA);
        if (data < 0)
            break;                   // nothing but a hole up to the end
        off_t hole = lseek(f->fd, data, SEEK_HOLE);
        if (hole < 0 || hole > end)
            hole = end;
        at = data - (data - HEADER_SIZE) % ENTRY_SIZE;
        while (at < hole) {
            size_t want = (size_t)std::min<off_t>((off_t)buf.size(), end - at);
            long got = read_all(f->fd, buf.data(), want, (long)at);
            if (got < 0) {
                ksyslog(LOG_ERR, "%s: %s", f->path.c_str(), strerror(errno));
                return false;
            }
            int32_t first = (int32_t)((at - HEADER_SIZE) / ENTRY_SIZE) + 1;
            for (long i = 0; i + ENTRY_SIZE <= got; i += ENTRY_SIZE) {
                if (!(le_get(buf.data() + i + ENTRY_FLAGS_AT, 2) & GFILE_PRESENT))
                    continue;
                int32_t n = first + (int32_t)(i / ENTRY_SIZE);
                if (n <= high) {
                    if (c->count++ == 0)
                        c->low = n;
                    c->high = n;
                } else {
                    if (c->above++ == 0)
                        c->above_low = n;
                    c->above_high = n;
                }
            }
            at += (off_t)want;
            if (got < (long)want)
                return true;         // the file ended
        }
    }
    return true;
}

// Finishes or undoes the change a killed process left half done (a removal
// whose entry is still there: finish removes the article's file first), then
// checks the header against every entry: its count, lowest and highest
// article must be what the entries say, but for articles filed above its
// highest since it was written (counted now). false: the index must be made
// again.
static bool repair_and_check(gfile *f, gfile_header *hdr, off_t size, const gfile_finish &finish)
{
    gfile_entry e;
    if (hdr->changed > 0 && hdr->kind != GFILE_NONE) {
        if (read_entry(f, hdr->changed, &e) < 0)
            return false;
        bool present = e.flags & GFILE_PRESENT;
        if (hdr->kind == GFILE_FILED && !present) {
            hdr->count--;
            if (bounds_without(f, hdr->changed, hdr) < 0)
                return false;
        } else if (hdr->kind == GFILE_REMOVED && present) {
            if ((finish && !finish(hdr->changed)) || write_entry(f, hdr->changed, gfile_entry{}) < 0)
                return false;
        }
        hdr->changed = 0;
        hdr->kind = GFILE_NONE;
        if (write_header(f->fd, *hdr, f->path) < 0)
            return false;
    }
    entry_census c;
    if (!take_census(f, size, hdr->high, &c))
        return false;
    if (c.count != hdr->count || (c.count > 0 && (c.low != hdr->low || c.high != hdr->high)))
        return false;
    if (c.above > 64 * (int64_t)HEADER_LAG)
        return false;   // more filings above the header than it lets lag: made again
    if (c.above > 0) {
        if (hdr->count == 0)
            hdr->low = c.above_low;
        hdr->count += (int32_t)c.above;
        hdr->high = c.above_high;
        if (write_header(f->fd, *hdr, f->path) < 0)
            return false;
    }
    return true;
}

int gfile_open(gfile *f, bool *damaged, const gfile_finish &finish)
{
    *damaged = false;
    int fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : (ksyslog(LOG_ERR, "%s: %s", f->path.c_str(),
                                               strerror(errno)), -1);
    unsigned char b[HEADER_SIZE];
    gfile_header hdr;
    struct stat st;
    f->fd = fd;
    bool read = fstat(fd, &st) == 0 && read_all(fd, b, sizeof b, 0) == (long)sizeof b;
    f->top = read && header_layout(b) ? entries_in(st.st_size) : 0;
    bool good = read && gfile_decode_header(b, &hdr) &&
                repair_and_check(f, &hdr, st.st_size, finish);
    if (!good) {
        f->fd = -1;
        close(fd);
        *damaged = true;
        return 0;
    }
    f->hdr = hdr;
    f->unsynced = 0;
    f->top = std::max(f->top, hdr.high);
    return 1;
}

void gfile_close(gfile *f)
{
    if (f->fd >= 0 && f->unsynced > 0) {
        gfile_header hdr = f->hdr;
        hdr.changed = 0;
        hdr.kind = GFILE_NONE;
        write_header(f->fd, hdr, f->path);
    }
    if (f->fd >= 0)
        close(f->fd);
    f->fd = -1;
    f->unsynced = 0;
}

int gfile_write(gfile *f, const std::vector<int32_t> &numbers,
                const std::vector<gfile_entry> &entries, int32_t keep_top)
{
    const std::string &path = f->path;
    make_path_dirs(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    gfile_header hdr;
    hdr.count = (int32_t)numbers.size();
    hdr.low = numbers.empty() ? 0 : numbers.front();
    hdr.high = numbers.empty() ? 0 : numbers.back();
    int32_t top = std::max(hdr.high, keep_top);
    std::vector<unsigned char> run;
    bool ok = write_header(fd, hdr, path) == 0;
    // The entries above the highest article are holes up to the top kept.
    if (ok && top > hdr.high && ftruncate(fd, entry_offset(top) + ENTRY_SIZE) != 0) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
        ok = false;
    }
    for (size_t i = 0; ok && i < numbers.size();) {
        size_t j = i + 1;
        while (j < numbers.size() && j - i < 4096 && numbers[j] == numbers[j - 1] + 1)
            j++;
        run.assign((j - i) * ENTRY_SIZE, 0);
        for (size_t k = i; k < j; k++)
            encode_entry(entries[k], run.data() + (k - i) * ENTRY_SIZE);
        if (write_all(fd, run.data(), run.size(), (long)entry_offset(numbers[i])) != 0) {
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
    f->fd = fd;
    f->hdr = hdr;
    f->unsynced = 0;
    f->top = top;
    return 0;
}

// --- Reads ----------------------------------------------------------------------------

int gfile_present(const gfile *f, std::vector<int32_t> *out)
{
    out->clear();
    gfile_entry e[BLOCK_ENTRIES];
    for (int32_t from = f->hdr.low; f->fd >= 0 && f->hdr.count > 0 && from <= f->hdr.high;) {
        int part = (int)std::min<int64_t>(BLOCK_ENTRIES, (int64_t)f->hdr.high - from + 1);
        if (gfile_read_entries(f, from, part, e) < 0)
            return -1;
        for (int i = 0; i < part; i++)
            if (e[i].flags & GFILE_PRESENT)
                out->push_back(from + i);
        from += part;
    }
    return 0;
}

int gfile_lines(const gfile *f, long first, long last, int most, std::vector<group_line> *out,
                int32_t *next)
{
    out->clear();
    *next = 0;
    if (f->hdr.count == 0)
        return 0;
    int64_t from = std::max<int64_t>(first, f->hdr.low);
    int64_t to = std::min<int64_t>(last, f->hdr.high);
    // Each entry is taken from the bytes read, a range query's lines costing
    // no copy of every entry between.
    unsigned char buf[BLOCK_ENTRIES * ENTRY_SIZE];
    int taken = 0;
    while (from <= to) {
        int part = (int)std::min<int64_t>(BLOCK_ENTRIES, to - from + 1);
        if (read_entry_bytes(f, (int32_t)from, part, buf) < 0)
            return -1;
        for (int i = 0; i < part; i++) {
            const unsigned char *b = buf + i * ENTRY_SIZE;
            if (!(le_get(b + ENTRY_FLAGS_AT, 2) & GFILE_PRESENT))
                continue;
            int32_t number = (int32_t)from + i;
            if (taken >= most) {
                *next = number;
                return taken;
            }
            out->push_back(group_line{number, (uint32_t)le_get(b, 4), (uint32_t)le_get(b + ENTRY_LEN_AT, 2),
                                      le_get(b + ENTRY_OFF_AT, 8)});
            taken++;
        }
        from += part;
    }
    return taken;
}

int gfile_since(const gfile *f, long since, std::vector<int32_t> *out)
{
    out->clear();
    if (f->hdr.count == 0)
        return 0;
    gfile_entry e[BLOCK_ENTRIES];
    bool done = false;
    try {
        for (int32_t to = f->hdr.high; to >= f->hdr.low && !done;) {
            int part = (int)std::min<int64_t>(BLOCK_ENTRIES, (int64_t)to - f->hdr.low + 1);
            int32_t from = to - part + 1;
            if (gfile_read_entries(f, from, part, e) < 0)
                return -1;
            for (int i = part - 1; i >= 0; i--) {
                if (!(e[i].flags & GFILE_PRESENT))
                    continue;
                long slack = (e[i].flags & GFILE_FILETIME) ? FILETIME_SLACK : 0;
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
}
