// Article spool: the one module that knows how articles lie on disk, one
// file per group and number under the news directory (a link stub standing
// for a cross-post's stored copy), and the history path lists naming them.
// No lock: every call works on its own names and streams; the write switches
// are atomics. Called by filing, cancels, the readers, search and the stores.
#include "newsdb/spool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <new>
#include <string>

#include "support/files.h"
#include "support/lines.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"

// --- The news directory and group directories ------------------------------------

static std::string newsdir = ".";
static std::atomic<unsigned> newsdir_sets{0};   // each setting: the directories kept are made again

void set_newsdir(const char *dir)
{
    newsdir = dir ? dir : "";
    newsdir_sets++;
}

const char *get_newsdir()
{
    return newsdir.c_str();
}

// A group name becomes path components: it must not be empty, hold a path
// separator, or make an empty, "." or ".." component.
static bool safe_group(const char *group, size_t gl)
{
    if (gl == 0)
        return false;
    const char *comp = group;
    for (const char *p = group;; p++) {
        bool end = p == group + gl;
        if (!end && (*p == '/' || *p == '\\'))
            return false;
        if (end || *p == '.') {
            size_t len = p - comp;
            if (len == 0)
                return false;
            if (len <= 2 && strncmp(comp, "..", len) == 0)
                return false;
            if (end)
                break;
            comp = p + 1;
        }
    }
    return true;
}

char *group2path(char *dest, const char *root, const char *group)
{
    size_t rl = strlen(root), gl = strlen(group);
    if (rl + gl + 12 > (size_t)PATH_SIZE || !safe_group(group, gl))
        return nullptr;
    memcpy(dest, root, rl);
    dest[rl] = '/';
    for (size_t i = 0; i < gl; i++)
        dest[rl + 1 + i] = group[i] == '.' ? '/' : group[i];
    dest[rl + 1 + gl] = '\0';
    return dest;
}

char *spool_groupdir(char *dest, const char *group)
{
    return group2path(dest, newsdir.c_str(), group);
}

bool spool_group_selectable(const char *group)
{
    // The length of what spool_groupdir would write, without writing it.
    size_t rl = newsdir.size(), gl = strlen(group);
    return rl + gl + 12 <= (size_t)PATH_SIZE && safe_group(group, gl) && rl + 1 + gl < 256;
}

// The group's name as directories, "group/as/dirs", appended to *out.
static void append_group_dirs(std::string *out, const std::string &group)
{
    size_t at = out->size();
    out->append(group);
    std::replace(out->begin() + (long)at, out->end(), '.', '/');
}

// --- References and path lists ---------------------------------------------------

// A group name of a reference: dot-separated non-empty words of printable
// characters other than "/", "\", ":" and ",".
static bool valid_ref_group(const char *g, size_t len)
{
    bool word_start = true;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)g[i];
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == ',' || c == ':')
            return false;
        if (c == '.') {
            if (word_start)
                return false;
            word_start = true;
        } else {
            word_start = false;
        }
    }
    return len > 0 && !word_start;
}

// The length of the group of an entry "group:digits" of len bytes, or 0 when
// the entry is refused. The digits may be any number of them.
static size_t entry_group_length(const char *text, size_t len)
{
    const char *colon = (const char *)memrchr(text, ':', len);
    if (!colon || !valid_ref_group(text, (size_t)(colon - text)))
        return 0;
    const char *num = colon + 1;
    size_t nlen = len - (size_t)(num - text);
    if (nlen == 0 || strspn(num, "0123456789") < nlen)
        return 0;
    return (size_t)(colon - text);
}

bool parse_spool_ref(const char *text, size_t len, spool_ref *ref)
{
    size_t glen = entry_group_length(text, len);
    if (glen == 0 || len - glen - 1 > 10)
        return false;
    ref->group.assign(text, glen);
    ref->number = strtol(text + glen + 1, nullptr, 10);
    return true;
}

std::string spool_ref_text(const spool_ref &ref)
{
    return ref.group + ":" + std::to_string(ref.number);
}

// Calls take(entry, len) for each entry of the path list (up to the first
// blank, tab or end), in order, while it gives true: 0 when every entry was
// taken, -1 when one was refused or the list ends with ",".
template <class Take> static int each_entry(const char *list, Take take)
{
    size_t total = strcspn(list, " \t\r\n");
    for (size_t at = 0; at < total;) {
        const char *entry = list + at;
        size_t len = strcspn(entry, ",");
        if (len > total - at)
            len = total - at;
        if (!take(entry, len))
            return -1;
        at += len;
        if (at < total && ++at == total)
            return -1;
    }
    return 0;
}

int parse_path_list(const char *list, std::vector<spool_ref> *refs)
{
    refs->clear();
    return each_entry(list, [refs](const char *entry, size_t len) {
        spool_ref ref;
        if (!parse_spool_ref(entry, len, &ref))
            return false;
        refs->push_back(std::move(ref));
        return true;
    });
}

bool parse_first_ref(const char *list, spool_ref *ref)
{
    bool taken = false;
    each_entry(list, [ref, &taken](const char *entry, size_t len) {
        taken = parse_spool_ref(entry, len, ref);
        return false;
    });
    return taken;
}

bool valid_path_list(const char *list)
{
    return strcspn(list, " \t\r\n") == strlen(list) &&
           each_entry(list, [](const char *entry, size_t len) {
               return entry_group_length(entry, len) > 0;
           }) == 0;
}

std::vector<std::string> path_list_files(const char *list)
{
    std::vector<std::string> files;
    each_entry(list, [&files](const char *entry, size_t len) {
        size_t glen = entry_group_length(entry, len);
        if (glen == 0)
            return false;
        std::string rel;
        append_group_dirs(&rel, std::string(entry, glen));
        rel += '/';
        rel.append(entry + glen + 1, len - glen - 1);
        files.push_back(std::move(rel));
        return true;
    });
    return files;
}

std::string format_path_list(const std::vector<spool_ref> &refs)
{
    std::string out;
    for (const spool_ref &ref : refs) {
        if (!out.empty())
            out += ',';
        out += spool_ref_text(ref);
    }
    return out;
}

std::string spool_relpath(const spool_ref &ref)
{
    if (!valid_ref_group(ref.group.data(), ref.group.size()) || ref.number < 0)
        return "";
    std::string rel;
    append_group_dirs(&rel, ref.group);
    rel += '/';
    rel += std::to_string(ref.number);
    return rel;
}

// The directory of the group a thread named a file of last,
// "newsdir/group/as/dirs/", kept for its next file: a reader reads one group's
// articles one after the other.
// The directory itself may be kept open too (by spool_fetch, once a second
// article is found in it), so that an article is looked up by its number
// alone rather than through every component of the path. The descriptor
// follows the directory, not its name: a group directory moved or mounted
// over by hand is read where it went until the name finds an article the
// kept one lacks.
namespace {
struct group_prefix {
    unsigned sets = 0;               // newsdir_sets when it was made
    std::string group;
    char text[PATH_SIZE];
    size_t len = 0;                  // 0: none kept
    int dir = -1;                    // the directory opened, or -1
    int found = 0;                   // articles found by the whole path, up to 2
    bool dir_refused = false;        // not kept in this group: short of descriptors, or not opened
    void drop_dir()
    {
        if (dir >= 0)
            close(dir);
        dir = -1;
    }
    ~group_prefix() { drop_dir(); }
};
thread_local group_prefix kept_prefix;
thread_local group_prefix stub_prefix;   // the copies stubs lead to, kept apart
}

// The file of ref into dest (PATH_SIZE bytes), as spool_path gives it, built
// in place: an article read costs no string of its own. kept (the calling
// thread's kept_prefix unless said) then holds the file's directory.
static bool ref_path(const spool_ref &ref, char *dest, group_prefix &kept = kept_prefix)
{
    if (ref.number < 0)
        return false;
    const std::string &group = ref.group;
    unsigned sets = newsdir_sets.load(std::memory_order_relaxed);
    if (kept.len == 0 || kept.sets != sets || kept.group != group) {
        // The group's directory as group2path gives it, which leaves room
        // below it, so that no file is written or opened in a group readers
        // cannot select.
        kept.len = 0;
        kept.drop_dir();
        kept.found = 0;
        kept.dir_refused = false;
        if (!valid_ref_group(group.data(), group.size()) ||
            !group2path(kept.text, newsdir.c_str(), group.c_str()))
            return false;
        // Ended by a NUL after its '/' (group2path leaves the room), so that
        // the directory itself can be opened by this text.
        size_t len = strlen(kept.text);
        kept.text[len++] = '/';
        kept.text[len] = '\0';
        kept.group = group;
        kept.sets = sets;
        kept.len = len;
    }
    char digits[24];
    size_t dl = (size_t)(std::to_chars(digits, digits + sizeof digits, ref.number).ptr - digits);
    if (kept.len + dl >= (size_t)PATH_SIZE)
        return false;
    memcpy(dest, kept.text, kept.len);
    memcpy(dest + kept.len, digits, dl);
    dest[kept.len + dl] = '\0';
    return true;
}

bool spool_path(const spool_ref &ref, std::string *path)
{
    char buf[PATH_SIZE];
    if (!ref_path(ref, buf))
        return false;
    *path = buf;
    return true;
}

// --- Writing, stubs and removal ----------------------------------------------------
// A spool file appears under its number only once it is complete: it is
// written as an anonymous file in the group directory (O_TMPFILE) and then
// linked to its name, or, where the file system cannot do that, written
// under ".N.tmp" (no article name for the directory scans) and renamed.
// Either way nothing half-written ever carries an article number.

static std::atomic<bool> anonymous_files{true};
static std::atomic<bool> link_by_descriptor{true};

void set_spool_anonymous(int on)
{
    anonymous_files = on != 0;
}

// Opens an anonymous file in dir: its descriptor, or -1 (errno set). A file
// system without the feature switches every later file to named temporaries.
static int open_anonymous(const char *dir)
{
    bool dirs_made = false;
    for (;;) {
        int fd = open(dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno == ENOENT && !dirs_made) {
            dirs_made = true;
            make_path_dirs((std::string(dir) + "/x").c_str());
            continue;
        }
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
            anonymous_files = false;
        return -1;
    }
}

// Gives the anonymous file fd its name path; an old file of that name (a
// number given out again after a crash) is replaced. 0, or -1 with errno
// set; a system where the link cannot be made at all switches to named
// temporaries.
static int link_anonymous(int fd, const char *path)
{
    char self[64] = "";
    for (int attempt = 0; attempt < 2; attempt++) {
        // Linking the descriptor itself spares the walk through /proc. It
        // needs a privilege that an ordinary user lacks (ENOENT, as for a
        // missing directory): when the walk then works, it is the only way.
        bool by_descriptor = link_by_descriptor;
        if (by_descriptor && linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
            return 0;
        if (!by_descriptor || errno == ENOENT || errno == EPERM || errno == EINVAL) {
            if (!self[0])
                snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) {
                link_by_descriptor = false;
                return 0;
            }
        }
        if (errno != EEXIST)
            break;
        unlink(path);
    }
    if (errno == ENOENT || errno == EPERM || errno == EACCES || errno == EXDEV)
        anonymous_files = false;
    return -1;
}

// Creates ".N.tmp" exclusively: nobody else holds a name made from a number
// the active store gave out once, so no lock is needed; one left by a crash
// is replaced. No truncation either: on ext4 truncating to 0 makes the close
// flush the data at once, which costs more than the whole write.
static int open_temp(const char *temp)
{
    bool dirs_made = false, stale_removed = false;
    for (;;) {
        int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            return fd;
        if (errno == ENOENT && !dirs_made) {
            dirs_made = true;
            make_path_dirs(temp);
        } else if (errno == EEXIST && !stale_removed) {
            stale_removed = true;
            unlink(temp);
        } else {
            return -1;
        }
    }
}

// Where ref's file is written: its directory and its name (which leaves
// room for the temporary name); false (logged "path: File name too long")
// when the reference is refused or its names do not fit.
static bool write_names(const spool_ref &ref, std::string *dir, std::string *path, int level)
{
    std::string number = std::to_string(ref.number);
    if (!spool_path(ref, path) || path->size() + 5 >= (size_t)PATH_SIZE) {
        ksyslog(level, "%s/%s/%s: %s", newsdir.c_str(), ref.group.c_str(), number.c_str(),
                strerror(ENAMETOOLONG));
        return false;
    }
    dir->assign(*path, 0, path->size() - number.size() - 1);
    return true;
}

// The temporary name of ref's file in its directory dir.
static std::string temp_name(const std::string &dir, const spool_ref &ref)
{
    return dir + "/." + std::to_string(ref.number) + ".tmp";
}

long spool_write(const spool_ref &ref, const std::string &text, int level)
{
    std::string dir, path, temp;
    if (!write_names(ref, &dir, &path, level))
        return -1;
    int fd = -1;
    if (anonymous_files)
        fd = open_anonymous(dir.c_str());
    bool anonymous = fd >= 0;
    if (fd < 0 && !anonymous_files) {
        temp = temp_name(dir, ref);
        fd = open_temp(temp.c_str());
    }
    if (fd < 0) {
        ksyslog(level, "%s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    long n = (long)text.size();
    int err = 0;
    if (write_all(fd, text.data(), text.size()) != 0) {
        err = errno;
        n = -1;
    }
    if (n >= 0 && anonymous && link_anonymous(fd, path.c_str()) != 0) {
        err = errno;
        n = -1;
    }
    if (close(fd) != 0 && n >= 0) {
        err = errno;
        n = -1;
    }
    if (n >= 0 && !anonymous && rename(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        n = -1;
    }
    if (n < 0) {
        if (!anonymous)
            unlink(temp.c_str());
        // The link could not be made here at all: write it the other way.
        if (anonymous && !anonymous_files)
            return spool_write(ref, text, level);
        ksyslog(level, "%s: %s", path.c_str(), strerror(err ? err : EIO));
    }
    return n;
}

std::string spool_stub_line(const spool_ref &ref)
{
    return "X-Linked: " + spool_ref_text(ref) + "\n";
}

static void (*removal_probe)(const char *path);

void set_spool_removal_probe(void (*fn)(const char *path)) { removal_probe = fn; }

int spool_remove(const spool_ref &ref, spool_removal how)
{
    std::string path;
    if (!spool_path(ref, &path)) {
        errno = EINVAL;
        return -1;
    }
    bool logged = how == spool_removal::now_logged;
    if ((logged ? unlink(path.c_str()) : xremove(path.c_str())) == 0) {
        if (removal_probe)
            removal_probe(path.c_str());
        return 0;
    }
    if (logged && errno != ENOENT)
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
    return -1;
}

// --- Opening article files ------------------------------------------------
// An article file is read in one read into memory when it fits, and given as
// a stream over those bytes, so the readers below see the same characters as
// from the file itself. A larger file (or one that can not be read so) is
// given as a stream on the file.

namespace {

struct mem_article {
    std::string bytes;
    size_t pos;
};
}

static ssize_t mem_read(void *cookie, char *buf, size_t size)
{
    mem_article *m = (mem_article *)cookie;
    size_t n = std::min(size, m->bytes.size() - m->pos);
    memcpy(buf, m->bytes.data() + m->pos, n);
    m->pos += n;
    return (ssize_t)n;
}

static int mem_seek(void *cookie, off64_t *offset, int whence)
{
    mem_article *m = (mem_article *)cookie;
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (off64_t)m->pos
                                                                 : (off64_t)m->bytes.size();
    off64_t to = base + *offset;
    if (to < 0 || to > (off64_t)m->bytes.size()) {
        errno = EINVAL;
        return -1;
    }
    m->pos = (size_t)to;
    *offset = to;
    return 0;
}

static int mem_close(void *cookie)
{
    delete (mem_article *)cookie;
    return 0;
}

// A read stream over a copy of the n bytes; NULL when out of memory (logged).
static FILE *open_bytes(const char *bytes, size_t n)
{
    mem_article *m;
    try {
        m = new mem_article{std::string(bytes, n), 0};
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for an article of %lu bytes", (unsigned long)n);
        return nullptr;
    }
    FILE *f = fopencookie(m, "r", cookie_io_functions_t{mem_read, nullptr, mem_seek, mem_close});
    if (!f)
        delete m;
    return f;
}

// Opens for reading (path relative to the directory at, as openat takes it)
// without updating the access time where the file's owner allows it; once
// refused, plain opens only.
static int open_noatime(const char *path, int at = AT_FDCWD)
{
    static std::atomic<bool> refused{false};
    if (!refused.load(std::memory_order_relaxed)) {
        int fd = openat(at, path, O_RDONLY | O_CLOEXEC | O_NOATIME);
        if (fd >= 0 || errno != EPERM)
            return fd;
        refused.store(true, std::memory_order_relaxed);
    }
    return openat(at, path, O_RDONLY | O_CLOEXEC);
}

// The directory of kept (just built by ref_path) opened as kept.dir, unless
// its descriptor, the lowest one free, lies at a quarter of the process's
// limit or above: the budget of a connection counts its socket and one file,
// so the directory is an extra, kept only while descriptors are plentiful.
// The group's articles are then opened by their whole paths.
static void open_kept_dir(group_prefix &kept)
{
    kept.drop_dir();
    kept.dir = open(kept.text, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct rlimit rl;
    if (kept.dir < 0 || (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
                         (rlim_t)kept.dir >= rl.rlim_cur / 4)) {
        kept.drop_dir();
        kept.dir_refused = true;
    }
}

// Opens the article file at path, which ref_path just built: by its name in
// the group's directory kept open, else by the whole path. The directory is
// opened when a second article is found in it (a read by message-id or
// through a stub moves from group to group, and would open and close it for
// each file), and opened again when the path finds an article that the kept
// directory does not hold: it was removed and made again since. When the
// article's file cannot be opened for want of a descriptor, the directory is
// given back for it and not kept again in this group.
static int open_article(const char *path)
{
    group_prefix &kept = kept_prefix;
    if (kept.dir >= 0) {
        int fd = open_noatime(path + kept.len, kept.dir);
        if (fd >= 0)
            return fd;
        if (errno == EMFILE || errno == ENFILE) {
            kept.drop_dir();
            kept.dir_refused = true;
        }
    }
    int fd = open_noatime(path);
    if (fd >= 0 && kept.len > 0 && !kept.dir_refused && ++kept.found >= 2) {
        kept.found = 2;
        open_kept_dir(kept);
    }
    return fd;
}

// The calling thread's buffer of SPOOL_FETCH_MAX bytes into which article
// files are read in one read; nullptr when memory for it cannot be had.
static char *one_read_buffer()
{
    thread_local std::unique_ptr<char[]> buf;
    if (!buf)
        buf.reset(new (std::nothrow) char[SPOOL_FETCH_MAX]);
    return buf.get();
}

// Opens an article file for reading: a stream positioned at its beginning, or
// NULL when it cannot be opened. *head receives up to 9 first bytes (*headlen
// of them) for the stub test.
static FILE *open_artfile(const char *path, char head[9], size_t *headlen)
{
    *headlen = 0;
    int fd = open_noatime(path);
    if (fd < 0)
        return nullptr;
    char *buf = one_read_buffer();
    ssize_t n = buf ? read(fd, buf, SPOOL_FETCH_MAX) : -1;
    if (n >= 0 && (size_t)n < SPOOL_FETCH_MAX) {
        // A spool file is complete once it has its name: a short read is its end.
        close(fd);
        *headlen = std::min((size_t)n, (size_t)9);
        memcpy(head, buf, *headlen);
        return open_bytes(buf, (size_t)n);
    }
    FILE *f = lseek(fd, 0, SEEK_SET) == 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        close(fd);
        return nullptr;
    }
    ssize_t h = pread(fd, head, 9, 0);
    *headlen = h > 0 ? (size_t)h : 0;
    return f;
}

// The stored copy named by a stub's location "group:number" (the text after
// "X-Linked:") into *target. Only a valid reference is followed, so a stub
// never leads outside the spool. false when the location is refused.
static bool stub_target(const char *loc, std::string *target)
{
    while (*loc == ' ')
        loc++;
    spool_ref ref;
    char path[PATH_SIZE];
    // Built apart, so that the group a reader reads keeps its directory.
    if (!parse_spool_ref(loc, strcspn(loc, " \t\r\n"), &ref) || !ref_path(ref, path, stub_prefix))
        return false;
    *target = path;
    return true;
}

FILE *openartlink(const char *path)
{
    char head[9];
    size_t headlen;
    FILE *f = open_artfile(path, head, &headlen);
    if (!f)
        return nullptr;
    if (headlen != sizeof head || memcmp(head, "X-Linked:", 9) != 0)
        return f;
    char line[ARTLINE_SIZE];
    if (read_artline(f, line, sizeof line) == 0)
        return f;
    std::string target;
    if (stub_target(line + 9, &target)) {
        FILE *copy = open_artfile(target.c_str(), head, &headlen);
        if (copy) {
            fclose(f);
            return copy;
        }
    }
    ksyslog(LOG_NOTICE, "Missing %s", line);
    return f;
}

int spool_read(const spool_ref &ref, std::string *text)
{
    std::string path;
    if (!spool_path(ref, &path)) {
        errno = EINVAL;
        return -1;
    }
    int fd = open_noatime(path.c_str());
    if (fd < 0)
        return -1;
    text->clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text->append(buf, (size_t)n);
    int err = errno;
    close(fd);
    errno = err;
    return n < 0 ? -1 : 0;
}

bool spool_present(const spool_ref &ref)
{
    std::string path;
    struct stat st;
    return spool_path(ref, &path) && stat(path.c_str(), &st) == 0;
}

FILE *spool_open(const spool_ref &ref)
{
    std::string path;
    return spool_path(ref, &path) ? openartlink(path.c_str()) : nullptr;
}

FILE *spool_open_stored(const spool_ref &ref)
{
    std::string path;
    char head[9];
    size_t headlen;
    return spool_path(ref, &path) ? open_artfile(path.c_str(), head, &headlen) : nullptr;
}

// Reads the file at path in one go into buf (SPOOL_FETCH_MAX bytes): its
// length, SPOOL_FETCH_MAX when it may be longer or the read failed (the
// stream then tells), -1 when it cannot be opened. article: path is the one
// ref_path just built, opened through open_article.
static long read_whole_small(const char *path, char *buf, bool article = false)
{
    int fd = article ? open_article(path) : open_noatime(path);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, SPOOL_FETCH_MAX);
    close(fd);
    return n < 0 ? (long)SPOOL_FETCH_MAX : (long)n;
}

int spool_fetch(const spool_ref &ref, const char **data, size_t *len, bool whole_stub)
{
    char path[PATH_SIZE];
    if (!ref_path(ref, path))
        return -1;
    char *buf = one_read_buffer();
    if (!buf)
        return 0;
    long n = read_whole_small(path, buf, true);
    if (n < 0 || n >= (long)SPOOL_FETCH_MAX)
        return n < 0 ? -1 : 0;
    *data = buf;
    *len = (size_t)n;
    if (n < 9 || memcmp(buf, "X-Linked:", 9) != 0)
        return 1;
    // A stub: its first line (as read_artline reads it) names the copy.
    const char *nl = (const char *)memchr(buf, '\n', (size_t)n);
    size_t first = std::min(nl ? (size_t)(nl - buf) + 1 : (size_t)n, (size_t)ARTLINE_SIZE - 1);
    std::string line(buf, first);
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n')
        line.erase(line.size() - 2, 1);
    std::string target;
    if (stub_target(line.c_str() + 9, &target)) {
        long m = read_whole_small(target.c_str(), buf);
        if (m >= 0) {
            if (m >= (long)SPOOL_FETCH_MAX)
                return 0;
            *len = (size_t)m;
            return 1;
        }
    }
    ksyslog(LOG_NOTICE, "Missing %s", line.c_str());
    if (!whole_stub) {
        *data = buf + first;
        *len = (size_t)n - first;
    }
    return 1;
}

// --- Listing a group's files -------------------------------------------------------

static constexpr int ARTNUM_STEP = 252;     // growth of the article-number array

// An article file's name: all digits, a number from 1 up to the 32-bit limit.
static int32_t article_name(const char *name)
{
    long long n = 0;
    if (!*name)
        return 0;
    for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        n = n * 10 + (*p - '0');
        if (n > INT32_MAX)
            return 0;
    }
    return (int32_t)n;
}

// The directory of the group under the news directory, or "" when the name
// is refused.
static std::string group_dir(const char *group)
{
    if (!safe_group(group, strlen(group)))
        return "";
    std::string path = newsdir + "/";
    append_group_dirs(&path, group);
    return path;
}

// Calls take(dir, entry, number) for each entry of the group's directory with
// an article name, in listing order, while it gives true: 0, or -1 with errno
// set when the name is refused or the directory cannot be opened.
template <class Take> static int each_article_entry(const char *group, Take take)
{
    std::string path = group_dir(group);
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
    DIR *d = opendir(path.c_str());
    if (!d)
        return -1;
    while (const dirent *ent = readdir(d)) {
        int32_t num = article_name(ent->d_name);
        if (num != 0 && !take(d, ent, num))
            break;
    }
    closedir(d);
    return 0;
}

int list_groupdir(const char *group, std::vector<std::pair<int32_t, long>> *out)
{
    out->clear();
    int rc = each_article_entry(group, [out](DIR *d, const dirent *ent, int32_t num) {
        struct stat st;
        if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            out->push_back({num, (long)st.st_mtime});
        return true;
    });
    std::sort(out->begin(), out->end());
    return rc;
}

int list_groupnumbers(const char *group, std::vector<int32_t> *out)
{
    out->clear();
    int rc = each_article_entry(group, [out](DIR *d, const dirent *ent, int32_t num) {
        if (is_regular_entry(d, ent))
            out->push_back(num);
        return true;
    });
    std::sort(out->begin(), out->end());
    return rc;
}

int scan_groupdir(const char *group, int32_t **arr, int *cap)
{
    int count = 0;
    each_article_entry(group, [&](DIR *d, const dirent *ent, int32_t num) {
        if (!is_regular_entry(d, ent))
            return true;
        if (count == *cap) {
            int32_t *grown = (int32_t *)realloc(*arr, sizeof(int32_t) * (size_t)(*cap + ARTNUM_STEP));
            if (!grown) {
                ksyslog(LOG_ERR, "Out of memory listing %s", group_dir(group).c_str());
                return false;
            }
            *arr = grown;
            *cap += ARTNUM_STEP;
        }
        (*arr)[count++] = num;
        return true;
    });
    if (count > 1)
        std::sort(*arr, *arr + count,
                  [](int32_t a, int32_t b) { return compare_artnum(a, b) < 0; });
    return count;
}
