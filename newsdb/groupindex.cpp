// Group index: the table of open groups, each with its index file
// (groupfile.h). table_lock guards the table and its list (shared to find a
// group, exclusive to add or drop one) and is held for no file access; each
// group's own lock guards its index (exclusive to change it, shared to read
// it), and its state is written under that lock and read without it; a
// removal takes the article's file away (spool.h) under it, between the two
// writes of its change. A missing or damaged index is made again from a
// listing (grouplisting.h) that holds no lock, and after an unclean stop a
// group's first open drops the entries whose file is not in a listing of its
// directory; filings and removals meanwhile wait in the group's side list
// and join the index when it is done. Callers: active store, overview store,
// reader commands, the overview synchroniser, linger and control (flush),
// start-up, shut-down.
#include "newsdb/groupindex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "newsdb/grouplisting.h"
#include "newsdb/spool.h"
#include "support/platform.h"
#include "support/sizes.h"

constexpr char INDEX_FILE[] = "/.index";
constexpr char OVERVIEW_FILE[] = "/.overview";

// --- Open groups -------------------------------------------------------------------

enum group_state {
    G_NEW,        // index not looked at yet (or the last attempt failed)
    G_OPENING,    // a thread opens the index
    G_BUILDING,   // a thread lists the directory to make the index
    G_READY,      // file describes the index (file.fd -1: no articles, no file yet)
    G_REFUSED,    // the name makes no path: a group without articles
};

// A change that came while the index was being made.
struct side_change {
    gfile_change kind;    // GFILE_NONE: a line's place
    group_line line;      // number, arrival; the place for GFILE_NONE
};

struct group_handle {
    std::string name;
    std::string over_path;          // its ".overview", which the listing reads
    gfile file;                     // the index (its path set when the name makes one)
    std::atomic<group_state> state{G_NEW};   // written under lock, read without
    std::vector<side_change> side;
    bool verifying = false;         // a listing is being compared with the index
    std::vector<int32_t> touched;   // articles filed or removed meanwhile
    std::shared_mutex lock;         // file, state, side, verifying, touched and the index file
    std::mutex build_lock;          // held by the thread that opens or makes the index
    std::atomic<int> users{0};      // calls using the group: it stays in the table
    std::atomic<bool> recent{true}; // used since the list was last walked
    group_handle *prev = nullptr;   // added later (under table_lock)
    group_handle *next = nullptr;
};

static std::string index_root;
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

// After an unclean stop, the groups whose entries were checked against their
// directory in this run (each at its first open), under checked_lock (taken
// with no other lock held, and nothing taken under it).
static std::atomic<bool> check_files{false};
static std::mutex checked_lock;
static std::unordered_set<std::string> checked;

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

static void free_handle(group_handle *h)
{
    gfile_close(&h->file);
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

char *groupindex_dir(char *dest, const char *group)
{
    return group2path(dest, index_root.c_str(), group);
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
        if (groupindex_dir(dir, group)) {
            h->file.path = std::string(dir) + INDEX_FILE;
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

// The group's entry with one more user, or NULL (the table is not open, no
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

// --- Opening and making an index --------------------------------------------------------

// Removes the file of the group's article n as how says: true when it is gone
// (or was not there), false when it is still there.
static bool remove_file(const std::string &group, int32_t n, spool_removal how)
{
    return spool_remove(spool_ref{group, n}, how) == 0 || errno == ENOENT;
}

// True when the group's entries are to be checked against its directory:
// after an unclean stop, at its first open in the run.
static bool check_due(const std::string &group)
{
    if (!check_files.load())
        return false;
    std::lock_guard<std::mutex> g(checked_lock);
    try {
        return checked.insert(group).second;
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory");
        return false;
    }
}

// 1 opened (state ready), 2 opened, its entries to be checked against its
// directory (state building), 0 the index must be made (*keep_top: the
// highest article of the damaged one it replaces), -1 a failure (logged).
static int open_index(group_handle *h, int32_t *keep_top)
{
    gfile opened;
    opened.path = h->file.path;
    bool damaged = false;
    const std::string &group = h->name;
    int rc = gfile_open(&opened, &damaged, [&group](int32_t n) {
        ksyslog(LOG_NOTICE, "Removal of %s:%ld cut short, finished", group.c_str(), (long)n);
        return remove_file(group, n, spool_removal::now_logged);
    });
    *keep_top = opened.top;
    if (damaged)
        ksyslog(LOG_WARNING, "Index of %s damaged, made again from its directory",
                h->name.c_str());
    if (rc != 1)
        return rc;
    bool check = check_due(h->name);
    std::unique_lock<std::shared_mutex> w(h->lock);
    h->file = opened;
    h->side.clear();
    h->state = check ? G_BUILDING : G_READY;
    return check ? 2 : 1;
}

// Applies the changes that waited in the side list to the index; the caller
// holds the group's lock exclusively.
static void apply_side(group_handle *h)
{
    for (const side_change &c : h->side) {
        if (c.kind == GFILE_FILED)
            gfile_filed(&h->file, c.line.number, (long)c.line.arrival);
        else if (c.kind == GFILE_REMOVED)
            gfile_removed(&h->file, c.line.number);
        else
            gfile_set_lines(&h->file, &c.line, 1);
    }
    h->side.clear();
}

// The check of a group's first open after an unclean stop: the entries of
// articles whose file is not in one listing of the group's directory are
// dropped (a kill may have come between a file's going and its entry's).
// The listing and the read of the entries hold no lock: while the state is
// building no other thread touches the index, readers wait for the open to
// end, and filings and removals wait in the side list (an article they name
// is theirs). Then the index is ready.
static void drop_gone_entries(group_handle *h)
{
    std::vector<int32_t> files, present, waiting;
    bool listed = false;
    try {
        listed = (list_groupnumbers(h->name.c_str(), &files) == 0 || errno == ENOENT) &&
                 gfile_present(&h->file, &present) == 0;
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory listing %s", h->name.c_str());
    }
    std::unique_lock<std::shared_mutex> w(h->lock);
    int dropped = 0;
    try {
        for (const side_change &c : h->side)
            waiting.push_back(c.line.number);
        std::sort(waiting.begin(), waiting.end());
        for (size_t i = 0; listed && i < present.size(); i++) {
            int32_t n = present[i];
            if (!std::binary_search(files.begin(), files.end(), n) &&
                !std::binary_search(waiting.begin(), waiting.end(), n) &&
                gfile_removed(&h->file, n) >= 0)
                dropped++;
        }
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory checking %s", h->name.c_str());
    }
    apply_side(h);
    h->state = G_READY;
    w.unlock();
    if (dropped > 0)
        ksyslog(LOG_NOTICE, "Index of %s: %d entr%s whose file is gone dropped", h->name.c_str(),
                dropped, dropped == 1 ? "y" : "ies");
}

// Makes the index from a listing of the group's directory and the lines of
// its ".overview", keeping room for the entry of keep_top (so that numbers
// go on above it). No lock is held while the directory is read: the changes
// that come meanwhile wait in the side list and are applied, under the
// group's lock, to the new index before it takes the old one's name.
static void build_index(group_handle *h, int32_t keep_top)
{
    {
        std::unique_lock<std::shared_mutex> w(h->lock);
        h->state = G_BUILDING;
        h->side.clear();
    }
    auto started = std::chrono::steady_clock::now();
    std::string temp = h->file.path + ".tmp";
    gfile made;
    made.path = temp;
    int rc = grouplisting_make(h->name.c_str(), h->over_path, keep_top, &made);
    std::unique_lock<std::shared_mutex> w(h->lock);
    if (rc < 0) {
        h->state = G_NEW;     // the next use tries again
        return;
    }
    const std::string index_path = h->file.path;
    if (rc == 0 && unlink(index_path.c_str()) != 0 && errno != ENOENT)
        ksyslog(LOG_ERR, "%s: %s", index_path.c_str(), strerror(errno));
    h->file = rc == 1 ? made : gfile{};
    h->file.path = index_path;
    h->state = G_READY;
    apply_side(h);
    if (h->file.fd >= 0 && rc == 1 && rename(temp.c_str(), index_path.c_str()) != 0) {
        ksyslog(LOG_ERR, "%s: %s", index_path.c_str(), strerror(errno));
        close(h->file.fd);
        unlink(temp.c_str());
        h->file = gfile{};
        h->file.path = index_path;
        h->state = G_NEW;
        return;
    }
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started).count();
    TRACE("Found %d articles in %s", h->file.hdr.count, h->name.c_str());
    if (h->file.hdr.count > 0)
        ksyslog(LOG_INFO, "Index of %s made from its directory: %d articles in %ld ms",
                h->name.c_str(), h->file.hdr.count, ms);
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
        int32_t keep_top = 0;
        int rc = open_index(h, &keep_top);
        if (rc == 2) {
            drop_gone_entries(h);
        } else if (rc == 0) {
            build_index(h, keep_top);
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

// Runs fn(index) under the group's shared lock on a ready entry (nullptr for
// a group whose name makes no path): fn's result, or fail when the entry
// cannot be had.
template <class R, class F> static R with_group(const char *group, R fail, F fn)
{
    group_handle *h = ready_handle(group);
    if (!h)
        return fail;
    R result;
    {
        std::shared_lock<std::shared_mutex> r(h->lock);
        result = h->state == G_READY ? fn(&h->file) : fn(nullptr);
    }
    release(h);
    return result;
}

// --- Operations ----------------------------------------------------------------------------

int init_groupindex(const char *overroot, long long budget)
{
    TRACE("Init cache below %s", get_newsdir());
    index_root = overroot ? overroot : get_newsdir();
    // Each open group may hold two descriptors (its index and, in the
    // overview store, its ".overview"): leave most of the process's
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

size_t groupindex_open_limit() { return open_limit; }

static void close_idle(size_t keep)
{
    std::vector<group_handle *> victims;
    {
        std::unique_lock<std::shared_mutex> w(table_lock);
        take_idle(keep, &victims);
    }
    free_all(victims);
}

void exit_groupindex()
{
    if (!table_open.exchange(false))
        return;
    close_idle(0);
    check_files = false;
    std::lock_guard<std::mutex> g(checked_lock);
    checked.clear();
}

void groupindex_check_files()
{
    check_files = true;
}

void flush_groupindex()
{
    if (!table_open.load())
        return;
    TRACE("Flush directory cache");
    close_idle(0);
}

int groupindex_numbers(const char *group, int32_t **numbers)
{
    return with_group(group, -1, [numbers](const gfile *f) -> int {
        if (!f || f->hdr.count == 0)
            return 0;
        std::vector<int32_t> present;
        if (f->fd < 0 || gfile_present(f, &present) < 0)
            return -1;
        size_t n = std::min(present.size(), (size_t)f->hdr.count);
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

int groupindex_info(const char *group, int32_t *first, int32_t *last, int32_t *top)
{
    return with_group(group, -1, [first, last, top](const gfile *f) -> int {
        if (top)
            *top = f ? f->top : 0;
        if (!f || f->hdr.count == 0)
            return 0;
        if (first)
            *first = f->hdr.low;
        if (last)
            *last = f->hdr.high;
        return f->hdr.count;
    });
}

int32_t groupindex_prev(const char *group, int32_t n)
{
    return with_group(group, (int32_t)0, [n](const gfile *f) -> int32_t {
        if (!f || f->hdr.count == 0)
            return 0;
        if (n <= 0)
            return f->hdr.high;
        if (n <= f->hdr.low)
            return 0;
        int32_t r = gfile_find_present(f, std::min(n - 1, f->hdr.high), f->hdr.low, -1);
        return r > 0 ? r : 0;
    });
}

int32_t groupindex_next(const char *group, int32_t n)
{
    return with_group(group, (int32_t)0, [n](const gfile *f) -> int32_t {
        if (!f || f->hdr.count == 0 || n >= f->hdr.high)
            return 0;
        int32_t r = gfile_find_present(f, std::max(n + 1, f->hdr.low), f->hdr.high, 1);
        return r > 0 ? r : 0;
    });
}

// A filing or removal: applied to the index under the group's exclusive lock,
// or kept in the side list while the index is being made. A removal removes
// the article's file (as how says) within the index's change, so that a kill
// between the two is finished at the next open; its file goes in any case.
static int change_group(const char *group, gfile_change kind, int32_t number, long arrival,
                        spool_removal how, int32_t *first, int32_t *last)
{
    bool removal = kind == GFILE_REMOVED, tried = false;
    auto drop_file = [&] {
        tried = true;
        return remove_file(group, number, how);
    };
    group_handle *h = acquire(group);
    if (!h) {
        if (removal)
            drop_file();
        return -1;
    }
    ready_group(h, false);
    int count = -1;
    {
        std::unique_lock<std::shared_mutex> w(h->lock);
        if (h->state == G_BUILDING) {
            // The listing may have seen the file: the change follows it.
            if (removal)
                drop_file();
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
            count = !removal ? gfile_filed(&h->file, number, arrival)
                             : gfile_removed(&h->file, number, drop_file);
            if (count > 0) {
                if (first)
                    *first = h->file.hdr.low;
                if (last)
                    *last = h->file.hdr.high;
            }
        } else if (h->state == G_REFUSED) {
            count = 0;
        }
        // An article the index does not hold (or one it could not be told
        // of) loses its file all the same.
        if (removal && !tried)
            drop_file();
    }
    release(h);
    return count;
}

int groupindex_filed(const char *group, int32_t number, long arrival, int32_t *first,
                     int32_t *last)
{
    return change_group(group, GFILE_FILED, number, arrival, spool_removal::now_logged, first,
                        last);
}

int groupindex_remove(const char *group, int32_t number, spool_removal how, int32_t *first,
                      int32_t *last)
{
    return change_group(group, GFILE_REMOVED, number, 0, how, first, last);
}

int32_t groupindex_highest_file(const char *group, int32_t from)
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

int groupindex_verify(const char *group)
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
            rc = gfile_present(&h->file, &indexed);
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
                    if (!touched(indexed[j]) && gfile_removed(&h->file, indexed[j]) >= 0)
                        changes++;
                    j++;
                }
                if (j < indexed.size() && indexed[j] == n)
                    j++;
                else if (!touched(n) && gfile_filed(&h->file, n, mtime, GFILE_FILETIME) >= 0)
                    changes++;
            }
            for (; j < indexed.size(); j++)
                if (!touched(indexed[j]) && gfile_removed(&h->file, indexed[j]) >= 0)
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

group_handle *groupindex_open(const char *group)
{
    return ready_handle(group);
}

void groupindex_close(group_handle *g)
{
    if (g)
        release(g);
}

int groupindex_read_lines(group_handle *h, long first, long last, int most,
                          std::vector<group_line> *out, int32_t *next)
{
    std::shared_lock<std::shared_mutex> r(h->lock);
    if (h->state != G_READY) {
        out->clear();
        *next = 0;
        return 0;
    }
    return gfile_lines(&h->file, first, last, most, out, next);
}

int groupindex_lines(const char *group, long first, long last, int most,
                     std::vector<group_line> *out, int32_t *next)
{
    group_handle *h = ready_handle(group);
    if (!h)
        return -1;
    int n = groupindex_read_lines(h, first, last, most, out, next);
    release(h);
    return n;
}

int groupindex_set_lines(group_handle *h, const group_line *lines, size_t n)
{
    std::unique_lock<std::shared_mutex> w(h->lock);
    if (h->state == G_BUILDING) {
        try {
            for (size_t i = 0; i < n; i++)
                h->side.push_back(side_change{GFILE_NONE, lines[i]});
        } catch (const std::bad_alloc &) {
            ksyslog(LOG_ERR, "Out of memory");
            return -1;
        }
        return 0;
    }
    return h->state == G_READY ? gfile_set_lines(&h->file, lines, n) : 0;
}

int groupindex_since(const char *group, long since, std::vector<int32_t> *out)
{
    out->clear();
    return with_group(group, -1, [since, out](const gfile *f) -> int {
        return f ? gfile_since(f, since, out) : 0;
    });
}

int debug_groupindex(int on)
{
    trace = on != 0;
    return trace;
}
