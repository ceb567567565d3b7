// Filing: the spool files of a record's filed groups (complete before they
// get their numbers, and in their groups' indexes as soon as they are), its
// history entry, and its overview line.
// Connection thread only; no lock is held here (the stores take their own).
#include "server/intake/filing.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "newsdb/active.h"
#include "newsdb/history.h"
#include "newsdb/newsdir.h"
#include "newsdb/overfmt.h"
#include "newsdb/overview.h"
#include "server/cfg.h"
#include "server/words.h"
#include "support/dates.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"

// ---- Spool files ------------------------------------------------------------------
// A spool file appears under its number only once it is complete: it is
// written as an anonymous file in the group directory (O_TMPFILE) and then
// linked to its name, or, where the file system cannot do that, written
// under ".N.tmp" (no article name for the directory scans) and renamed.
// Either way nothing half-written ever carries an article number.

static std::atomic<bool> anonymous_files{true};
static std::atomic<bool> link_by_descriptor{true};

// A connection thread keeps its text buffer up to this size between files.
constexpr size_t SPOOL_TEXT_KEPT = 65536;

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
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    for (int attempt = 0; attempt < 2; attempt++) {
        // Linking the descriptor itself spares the walk through /proc. It
        // needs a privilege that an ordinary user lacks (ENOENT, as for a
        // missing directory): when the walk then works, it is the only way.
        bool by_descriptor = link_by_descriptor;
        if (by_descriptor && linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0)
            return 0;
        if (!by_descriptor || errno == ENOENT || errno == EPERM || errno == EINVAL) {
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

// Writes one spool file; the bytes written, or -1 after logging "path: error".
// The text is made in this thread's buffer and goes out in one write.
static long write_spool_file(const article_record *rec, int i, int link, int xref)
{
    char dir[PATH_SIZE];
    char number[16];
    const filed_group &group = rec->filed[i];
    snprintf(number, sizeof number, "%lu", (unsigned long)group.number);
    if (!group2path(dir, get_newsdir(), group.name.c_str()) ||
        strlen(dir) + strlen(number) + 6 >= sizeof dir) {
        ksyslog(LOG_ERR, "%s/%s/%s: %s", get_newsdir(), group.name.c_str(), number,
                strerror(ENAMETOOLONG));
        return -1;
    }
    std::string path = std::string(dir) + "/" + number;
    std::string temp;
    int fd = -1;
    if (anonymous_files)
        fd = open_anonymous(dir);
    bool anonymous = fd >= 0;
    if (fd < 0 && !anonymous_files) {
        temp = std::string(dir) + "/." + number + ".tmp";
        fd = open_temp(temp.c_str());
    }
    if (fd < 0) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    thread_local std::string text;
    long n;
    int err = 0;
    try {
        n = article_text(rec, link, xref, &text);
        err = n < 0 ? EINVAL : 0;
    } catch (const std::bad_alloc &) {
        ksyslog(LOG_ERR, "Out of memory for the text of %s", path.c_str());
        n = -1;
        err = ENOMEM;
    }
    if (n >= 0 && write_all(fd, text.data(), text.size()) != 0) {
        err = errno;
        n = -1;
    }
    if (text.capacity() > SPOOL_TEXT_KEPT)
        std::string().swap(text);   // a large article's buffer is not kept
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
            return write_spool_file(rec, i, link, xref);
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(err ? err : EIO));
    }
    return n;
}

// The spool file of article number of group into *path; false when the
// group's name makes no path.
static bool spool_path(const char *group, long number, std::string *path)
{
    char dir[PATH_SIZE];
    if (!group2path(dir, get_newsdir(), group))
        return false;
    *path = std::string(dir) + "/" + std::to_string(number);
    return true;
}

// Removes a spool file: true when it is gone (also when it was not there),
// false after logging why not.
static bool remove_spool_file(const std::string &path)
{
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return true;
    ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
    return false;
}

// Removes the spool files of the first count filed groups; the stores forget
// them (a directory listed meanwhile may have seen them).
static void remove_spool_files(const article_record *rec, int count)
{
    std::string path;
    for (int i = 0; i < count && (size_t)i < rec->filed.size(); i++) {
        const filed_group &f = rec->filed[i];
        if (!spool_path(f.name.c_str(), f.number, &path))
            continue;
        remove_spool_file(path);
        unfiled_overview(f.name.c_str(), f.number);
    }
}

void unfile_article(article_record *rec)
{
    remove_spool_files(rec, (int)rec->filed.size());
}

int file_article(article_record *rec)
{
    rec->first_written = -1;
    rec->filed_at = (long)time(nullptr);
    int link = 0;
    int nfiled = (int)rec->filed.size();
    int xref = nfiled > 1;
    int written = 0;
    for (int i = 0; i < nfiled; i++) {
        long n = write_spool_file(rec, i, link, xref);
        if (n < 0) {
            remove_spool_files(rec, i);   // a refused article leaves no files
            return -1;
        }
        if (rec->first_written < 0) {
            rec->size = (int32_t)n;
            rec->first_written = i;
            link = cfg.link_emulation != 0;
        }
        written++;
        // In its group's index at once: a reader may meet the file from now
        // on, and a process killed from now on leaves no file its group
        // does not count.
        filed_active(rec->filed[i].name.c_str(), (int32_t)rec->filed[i].number, rec->filed_at);
    }
    return written;
}

static constexpr size_t HEAD_TEXT_KEEP = 64 * 1024;

char *article_overline(const article_record *rec, char *buf)
{
    // The header as the full copy holds it (the link stubs lead to that copy).
    thread_local std::string text;
    article_head_text(rec, rec->filed.size() > 1, &text);
    make_overline_text(text.data(), text.size(), buf);
    // A huge header's room goes back with its article, not with the connection.
    if (text.capacity() > HEAD_TEXT_KEEP)
        std::string().swap(text);
    return buf;
}

void announce_article(const article_record *rec)
{
    if (rec->filed.empty())
        return;
    char line[OVERLINE_SIZE];
    article_overline(rec, line);
    for (const filed_group &f : rec->filed)
        filed_overview(f.name.c_str(), f.number, line);
}

// Widest "%ld" of a time or a size in a history line, its sign included.
constexpr size_t HIST_NUMBER_WIDTH = 20;

size_t pathlist_room(const char *msgid)
{
    // "%s %ld~%ld~%ld %ld %s": five separators, four numbers; the read keeps
    // room for the line feed and the NUL.
    size_t fixed = strlen(msgid ? msgid : "") + 5 + 4 * HIST_NUMBER_WIDTH + 2;
    return fixed < (size_t)HISTLINE_READ ? (size_t)HISTLINE_READ - fixed : 0;
}

size_t pathlist_entry_length(const std::string &group, bool first, int digits)
{
    return (first ? 0 : 1) + group.size() + 1 + (size_t)digits;
}

int build_pathlist(const article_record *rec, char *buf, size_t cap)
{
    size_t len = 0;
    int left_out = 0;
    if (cap > 0)
        buf[0] = '\0';
    int nfiled = (int)rec->filed.size();
    for (int i = 0; i < nfiled; i++) {
        char entry[PATH_SIZE + 16];
        int n = snprintf(entry, sizeof entry, "%s%s:%lu", len ? "," : "", rec->filed[i].name.c_str(),
                         (unsigned long)rec->filed[i].number);
        if (n < 0 || (size_t)n >= sizeof entry || len + (size_t)n + 1 > cap) {
            left_out = nfiled - i;
            break;
        }
        memcpy(buf + len, entry, (size_t)n + 1);
        len += (size_t)n;
    }
    return left_out;
}

int addhistart(article_record *rec)
{
    const char *msgid = rec->slots[H_MESSAGE_ID].value;
    if (!msgid)
        return -1;
    rec->arrival = rec->filed_at > 0 ? rec->filed_at : (long)time(nullptr);
    if (rec->slots[H_EXPIRES].value)
        rec->expires = getadate(rec->slots[H_EXPIRES].value);
    if (rec->slots[H_DATE].value)
        rec->date = getadate(rec->slots[H_DATE].value);
    // The inspection filed the article only where the list has room.
    char list[HISTLINE_BUILD];
    list[0] = '\0';
    if (build_pathlist(rec, list, pathlist_room(msgid) + 1) > 0) {
        ksyslog(LOG_ERR, "History path list of %s too long", msgid);
        return -1;
    }
    long posted = rec->date ? rec->date : rec->arrival;
    if (rec->held_copy.empty())
        return addhistentry(msgid, rec->arrival, rec->expires, posted, rec->size, list);
    // The approved copy of a post held for its moderator takes the held
    // copy's entry, and the held copy leaves junk (and the reply group).
    if (replacehistentry(msgid, rec->held_copy.c_str(), rec->arrival, rec->expires, posted,
                         rec->size, list) != 0)
        return -1;
    word_list entries;
    split_words(rec->held_copy.c_str(), ',', &entries);
    std::string path;
    for (char *entry : entries) {
        char *colon = strrchr(entry, ':');
        if (!colon || colon == entry)
            continue;
        *colon = '\0';
        long number = strtol(colon + 1, nullptr, 10);
        if (spool_path(entry, number, &path) && remove_spool_file(path))
            removed_overview(entry, number);   // its readers see it go at once
    }
    return 0;
}
