// Overview format and line building: the format (standard seven fields or the
// overview format file), the builder of a line from an article's header and
// the cutter of one field. Written at start-up only; read without a lock.
#include "newsdb/overfmt.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "newsdb/artspool.h"
#include "newsdb/spool.h"
#include "support/platform.h"
#include "support/textfile.h"

static const char *const standard_items[] = {
    "Subject", "From", "Date", "Message-ID", "References", "Bytes", "Lines",
};

static std::vector<overview_item> format = {
    {"Subject", false}, {"From", false}, {"Date", false}, {"Message-ID", false},
    {"References", false}, {"Bytes", false}, {"Lines", false},
};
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

int init_overviewfmt(const char *fmtfile, const char *missing, const char *empty)
{
    if (fmt_trace) {
        if (fmtfile && *fmtfile)
            ksyslog(LOG_DEBUG, "Overview format in %s", fmtfile);
        else
            ksyslog(LOG_DEBUG, "Default overview format");
        ksyslog(LOG_DEBUG, "Overview dummies: '%s' '%s'", missing ? missing : "",
                empty ? empty : "");
    }
    copy_bounded(missing_text, sizeof missing_text, missing);
    copy_bounded(empty_text, sizeof empty_text, empty);
    return load_overviewfmt(fmtfile);
}

std::string new_site_overviewfmt()
{
    std::string text;
    for (const char *name : standard_items)
        text += std::string(name) + ":\n";
    return text + "Xref:full\n";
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

// Appends text to the line being built, cutting it at the line's end.
static void put_text(char *buf, size_t &used, const char *text, size_t len)
{
    size_t room = OVERLINE_BUILT_MAX - used;
    if (len > room)
        len = room;
    memcpy(buf + used, text, len);
    used += len;
}

// The next line of header text in memory, as read_wholeline gives it from
// a file holding the same bytes: its text without the line end (a CR before
// the LF dropped) at *line, *ended when a line feed ended it. Its length, or
// -1 at the end.
static long next_memline(const char *&p, const char *end, const char **line, bool *ended)
{
    if (p >= end)
        return -1;
    const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
    const char *stop = nl ? nl : end;
    *line = p;
    *ended = nl != nullptr;
    p = nl ? nl + 1 : end;
    size_t len = (size_t)(stop - *line);
    if (nl && len > 0 && stop[-1] == '\r')
        len--;
    return (long)len;
}

// Length of value cut to at most max bytes, never inside a UTF-8 character.
static size_t cut_length(const std::string &value, size_t max)
{
    if (value.size() <= max)
        return value.size();
    size_t n = max;
    while (n > 0 && ((unsigned char)value[n] & 0xc0) == 0x80)
        n--;
    return n;
}

// The most bytes each value may keep so that all fit in room: every value
// no longer than its fair share stays whole, the longer ones share the rest
// alike. SIZE_MAX when everything fits.
static size_t value_cap(const std::vector<std::string> &values, const std::vector<char> &found,
                        size_t room)
{
    std::vector<size_t> lens;
    size_t total = 0;
    for (size_t i = 0; i < values.size(); i++) {
        if (found[i]) {
            lens.push_back(values[i].size());
            total += values[i].size();
        }
    }
    if (total <= room)
        return SIZE_MAX;
    std::sort(lens.begin(), lens.end());
    for (size_t i = 0; i < lens.size(); i++) {
        size_t share = room / (lens.size() - i);
        if (lens[i] > share)
            return share;
        room -= lens[i];
    }
    return room;
}

// Builds the line into buf from header lines that next(&line, &ended)
// gives whole, one at a time (the header of an article as stored). A value
// is read to the end of its line, however long; when the values do not fit
// the line together, the longest are cut alike so that every field keeps
// what it can.
template <class Next> static void build_overline(Next next, char *buf)
{
    // Kept per thread, so that the values' storage is reused from line to line.
    thread_local std::vector<std::string> values;
    thread_local std::vector<char> found;
    values.resize(format.size());
    found.assign(format.size(), 0);
    const char *line;
    bool ended;
    long len;
    while ((len = next(&line, &ended)) >= 0 && ended) {
        const char *colon = (const char *)memchr(line, ':', (size_t)len);
        if (!colon)
            break;
        std::string name(line, (size_t)(colon - line));
        int idx = overview_index(name.c_str());
        if (idx > 0 && !found[idx - 1]) {
            const char *v = colon + 1, *end = line + len;
            while (v < end && (*v == ' ' || *v == '\t'))
                v++;
            // A NUL ends the value, as it ends every text of the line.
            values[idx - 1].assign(v, strnlen(v, (size_t)(end - v)));
            found[idx - 1] = 1;
        }
    }
    size_t fixed = format.empty() ? 0 : format.size() - 1;   // the TABs
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i].full)
            fixed += format[i].name.size() + 2;   // "Name: "
        if (!found[i])
            fixed += strlen(missing_text);
    }
    size_t room = fixed < (size_t)OVERLINE_BUILT_MAX ? (size_t)OVERLINE_BUILT_MAX - fixed : 0;
    size_t cap = value_cap(values, found, room);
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
            put_text(buf, used, values[i].data(), cut_length(values[i], cap));
        else
            put_text(buf, used, missing_text, strlen(missing_text));
    }
    buf[used] = '\0';
    for (std::string &v : values)
        if (v.capacity() > OVERLINE_SIZE)
            std::string().swap(v);   // a long header's room goes back
}

char *make_overline(const char *group, long number, char *buf)
{
    FILE *art = nullptr;
    spool_ref ref{group, number};
    std::string path;
    if (spool_path(ref, &path)) {
        if (fmt_trace)
            ksyslog(LOG_DEBUG, "Overview from %s", path.c_str());
        art = spool_open(ref);
    }
    thread_local whole_line text;
    build_overline(
        [art](const char **line, bool *ended) {
            long n = art ? read_wholeline(art, &text, ended) : -1;
            *line = text.text;
            return n;
        },
        buf);
    text.shrink(OVERLINE_SIZE);
    if (art)
        fclose(art);
    return buf;
}

char *make_overline_text(const char *text, size_t len, char *buf)
{
    const char *p = text, *end = text + len;
    build_overline([&p, end](const char **line, bool *ended) { return next_memline(p, end, line, ended); },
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
