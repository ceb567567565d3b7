// File wrappers that retry while another holder has the file locked (flock:
// writers exclusive, whole-file readers shared), directory creation on the way
// to a path, the article-number scan of a group directory and the grab of the
// next incoming-queue file. Stateless apart from the test hook.
#include "support/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/platform.h"
#include "support/test_hooks.h"

static long retry_pause_ms = 500;
static constexpr int OPEN_ATTEMPTS = 19;
static constexpr int MOVE_ATTEMPTS = 20;    // xrename and xremove

void set_file_retry_pause(long ms)
{
    retry_pause_ms = ms;
}

int make_path_dirs(const char *path)
{
    if (!path || !*path)
        return -1;
    std::string copy = path;
    size_t i = 1;
    while (i < copy.size() && copy[i] == '/')
        i++;
    for (; i < copy.size(); i++) {
        if (copy[i] != '/')
            continue;
        copy[i] = '\0';
        mkdir(copy.c_str(), 0777);   // it may exist already
        copy[i] = '/';
    }
    return 0;
}

int write_all(int fd, const void *data, size_t len, long at)
{
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t n = at < 0 ? write(fd, p, len) : pwrite(fd, p, len, (off_t)at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        p += n;
        len -= (size_t)n;
        if (at >= 0)
            at += n;
    }
    return 0;
}

long read_all(int fd, void *buf, size_t len, long at)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, (char *)buf + got, len - got, (off_t)at + (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && got == 0)
            return -1;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    return (long)got;
}

long whole_lines_end(int fd, long size)
{
    char tail[4096];
    long end = size;
    while (end > 0) {
        long from = end > (long)sizeof tail ? end - (long)sizeof tail : 0;
        ssize_t got = pread(fd, tail, (size_t)(end - from), (off_t)from);
        if (got != end - from) {
            if (got >= 0)
                errno = EIO;
            return -1;
        }
        if (const char *lf = (const char *)memrchr(tail, '\n', (size_t)got))
            return from + (lf - tail) + 1;
        end = from;
    }
    return 0;
}

FILE *xfopen(const char *path, const char *mode)
{
    int flags;
    bool plus = mode && mode[0] && mode[1] == '+';
    switch (mode ? mode[0] : '\0') {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT; break;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default:
        errno = EINVAL;
        return nullptr;
    }
    bool writer = mode[0] != 'r';
    if (!writer) {
        // Readers take no lock and are not retried: a plain open will do.
        std::string m = std::string(mode) + "e";
        return fopen(path, m.c_str());
    }
    bool dirs_made = false;
    int err = 0;
    // No O_TRUNC: "w" truncates only once it holds the exclusive lock.
    for (int attempt = 1; attempt <= OPEN_ATTEMPTS; attempt++) {
        int fd = open(path, flags | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
            if (err == ENOENT && writer && !dirs_made) {
                dirs_made = true;
                make_path_dirs(path);
                continue;
            }
            break;
        }
        if (writer && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            err = errno;
            close(fd);
            if (err != EWOULDBLOCK)
                break;
            if (attempt < OPEN_ATTEMPTS)
                ms_sleep(retry_pause_ms);
            continue;
        }
        if (mode[0] == 'w' && ftruncate(fd, 0) != 0) {
            err = errno;
            close(fd);
            break;
        }
        FILE *fp = fdopen(fd, mode);
        if (fp)
            return fp;
        err = errno;
        close(fd);
        break;
    }
    errno = err;
    return nullptr;
}

// Opens path and takes an exclusive lock without waiting: the descriptor, or
// -1 with errno EWOULDBLOCK while someone else holds a lock on it. A file that
// cannot be opened (missing, unreadable) gives -1 with its own errno.
static int try_lock(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

static void close_keep_errno(int fd)
{
    if (fd >= 0) {
        int err = errno;
        close(fd);
        errno = err;
    }
}

int xremove(const char *path)
{
    for (int attempt = 1;; attempt++) {
        int fd = try_lock(path);
        if (fd < 0 && errno == EWOULDBLOCK) {
            if (attempt == MOVE_ATTEMPTS)
                return -1;
            ms_sleep(retry_pause_ms);
            continue;
        }
        // Unlocked, or not openable (unlink then reports why, if it fails).
        int rc = unlink(path);
        close_keep_errno(fd);
        return rc;
    }
}

std::string rename_target(const char *src, const char *dst)
{
    if (dst[0] != '*')
        return dst;
    std::string out = src;
    size_t base = out.rfind('/');
    base = base == std::string::npos ? 0 : base + 1;
    const char *ending = dst + 1;
    size_t at = *ending ? out.rfind(*ending) : out.size();
    if (at != std::string::npos && at >= base && out.size() - at < strlen(dst))
        out.replace(at, std::string::npos, ending);
    else
        out += ending;
    while (out.size() > base && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

int replace_file(const char *path, const std::string &text, std::string *failed)
{
    std::string tmp = std::string(path) + ".new";
    const char *culprit = tmp.c_str();
    int err = 0;
    FILE *f = xfopen(tmp.c_str(), "w");
    if (!f) {
        err = errno;
    } else {
        if (fwrite(text.data(), 1, text.size(), f) != text.size())
            err = errno ? errno : EIO;
        if (fclose(f) != 0 && !err)
            err = errno;
        if (!err && xrename(tmp.c_str(), path) != 0) {
            err = errno;
            culprit = path;
        }
        if (err)
            unlink(tmp.c_str());
    }
    if (err && failed)
        *failed = culprit;
    errno = err;
    return err ? -1 : 0;
}

int xrename(const char *src, const char *dst)
{
    std::string target = rename_target(src, dst);
    if (target.empty() || target.back() == '/') {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 1;; attempt++) {
        // Neither a file that a writer still holds nor a target that is held
        // is moved or replaced; rename itself replaces the target atomically.
        int sfd = try_lock(src);
        int tfd = -1;
        bool held = sfd < 0 && errno == EWOULDBLOCK;
        if (!held && target != src) {
            tfd = try_lock(target.c_str());
            held = tfd < 0 && errno == EWOULDBLOCK;
        }
        int rc = -1;
        int err = EWOULDBLOCK;
        if (!held) {
            rc = rename(src, target.c_str());
            err = errno;
        }
        close_keep_errno(sfd);
        close_keep_errno(tfd);
        if (rc == 0)
            return 0;
        errno = err;
        if (attempt == MOVE_ATTEMPTS)
            return -1;
        if (err == ENOENT) {
            make_path_dirs(target.c_str());
            continue;
        }
        if (err != EWOULDBLOCK)
            return -1;
        ms_sleep(retry_pause_ms);
    }
}

// A listed entry is a regular file (a symlink or directory is not).
bool is_regular_entry(DIR *dir, const dirent *ent)
{
    if (ent->d_type != DT_UNKNOWN)
        return ent->d_type == DT_REG;
    struct stat st;
    return fstatat(dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(st.st_mode);
}

int rename_noreplace(const char *from, const char *target)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    // File systems without the flag: a link fails when the target exists.
    if (link(from, target) != 0)
        return -1;
    if (unlink(from) != 0) {
        int err = errno;
        unlink(target);
        errno = err;
        return -1;
    }
    return 0;
}

int grab_quefile(const char *dir, const char *target, std::string *taken)
{
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    std::vector<std::string> names;
    while (const dirent *ent = readdir(d)) {
        if (ent->d_name[0] != '.' && is_regular_entry(d, ent))
            names.push_back(ent->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string base = dir;
    if (!base.empty() && base.back() != '/')
        base += '/';
    for (const std::string &name : names) {
        std::string from = base + name;
        // A file that its writer still holds is left for a later grab.
        int fd = try_lock(from.c_str());
        if (fd < 0)
            continue;
        int rc = rename_noreplace(from.c_str(), target);
        close_keep_errno(fd);
        if (rc == 0) {
            if (taken)
                *taken = name;
            return 0;
        }
    }
    errno = ENOENT;
    return -1;
}

int compare_artnum(int32_t a, int32_t b)
{
    return a > b ? 1 : a < b ? -1 : 0;
}
