// Overview store: the ".overview" files, read by range through the line
// places of the group indexes (groupindex.h) and appended under each file's
// append lock, the table of the files open, and the lines made at filing that
// wait to be appended. overview_mutex guards only the waiting lines and
// files_lock only the table; neither is held for file access. A writer of a
// group's waiting lines takes its file's append lock first, so a reader that
// finds lines waiting waits for them to be placed. Callers: filing, range
// queries, synchroniser, linger, control, shut-down.
#include "newsdb/overview.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/overfmt.h"
#include "newsdb/spool.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"

static mutex_handle overview_mutex = -1;
static int over_trace = 0;

// Lines made at filing, per group, until they are appended.
struct pending_group {
    std::string text;                                // the lines, each ended by NUL
    std::vector<std::pair<int32_t, uint32_t>> lines; // article number, start in text
    bool writing = false;                            // a thread appends the group's lines
};
struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using pending_map = std::unordered_map<std::string, pending_group, name_hash, std::equal_to<>>;
static pending_map pending;
static size_t pending_bytes = 0;                     // text of all groups
static std::atomic<size_t> pending_groups{0};        // entries of pending: 0 spares the lock

// Drops a group's waiting lines and their bytes. overview_mutex held.
static void drop_pending(pending_map::iterator it)
{
    pending_bytes -= it->second.text.size();
    pending.erase(it);
    pending_groups = pending.size();
}
static size_t pending_max = 2 << 20;
constexpr size_t PENDING_GROUP_LINES = 1024;
constexpr size_t SPAN_MAX = 256 << 10;               // bytes of ".overview" read at once
constexpr size_t SPAN_KEPT = 64 << 10;               // a thread keeps its read buffer up to this
constexpr long WRITING_TIMEOUT = -1;                 // ending a write must not fail
constexpr int STALE_STEP = 4096;                     // index entries looked at per call

// --- the files open ---------------------------------------------------------------
// A group's ".overview", opened once for reading and appending and kept open
// while the group is used; the idle ones are closed when the table holds
// more than the group index keeps open, and by flush_overview and
// exit_overview (so that a file rewritten from outside is opened afresh).

struct over_file {
    std::string path;               // "" when the group's name makes no path
    std::mutex open_lock;           // opening fd
    std::atomic<int> fd{-1};
    std::mutex append_lock;         // the appends to the file
    int users = 0;                  // calls using it (under files_lock)
};
static std::mutex files_lock;
static std::unordered_map<std::string, over_file *, name_hash, std::equal_to<>> files;

// Closes the files that no call uses; files_lock held. The caller frees
// what lands in *victims after releasing it.
static void take_idle_files(std::vector<over_file *> *victims)
{
    for (auto it = files.begin(); it != files.end();) {
        if (it->second->users == 0) {
            victims->push_back(it->second);
            it = files.erase(it);
        } else {
            ++it;
        }
    }
}

static void free_files(std::vector<over_file *> &victims)
{
    for (over_file *f : victims) {
        if (f->fd >= 0)
            close(f->fd);
        delete f;
    }
    victims.clear();
}

static void close_idle_files()
{
    std::vector<over_file *> victims;
    {
        std::lock_guard<std::mutex> lock(files_lock);
        take_idle_files(&victims);
    }
    free_files(victims);
}

// The group's file with one more user; NULL when out of memory (logged).
static over_file *take_file(const char *group)
{
    std::vector<over_file *> victims;
    over_file *f = nullptr;
    try {
        std::lock_guard<std::mutex> lock(files_lock);
        auto it = files.find(std::string_view(group));
        if (it == files.end()) {
            if (files.size() >= groupindex_open_limit())
                take_idle_files(&victims);
            std::unique_ptr<over_file> made(new over_file);
            char dir[PATH_SIZE];
            if (groupindex_dir(dir, group))
                made->path = std::string(dir) + "/.overview";
            it = files.emplace(group, made.get()).first;
            made.release();
        }
        f = it->second;
        f->users++;
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for the overview of %s", group);
    }
    free_files(victims);
    return f;
}

static void give_file(over_file *f)
{
    std::lock_guard<std::mutex> lock(files_lock);
    f->users--;
}

// The file's descriptor, -1 when it cannot be opened (create: made when
// missing; errno set). Appends are under the append lock; reads need none.
static int file_fd(over_file *f, bool create)
{
    int fd = f->fd.load();
    if (fd >= 0 || f->path.empty())
        return fd;
    std::lock_guard<std::mutex> once(f->open_lock);
    if ((fd = f->fd.load()) >= 0)
        return fd;
    fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0 && create && errno == ENOENT) {
        make_path_dirs(f->path.c_str());
        fd = open(f->path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT, 0666);
    }
    if (fd >= 0)
        f->fd = fd;
    return fd;
}

// A group in use: its index held open (groupindex.h) and its file.
struct group_in_use {
    group_handle *index = nullptr;
    over_file *file = nullptr;
    bool open(const char *group)
    {
        index = groupindex_open(group);
        file = index ? take_file(group) : nullptr;
        if (index && !file) {
            groupindex_close(index);
            index = nullptr;
        }
        return index != nullptr;
    }
    ~group_in_use()
    {
        if (file)
            give_file(file);
        groupindex_close(index);
    }
};

// --- appending ------------------------------------------------------------------

// Appends whole lines to the group's ".overview" in one write at its end, an
// unfinished line that a killed process left there cut off first (a failed
// write is cut off again). The offset of the first byte, or -1 (logged).
// Caller holds the group's append lock.
static long append_text(over_file *file, const char *group, const char *text, size_t len)
{
    int fd = file_fd(file, true);
    struct stat st;
    long end = -1;
    int err = 0;
    if (fd < 0 || fstat(fd, &st) != 0) {
        err = errno;
    } else if ((end = whole_lines_end(fd, (long)st.st_size)) < 0 ||
               (end < st.st_size && ftruncate(fd, end) != 0)) {
        err = errno;
    } else if (write_all(fd, text, len, end) != 0) {
        err = errno;
        if (ftruncate(fd, end) != 0)
            ksyslog(LOG_ERR, "%s: %s", group, strerror(errno));
    }
    if (err) {
        ksyslog(LOG_ERR, "Overview of %s: %s", group, strerror(err));
        return -1;
    }
    return end;
}

// Appends "number TAB line" for each (number, line) and records the places.
// 0, or -1 (logged: the lines are made again when asked for). Caller holds the
// group's append lock.
static int store_lines(group_in_use &u, const char *group,
                       const std::vector<std::pair<int32_t, const char *>> &lines)
{
    // The text is sized once and written in place: grown line by line it
    // would be copied at each doubling (and a string's would be cleared).
    std::vector<size_t> line_lens(lines.size());
    size_t total = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        line_lens[i] = strlen(lines[i].second);
        total += line_lens[i] + 13;      // at most eleven characters, TAB and LF
    }
    std::unique_ptr<char[]> text(new char[total]);
    std::vector<group_line> places(lines.size());
    char *p = text.get();
    for (size_t i = 0; i < lines.size(); i++) {
        char *start = p;
        p = std::to_chars(p, p + 11, lines[i].first).ptr;
        *p++ = '\t';
        memcpy(p, lines[i].second, line_lens[i]);
        p += line_lens[i];
        places[i] = group_line{lines[i].first, 0, (uint32_t)(p - start),
                               (uint64_t)(start - text.get())};
        *p++ = '\n';
    }
    long at = append_text(u.file, group, text.get(), (size_t)(p - text.get()));
    if (at < 0)
        return -1;
    for (group_line &l : places)
        l.off += (uint64_t)at;
    if (over_trace)
        ksyslog(LOG_DEBUG, "Append %zu lines to %s", lines.size(), group);
    return groupindex_set_lines(u.index, places.data(), places.size());
}

// Puts waiting lines in article order. Filings that end side by side cross
// only a little, so an insertion sort mostly needs about one pass; one that
// would move many lines gives way to std::sort (no two lines compare equal:
// each has its own start, so either gives the same order).
static void sort_waiting(std::vector<std::pair<int32_t, uint32_t>> &v)
{
    size_t moves = 0, budget = 8 * v.size();
    for (size_t i = 1; i < v.size(); i++) {
        std::pair<int32_t, uint32_t> x = v[i];
        size_t k = i;
        while (k > 0 && x < v[k - 1]) {
            v[k] = v[k - 1];
            k--;
            if (++moves > budget) {
                v[k] = x;
                std::sort(v.begin(), v.end());
                return;
            }
        }
        v[k] = x;
    }
}

// Appends the group's waiting lines, in article order, and records their
// places. Lines that come meanwhile wait for the next time.
static void write_waiting(group_in_use &u, const char *group)
{
    std::unique_lock<std::mutex> appending(u.file->append_lock);
    pending_group taken;
    {
        mutex_lock lock(&overview_mutex, FLUSH_OVERVIEW_TIMEOUT);
        auto it = lock.ok() ? pending.find(std::string_view(group)) : pending.end();
        if (it == pending.end())
            return;
        taken.text.swap(it->second.text);
        taken.lines.swap(it->second.lines);
        pending_bytes -= taken.text.size();
        it->second.writing = true;
    }
    sort_waiting(taken.lines);
    std::vector<std::pair<int32_t, const char *>> lines;
    lines.reserve(taken.lines.size());
    for (const auto &[number, start] : taken.lines)
        lines.push_back({number, taken.text.data() + start});
    if (!lines.empty())
        store_lines(u, group, lines);
    {
        mutex_lock lock(&overview_mutex, WRITING_TIMEOUT);
        auto it = pending.find(std::string_view(group));
        if (it != pending.end()) {
            it->second.writing = false;
            if (it->second.lines.empty())
                drop_pending(it);
        }
    }
}

// Appends the group's waiting lines when it has any (or a writer is at it).
static void place_waiting(group_in_use &u, const char *group)
{
    if (pending_groups.load() == 0)
        return;
    bool waiting;
    {
        mutex_lock lock(&overview_mutex, RANGE_OVERVIEW_TIMEOUT);
        waiting = lock.ok() && pending.count(std::string_view(group)) > 0;
    }
    if (waiting)
        write_waiting(u, group);
}

// Appends the waiting lines of every group.
static int write_all_waiting()
{
    std::vector<std::string> names;
    {
        mutex_lock lock(&overview_mutex, FLUSH_OVERVIEW_TIMEOUT);
        if (!lock.ok())
            return -1;
        for (const auto &p : pending)
            names.push_back(p.first);
    }
    for (const std::string &name : names) {
        group_in_use u;
        if (u.open(name.c_str())) {
            write_waiting(u, name.c_str());
            continue;
        }
        // No index for the group (a refused name): its lines have no place.
        mutex_lock lock(&overview_mutex, FLUSH_OVERVIEW_TIMEOUT);
        auto it = lock.ok() ? pending.find(std::string_view(name)) : pending.end();
        if (it != pending.end() && !it->second.writing)
            drop_pending(it);
    }
    return 0;
}

// --- reading ---------------------------------------------------------------------

// Where the lines of a range go: each(ctx, number, line or field, stored),
// stored as walk_overrange tells it. The line's bytes are the caller's only
// during the call.
struct line_sink {
    void (*each)(void *ctx, int32_t number, std::string_view line, size_t stored);
    void *ctx;
    int n;                             // 0 the whole line, else the field
    overview_runs runs = nullptr;      // runs of stored lines, as walk_overrange says
    int count = 0;
    void put_run(const char *text, const uint32_t *lens, size_t k)
    {
        if (k > 0) {
            runs(ctx, text, lens, k);
            count += (int)k;
        }
    }
    void put(int32_t number, const char *line, size_t len, size_t stored = 0)
    {
        if (n > 0)
            each(ctx, number, overitem_view(line, len, n), 0);
        else
            each(ctx, number, std::string_view(line, len), stored);
        count++;
    }
    void put(int32_t number, const char *line) { put(number, line, strlen(line)); }
};

// skip, the length of a stored line's "number TAB" at p, when the number is
// written there as std::to_chars writes it (no leading zero), else 0.
static size_t plain_number(const char *p, size_t skip)
{
    return p[0] != '0' || skip == 2 ? skip : 0;
}

// The text of an article number as std::to_chars writes it, kept from line
// to line: the next number's text is the last one's counted up, as a range's
// numbers mostly follow one another.
namespace {
struct number_text {
    int32_t number = -1;
    size_t len = 0;
    char digits[16] = {};
    uint64_t mask = 0;      // the low len bytes of a word (len up to 8)
    void set(int32_t n)
    {
        // Mostly the last digit alone goes up.
        bool follows = number >= 0 && (int64_t)n == (int64_t)number + 1;
        if (follows && digits[len - 1] != '9') {
            digits[len - 1]++;
            number = n;
            return;
        }
        if (follows) {
            size_t k = len;
            while (k > 0 && digits[k - 1] == '9')
                digits[--k] = '0';
            if (k > 0) {
                digits[k - 1]++;
            } else {
                memmove(digits + 1, digits, len++);
                digits[0] = '1';
            }
        } else {
            len = (size_t)(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
        }
        number = n;
        mask = len >= 8 ? ~0ULL : (1ULL << (8 * len)) - 1;
    }
    // The length of "number TAB" when the len bytes at p begin so, else 0.
    size_t prefix_of(const char *p, size_t n) const
    {
        if (len >= n || p[len] != '\t')
            return 0;
        if (std::endian::native == std::endian::little && len <= 8 && n >= 8) {
            // The first eight bytes at once, the number's in the low ones.
            uint64_t a, b;
            memcpy(&a, p, 8);
            memcpy(&b, digits, 8);
            return ((a ^ b) & mask) == 0 ? len + 1 : 0;
        }
        return memcmp(p, digits, len) == 0 ? len + 1 : 0;
    }
};

// The run of stored lines under way in a span: the first one's place, the
// lines, and their lengths.
struct span_run {
    size_t at = 0, count = 0;
    uint32_t *lens = nullptr;
};
}

// Takes lines m to j - 1 of a span that holds no NUL (text, have bytes of
// it read, the lines' places from "from" on) into the run while each is
// whole and begun by its number's own text and a TAB, which is what
// read_lines lets into a run; the first line not taken, j when all are.
// Kept apart so that its loop has the registers to itself.
__attribute__((noinline)) static size_t take_run(const group_line *at, size_t m, size_t j,
                                                 uint64_t from, const char *text, size_t have,
                                                 number_text &want, span_run &run)
{
    // Copies in locals, which no store through a pointer can change.
    number_text w = want;
    size_t first = run.at, count = run.count;
    uint32_t *lens = run.lens;
    for (; m < j; m++) {
        size_t pos = (size_t)(at[m].off - from), len = at[m].len;
        if (!(pos + len < have && text[pos + len] == '\n'))
            break;
        w.set(at[m].number);
        if (w.prefix_of(text + pos, len) == 0)
            break;
        if (count == 0)
            first = pos;
        lens[count++] = (uint32_t)len;
    }
    want = w;
    run.at = first;
    run.count = count;
    return m;
}

// The lines of the group's present articles in lines (as
// groupindex_read_lines gave them) into out; the lines missing from
// ".overview" are made from the articles, appended and placed. renew: so are
// stored lines that are not counted (an older server's), when the article
// gives a counted one. The number of lines made.
static int read_lines(group_in_use &u, const char *group, const std::vector<group_line> &lines,
                      bool renew, line_sink &out)
{
    thread_local std::string span;
    thread_local std::vector<uint32_t> run_lens;   // the lines of the run under way
    const group_line *at = lines.data();
    size_t count = lines.size();
    bool use_runs = out.runs && out.n <= 0 && !renew;
    number_text want;                        // the text of the line's number
    std::vector<int32_t> made_numbers;
    std::vector<std::string> made;            // the line of each made article
    int fd = file_fd(u.file, false);
    char buf[OVERLINE_SIZE];
    auto make = [&](int32_t number, const char *stored) {
        if (over_trace)
            ksyslog(LOG_DEBUG, "Fake overview %s:%ld", group, (long)number);
        make_overline(group, number, buf);
        // A stored line stays when its article cannot count better.
        if (stored && !overline_counted(buf)) {
            out.put(number, stored);
            return;
        }
        made_numbers.push_back(number);
        made.emplace_back(buf);
        out.put(number, buf);
    };
    for (size_t i = 0; i < count;) {
        if (at[i].len == 0 || fd < 0) {
            make(at[i].number, nullptr);
            i++;
            continue;
        }
        // A run of lines that lie one after the other is read at once.
        size_t j = i + 1;
        uint64_t from = at[i].off, to = from + at[i].len + 1;
        while (j < count && at[j].len > 0 && at[j].off == to &&
               to + at[j].len + 1 - from <= SPAN_MAX) {
            to += at[j].len + 1;
            j++;
        }
        // Room for a usual range at once: a buffer grown bit by bit would
        // move to fresh memory at each step, whose first touch is dear.
        if (span.capacity() < SPAN_KEPT)
            span.reserve(SPAN_KEPT);
        span.resize((size_t)(to - from));
        long got = read_all(fd, span.data(), span.size(), (long)from);
        size_t have = got > 0 ? (size_t)got : 0;
        // Each line is looked at for a NUL only when the span holds one.
        bool nul = memchr(span.data(), '\0', have) != nullptr;
        if (use_runs && run_lens.size() < j - i)
            run_lens.resize(j - i);
        size_t run_at = 0, run_count = 0;     // the run's first line in span, its lines
        // Locals the compiler keeps in registers over the stores of the loop.
        char *text = span.data();
        uint32_t *lens = run_lens.data();
        for (size_t m = i; m < j; m++) {
            if (use_runs && !nul) {
                span_run run{run_at, run_count, lens};
                m = take_run(at, m, j, from, text, have, want, run);
                run_at = run.at;
                run_count = run.count;
                if (m == j)
                    break;
            }
            size_t pos = (size_t)(at[m].off - from), len = at[m].len;
            int32_t number = 0;
            size_t skip = 0;
            // The place must still hold this article's whole line: a file
            // changed behind the index (or zeros a lost write left) gives
            // the line made anew. Its number is nearly always written as
            // to_chars writes it, which is compared first.
            bool whole = pos + len < have && text[pos + len] == '\n';
            if (whole) {
                want.set(at[m].number);
                skip = want.prefix_of(text + pos, len);
                number = at[m].number;
            }
            if (whole && skip == 0)
                skip = overview_line_number(text + pos, len, &number);
            if (skip > 0 && number == at[m].number &&
                !(nul && memchr(text + pos, '\0', len))) {
                if (use_runs && plain_number(text + pos, skip) > 0) {
                    // The lines of a span lie one after the other.
                    if (run_count == 0)
                        run_at = pos;
                    lens[run_count++] = (uint32_t)len;
                    continue;
                }
                out.put_run(text + run_at, lens, run_count);
                run_count = 0;
                text[pos + len] = '\0';
                const char *line = text + pos + skip;
                if (renew && !overline_counted(line))
                    make(number, line);
                else
                    out.put(number, line, len - skip, plain_number(text + pos, skip));
            } else {
                out.put_run(text + run_at, lens, run_count);
                run_count = 0;
                make(at[m].number, nullptr);
            }
        }
        // The span is read over for the next lines.
        out.put_run(text + run_at, lens, run_count);
        i = j;
    }
    if (span.capacity() > SPAN_KEPT)
        std::string().swap(span);
    if (made.empty())
        return 0;
    std::vector<std::pair<int32_t, const char *>> to_store;
    to_store.reserve(made.size());
    for (size_t i = 0; i < made.size(); i++)
        to_store.push_back({made_numbers[i], made[i].c_str()});
    std::lock_guard<std::mutex> appending(u.file->append_lock);
    store_lines(u, group, to_store);
    return (int)made.size();
}

// The lines of group from first to last (at most max) into out; *made gets
// the number of lines made now (renew as read_lines takes it), *next the
// first article left for another call (0 none). -1 when the group's index
// cannot be had.
static int range_lines(const char *group, long first, long last, int max, bool renew,
                       line_sink &out, int32_t *next, int *made)
{
    *made = 0;
    *next = 0;
    group_in_use u;
    if (!u.open(group))
        return -1;
    place_waiting(u, group);
    thread_local std::vector<group_line> lines;
    int count = groupindex_read_lines(u.index, first, last, max, &lines, next);
    if (count > 0)
        *made = read_lines(u, group, lines, renew, out);
    return count < 0 ? -1 : out.count;
}

// A sink that copies each line into a range.
static void add_line(void *ctx, int32_t number, std::string_view line, size_t)
{
    overview_range *out = (overview_range *)ctx;
    out->numbers.push_back(number);
    out->starts.push_back((uint32_t)out->text.size());
    out->text.append(line.data(), line.size()).append(1, '\0');
}

static int range_into(const char *group, long first, long last, int n, int max, bool renew,
                      overview_range *out, int *made)
{
    out->numbers.clear();
    out->starts.clear();
    out->text.clear();
    if (out->text.capacity() < SPAN_KEPT)
        out->text.reserve(SPAN_KEPT);
    line_sink sink{add_line, out, n};
    return range_lines(group, first, last, max, renew, sink, &out->next, made);
}

// --- operations ---------------------------------------------------------------------

int init_overview(const char *fmtfile, const char *missing, long long budget)
{
    if (over_trace)
        ksyslog(LOG_DEBUG, "Init overview for %s", get_newsdir());
    overview_mutex = create_mutex();
    if (overview_mutex == -1)
        return -1;
    pending_max = budget > 0 ? (size_t)(budget / 2) : (size_t)2 << 20;
    init_overviewfmt(fmtfile, missing, "(none)");
    return 0;
}

void exit_overview()
{
    if (overview_mutex == -1)
        return;
    flush_overview();
    destroy_mutex(overview_mutex);
    overview_mutex = -1;
}

int flush_overview()
{
    int rc = write_all_waiting();
    close_idle_files();
    return rc;
}

int get_overrange(const char *group, long first, long last, int n, int max, overview_range *out)
{
    int made = 0;
    return range_into(group, first, last, n, max, false, out, &made);
}

int walk_overrange(const char *group, long first, long last, int n, int max,
                   void (*each)(void *ctx, int32_t number, std::string_view line, size_t stored),
                   void *ctx, int32_t *next, overview_runs runs)
{
    int made = 0;
    line_sink sink{each, ctx, n, runs};
    return range_lines(group, first, last, max, false, sink, next, &made);
}

int renew_overrange(const char *group, long first, long last, int max, overview_range *out)
{
    int made = 0;
    if (range_into(group, first, last, 0, max, true, out, &made) < 0)
        return -1;
    return made;
}

int stale_overview(const char *group)
{
    group_in_use u;
    if (!u.open(group))
        return -1;
    place_waiting(u, group);
    // Lines are only ever appended: the line that lies first in the file is
    // the oldest, and when it is counted every later one is too.
    std::vector<group_line> lines;
    group_line oldest{0, 0, 0, 0};
    int32_t next = 0;
    int rc = 0;
    for (long from = 1; from != 0 && rc == 0; from = next) {
        if (groupindex_read_lines(u.index, from, INT32_MAX, STALE_STEP, &lines, &next) < 0)
            rc = -1;
        for (const group_line &l : lines)
            if (l.len > 0 && (oldest.len == 0 || l.off < oldest.off))
                oldest = l;
    }
    int fd = rc == 0 && oldest.len > 0 ? file_fd(u.file, false) : -1;
    if (fd >= 0) {
        std::string text(oldest.len, '\0');
        int32_t number = 0;
        size_t skip = 0;
        if (read_all(fd, text.data(), text.size(), (long)oldest.off) == (long)text.size() &&
            (skip = overview_line_number(text.data(), text.size(), &number)) > 0 &&
            number == oldest.number)
            rc = overline_counted(text.c_str() + skip) ? 0 : 1;
    }
    return rc;
}

int filed_overview(const char *group, long number, const char *line)
{
    if (!line)
        return 0;
    bool this_group = false, every_group = false;
    {
        mutex_lock lock(&overview_mutex, FILED_OVERVIEW_TIMEOUT);
        if (!lock.ok())
            return -1;
        try {
            pending_group &pg = pending.try_emplace(group).first->second;
            size_t len = strlen(line) + 1;
            pg.lines.push_back({(int32_t)number, (uint32_t)pg.text.size()});
            pg.text.append(line, len);
            pending_bytes += len;
            pending_groups = pending.size();
            this_group = pg.lines.size() >= PENDING_GROUP_LINES;
            every_group = pending_bytes > pending_max;
        } catch (const std::bad_alloc &) {
            ksyslog(LOG_ERR, "Out of memory for an overview line of %s", group);
        }
    }
    if (every_group) {
        write_all_waiting();
    } else if (this_group) {
        group_in_use u;
        if (u.open(group))
            write_waiting(u, group);
    }
    return 0;
}

// The article's file goes, the stores below forget it, and its waiting line goes.
int removed_overview(const char *group, long number, spool_removal how)
{
    removed_active(group, (int32_t)number, how);
    if (pending_groups.load() == 0)
        return 0;
    mutex_lock lock(&overview_mutex, REMOVED_OVERVIEW_TIMEOUT);
    if (!lock.ok())
        return -1;
    auto it = pending.find(std::string_view(group));
    if (it == pending.end())
        return 0;
    auto &v = it->second.lines;     // its text stays until the group's lines go
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i].first == number) {
            v.erase(v.begin() + (long)i);
            break;
        }
    }
    if (v.empty() && !it->second.writing)
        drop_pending(it);
    return 0;
}


int debug_overview(int on)
{
    over_trace = on;
    debug_overviewfmt(on);
    debug_groupindex(on);
    return on;
}
