// Directory cache: the sorted article numbers of the most recently used group
// directories (32 as the server runs), listed once and then kept up to date by
// the filed and removed articles. Guarded by dircache_mutex, the last lock in
// the order (client table, overview cache, active store, directory cache).
#pragma once
#include <cstdint>

// Entries the server keeps.
constexpr int DIRCACHE_ENTRIES = 32;

// Copies the news directory and the maximum number of entries and creates the
// mutex. 0; -1 when the mutex cannot be created.
int init_dircache(const char *newsdir, int max_entries);
// Flushes the cache and destroys the mutex; nothing when not initialised.
void exit_dircache();
// Drops every entry, so that the next queries list the directories anew.
// Nothing when not initialised or when the lock is not obtained.
void flush_dircache();

// Number of article numbers of the group (0 for a missing or empty
// directory); when above 0, *numbers receives a malloc'd ascending copy that
// the caller releases with free(); with 0 *numbers is not written. -1 when the
// lock was not obtained.
int query_groupdir(const char *group, int32_t **numbers);
// Number of articles of the group; when above 0 the smallest and largest
// number go through first and last (each may be null). -1 when the lock was
// not obtained.
int query_groupinfo(const char *group, int32_t *first, int32_t *last);
// Largest article number below n (for n <= 0 the group's largest); 0 when
// there is none or the lock was not obtained.
int32_t query_prevart(const char *group, int32_t n);
// Smallest article number above n; 0 when there is none or the lock was not
// obtained.
int32_t query_nextart(const char *group, int32_t n);

// The article number of the group now exists, or no longer exists: a cached
// entry gains or loses it (either is a no-op when it already holds it, or
// does not). Nothing is scanned for a group that is not cached. The entry's
// count after the change, with its smallest and largest number through first
// and last (each may be null) when it is above 0; -1 when the group has no
// entry or the lock was not obtained.
int filed_groupdir(const char *group, int32_t number, int32_t *first, int32_t *last);
int removed_groupdir(const char *group, int32_t number, int32_t *first, int32_t *last);

// Trace switch (0 off, other on); returns the switch.
int debug_dircache(int on);
