// File wrappers with retries on held locks, and directory scans: the next
// file of the incoming queue (a group's article files: newsdb/spool.h).
// Stateless, called from every thread; advisory flock locks coordinate with
// other processes (writers exclusive, whole-file readers shared).
#pragma once
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <utility>
#include <vector>

// Opens a buffered stream. mode: "r", "w" or "a", optionally "+" and "b"
// ("b" is accepted and changes nothing). "w" and "a" create missing
// directories once and take an exclusive lock (retried 19 times 500 ms apart
// while held) before "w" truncates; "r" takes no lock. Close-on-exec. NULL on
// failure with errno set; nothing is logged.
FILE *xfopen(const char *path, const char *mode);

// Writes all len bytes of data to fd at offset at (pwrite), or at the
// file's position when at is -1 (write); retried after EINTR and short
// writes. 0, or -1 with errno set (EIO for a write that made no progress).
int write_all(int fd, const void *data, size_t len, long at = -1);
// Reads len bytes of fd at offset at (pread) into buf, retried after EINTR
// and short reads: the bytes read, fewer only at the end of the file or at a
// failure after some were read; -1 with errno set when the first read failed.
long read_all(int fd, void *buf, size_t len, long at);

// The offset just after the last line feed in the first size bytes of fd
// (0 when there is none), read backwards from size: where a file's whole
// lines end. -1 with errno set when a read fails or comes short.
long whole_lines_end(int fd, long size);

// Renames src to dst, replacing an existing dst atomically, creating missing
// directories of dst; retries on a held lock. A dst of "*" plus an ending
// names src's last component with that ending ("*.bak" turns "x.que" into
// "x.bak"; appended when src has no such character). Retried 20 times 500 ms
// apart while src or dst is locked. 0 or -1 (errno set).
int xrename(const char *src, const char *dst);

// Writes text to path through a new file beside it (path + ".new", with
// xfopen) renamed over it with xrename, so that a reader never finds it half
// written. 0, or -1 with errno set and *failed naming the file that failed
// (path or the new file); the new file is not left behind.
int replace_file(const char *path, const std::string &text, std::string *failed = nullptr);

// The path xrename(src, dst) renames to: dst itself, or the "*" form worked
// out from src (blanks and dots at its end cut).
std::string rename_target(const char *src, const char *dst);

// Removes a file, retrying 20 times 500 ms apart while it is locked. 0 or -1.
int xremove(const char *path);

// Moves the first regular file of dir (names in sorted order, those beginning
// with "." passed over) to target, never replacing an existing target.
// 0 when a file was moved (its name in dir into *taken when given), -1 when
// none was.
int grab_quefile(const char *dir, const char *target, std::string *taken = nullptr);

// Moves from to target unless target exists (atomically where the file
// system allows it). 0, or -1 with errno set (EEXIST when target exists).
int rename_noreplace(const char *from, const char *target);

// True when the directory entry ent of dir is a regular file (its type
// from the listing, or from lstat where the listing does not tell).
bool is_regular_entry(DIR *dir, const dirent *ent);

// Ascending order of article numbers: 1, 0 or -1.
int compare_artnum(int32_t a, int32_t b);

// Creates the missing directories on the way to path (never its last
// component). Errors are ignored (a directory may already exist); returns 0,
// or -1 for a NULL or empty path.
int make_path_dirs(const char *path);
