// Directory cache: a most-recently-used list of group entries, each holding the
// ascending article numbers of a group directory (one scan, then the filed and
// removed articles). All reading and updating of the list happens under
// dircache_mutex, the directory scan of a new entry included. Callers: active
// store, overview cache, reader commands, linger and control (flush), shutdown.
#include "newsdb/dircache.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "support/files.h"
#include "support/platform.h"

struct dircache_entry {
    dircache_entry *next;  // less recently used; null at the tail
    dircache_entry *prev;  // more recently used; null at the head
    std::string name;
    int32_t count;
    int32_t *numbers;      // malloc'd (scan_groupdir, then grown here); null when count is 0
    int32_t capacity;      // slots of numbers
};

static std::string cache_newsdir;
static int max_entries = DIRCACHE_ENTRIES;
static int num_entries;
static dircache_entry *head, *tail;
static mutex_handle dircache_mutex = -1;
static int trace;

constexpr long FLUSH_TIMEOUT = 30240;
constexpr long GROUPDIR_TIMEOUT = 30338;
constexpr long GROUPINFO_TIMEOUT = 30300;
constexpr long PREVART_TIMEOUT = 30415;
constexpr long NEXTART_TIMEOUT = 30375;
constexpr long FILED_TIMEOUT = 30452;
constexpr long REMOVED_TIMEOUT = 30467;

#define TRACE(...)                  \
    do {                            \
        if (trace)                  \
            ksyslog(LOG_DEBUG, __VA_ARGS__); \
    } while (0)

static void free_entry(dircache_entry *e)
{
    free(e->numbers);
    delete e;
}

// Makes an entry from a scan of the group directory; null when out of memory.
static dircache_entry *new_dircache_entry(const char *group)
{
    dircache_entry *e = nullptr;
    try {
        e = new dircache_entry{};
        e->name = group;
    } catch (const std::bad_alloc &) {
        delete e;
        ksyslog(LOG_ERR, "Out of memory");
        return nullptr;
    }
    int cap = 0;
    e->count = scan_groupdir(group, cache_newsdir.c_str(), &e->numbers, &cap);
    if (e->count <= 0) {
        e->count = 0;
        free(e->numbers);
        e->numbers = nullptr;
        cap = 0;
    }
    e->capacity = cap > e->count ? cap : e->count;
    TRACE("Found %d articles in %s", e->count, group);
    return e;
}

// Takes e out of the list (the number of entries is the caller's).
static void unlink_entry(dircache_entry *e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        tail = e->prev;
}

static void push_head(dircache_entry *e)
{
    e->prev = nullptr;
    e->next = head;
    if (head)
        head->prev = e;
    head = e;
    if (!tail)
        tail = e;
}

// Finds or makes the group's entry and makes it the head. Caller holds the
// lock. Null only when a new entry cannot be allocated.
static dircache_entry *get_dircache_entry(const char *group)
{
    if (!head) {
        TRACE("First dircache entry %s", group);
        dircache_entry *e = new_dircache_entry(group);
        if (e) {
            push_head(e);
            num_entries = 1;
        }
        return e;
    }
    if (head->name == group) {
        TRACE("Hit recent dircache entry %s", group);
        return head;
    }
    for (dircache_entry *e = head->next; e; e = e->next) {
        if (e->name != group)
            continue;
        unlink_entry(e);
        push_head(e);
        TRACE("Hit dircache entry %s", group);
        return e;
    }
    if (num_entries >= max_entries && tail) {
        dircache_entry *old = tail;
        TRACE("Remove %s from dircache", old->name.c_str());
        unlink_entry(old);
        num_entries--;
        free_entry(old);
    }
    TRACE("Add %s to dircache", group);
    dircache_entry *e = new_dircache_entry(group);
    if (e) {
        push_head(e);
        num_entries++;
    }
    return e;
}

static int entry_info(const dircache_entry *e, int32_t *first, int32_t *last)
{
    if (e->count > 0) {
        if (first)
            *first = e->numbers[0];
        if (last)
            *last = e->numbers[e->count - 1];
    }
    return e->count;
}

int init_dircache(const char *newsdir, int max)
{
    TRACE("Init cache for %d entries below %s", max, newsdir);
    cache_newsdir = newsdir ? newsdir : "";
    max_entries = max > 0 ? max : 1;
    dircache_mutex = create_mutex();
    return dircache_mutex == -1 ? -1 : 0;
}

void exit_dircache()
{
    if (dircache_mutex == -1)
        return;
    flush_dircache();
    destroy_mutex(dircache_mutex);
    dircache_mutex = -1;
}

void flush_dircache()
{
    if (dircache_mutex == -1)
        return;
    TRACE("Flush directory cache");
    mutex_lock lock(&dircache_mutex, FLUSH_TIMEOUT);
    if (!lock.ok())
        return;
    while (head) {
        dircache_entry *e = head;
        head = e->next;
        free_entry(e);
    }
    tail = nullptr;
    num_entries = 0;
}

int query_groupdir(const char *group, int32_t **numbers)
{
    mutex_lock lock(&dircache_mutex, GROUPDIR_TIMEOUT);
    if (!lock.ok())
        return -1;
    dircache_entry *e = get_dircache_entry(group);
    if (!e)
        return -1;
    if (e->count > 0) {
        int32_t *copy = (int32_t *)malloc(sizeof(int32_t) * e->count);
        if (!copy) {
            ksyslog(LOG_ERR, "Out of memory");
            return -1;
        }
        memcpy(copy, e->numbers, sizeof(int32_t) * e->count);
        *numbers = copy;
    }
    return e->count;
}

int query_groupinfo(const char *group, int32_t *first, int32_t *last)
{
    mutex_lock lock(&dircache_mutex, GROUPINFO_TIMEOUT);
    if (!lock.ok())
        return -1;
    dircache_entry *e = get_dircache_entry(group);
    return e ? entry_info(e, first, last) : -1;
}

// The cached entry of the group, without a scan and without a change of
// order (filing is no use of the group by a reader). Caller holds the lock.
static dircache_entry *cached_entry(const char *group)
{
    for (dircache_entry *e = head; e; e = e->next)
        if (e->name == group)
            return e;
    return nullptr;
}

// Index of the first number not below n.
static int32_t lower_bound(const dircache_entry *e, int32_t n)
{
    int32_t lo = 0, hi = e->count;
    // Articles are filed in ascending order nearly always: try the end first.
    if (hi > 0 && e->numbers[hi - 1] < n)
        return hi;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (e->numbers[mid] < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Adds number to the entry, or takes it out: false when the entry had to be
// dropped (no memory to grow it), so that the next query lists the directory.
static bool change_entry(dircache_entry *e, int32_t number, bool filed)
{
    int32_t i = lower_bound(e, number);
    bool present = i < e->count && e->numbers[i] == number;
    if (!filed) {
        if (present) {
            memmove(e->numbers + i, e->numbers + i + 1,
                    sizeof(int32_t) * (size_t)(e->count - i - 1));
            e->count--;
        }
        return true;
    }
    if (present)
        return true;
    if (e->count == e->capacity) {
        int32_t cap = e->capacity < 16 ? 16 : e->capacity + e->capacity / 2;
        int32_t *grown = (int32_t *)realloc(e->numbers, sizeof(int32_t) * (size_t)cap);
        if (!grown) {
            ksyslog(LOG_ERR, "Out of memory");
            unlink_entry(e);
            num_entries--;
            free_entry(e);
            return false;
        }
        e->numbers = grown;
        e->capacity = cap;
    }
    memmove(e->numbers + i + 1, e->numbers + i, sizeof(int32_t) * (size_t)(e->count - i));
    e->numbers[i] = number;
    e->count++;
    return true;
}

static int change_groupdir(const char *group, int32_t number, bool filed, int32_t *first,
                           int32_t *last)
{
    mutex_lock lock(&dircache_mutex, filed ? FILED_TIMEOUT : REMOVED_TIMEOUT);
    if (!lock.ok())
        return -1;
    dircache_entry *e = cached_entry(group);
    if (!e || !change_entry(e, number, filed))
        return -1;
    return entry_info(e, first, last);
}

int filed_groupdir(const char *group, int32_t number, int32_t *first, int32_t *last)
{
    return change_groupdir(group, number, true, first, last);
}

int removed_groupdir(const char *group, int32_t number, int32_t *first, int32_t *last)
{
    return change_groupdir(group, number, false, first, last);
}

int32_t query_prevart(const char *group, int32_t n)
{
    mutex_lock lock(&dircache_mutex, PREVART_TIMEOUT);
    if (!lock.ok())
        return 0;
    dircache_entry *e = get_dircache_entry(group);
    if (!e || e->count <= 0)
        return 0;
    if (n <= 0)
        return e->numbers[e->count - 1];
    for (int i = e->count - 1; i >= 0; i--)
        if (e->numbers[i] < n)
            return e->numbers[i];
    return 0;
}

int32_t query_nextart(const char *group, int32_t n)
{
    mutex_lock lock(&dircache_mutex, NEXTART_TIMEOUT);
    if (!lock.ok())
        return 0;
    dircache_entry *e = get_dircache_entry(group);
    if (!e)
        return 0;
    for (int i = 0; i < e->count; i++)
        if (e->numbers[i] > n)
            return e->numbers[i];
    return 0;
}

int debug_dircache(int on)
{
    trace = on != 0;
    return trace;
}
