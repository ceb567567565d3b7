// Newest-article cache: file bytes by path in least-recently-used order,
// bounded in bytes, each hit checked with one stat of the path. cache_lock
// guards the table and is held only to look up, insert or drop; the bytes
// are shared, so a reader keeps its copy while an entry goes. Called by the
// article spool's opener and by cancels.
#include "newsdb/artcache.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "support/platform.h"

namespace {
struct cache_entry {
    std::string path;
    std::shared_ptr<const std::string> bytes;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    size_t cost;
};

constexpr size_t ENTRY_OVERHEAD = 256;            // nodes, key and counts of an entry
constexpr long MIN_AVAIL_MB = 64;                 // below this free memory the cache empties
constexpr unsigned long MEMORY_CHECK_MS = 5000;

std::mutex cache_lock;
std::list<cache_entry> lru;                       // most recent first
std::unordered_map<std::string, std::list<cache_entry>::iterator> by_path;
size_t held = 0;
unsigned long memory_checked = 0;
bool memory_short = false;
}

static void drop_entry(std::list<cache_entry>::iterator it)
{
    held -= it->cost;
    by_path.erase(it->path);
    lru.erase(it);
}

static bool same_file(const cache_entry &e, const struct stat &st)
{
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

std::shared_ptr<const std::string> artcache_get(const char *path)
{
    std::shared_ptr<const std::string> bytes;
    cache_entry probe;
    {
        std::lock_guard<std::mutex> g(cache_lock);
        auto f = by_path.find(path);
        if (f == by_path.end())
            return nullptr;
        lru.splice(lru.begin(), lru, f->second);
        probe.dev = f->second->dev;
        probe.ino = f->second->ino;
        probe.size = f->second->size;
        probe.mtime = f->second->mtime;
        bytes = f->second->bytes;
    }
    struct stat st;
    if (stat(path, &st) == 0 && same_file(probe, st))
        return bytes;
    std::lock_guard<std::mutex> g(cache_lock);
    auto f = by_path.find(path);
    if (f != by_path.end() && f->second->bytes == bytes)
        drop_entry(f->second);
    return nullptr;
}

// Free memory in megabytes (MemAvailable), or -1 when it cannot be read.
static long available_mb()
{
    FILE *f = fopen("/proc/meminfo", "re");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "MemAvailable: %ld kB", &kb) == 1)
            break;
    fclose(f);
    return kb < 0 ? -1 : kb / 1024;
}

// The memory check, at most every few seconds; cache_lock held. true while
// memory is short (the cache is then emptied and takes nothing).
static bool short_of_memory()
{
    unsigned long now = ms_count();
    if (memory_checked == 0 || now - memory_checked >= MEMORY_CHECK_MS) {
        memory_checked = now ? now : 1;
        long mb = available_mb();
        memory_short = mb >= 0 && mb < MIN_AVAIL_MB;
        if (memory_short) {
            lru.clear();
            by_path.clear();
            held = 0;
        }
    }
    return memory_short;
}

void artcache_put(const char *path, const std::shared_ptr<const std::string> &bytes,
                  const struct stat &st)
{
    size_t cost = bytes->size() + ENTRY_OVERHEAD + strlen(path);
    if (cost > ARTCACHE_BYTES / 16 || time(nullptr) - st.st_mtim.tv_sec > ARTCACHE_NEW_SECONDS)
        return;
    try {
        std::lock_guard<std::mutex> g(cache_lock);
        if (short_of_memory())
            return;
        auto f = by_path.find(path);
        if (f != by_path.end())
            drop_entry(f->second);
        while (held + cost > ARTCACHE_BYTES && !lru.empty())
            drop_entry(std::prev(lru.end()));
        lru.push_front(cache_entry{path, bytes, st.st_dev, st.st_ino, st.st_size, st.st_mtim, cost});
        try {
            by_path.emplace(lru.front().path, lru.begin());
        } catch (...) {
            lru.pop_front();
            throw;
        }
        held += cost;
    } catch (const std::bad_alloc &) {
        // Nothing is cached; the reader has its bytes.
    }
}

void artcache_drop(const char *path)
{
    std::lock_guard<std::mutex> g(cache_lock);
    auto f = by_path.find(path);
    if (f != by_path.end())
        drop_entry(f->second);
}

void artcache_clear()
{
    std::lock_guard<std::mutex> g(cache_lock);
    lru.clear();
    by_path.clear();
    held = 0;
}

size_t artcache_bytes()
{
    std::lock_guard<std::mutex> g(cache_lock);
    return held;
}
