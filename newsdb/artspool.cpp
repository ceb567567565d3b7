// Article spool access: opening stored articles by group and number or by
// message-id (the files themselves through the spool module), reading header
// values and sending articles to readers. No lock: every call works on its
// own stream and its thread's read buffer; openartbyid takes the history lock only.
#include "newsdb/artspool.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "newsdb/history.h"
#include "newsdb/spool.h"
#include "support/lines.h"
#include "support/platform.h"
#include "support/sostream.h"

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

FILE *openartbynum(const char *group, long number, char *msgid)
{
    FILE *f = spool_open(spool_ref{group, number});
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
    spool_ref first;
    return history_first_ref(msgid, &first) == 1 ? spool_open(first) : nullptr;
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
        if (!at_start)
            return 0;
        // A folded value goes on with each continuation line after one
        // blank, as far as buf holds it.
        int ch;
        while ((ch = getc(art)) == ' ' || ch == '\t') {
            char more[ARTLINE_SIZE];
            int n = read_artline(art, more, ARTLINE_SIZE);
            const char *m = more + strspn(more, " \t");
            size_t ml = strcspn(m, "\n");
            size_t room = (size_t)ARTLINE_SIZE - 1 - vl;   // before the NUL
            if (room > 1) {
                buf[vl++] = ' ';
                ml = ml < room - 1 ? ml : room - 1;
                memcpy(buf + vl, m, ml);
                vl += ml;
                buf[vl] = '\0';
            }
            while (n > 0 && more[n - 1] != '\n')    // the rest of a long one
                n = read_artline(art, more, ARTLINE_SIZE);
        }
        if (ch != EOF)
            ungetc(ch, art);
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
    bool subject = false;            // the line is of the Subject, folded or not
    while ((len = spew_read(art, &line)) >= 0) {
        if (len == 0)
            break;                   // the empty line ends the header
        if (!send_head)
            continue;
        bool folded = line[0] == ' ' || line[0] == '\t';
        if (!folded)
            subject = strncasecmp(line, "Subject:", 8) == 0;
        int from = !subject ? -1 : folded ? 0 : 9;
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
