// Cache of the newest article files' bytes, by path (group directory and
// number), so readers that fetch an article right after it arrived read no
// file. Bounded in bytes; emptied when the system runs short of memory. Every
// hit is checked against the file (an outside expiry removes files the server
// never hears of). Guarded by one internal lock; used by the article spool
// (artspool.cpp) and told of removals by the cancel code.
#pragma once
#include <sys/stat.h>

#include <memory>
#include <string>

constexpr size_t ARTCACHE_BYTES = 16u << 20;     // the bound, entries' overhead included
constexpr long ARTCACHE_NEW_SECONDS = 900;       // only files changed this recently go in

// The cached bytes of the file at path, or nullptr. An entry whose file is
// gone or is no longer the file read (another inode, size or time) is dropped.
std::shared_ptr<const std::string> artcache_get(const char *path);

// Offers the bytes just read from the file at path, st its status then. Kept
// when the file is new and the memory allows.
void artcache_put(const char *path, const std::shared_ptr<const std::string> &bytes,
                  const struct stat &st);

// The server removed the file at path (a cancel, a withdrawn filing).
void artcache_drop(const char *path);

// Empties the cache; the number of bytes held, for tests.
void artcache_clear();
size_t artcache_bytes();
