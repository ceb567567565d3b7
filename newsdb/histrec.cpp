// History record file: the stream on base + ".pag", the end that appends go
// to, and the one line read last (which the index's final comparison usually
// leaves for the fetch that follows). No lock of its own: histdb.cpp calls it
// with history_mutex held; the positioned reads marked "beside the holder"
// touch no state and run on any thread.
#include "newsdb/histrec.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/split.h"

constexpr int RECBUF_SIZE = 7940;           // the line buffer; a read fills at most HISTLINE_READ
constexpr size_t SCAN_BUFFER = 1 << 20;     // bytes of the file a scan reads at once

struct hrec_file {
    FILE *f = nullptr;            // the stream: reads in arrival order, changes in place
    bool read_only = false;
    bool wpending = false;        // changes written to the stream since its last flush
    // While at_end, endpos is the file's size (appends are positioned writes
    // at endpos that bypass the stream); what may change the size or move
    // the stream clears at_end.
    bool at_end = false;
    long endpos = -1;
    long bufpos = -1;             // position of the line in buf; -1 none
    bool eof = false;             // the last read found the end of the file
    char buf[RECBUF_SIZE]{};
};

static bool rec_trace = false;      // record-file switch

void hrec_debug(int on) { rec_trace = on != 0; }

static void log_err(const char *what)
{
    ksyslog(LOG_ERR, "%s: %s", what, strerror(errno));
}

// --- Line routines -------------------------------------------------------------

long history_line_time(const char *line)
{
    if (line[0] != '<') {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Invalid ndbm line: %.20s...", line);
        return 0;
    }
    const char *p = line;
    while (*p && !is_blank(*p))
        p++;
    if (!*p)
        return 0;
    p = skip_blanks(p + 1);
    unsigned long t = 0;
    while (*p >= '0' && *p <= '9' && t < 1000000000000000UL)
        t = t * 10 + (unsigned long)(*p++ - '0');
    return (long)t;
}

void strip_trailing_blanks(char *line)
{
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r' ||
                     line[n - 1] == '\n'))
        n--;
    line[n] = '\0';
}

// --- Opening and closing ---------------------------------------------------------

long hrec_size(const hrec_file *r)
{
    struct stat st;
    if (fstat(fileno(r->f), &st) < 0) {
        log_err("Stat ndbm");
        return -1;
    }
    return (long)st.st_size;
}

// A process killed in the middle of a line's write leaves a torn last line:
// a writer cuts it before anything reads the file. 0 or -1 (logged).
static int cut_torn_line(hrec_file *r, const char *path)
{
    long size = hrec_size(r);
    long keep = size < 0 ? -1 : whole_lines_end(fileno(r->f), size);
    if (keep < 0) {
        if (size >= 0)
            log_err("Read ndbm");
        return -1;
    }
    if (keep < size) {
        ksyslog(LOG_WARNING, "%s ends in a torn line, %ld bytes cut", path, size - keep);
        if (ftruncate(fileno(r->f), keep) < 0) {
            log_err("Cut ndbm");
            return -1;
        }
    }
    return 0;
}

hrec_file *hrec_open(const char *path, int read_only)
{
    hrec_file *r = new hrec_file;
    r->read_only = read_only != 0;
    if (read_only) {
        r->f = xfopen(path, "rb");
        if (!r->f)
            ksyslog(LOG_ERR, "Open %s(r/o): %s", path, strerror(errno));
        else if (rec_trace)
            ksyslog(LOG_DEBUG, "Opened %s read-only", path);
    } else {
        r->f = xfopen(path, "r+b");
        if (!r->f) {
            if (rec_trace)
                ksyslog(LOG_DEBUG, "Open %s(r/w): %s", path, strerror(errno));
            r->f = xfopen(path, "w+b");
            if (!r->f)
                ksyslog(LOG_ERR, "Create %s(r/w): %s", path, strerror(errno));
            else if (rec_trace)
                ksyslog(LOG_DEBUG, "Created %s read/write", path);
        } else if (rec_trace) {
            ksyslog(LOG_DEBUG, "Opened %s read/write", path);
        }
    }
    if (!r->f || (!read_only && cut_torn_line(r, path) < 0)) {
        if (r->f)
            fclose(r->f);
        delete r;
        return nullptr;
    }
    return r;
}

int hrec_close(hrec_file *r)
{
    int rc = fclose(r->f);
    if (rc != 0)
        log_err("ndbm close");
    else if (rec_trace)
        ksyslog(LOG_DEBUG, "ndbm closed");
    delete r;
    return rc == 0 ? 0 : -1;
}

void hrec_discard(hrec_file *r)
{
    fclose(r->f);
    delete r;
}

bool hrec_read_only(const hrec_file *r) { return r->read_only; }

// --- Appending -----------------------------------------------------------------------

long hrec_end(hrec_file *r, const char **step)
{
    if (!r->at_end) {
        if (fseek(r->f, 0, SEEK_END) != 0) {
            *step = "Seek to ndbm end";
            return -1;
        }
        r->endpos = ftell(r->f);
        if (r->endpos < 0) {
            *step = "Get dbm size";
            return -1;
        }
        r->at_end = true;
    }
    return r->endpos;
}

int hrec_append(hrec_file *r, const char *line, size_t len, const char **step)
{
    char out[HISTLINE_READ];
    *step = "ndbm write";
    if (len + 2 > (size_t)HISTLINE_READ) {
        errno = EINVAL;
        return -1;
    }
    if (hrec_end(r, step) < 0)
        return -1;
    memcpy(out, line, len);
    out[len] = '\n';
    // Past the stream, which never buffers an append, and whose position a
    // positioned write leaves alone.
    if (write_all(fileno(r->f), out, len + 1, r->endpos) < 0)
        return -1;
    r->endpos += (long)len + 1;
    return 0;
}

void hrec_cut(hrec_file *r, long pos)
{
    clearerr(r->f);
    r->at_end = false;
    r->bufpos = -1;
    if (ftruncate(fileno(r->f), pos) != 0)
        log_err("Cut ndbm");
}

// --- Lines by position -------------------------------------------------------------

// Reads the line at pos into the buffer (at most HISTLINE_READ bytes with its
// line feed and NUL, as one buffered line read would), cut at its line feed.
// Changes still in the stream's buffer are written out first. A positioned
// read leaves the stream alone and costs one system call.
static int read_record(hrec_file *r, long pos, const char *seek_what)
{
    r->bufpos = -1;
    r->eof = false;
    if (pos < 0) {
        ksyslog(LOG_ERR, "%s: %s", seek_what, strerror(EINVAL));
        return -1;
    }
    if (r->wpending) {
        r->wpending = false;
        if (fflush(r->f) != 0) {
            log_err("ndbm flush");
            return -1;
        }
    }
    int fd = fileno(r->f);
    const size_t most = HISTLINE_READ - 1;
    size_t have = 0, want = 512;
    char *nl = nullptr;
    for (;;) {
        ssize_t got = pread(fd, r->buf + have, want - have, (off_t)pos + (off_t)have);
        if (got < 0) {
            log_err("Read ndbm");
            return -1;
        }
        nl = (char *)memchr(r->buf + have, '\n', (size_t)got);
        have += (size_t)got;
        if (nl || got == 0 || have < want || want == most)
            break;
        want = most;
    }
    if (have == 0) {
        r->eof = true;
        ksyslog(LOG_ERR, "%s: %s", "Read ndbm", "end of file");
        return -1;
    }
    r->buf[nl ? (size_t)(nl - r->buf) : have] = '\0';
    r->bufpos = pos;
    return 0;
}

const char *hrec_line(hrec_file *r, long pos, const char *seek_what)
{
    if (r->bufpos == pos || read_record(r, pos, seek_what) == 0)
        return r->buf;
    return nullptr;
}

bool hrec_holds(const hrec_file *r, long pos) { return r->bufpos == pos; }
bool hrec_at_eof(const hrec_file *r) { return r->eof; }
void hrec_forget(hrec_file *r) { r->bufpos = -1; }

long hrec_read_at(const hrec_file *r, long pos, char *buf, size_t len)
{
    ssize_t got = pread(fileno(r->f), buf, len, (off_t)pos);
    return got < 0 ? -1 : (long)got;
}

bool hrec_key_at(const hrec_file *r, long pos, const char *key, size_t len)
{
    char text[HISTLINE_READ];
    long want = (long)len + 1;
    return want <= (long)sizeof text && hrec_read_at(r, pos, text, (size_t)want) == want &&
           memcmp(text, key, len) == 0 && is_blank(text[len]);
}

bool hrec_line_ends_at(const hrec_file *r, long off)
{
    char last = '\n';
    if (off > 0 && hrec_read_at(r, off - 1, &last, 1) != 1)
        return false;
    return last == '\n';
}

long hrec_scan_lines(const hrec_file *r, long from, long upto, const hrec_line_fn &fn)
{
    std::vector<char> buf(SCAN_BUFFER);
    long off = from, lines = 0;  // file offset of buf[0]
    size_t have = 0;
    bool skipping = false;       // inside a line whose key was taken already
    bool go_on = true;
    auto take = [&](const char *line, size_t n, long pos, long end) {
        size_t k = 0;
        while (k < n && line[k] != ' ' && line[k] != '\t')
            k++;
        lines++;
        go_on = fn(line, k < n ? k : 0, pos, end);
    };
    while (go_on) {
        long left = upto - off - (long)have;
        long got = 0;
        if (left > 0) {
            size_t room = buf.size() - have;
            got = hrec_read_at(r, off + (long)have, buf.data() + have,
                               room < (size_t)left ? room : (size_t)left);
            if (got < 0) {
                log_err("Read ndbm");
                return -1;
            }
            have += (size_t)got;
        }
        bool last = left <= 0 || got == 0;
        size_t start = 0;
        while (go_on) {
            const char *nl = (const char *)memchr(buf.data() + start, '\n', have - start);
            if (!nl)
                break;
            size_t end = (size_t)(nl - buf.data());
            if (skipping)
                go_on = fn(buf.data(), 0, off, off + (long)end + 1);   // its end, no key
            else
                take(buf.data() + start, end - start, off + (long)start, off + (long)end + 1);
            skipping = false;
            start = end + 1;
        }
        if (start == 0 && have == buf.size()) {   // no line end in a full buffer
            if (!skipping)
                take(buf.data(), have, off, -1);
            skipping = true;
            start = have;
        }
        memmove(buf.data(), buf.data() + start, have - start);
        off += (long)start;
        have -= start;
        if (last)
            break;
    }
    return lines;
}

// --- Changes in place -----------------------------------------------------------------

// Writes the buffered line (len bytes) back over its old text at pos,
// without the line feed, through the stream and out of it at once, so that a
// cancel that was answered outlasts a kill: 0, or -1 after logging.
static int write_back(hrec_file *r, long pos, const char *text, size_t len)
{
    r->at_end = false;
    if (fseek(r->f, pos, SEEK_SET) != 0) {
        r->bufpos = -1;
        log_err("Seek ndbm");
        return -1;
    }
    r->wpending = true;
    if (fwrite(text, 1, len, r->f) != len) {
        r->bufpos = -1;
        log_err("Write ndbm");
        clearerr(r->f);
        return -1;
    }
    return hrec_flush(r);
}

int hrec_cancel(hrec_file *r, long pos, const char *key, char *list, size_t cap)
{
    if (!hrec_line(r, pos, "Seek dbm"))
        return -1;
    char *line = r->buf;
    size_t len = strlen(line);
    char *p = line + strcspn(line, " \t");
    while (is_blank(*p))
        p++;
    if (!*p) {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Already canceled (old): %s", key);
        return -1;
    }
    while (*p && *p != '~' && !is_blank(*p))   // arrival time stays
        p++;
    if (*p == '~')
        while (*p && !is_blank(*p))             // expiry and posting times
            *p++ = ' ';
    while (is_blank(*p))
        p++;
    if (!*p) {
        if (rec_trace)
            ksyslog(LOG_DEBUG, "Already canceled (new): %s", key);
        return -1;
    }
    if (*p >= '0' && *p <= '9') {               // size
        while (*p && !is_blank(*p))
            *p++ = ' ';
        while (is_blank(*p))
            p++;
    }
    size_t n = 0;
    while (*p && !is_blank(*p)) {               // path list
        if (list && n + 1 < cap)
            list[n++] = *p;
        *p++ = ' ';
    }
    if (list && cap > 0)
        list[n] = '\0';
    for (; *p; p++)
        *p = ' ';
    return write_back(r, pos, line, len);
}

int hrec_blank(hrec_file *r, long pos, size_t len)
{
    std::string blanks(len, ' ');
    r->at_end = false;
    r->bufpos = -1;
    int rc = 0;
    if (fseek(r->f, pos, SEEK_SET) != 0 || fwrite(blanks.data(), 1, len, r->f) != len) {
        log_err("Write ndbm");
        clearerr(r->f);
        rc = -1;
    }
    r->wpending = true;
    return rc;
}

// --- Reads in arrival order ------------------------------------------------------------

// Reads the next line into line (HISTLINE_READ bytes): 0, or -1 at the end or on error.
static int read_line(FILE *f, char *line)
{
    if (fgets(line, HISTLINE_READ, f))
        return 0;
    clearerr(f);
    return -1;
}

long hrec_first(hrec_file *r, long t, char *buf, size_t cap)
{
    r->at_end = false;   // the scan moves the stream
    char line[HISTLINE_READ];   // the line buffer and its line stay as they are
    unsigned long ut = (unsigned long)t;
    if (fseek(r->f, 0, SEEK_END) != 0) {
        log_err("Seek ndbm end");
        return -1;
    }
    long hi = ftell(r->f), lo = 0;
    if (hi < 0) {
        log_err("Query ndbm position");
        return -1;
    }
    for (;;) {
        long mid = (lo + hi) / 2;
        if (fseek(r->f, mid, SEEK_SET) != 0) {
            log_err("Seek ndbm");
            return -1;
        }
        if (read_line(r->f, line) < 0) {   // the rest of the line that holds mid
            ksyslog(LOG_ERR, "%s: %s", "Read ndbm", "end of file");
            return -1;
        }
        long pos = ftell(r->f);
        if (pos < 0) {
            log_err("Query ndbm position");
            return -1;
        }
        unsigned long tm = 0;
        while (pos < hi) {
            if (read_line(r->f, line) < 0) {
                if (rec_trace)
                    ksyslog(LOG_DEBUG, "%s", "Read ndbm");
                return -1;
            }
            tm = (unsigned long)history_line_time(line);
            if (tm != 0)
                break;
            pos = ftell(r->f);
            if (pos < 0) {
                log_err("Query ndbm position");
                return -1;
            }
        }
        if (pos >= hi)
            break;
        if (ut > tm)
            lo = pos;
        else
            hi = pos;
    }
    // No line with an arrival time starts between mid and hi: scan from lo.
    if (fseek(r->f, lo, SEEK_SET) != 0) {
        log_err("Seek ndbm");
        return -1;
    }
    for (;;) {
        long start = ftell(r->f);
        if (start < 0 || start > hi)
            return -1;
        if (read_line(r->f, line) < 0) {
            if (rec_trace)
                ksyslog(LOG_DEBUG, "%s", "Read ndbm");
            return -1;
        }
        // Lines without an arrival time (not beginning with "<") are passed over.
        unsigned long tm = (unsigned long)history_line_time(line);
        if (tm != 0 && tm >= ut)
            break;
    }
    long after = ftell(r->f);
    strip_trailing_blanks(line);
    copy_bounded(buf, cap, line);
    return after;
}

// Reads on to the next line that has an arrival time, stripped, into line
// (HISTLINE_READ bytes): the position after it, or -1 at the end.
static long next_timed_line(hrec_file *r, char *line)
{
    do {
        if (read_line(r->f, line) < 0)
            return -1;
    } while (history_line_time(line) == 0);
    long after = ftell(r->f);
    strip_trailing_blanks(line);
    return after;
}

long hrec_next_lines(hrec_file *r, long pos, std::string *out, int most)
{
    r->at_end = false;   // the scan moves the stream
    if (pos < 0 || fseek(r->f, pos, SEEK_SET) != 0) {
        log_err("Seek ndbm");
        return -1;
    }
    char line[HISTLINE_READ];
    long last = -1;
    for (int n = 0; n < most; n++) {
        long after = next_timed_line(r, line);
        if (after < 0)
            break;
        out->append(line);
        out->push_back('\n');
        last = after;
    }
    return last;
}

int hrec_flush(hrec_file *r)
{
    r->wpending = false;
    if (fflush(r->f) != 0) {
        log_err("ndbm flush");
        return -1;
    }
    return 0;
}
