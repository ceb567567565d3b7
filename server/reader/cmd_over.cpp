// Range, header and overview queries: XOVER, XHDR, XPAT, XROVER and XPATH,
// with the range query they share. No state or lock of its own: the directory
// cache, overview cache and history lock inside their calls, and every reply
// is written after those locks are released. Called by the command dispatcher.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <charconv>
#include <string>

#include "newsdb/artspool.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/overfmt.h"
#include "newsdb/overview.h"
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/reader/cmd_article.h"
#include "server/reader/cmd_over.h"
#include "server/reader/reader_commands.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"

// Reads a number of a range: leading blanks, a sign, digits up to the first
// other character. No digits, or a value outside the signed 32-bit range, give
// 0 (left out, or refused as a single number) rather than a wrapped number.
static long read_rangenum(const char *s, const char *end)
{
    while (s < end && (*s == ' ' || *s == '\t'))
        s++;
    bool neg = false;
    if (s < end && (*s == '+' || *s == '-'))
        neg = *s++ == '-';
    long v = 0;
    for (; s < end && *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > INT32_MAX)
            return 0;
    }
    return neg ? -v : v;
}

// The bounds of range (nullptr: the current article) over the selected group,
// whose first and last article the group index tells. 0, or -1 after the
// refusal was sent.
static int getrange(client_entry *c, const char *range, long *first, long *last)
{
    int32_t gfirst = 0, glast = 0;
    int count = 0;
    if (c->in_group) {
        count = groupindex_info(c->group, &gfirst, &glast);
        if (count < 0)
            c->in_group = 0;
    }
    if (!c->in_group)
        return refuse_command(c, 412, "You are not currently in a newsgroup.", LOG_INFO,
                              "%s: Not in a newsgroup", c->host);
    if (count == 0)
        return refuse_command(c, 423, "No articles in group.", LOG_INFO,
                              "%s: No articles in group", c->host);
    *first = gfirst;
    *last = glast;
    if (!range) {
        if (c->curart == 0)
            return refuse_command(c, 420, "No article is currently selected.", LOG_INFO,
                                  "%s: No article selected", c->host);
        *first = *last = c->curart;
        return 0;
    }
    const char *end = range + strlen(range);
    const char *dash = strchr(range, '-');
    if (dash) {
        long lo = read_rangenum(range, dash);
        long hi = read_rangenum(dash + 1, end);
        if (lo != 0)
            *first = lo;
        if (hi != 0)
            *last = hi;
        return 0;
    }
    long n = read_rangenum(range, end);
    c->curart = (int32_t)n;
    if (n == 0)
        return refuse_command(c, 423, "Invalid article number " + std::string(range) + ".",
                              LOG_INFO, "%s: Illegal article number %s", c->host, range);
    *first = *last = n;
    return 0;
}

// Appends "number SEP value" CR LF to out, cut as put_reply_line cuts.
static void add_item(reply_block &out, long number, char sep, std::string_view value)
{
    char *dst = out.room(REPLY_BUFSIZE);
    char prefix[24];
    char *end = std::to_chars(prefix, prefix + sizeof prefix - 1, number).ptr;
    *end++ = sep;
    out.len += put_reply_line(dst, std::string_view(prefix, (size_t)(end - prefix)), value);
}

// Appends the stored "number TAB" (stored bytes right before line) and the
// line CR LF to out, cut as add_item cuts "number TAB line": the same bytes,
// copied in one piece.
static void add_stored(reply_block &out, std::string_view line, size_t stored)
{
    char *dst = out.room(REPLY_BUFSIZE);
    std::string_view whole(line.data() - stored, stored + line.size());
    out.len += put_reply_line(dst, "", whole);
}

// Sends "prefix value" CR LF as one line, the value whole however long (a
// header value read from an article file, as ARTICLE would send its line):
// -1 on failure.
static int send_text(int sock, const std::string &prefix, const std::string &value)
{
    std::string line;
    line.reserve(prefix.size() + value.size() + 2);
    line.append(prefix).append(value.c_str()).append("\r\n");
    return SoStreamWrite(sock, line.data(), line.size());
}

// Sends "number value" as one line, the value whole. -1 when it could not be sent.
static int send_item(int sock, long number, const std::string &value)
{
    return send_text(sock, std::to_string(number) + " ", value);
}

// Where the values of one header come from during a range walk.
struct header_source {
    int index;                 // overview field index, 0: read the article files
    const char *header;        // header name as the client gave it
};

static header_source choose_source(const char *header)
{
    return header_source{overview_index(header), header};
}

// The value of the header in the open article (at its start) into *value,
// whole, as its overview field would hold it (a folded one unfolded as the
// overview joins it), so that every road of XHDR, XPAT and XROVER gives one
// value: Bytes is the article's size as sent, Lines its own header or else
// its body lines. 0 found, -1 the article has no such header.
static int header_value(FILE *art, const char *header, std::string *value)
{
    bool bytes = strcasecmp(header, OVER_BYTES) == 0;
    if (!bytes && get_headerfield(art, header, value) == 0)
        return 0;
    if (!bytes && strcasecmp(header, OVER_LINES) != 0)
        return -1;
    rewind(art);
    article_counts n = count_article(art);
    *value = bytes ? std::to_string(n.bytes) : std::to_string(n.body_lines);
    return 0;
}

// The value of the header for one article from its file into *value: 1
// found, 0 the article has no such header, -1 the article is passed over
// (its file does not open).
static int file_value(const client_entry *c, const header_source &src, long number,
                      std::string *value, bool report_open)
{
    spool_ref ref{c->group, number};
    FILE *art = spool_open(ref);
    if (!art) {
        if (report_open) {
            std::string path;
            spool_path(ref, &path);
            fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
        }
        return -1;
    }
    int rc = header_value(art, src.header, value) == 0 ? 1 : 0;
    fclose(art);
    return rc;
}

// 1 when value matches one of the patterns (wildmat, tried in order).
static int any_pattern(const char *value, char **patterns)
{
    for (; *patterns; patterns++)
        if (wildmat(value, *patterns))
            return 1;
    return 0;
}

// Opens the article of a message-id form and checks the read patterns; the
// refusal is sent. The open file, or nullptr.
static FILE *open_by_id(client_entry *c, const char *msgid)
{
    article_ids ids;
    FILE *art = openartbyid(msgid, c->perms.read_groups ? &ids : nullptr);
    if (!art) {
        SoStreamPrintf(c->sock, "%d No article by message-id %s, sorry.\r\n", 430, msgid);
        return nullptr;
    }
    if (!check_ngperm(ids.has_groups ? ids.groups.c_str() : nullptr, c->perms.read_groups)) {
        SoStreamPrintf(c->sock, "%d Can't give that to you, sorry.\r\n", 502);
        ksyslog(LOG_INFO, "%s: Illegal newsgroup access", c->host);
        fclose(art);
        return nullptr;
    }
    return art;
}

// What a header query sends per article and for the message-id form.
enum header_query { QUERY_XHDR, QUERY_XPAT, QUERY_XROVER };

// The message-id form of XHDR, XPAT and XROVER: status line, at most one
// "0 value" line, then ".". patterns is nullptr except for XPAT.
static void header_by_id(client_entry *c, header_query q, const char *header, const char *msgid,
                         char **patterns)
{
    FILE *art = open_by_id(c, msgid);
    if (!art)
        return;
    int sent = q == QUERY_XROVER
                   ? SoStreamPrintf(c->sock, "%d 0 references of article %s.\r\n", 221, msgid)
                   : SoStreamPrintf(c->sock, "%d 0 %s header of article %s.\r\n", 221, header,
                                    msgid);
    if (sent < 0) {
        fclose(art);
        return;
    }
    std::string value;
    bool found = header_value(art, header, &value) == 0;
    if (found && (!patterns || any_pattern(value.c_str(), patterns)))
        send_text(c->sock, "0 ", value);
    else if (!found && q == QUERY_XHDR)
        SoStreamPuts(c->sock, "0 (none)\r\n");
    fclose(art);
    SoStreamPuts(c->sock, ".\r\n");
}

// Articles served by one call of the overview store; they are sent after it.
constexpr int RANGE_CHUNK = 2048;
constexpr size_t REPLY_KEPT = 1 << 20;    // a thread keeps its reply buffer up to this

// Sends the status line, then walks the overview lines (field 0) or fields
// of the group's articles from first to last in chunks: each line goes to
// add(out, number, value, stored) (stored as walk_overrange gives it), and
// out is sent at once after each chunk, the first one led by the status line
// and the last one ended by the end line ".", so that a reply of one chunk
// costs one send of one piece, its lines copied once, into out. false when a
// send failed. whole: the stored lines go in runs to add_stored_run instead.
template <class Add>
static bool overview_walk(client_entry *c, std::string_view status, long first, long last,
                          int field, Add add, bool whole = false)
{
    if (first > last) {
        SoStreamWrite(c->sock, status.data(), status.size());
        return SoStreamPuts(c->sock, ".\r\n") >= 0;
    }
    thread_local reply_block out;
    struct walk { reply_block *out; Add *add; } w{&out, &add};
    auto each = [](void *ctx, int32_t number, std::string_view value, size_t stored) {
        walk *x = (walk *)ctx;
        (*x->add)(*x->out, (long)number, value, stored);
    };
    auto runs = [](void *ctx, const char *text, const uint32_t *lens, size_t count) {
        add_stored_run(*((walk *)ctx)->out, text, lens, count);
    };
    bool sent = true, more = true;
    out.len = 0;
    memcpy(out.room(status.size()), status.data(), status.size());
    out.len = status.size();
    while (sent && more) {
        int32_t next = 0;
        more = walk_overrange(c->group, first, last, field, RANGE_CHUNK, each, &w, &next,
                              whole ? +runs : nullptr) >= 0 &&
               next != 0;
        if (!more) {
            memcpy(out.room(3), ".\r\n", 3);
            out.len += 3;
        }
        if (out.len > 0)
            sent = SoStreamSendNow(c->sock, out.data.get(), out.len) >= 0;
        out.len = 0;
        first = next;
    }
    out.shrink(REPLY_KEPT);
    return sent;
}

// The range form of XHDR, XPAT and XROVER after the status line's code.
static void header_by_range(client_entry *c, header_query q, const char *header,
                            const char *range, char **patterns)
{
    long first = 0, last = 0;
    if (getrange(c, range, &first, &last) != 0)
        return;
    header_source src = choose_source(header);
    char status[REPLY_BUFSIZE];
    size_t status_len = q == QUERY_XROVER
                            ? SoJoinParts(status, {"221 references follow\r\n"})
                            : SoJoinParts(status, {"221 ", header, " fields follow\r\n"});
    if (src.index != 0) {
        thread_local std::string field;   // the value ended by a NUL for the matcher
        overview_walk(c, std::string_view(status, status_len), first, last, src.index,
                      [patterns](reply_block &out, long n, std::string_view v, size_t) {
                          if (patterns) {
                              field.assign(v.data(), v.size());
                              if (!any_pattern(field.c_str(), patterns))
                                  return;
                          }
                          add_item(out, n, ' ', v);
                      });
        return;
    }
    SoStreamWrite(c->sock, status, status_len);
    int32_t *list = nullptr;
    int count = groupindex_numbers(c->group, &list);
    std::string value;
    for (int i = 0; i < count; i++) {
        long n = list[i];
        if (n < first)
            continue;
        if (n > last)
            break;
        int rc = file_value(c, src, n, &value, q == QUERY_XHDR);
        if (rc < 0)
            continue;
        int sent = 0;
        if (rc == 0) {
            if (q == QUERY_XHDR)
                sent = send_item(c->sock, n, "(none)");
        } else if (!patterns || any_pattern(value.c_str(), patterns)) {
            sent = send_item(c->sock, n, value);
        }
        if (sent < 0)
            break;
    }
    SoStreamPuts(c->sock, ".\r\n");
    free(list);
}

static void doxover(client_entry *c, int argc, char **argv)
{
    long first = 0, last = 0;
    if (getrange(c, argc > 1 ? argv[1] : nullptr, &first, &last) != 0)
        return;
    overview_walk(c, "224 overview data follows\r\n", first, last, 0,
                  [](reply_block &out, long n, std::string_view line, size_t stored) {
                      if (stored > 0)
                          add_stored(out, line, stored);
                      else
                          add_item(out, n, '\t', line);
                  },
                  true);
}

static void xhdr(client_entry *c, int argc, char **argv)
{
    if (argc == 3 && argv[2][0] == '<')
        header_by_id(c, QUERY_XHDR, argv[1], argv[2], nullptr);
    else
        header_by_range(c, QUERY_XHDR, argv[1], argc > 2 ? argv[2] : nullptr, nullptr);
}

static void xpat(client_entry *c, int, char **argv)
{
    if (!c->perms.can_read) {
        SoStreamPrintf(c->sock, "%d You only have permission to transfer, sorry.\r\n", 502);
        ksyslog(LOG_INFO, "%s: Illegal read access", c->host);
        return;
    }
    if (argv[2][0] == '<')
        header_by_id(c, QUERY_XPAT, argv[1], argv[2], argv + 3);
    else
        header_by_range(c, QUERY_XPAT, argv[1], argv[2], argv + 3);
}

static void xrover(client_entry *c, int argc, char **argv)
{
    if (argc == 2 && argv[1][0] == '<')
        header_by_id(c, QUERY_XROVER, "References", argv[1], nullptr);
    else
        header_by_range(c, QUERY_XROVER, "References", argc > 1 ? argv[1] : nullptr, nullptr);
}

static void xpath(client_entry *c, int, char **argv)
{
    char paths[HISTLINE_READ];
    if (history_paths(argv[1], paths, sizeof paths) == 1)
        send_text(c->sock, "223 ", paths);
    else
        SoStreamPrintf(c->sock, "%d No article with message-id %s.\r\n", 430, argv[1]);
}

static const command_entry over_rows[] = {
    {.name = "XHDR", .min_args = 2, .max_args = 3, .demands = READ_AUTH | NEEDS_READ,
     .handler = xhdr, .usage = " headerfield [range|<message-id>]"},
    {.name = "XOVER", .min_args = 1, .max_args = 2, .demands = READ_AUTH | NEEDS_READ,
     .handler = doxover, .usage = " [range]"},
    {.name = "XPAT", .min_args = 4, .max_args = 99, .demands = READ_AUTH,
     .handler = xpat, .usage = " header range|<message-id> pat [pat...]"},
    {.name = "XPATH", .min_args = 2, .max_args = 2, .demands = READ_AUTH | NEEDS_XFER,
     .handler = xpath, .usage = " <message-id>"},
    {.name = "XROVER", .min_args = 1, .max_args = 2, .demands = READ_AUTH | NEEDS_READ,
     .handler = xrover, .usage = " [range|<message-id>]"},
};
const command_rows over_commands{over_rows};
