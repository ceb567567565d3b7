// Article spool access: opening article files (read whole in one read where
// they fit) and link stubs, reading header values and sending articles to
// readers. No lock: every call works on its own stream and its thread's read
// buffer; openartbyid takes the history lock only.
#include "newsdb/artspool.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "newsdb/history.h"
#include "newsdb/newsdir.h"
#include "support/platform.h"
#include "support/sostream.h"

int read_artline(FILE *art, char *buf, int size)
{
    // Byte by byte, so that a NUL in the file is counted like any other
    // character and never makes a piece look like the start of a line.
    int len = 0;
    int c = 0;
    while (len < size - 1 && (c = getc_unlocked(art)) != EOF) {
        buf[len++] = (char)c;
        if (c == '\n')
            break;
    }
    buf[len] = '\0';
    if (len >= 2 && buf[len - 1] == '\n' && buf[len - 2] == '\r') {
        buf[len - 2] = '\n';
        buf[--len] = '\0';
    } else if (len > 0 && buf[len - 1] == '\r') {
        // The piece filled the buffer with a CR: it ends the line when an LF follows.
        c = getc_unlocked(art);
        if (c == '\n')
            buf[len - 1] = '\n';
        else if (c != EOF)
            ungetc(c, art);
    }
    return len;
}

whole_line::~whole_line()
{
    free(text);
}

void whole_line::shrink(size_t keep)
{
    if (cap > keep) {
        free(text);
        text = nullptr;
        cap = 0;
    }
}

long read_wholeline(FILE *art, whole_line *line, bool *ended)
{
    ssize_t n = getdelim(&line->text, &line->cap, '\n', art);
    if (ended)
        *ended = false;
    if (n <= 0)
        return -1;
    char *t = line->text;
    if (t[n - 1] == '\n') {
        if (ended)
            *ended = true;
        n--;
        if (n > 0 && t[n - 1] == '\r')
            n--;
        t[n] = '\0';
    }
    return (long)n;
}

// True when rel (a path below the news directory) has no "." or ".." component.
static bool path_stays_inside(const char *rel)
{
    const char *comp = rel;
    for (const char *p = rel;; p++) {
        if (*p == '/' || *p == '\0') {
            size_t len = p - comp;
            if ((len == 1 && comp[0] == '.') || (len == 2 && comp[0] == '.' && comp[1] == '.'))
                return false;
            if (*p == '\0')
                return true;
            comp = p + 1;
        }
    }
}

// The stored copy named by a stub's location "group:number" (the text after
// "X-Linked:"), written into target (PATH_SIZE bytes). Only a valid group
// name and a decimal number are followed, so a stub never leads outside the
// spool. false when the location is refused.
static bool stub_target(const char *loc, char *target)
{
    while (*loc == ' ')
        loc++;
    size_t len = strcspn(loc, " \t\r\n");
    char where[PATH_SIZE];
    if (len == 0 || len >= sizeof where)
        return false;
    memcpy(where, loc, len);
    where[len] = '\0';
    char *colon = strrchr(where, ':');
    if (!colon || colon == where)
        return false;
    *colon = '\0';
    const char *num = colon + 1;
    size_t nlen = strlen(num);
    if (nlen == 0 || nlen > 10 || strspn(num, "0123456789") != nlen)
        return false;
    if (!group2path(target, get_newsdir(), where))
        return false;
    // group2path leaves room for "/" and ten digits after the directory.
    size_t tl = strlen(target);
    target[tl] = '/';
    memcpy(target + tl + 1, num, nlen + 1);
    return true;
}

// --- Opening article files ------------------------------------------------
// An article file is read in one read into memory when it fits, and given as
// a stream over those bytes, so the readers below see the same characters as
// from the file itself. A larger file (or one that can not be read so) is
// given as a stream on the file.

namespace {
constexpr size_t ONE_READ_SIZE = 65536;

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

// Opens for reading without updating the access time where the file's owner
// allows it; once refused, plain opens only.
static int open_noatime(const char *path)
{
    static std::atomic<bool> refused{false};
    if (!refused.load(std::memory_order_relaxed)) {
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
        if (fd >= 0 || errno != EPERM)
            return fd;
        refused.store(true, std::memory_order_relaxed);
    }
    return open(path, O_RDONLY | O_CLOEXEC);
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
    thread_local std::unique_ptr<char[]> buf;
    if (!buf)
        buf.reset(new (std::nothrow) char[ONE_READ_SIZE]);
    ssize_t n = buf ? read(fd, buf.get(), ONE_READ_SIZE) : -1;
    if (n >= 0 && (size_t)n < ONE_READ_SIZE) {
        // A spool file is complete once it has its name: a short read is its end.
        close(fd);
        *headlen = std::min((size_t)n, (size_t)9);
        memcpy(head, buf.get(), *headlen);
        return open_bytes(buf.get(), (size_t)n);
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
    char target[PATH_SIZE];
    if (stub_target(line + 9, target)) {
        FILE *copy = open_artfile(target, head, &headlen);
        if (copy) {
            fclose(f);
            return copy;
        }
    }
    ksyslog(LOG_NOTICE, "Missing %s", line);
    return f;
}

// Copies the message-id of a "Message-ID:" line (from its "<") into msgid.
static void copy_msgid(const char *lt, char *msgid)
{
    size_t o = 0;
    msgid[o++] = '<';
    for (const char *p = lt + 1; *p && *p != '>' && *p != '\n' && o < (size_t)MSGID_BUFSIZE - 2; p++)
        msgid[o++] = (*p == ' ' || *p == '\t') ? '_' : *p;
    msgid[o++] = '>';
    msgid[o] = '\0';
}

FILE *openartbynum(const char *groupdir, long number, char *msgid)
{
    char path[PATH_SIZE];
    int n = snprintf(path, sizeof path, "%s/%ld", groupdir, number);
    if (n < 0 || n >= (int)sizeof path)
        return nullptr;
    FILE *f = openartlink(path);
    if (!f)
        return nullptr;
    strcpy(msgid, "<missing>");
    char line[ARTLINE_SIZE];
    bool at_start = true;   // the piece begins a line (not the rest of a long one)
    int len;
    while ((len = read_artline(f, line, sizeof line)) > 0) {
        bool line_start = at_start;
        at_start = line[len - 1] == '\n';
        if (!line_start)
            continue;
        if (line[0] == '\n')
            break;
        if (line[0] == 'M' && len >= 11 && strncasecmp(line, "Message-ID:", 11) == 0) {
            const char *lt = strchr(line + 11, '<');
            if (lt) {
                copy_msgid(lt, msgid);
                break;
            }
        }
    }
    rewind(f);
    return f;
}

FILE *openartbyid(const char *msgid)
{
    char path[PATH_SIZE];
    const char *dir = get_newsdir();
    size_t dl = strlen(dir);
    if (gethistart(msgid, dir, path, sizeof path) != 1)
        return nullptr;
    // The path list comes from the history file; never leave the news directory.
    if (strncmp(path, dir, dl) != 0 || path[dl] != '/' || !path_stays_inside(path + dl + 1))
        return nullptr;
    return openartlink(path);
}

int get_headeritem(FILE *art, const char *name, char *buf)
{
    bool at_start = true;
    int len;
    while ((len = read_artline(art, buf, ARTLINE_SIZE)) > 0) {
        bool line_start = at_start;
        at_start = buf[len - 1] == '\n';
        if (!line_start)
            continue;
        if (buf[0] == '\n')
            return -1;
        if (tolower((unsigned char)buf[0]) != tolower((unsigned char)name[0]))
            continue;
        char *colon = strchr(buf, ':');
        if (!colon)
            continue;
        size_t nl = colon - buf;
        if (nl != strlen(name) || strncasecmp(buf, name, nl) != 0)
            continue;
        char *v = colon + 1;
        while (*v == ' ' || *v == '\t')
            v++;
        size_t vl = strcspn(v, "\n");
        memmove(buf, v, vl);
        buf[vl] = '\0';
        return 0;
    }
    return -1;
}

// Output of spew_artfile: each stored line is read whole into this thread's
// line buffer and copied into a block that is handed to the socket's
// buffered writer when full, so an article costs a few calls of the socket
// layer; a line longer than the block goes to the socket straight.
namespace {
constexpr size_t SPEW_BLOCK = 32768;
constexpr size_t LINE_KEPT = 65536;      // a thread keeps its line buffer up to this

thread_local whole_line spew_line;

struct spew_state {
    int sock;
    char *block;
    size_t used;
    bool failed;
};
}

static bool spew_send(spew_state &s)
{
    if (s.used > 0 && !s.failed && SoStreamWrite(s.sock, s.block, s.used) < 0)
        s.failed = true;
    s.used = 0;
    return !s.failed;
}

static void spew_put(spew_state &s, const char *text, size_t len)
{
    if (s.failed)
        return;
    if (s.used + len > SPEW_BLOCK) {
        if (!spew_send(s))
            return;
        if (len > SPEW_BLOCK) {
            if (SoStreamWrite(s.sock, text, len) < 0)
                s.failed = true;
            return;
        }
    }
    memcpy(s.block + s.used, text, len);
    s.used += len;
}

static void spew_text(spew_state &s, const char *text)
{
    spew_put(s, text, strlen(text));
}

static ssize_t spew_read(FILE *art, char **line)
{
    long n = read_wholeline(art, &spew_line);
    *line = spew_line.text;
    return n;
}

// Sends one line: a leading dot doubled, the filter applied from offset from
// on (none when from is negative; it works on NUL-ended text, so each run
// between NULs separately), CR LF at its end. false once a send failed.
static bool spew_line_out(spew_state &s, char *line, size_t len, line_filter filter, int from)
{
    if (filter && from >= 0 && (size_t)from <= len) {
        for (char *p = line + from; p < line + len; p += strlen(p) + 1)
            filter(p);
    }
    if (line[0] == '.')
        spew_put(s, ".", 1);
    spew_put(s, line, len);
    spew_put(s, "\r\n", 2);
    return !s.failed;
}

void spew_artfile(int sock, FILE *art, int kind, line_filter filter)
{
    if (kind == KIND_STAT || kind < KIND_ARTICLE || kind > KIND_STAT)
        return;
    spew_state s{sock, (char *)malloc(SPEW_BLOCK), 0, false};
    if (!s.block) {
        ksyslog(LOG_ERR, "Out of memory sending an article");
        return;
    }
    char *line;
    ssize_t len;
    bool send_head = kind != KIND_BODY;
    while ((len = spew_read(art, &line)) >= 0) {
        if (len == 0)
            break;                   // the empty line ends the header
        if (!send_head)
            continue;
        int from = strncmp(line, "Subject:", 8) == 0 ? 9 : -1;
        if (!spew_line_out(s, line, (size_t)len, filter, from))
            goto done;
    }
    if (kind == KIND_HEAD) {
        spew_text(s, ".\r\n");
        spew_send(s);
        goto done;
    }
    if (kind == KIND_ARTICLE)
        spew_text(s, "\r\n");
    while ((len = spew_read(art, &line)) >= 0) {
        if (!spew_line_out(s, line, (size_t)len, filter, 0))
            break;
    }
    if (s.failed)
        SoStreamPuts(sock, ".\r\n");
    else {
        spew_text(s, ".\r\n");
        spew_send(s);
    }
done:
    free(s.block);
    spew_line.shrink(LINE_KEPT);
}
