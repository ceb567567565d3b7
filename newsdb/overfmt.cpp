// Overview format and line building: the format (standard seven fields or the
// overview format file), the builder of a line from an article's header and
// the cutter of one field. Written at start-up only; read without a lock.
#include "newsdb/overfmt.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <vector>

#include "newsdb/artspool.h"
#include "newsdb/newsdir.h"
#include "support/platform.h"
#include "support/textfile.h"

static const char *const standard_items[] = {
    "Subject", "From", "Date", "Message-ID", "References", "Bytes", "Lines",
};

static std::vector<overview_item> format = {
    {"Subject", false}, {"From", false}, {"Date", false}, {"Message-ID", false},
    {"References", false}, {"Bytes", false}, {"Lines", false},
};
static char fmt_newsdir[PATH_SIZE] = ".";
static char missing_text[OVERDUMMY_SIZE] = "";
static char empty_text[OVERDUMMY_SIZE] = "(none)";
static int fmt_trace = 0;

static void copy_bounded(char *dest, size_t size, const char *src)
{
    snprintf(dest, size, "%s", src ? src : "");
}

static void use_standard()
{
    format.clear();
    for (const char *name : standard_items)
        format.push_back({name, false});
}

int init_overviewfmt(const char *fmtfile, const char *newsdir, const char *missing,
                     const char *empty)
{
    if (fmt_trace) {
        if (fmtfile && *fmtfile)
            ksyslog(LOG_DEBUG, "Overview format in %s", fmtfile);
        else
            ksyslog(LOG_DEBUG, "Default overview format");
        ksyslog(LOG_DEBUG, "Overview dummies: '%s' '%s'", missing ? missing : "",
                empty ? empty : "");
    }
    copy_bounded(fmt_newsdir, sizeof fmt_newsdir, newsdir);
    copy_bounded(missing_text, sizeof missing_text, missing);
    copy_bounded(empty_text, sizeof empty_text, empty);
    return load_overviewfmt(fmtfile);
}

int load_overviewfmt(const char *fmtfile)
{
    string_list lines = nullptr;
    // A format file that does not exist is the normal case: no error line.
    int n = fmtfile && *fmtfile && access(fmtfile, F_OK) == 0 ? load_textfile(fmtfile, &lines) : 0;
    if (n <= 0) {
        if (fmt_trace)
            ksyslog(LOG_DEBUG, "Using standard overview");
        use_standard();
        return 0;
    }
    format.clear();
    for (int i = 0; i < n; i++) {
        const char *line = lines[i];
        const char *colon = strchr(line, ':');
        if (!colon)
            format.push_back({line, false});
        else
            format.push_back({std::string(line, colon - line), strcasecmp(colon + 1, "full") == 0});
    }
    free_textfile(lines);
    if (fmt_trace)
        ksyslog(LOG_DEBUG, "Loaded %d items from %s", n, fmtfile);
    return 0;
}

int overview_index(const char *name)
{
    for (size_t i = 0; i < format.size(); i++)
        if (strcasecmp(format[i].name.c_str(), name) == 0)
            return (int)i + 1;
    return 0;
}

int overview_items()
{
    return (int)format.size();
}

const overview_item *overview_item_at(int n)
{
    return n >= 1 && n <= (int)format.size() ? &format[n - 1] : nullptr;
}

// Appends text to the line being built, cutting it at the buffer's end.
static void put_text(char *buf, size_t &used, const char *text, size_t len)
{
    size_t room = OVERLINE_SIZE - 1 - used;
    if (len > room)
        len = room;
    memcpy(buf + used, text, len);
    used += len;
}

// One line piece of header text in memory, as read_artline gives it from a
// file holding the same bytes: at most size-1 characters, the LF kept when it
// came, a CR before an LF dropped. The piece's length, 0 at the end.
static int read_memline(const char *&p, const char *end, char *buf, int size)
{
    size_t avail = (size_t)(end - p), max = (size_t)size - 1;
    const char *nl = (const char *)memchr(p, '\n', avail < max ? avail : max);
    size_t len = nl ? (size_t)(nl - p) + 1 : (avail < max ? avail : max);
    memcpy(buf, p, len);
    buf[len] = '\0';
    p += len;
    if (len >= 2 && buf[len - 1] == '\n' && buf[len - 2] == '\r') {
        buf[len - 2] = '\n';
        buf[--len] = '\0';
    } else if (len > 0 && buf[len - 1] == '\r' && p < end && *p == '\n') {
        buf[len - 1] = '\n';
        p++;
    }
    return (int)len;
}

// Builds the line into buf from header lines that next(line, size) gives one
// piece at a time (the header of an article as stored).
template <class Next> static void build_overline(Next next, char *buf)
{
    // Kept per thread, so that the values' storage is reused from line to line.
    thread_local std::vector<std::string> values;
    thread_local std::vector<char> found;
    values.resize(format.size());
    found.assign(format.size(), 0);
    char line[OVERLINE_SIZE];
    int len;
    while ((len = next(line, (int)sizeof line)) > 0) {
        if (line[len - 1] != '\n')
            break;
        line[len - 1] = '\0';
        char *colon = strchr(line, ':');
        if (!colon)
            break;
        *colon = '\0';
        int idx = overview_index(line);
        if (idx > 0 && !found[idx - 1]) {
            const char *v = colon + 1;
            while (*v == ' ' || *v == '\t')
                v++;
            values[idx - 1].assign(v);
            found[idx - 1] = 1;
        }
    }
    size_t used = 0;
    for (size_t i = 0; i < format.size(); i++) {
        if (i > 0)
            put_text(buf, used, "\t", 1);
        // A full field is "Name: value", as readers parse it (one blank
        // after the colon); the field cutter skips the blanks either way.
        if (format[i].full) {
            put_text(buf, used, format[i].name.data(), format[i].name.size());
            put_text(buf, used, ": ", 2);
        }
        if (found[i])
            put_text(buf, used, values[i].data(), values[i].size());
        else
            put_text(buf, used, missing_text, strlen(missing_text));
    }
    buf[used] = '\0';
}

char *make_overline(const char *group, long number, char *buf)
{
    FILE *art = nullptr;
    if (group2path(buf, fmt_newsdir, group)) {
        size_t l = strlen(buf);
        snprintf(buf + l, OVERLINE_SIZE - l, "/%ld", number);
        if (fmt_trace)
            ksyslog(LOG_DEBUG, "Overview from %s", buf);
        art = openartlink(buf);
    }
    build_overline([art](char *line, int size) { return art ? read_artline(art, line, size) : 0; },
                   buf);
    if (art)
        fclose(art);
    return buf;
}

char *make_overline_text(const char *text, size_t len, char *buf)
{
    const char *p = text, *end = text + len;
    build_overline([&p, end](char *line, int size) { return read_memline(p, end, line, size); },
                   buf);
    return buf;
}

void extract_overitem(char *line, int n)
{
    if (n < 1 || n > (int)format.size())
        return;
    char *p = line;
    for (int i = 1; i < n && p; i++) {
        p = strchr(p, '\t');
        if (p)
            p++;
    }
    size_t len = 0;
    if (p) {
        len = strcspn(p, "\t");
        if (format[n - 1].full) {
            char *colon = (char *)memchr(p, ':', len);
            if (colon) {
                char *v = colon + 1;
                while (v < p + len && *v == ' ')
                    v++;
                len -= v - p;
                p = v;
            }
        }
    }
    if (len == 0) {
        strcpy(line, empty_text);
        return;
    }
    memmove(line, p, len);
    line[len] = '\0';
}

void debug_overviewfmt(int on)
{
    fmt_trace = on;
}
