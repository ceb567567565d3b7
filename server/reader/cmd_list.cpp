// LIST with its keywords, XGTITLE and DATE. LIST ACTIVE and ACTIVE.TIMES
// answer from the live group table of the active store (copied out a chunk
// per hold of its lock); the other keywords send a server file as it stands
// on disk, line by line, read shared and without a lock. Both are filtered by
// the connection's read patterns and the client's pattern. Called by the
// command dispatcher on the connection's thread.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <charconv>
#include <string>

#include "newsdb/active.h"
#include "newsdb/overfmt.h"
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/reader/reader_commands.h"
#include "server/reader/cmd_list.h"
#include "support/files.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"

// Sends the lines of a live list that pass the filters (perms, pattern:
// null when they do not apply). -1 when a write failed.
typedef int (*live_list)(int sock, const char *perms, const char *pattern);
static int send_live_active(int sock, const char *perms, const char *pattern);
static int send_live_times(int sock, const char *perms, const char *pattern);

namespace {
struct list_kind {
    const char *keyword;
    const char *path;        // the setting naming the file
    live_list live;          // sent from the active store, which keeps the file
    bool read_patterns;      // the connection's read patterns apply
    bool client_pattern;     // a pattern of the client is allowed
    const char *text;        // of the 215 reply
    const char *name;        // in the 503 reply
};
}

static const list_kind list_kinds[] = {
    {"ACTIVE", cfg.KORVANACTIVEFILE, send_live_active, true, true,
     "Newsgroups in form \"group high low y/n/m\".", "active newsgroups"},
    {"NEWSGROUPS", cfg.KORVANNEWSGROUPSFILE, nullptr, true, true,
     "Descriptions in form \"group description\".", "newsgroup descriptions"},
    {"DISTRIBUTIONS", cfg.KORVANDISTRIBUTIONSFILE, nullptr, false, true,
     "Distributions in form \"area description\".", "newsgroup distributions"},
    {"SUBSCRIPTIONS", cfg.KORVANSUBSCRIPTIONSFILE, nullptr, true, true,
     "New-user subscription list in form \"group\".", "group subscriptions"},
    {"ACTIVE.TIMES", cfg.KORVANACTIVETIMES, send_live_times, true, true,
     "Active times in form \"group time email name\".", "active times"},
    {"OVERVIEW.FMT", cfg.KORVANOVERVIEWFMTFILE, nullptr, false, false,
     "Order of fields in overview database.", "overview format"},
};

static const list_kind *find_list_kind(char *word)
{
    for (char *p = word; *p; p++)
        *p = (char)toupper((unsigned char)*p);
    for (const list_kind &k : list_kinds)
        if (strcmp(word, k.keyword) == 0)
            return &k;
    return nullptr;
}

// Reads one line of f into buf (ARTLINE_SIZE bytes) without its line end (a
// CR before the LF dropped). 1 a line, 0 the end of the file, -1 a line too
// long for buf, which has been read and dropped through its line end.
static int read_list_line(FILE *f, char *buf)
{
    if (!fgets(buf, ARTLINE_SIZE, f))
        return 0;
    size_t len = strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
        buf[--len] = '\0';
        if (len > 0 && buf[len - 1] == '\r')
            buf[--len] = '\0';
        return 1;
    }
    int ch = getc(f);
    if (ch == EOF)
        return 1;   // the last line, without a line end, fits
    if (ch == '\n' && len > 0 && buf[len - 1] == '\r') {
        buf[--len] = '\0';
        return 1;   // only the CR LF did not fit
    }
    while (ch != '\n' && ch != EOF)
        ch = getc(f);
    return -1;
}

// Whether the line of a group is sent: the connection's read patterns
// (perms; a refusal is logged) and the client's pattern, null when not given.
static bool list_wanted(const char *group, const char *perms, const char *pattern)
{
    if (perms && !ngmatch(group, perms)) {
        ksyslog(LOG_DEBUG, "%s doesn't match %s", group, perms);
        return false;
    }
    return !pattern || ngmatch(group, pattern);
}

int send_block(int sock, std::string &block, size_t at_least)
{
    if (block.empty() || block.size() < at_least)
        return 0;
    int rc = SoStreamWrite(sock, block.data(), block.size());
    block.clear();
    return rc;
}

static void append_number(std::string &out, long value)
{
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, (size_t)(end - digits));
}

void append_active_line(std::string &block, const char *name, long high, long low, char mode)
{
    block.append(name).push_back(' ');
    append_number(block, high);
    block.push_back(' ');
    append_number(block, low);
    block.push_back(' ');
    block.push_back(mode);
    block.append("\r\n");
}

// The active file's lines as the store would save them now, in name order.
static int send_live_active(int sock, const char *perms, const char *pattern)
{
    active_rows chunk;
    std::string block, after;
    block.reserve(LIST_BLOCK_SIZE + 2 * REPLY_BUFSIZE);
    while (copy_active_rows(after.c_str(), LIST_CHUNK_ROWS, &chunk) > 0) {
        for (const active_row &r : chunk.rows) {
            const char *name = chunk.names.data() + r.name;
            if (!list_wanted(name, perms, pattern))
                continue;
            append_active_line(block, name, r.high, r.low, r.mode);
            if (send_block(sock, block, LIST_BLOCK_SIZE) < 0)
                return -1;
        }
        after = chunk.names.data() + chunk.rows.back().name;
    }
    return send_block(sock, block, 0);
}

// The active times file's lines of the groups in the table, in creation order.
static int send_live_times(int sock, const char *perms, const char *pattern)
{
    times_rows chunk;
    std::string block;
    block.reserve(LIST_BLOCK_SIZE + 2 * REPLY_BUFSIZE);
    long pos = 0, next;
    for (; (next = copy_times_rows(pos, LONG_MIN, LIST_CHUNK_ROWS, &chunk)) > pos; pos = next) {
        for (const times_row &r : chunk.rows) {
            const char *name = chunk.text.data() + r.name, *creator = chunk.text.data() + r.creator;
            if (!list_wanted(name, perms, pattern))
                continue;
            block.append(name).push_back(' ');
            append_number(block, r.time);
            if (*creator)
                block.append(" ").append(creator);
            block.append("\r\n");
            if (send_block(sock, block, LIST_BLOCK_SIZE) < 0)
                return -1;
        }
    }
    return send_block(sock, block, 0);
}

// Sends one line: a leading "." doubled, CR LF appended. -1 when it failed.
static int send_list_line(int sock, char *line, size_t len)
{
    if (line[0] == '.' && SoStreamWrite(sock, ".", 1) < 0)
        return -1;
    line[len] = '\r';
    line[len + 1] = '\n';
    return SoStreamWrite(sock, line, len + 2);
}

// The overview format XOVER uses, one item a line as a format file writes
// it ("Subject:", "Xref:full").
static void send_format_in_force(int sock)
{
    std::string text;
    for (int i = 1; i <= overview_items(); i++) {
        const overview_item *item = overview_item_at(i);
        text.append(item->name).append(item->full ? ":full\r\n" : ":\r\n");
    }
    SoStreamWrite(sock, text.data(), text.size());
}

static void list(client_entry *c, int argc, char **argv)
{
    const list_kind *k = argc > 1 ? find_list_kind(argv[1]) : &list_kinds[0];
    const char *pattern = argc > 2 ? argv[2] : nullptr;
    if (!k || (pattern && !k->client_pattern)) {
        SoStreamPrintf(c->sock,
                       "%d Usage: LIST [ACTIVE|NEWSGROUPS|DISTRIBUTIONS|SUBSCRIPTIONS|OVERVIEW.FMT"
                       "|ACTIVE.TIMES] [pattern]\r\n", 501);
        if (debug_on(DEBUG_CMD))
            ksyslog(LOG_INFO, "%s: Syntax error in list command", c->host);
        return;
    }
    const char *perms = k->read_patterns ? c->perms.read_groups : nullptr;
    if (k->live) {
        SoStreamPrintf(c->sock, "%d %s\r\n", 215, k->text);
        k->live(c->sock, perms, pattern);
        SoStreamPuts(c->sock, ".\r\n");
        return;
    }
    FILE *f = xfopen(k->path, "r");
    if (!f && errno == ENOENT && k->path == cfg.KORVANOVERVIEWFMTFILE) {
        // Without a format file XOVER uses the standard format: that is the list.
        SoStreamPrintf(c->sock, "%d %s\r\n", 215, k->text);
        send_format_in_force(c->sock);
        SoStreamPuts(c->sock, ".\r\n");
        return;
    }
    if (!f) {
        // A list the administrator has not provided is the normal case: only
        // a file that is there and cannot be read is an error.
        if (errno != ENOENT)
            ksyslog(LOG_ERR, "%s: %s", k->path, strerror(errno));
        SoStreamPrintf(c->sock, "%d No list of %s available.\r\n", 503, k->name);
        return;
    }
    SoStreamPrintf(c->sock, "%d %s\r\n", 215, k->text);
    char line[ARTLINE_SIZE + 2];   // room to append CR LF
    int got;
    while ((got = read_list_line(f, line)) != 0) {
        if (got < 0) {
            ksyslog(LOG_INFO, "%s: Long line skipped", k->path);
            continue;
        }
        size_t len = strlen(line);
        size_t wl = strcspn(line, " \t");
        char sep = line[wl];
        line[wl] = '\0';
        if (!list_wanted(line, perms, pattern))
            continue;
        if (sep)
            line[wl] = ' ';
        if (send_list_line(c->sock, line, len) < 0)
            break;
    }
    fclose(f);
    SoStreamPuts(c->sock, ".\r\n");
}

static void xgtitle(client_entry *c, int argc, char **argv)
{
    char w0[] = "list", w1[] = "newsgroups";
    char *words[] = {w0, w1, argc > 1 ? argv[1] : nullptr, nullptr};
    list(c, argc > 1 ? 3 : 2, words);
}

static void dodate(client_entry *c, int, char **)
{
    time_t now = time(nullptr);
    struct tm tm;
    if (now == (time_t)-1 || !gmtime_r(&now, &tm)) {
        SoStreamPrintf(c->sock, "%d Can't get time\r\n", 503);
        return;
    }
    SoStreamPrintf(c->sock, "%d %04d%02d%02d%02d%02d%02d\r\n", 111, tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

static const command_entry list_rows[] = {
    {.name = "DATE", .min_args = 1, .max_args = 1, .demands = 0,
     .handler = dodate, .usage = ""},
    {.name = "LIST", .min_args = 1, .max_args = 3, .demands = READ_AUTH,
     .handler = list,
     .usage = " [ACTIVE|NEWSGROUPS|DISTRIBUTIONS|SUBSCRIPTIONS|OVERVIEW.FMT|ACTIVE.TIMES] [wildmat]"},
    {.name = "XGTITLE", .min_args = 1, .max_args = 2, .demands = READ_AUTH,
     .handler = xgtitle, .usage = " [wildmat]"},
};
const command_rows list_commands{list_rows};
