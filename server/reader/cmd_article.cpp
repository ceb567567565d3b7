// ARTICLE, HEAD, BODY and STAT: one handler, ahbs, and a table of the status
// reply per article_kind; plus check_ngperm, the read-pattern test on the
// Newsgroups header of a stored article. Runs on the connection's thread and
// touches only its client_entry; the spool calls take their own locks.
#include "server/reader/cmd_article.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "newsdb/artspool.h"
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/reader/reader_commands.h"
#include "server/words.h"
#include "server/xlat.h"
#include "support/lines.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"

namespace {
struct kind_reply {
    std::string_view code;   // with their lengths: the status line needs no count of them
    std::string_view text;
};
}

// Indexed by article_kind; the code is always 220 plus the kind.
static const kind_reply kind_replies[] = {
    {"220", "head and body follow"},
    {"221", "head follows"},
    {"222", "body follows"},
    {"223", "request text separately"},
};

static int kind_of(const char *word)
{
    switch (word[0]) {
    case 'A': return KIND_ARTICLE;
    case 'H': return KIND_HEAD;
    case 'S': return KIND_STAT;
    default:  return KIND_BODY;
    }
}

// Reads a client's article number: leading blanks, a sign, digits up to the
// first other character; no digits give 0. A value outside the signed 32-bit
// range gives 0 too, so it is refused rather than wrapped onto another article.
static int32_t read_artnum(const char *s)
{
    while (*s == ' ' || *s == '\t')
        s++;
    bool neg = false;
    if (*s == '+' || *s == '-')
        neg = *s++ == '-';
    int64_t v = 0;
    for (; isdigit((unsigned char)*s); s++) {
        v = v * 10 + (*s - '0');
        if (v > (int64_t)INT32_MAX + 1)
            return 0;
    }
    if (neg)
        v = -v;
    if (v < INT32_MIN || v > INT32_MAX)
        return 0;
    return (int32_t)v;
}

// An article being sent: read whole, or open as a stream when it is large.
struct article_to_send {
    stored_text text;
    FILE *art = nullptr;
    article_to_send() = default;
    article_to_send(const article_to_send &) = delete;
    article_to_send &operator=(const article_to_send &) = delete;
    ~article_to_send()
    {
        if (art)
            fclose(art);
    }
};

// Status line sent: the article follows and is counted.
static void send_article(client_entry *c, const article_to_send &a, int kind)
{
    line_filter filter = cfg.chartran_on ? tran2rdr : nullptr;
    if (a.art)
        spew_artfile(c->sock, a.art, kind, filter);
    else
        spew_arttext(c->sock, a.text, kind, filter);
    c->articles_sent++;
}

int check_ngperm(const char *newsgroups, const char *read_groups)
{
    if (!read_groups || !newsgroups)
        return 1;
    std::string groups = newsgroups;
    while (!groups.empty() && (groups.back() == ' ' || groups.back() == '\t'))
        groups.pop_back();
    if (debug_on(DEBUG_PERM))
        ksyslog(LOG_DEBUG, "Permcheck %s", groups.c_str());
    word_list list;
    get_nglist(&list, groups.data());
    int ok = 0;
    for (char **g = list.items(); *g && !ok; g++)
        ok = ngmatch(*g, read_groups);
    return ok;
}

// ARTICLE, HEAD or BODY <message-id>, or STAT: the current article stays.
// -1 when refused before the file was open.
static int ahbs_by_id(client_entry *c, int kind, const char *msgid)
{
    // A usual article is read whole at once; a large one is streamed.
    article_ids ids;
    article_to_send a;
    article_ids *want = c->perms.read_groups ? &ids : nullptr;
    int read = readartbyid(msgid, want, &a.text);
    if (read == 0)
        a.art = openartbyid(msgid, want);
    if (read < 0 || (read == 0 && !a.art))
        return refuse_command(c, 430, "No article with message-id " + std::string(msgid) + ".",
                              LOG_DEBUG, "%s not found", msgid);
    if (!check_ngperm(ids.has_groups ? ids.groups.c_str() : nullptr, c->perms.read_groups)) {
        SoStreamPrintf(c->sock, "%d Can't give that to you, sorry.\r\n", 502);
        ksyslog(LOG_INFO, "%s: Illegal newsgroup access", c->host);
    } else if (SoStreamPutParts(c->sock, {kind_replies[kind].code, " 0 ", msgid,
                                          " Article retrieved, ", kind_replies[kind].text,
                                          ".\r\n"}) >= 0) {
        send_article(c, a, kind);
    }
    return 0;
}

// By number (the argument, else the current article) in the current group.
// -1 when refused before the file was open.
static int ahbs_by_num(client_entry *c, int argc, char **argv, int kind)
{
    if (!c->in_group)
        return refuse_command(c, 412, "You are not currently in a newsgroup.", LOG_INFO,
                              "%s: Requested %s without newsgroup", c->host, argv[0]);
    if (argc > 1) {
        c->curart = read_artnum(argv[1]);
        if (c->curart == 0)
            return refuse_command(c, 423, "Invalid article number 0.", LOG_INFO,
                                  "%s: Requested %s with illegal article number %s", c->host,
                                  argv[0], argv[1]);
    } else if (c->curart == 0) {
        return refuse_command(c, 420, "No article is currently selected.", LOG_INFO,
                              "%s: Requested %s without article number", c->host, argv[0]);
    }
    char msgid[MSGID_BUFSIZE];
    article_to_send a;
    int read = readartbynum(c->group, c->curart, msgid, &a.text);
    if (read == 0)
        a.art = openartbynum(c->group, c->curart, msgid);
    if (read < 0 || (read == 0 && !a.art))
        return refuse_command(c, 423,
                              "Missing article number " + std::to_string(c->curart) + ".",
                              LOG_DEBUG, "Article %ld not found", (long)c->curart);
    if (SoStreamPutParts(c->sock, {kind_replies[kind].code, " ", SoDecimal(c->curart), " ", msgid,
                                   " Article retrieved; ", kind_replies[kind].text, ".\r\n"}) >= 0)
        send_article(c, a, kind);
    return 0;
}

static void ahbs(client_entry *c, int argc, char **argv)
{
    int kind = kind_of(argv[0]);
    if (!c->perms.can_read) {
        SoStreamPrintf(c->sock, "%d You only have permission to transfer, sorry.\r\n", 502);
        ksyslog(LOG_INFO, "%s: Illegal read access", c->host);
        return;
    }
    if (argc > 1 && argv[1][0] == '<')
        ahbs_by_id(c, kind, argv[1]);
    else
        ahbs_by_num(c, argc, argv, kind);
}

static const char USAGE_ARTICLE[] = " <message-id>|article_number";

static const command_entry article_rows[] = {
    {.name = "ARTICLE", .min_args = 1, .max_args = 2, .demands = READ_AUTH,
     .handler = ahbs, .usage = USAGE_ARTICLE},
    {.name = "BODY", .min_args = 1, .max_args = 2, .demands = READ_AUTH,
     .handler = ahbs, .usage = USAGE_ARTICLE},
    {.name = "HEAD", .min_args = 1, .max_args = 2, .demands = READ_AUTH,
     .handler = ahbs, .usage = USAGE_ARTICLE},
    {.name = "STAT", .min_args = 1, .max_args = 2, .demands = READ_AUTH,
     .handler = ahbs, .usage = USAGE_ARTICLE},
};
const command_rows article_commands{article_rows};
