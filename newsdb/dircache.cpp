// Directory cache: a most-recently-used list of group entries, each holding the
// ascending article numbers that one scan of the group directory found. All
// reading and updating of the list happens under dircache_mutex, including the
// directory scan of a new entry. Callers: active store, overview cache, reader
// commands, linger thread and control channel (flush), shutdown (exit).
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
    int32_t *numbers;      // malloc'd by scan_groupdir; null when count is 0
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

#define TRACE(...)                  \
    do {                            \
        if (trace)                  \
            ksyslog(7, __VA_ARGS__); \
    } while (0)

static void free_entry(dircache_entry *e)
{
    free(e->numbers);
    delete e;
}

// Makes an entry from a scan of the group directory; null when out of memory.
static dircache_entry *new_dircache_entry(const char *group)
{
    dircache_entry *e = new (std::nothrow) dircache_entry{};
    if (!e) {
        ksyslog(3, "Out of memory");
        return nullptr;
    }
    try {
        e->name = group;
    } catch (const std::bad_alloc &) {
        delete e;
        ksyslog(3, "Out of memory");
        return nullptr;
    }
    int cap = 0;
    e->count = scan_groupdir(group, cache_newsdir.c_str(), &e->numbers, &cap);
    if (e->count <= 0) {
        e->count = 0;
        free(e->numbers);
        e->numbers = nullptr;
    }
    TRACE("Found %d articles in %s", e->count, group);
    return e;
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
        e->prev->next = e->next;
        if (e->next)
            e->next->prev = e->prev;
        else
            tail = e->prev;
        push_head(e);
        TRACE("Hit dircache entry %s", group);
        return e;
    }
    if (num_entries >= max_entries && tail) {
        dircache_entry *old = tail;
        TRACE("Remove %s from dircache", old->name.c_str());
        tail = old->prev;
        if (tail)
            tail->next = nullptr;
        else
            head = nullptr;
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
            ksyslog(3, "Out of memory");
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
    if (!e)
        return -1;
    if (e->count > 0) {
        if (first)
            *first = e->numbers[0];
        if (last)
            *last = e->numbers[e->count - 1];
    }
    return e->count;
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
