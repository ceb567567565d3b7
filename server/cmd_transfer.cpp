// POST, IHAVE and UWANT: the commands through which articles enter the server.
// Each runs the intake pipeline of the connection's own article record in a
// fixed order (receive, parse, inspect, control, moderate, file, distribute)
// on the connection thread; the stores it reaches take their own locks.
#include "newsdb/history.h"
#include "server/cfg.h"
#include "server/clientab.h"
#include "server/commands.h"
#include "server/control.h"
#include "server/ctlmsg.h"
#include "server/distrib.h"
#include "server/feeds.h"
#include "server/filing.h"
#include "server/incoming.h"
#include "server/inspect.h"
#include "server/modmail.h"
#include "server/reception.h"
#include "server/search.h"
#include "server/xlat.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sostream.h"
#include <string.h>
#include <string>

static void reply(client_entry *c, int code, const char *text)
{
    SoStreamPrintf(c->sock, "%d %s\r\n", code, text);
}

static void post_refused(client_entry *c, const char *text)
{
    reply(c, 441, text);
    c->posts_rejected++;
}

static void xfer_refused(client_entry *c, const char *text)
{
    reply(c, 436, text);
    c->xfer_rejected++;
}

// Reads header and body of the article that follows 335 or 340. 0 when the
// whole article was read, else the text of the refusal.
static const char *receive_article(client_entry *c, const char *signfile, bool posting)
{
    article_record *rec = &c->article;
    int ended = 0;
    if (receive_header(c->buf, &rec->head, &ended) <= 0)
        return posting ? "Post failed receiving header." : "Xfer failed receiving header.";
    if (receive_block(c->buf, &rec->body, signfile, ended) < 0)
        return posting ? "Post failed receiving body." : "Xfer failed receiving body.";
    return nullptr;
}

// 1 when the client may post to every newsgroup of the article.
static int may_post_groups(const client_entry *c, const article_record *rec)
{
    const char *read = c->perms.read_groups;
    const char *nopost = c->perms.nopost_groups;
    if (!read && !nopost)
        return 1;
    for (string_list g = rec->groups_list; g && *g; g++) {
        if (read && !ngmatch(*g, read))
            return 0;
        if (nopost && ngmatch(*g, nopost))
            return 0;
    }
    return 1;
}

// Files the article, stores its history entry and tells the stores that it
// exists: 0, or -1 on a failure. An article filed in no group still gets its
// entry (an empty path list), so the same message-id offered again is refused.
static int store_article(article_record *rec)
{
    if (file_article(rec) < 0)
        return -1;
    if (addhistart(rec) != 0) {
        // Another connection stored the same message-id first, or the
        // history failed: the refused article must leave no files behind.
        unfile_article(rec);
        return -1;
    }
    announce_article(rec);
    return 0;
}

void post(client_entry *c, int, char **)
{
    article_record *rec = &c->article;
    reply(c, 340, "Continue posting. Period on a line by itself to end.");

    std::string signfile = cfg_text(cfg.KORVANSIGNFILE);
    if (const char *why = receive_article(c, signfile.c_str(), true)) {
        post_refused(c, why);
        return;
    }
    int limit = cfg.quote_limit;
    if (limit != 0 && check_maxquote(&rec->body, limit) != 0) {
        post_refused(c, "Post rejected, quoted too much.");
        ksyslog(LOG_NOTICE, "%s: Post rejected, quoted too much", c->host);
        return;
    }
    if (!parse_header(rec)) {
        post_refused(c, "Post failed, bad header.");
        return;
    }
    if (servermode.load() != MODE_RUNNING) {
        post_refused(c, "Posts currently not accepted. Try later.");
        ksyslog(LOG_NOTICE, "%d Post rejected, server flushed.", 441);
        return;
    }
    char user[CLIENT_USER_SIZE];
    get_client_user(c, user);
    if (!inspect_article(rec, user, mysite.exclusions, nullptr)) {
        post_refused(c, "Post failed, illegal header.");
        return;
    }
    int force = cfg.force_followup;
    if (force != 0 && rec->ngroups >= force && (rec->followups == 0 || rec->followups > 2)) {
        post_refused(c, "Post rejected, need 1 or 2 follow-ups.");
        ksyslog(LOG_NOTICE, "%s: Post rejected, %d crossposts, %d follow-ups", c->host,
                rec->ngroups, rec->followups);
        return;
    }
    if (!may_post_groups(c, rec)) {
        post_refused(c, "Post failed, no permission.");
        ksyslog(LOG_DEBUG, "%s: No posting permission", c->host);
        return;
    }
    if (rec->groups_list && rec->groups_list[0] && strcmp(rec->groups_list[0], GREP_GROUP) == 0) {
        const char *subject = rec->slots[H_SUBJECT].value;
        std::string text = subject ? subject : "";
        if (start_grep(text.data(), rec->slots[H_FROM].value, c->perms.read_groups) == 0) {
            reply(c, 240, "Grep command recognized.");
            c->posts_accepted++;
        } else {
            post_refused(c, "Post failed, illegal header.");
        }
        return;
    }
    process_control(rec);
    if (cfg.chartran_on == 1) {
        // The values live in the record's own line buffers.
        if (rec->slots[H_SUBJECT].value)
            tran2bse(const_cast<char *>(rec->slots[H_SUBJECT].value));
        for (uint32_t i = 0; i < rec->body.count; i++)
            tran2bse(linbuf_line(&rec->body, i));
    }
    if (mail_moderator(rec, cfg.KORVANSMAILCALL) != 0) {
        post_refused(c, "Can't send article to moderator.");
        return;
    }
    if (store_article(rec) != 0) {
        post_refused(c, "Failed to store article.");
        return;
    }
    distrib_art(rec, 1);
    reply(c, 240, "Article posted successfully.");
    c->posts_accepted++;
}

void ihave(client_entry *c, int, char **argv)
{
    article_record *rec = &c->article;
    if (gethistart(argv[1], nullptr, 0) == 1) {
        reply(c, 435, "Got it.");
        if (debug_on(DEBUG_CMD))
            ksyslog(LOG_INFO, "%s: Got %s", c->host, argv[1]);
        c->xfer_refused++;
        return;
    }
    reply(c, 335, "Ok");
    if (const char *why = receive_article(c, nullptr, false)) {
        xfer_refused(c, why);
        return;
    }
    if (!parse_header(rec)) {
        xfer_refused(c, "Bad header, xfer failed.");
        return;
    }
    if (servermode.load() != MODE_RUNNING) {
        if (!cfg.queue_while_flushed) {
            xfer_refused(c, "No articles currently accepted. Try later.");
            ksyslog(LOG_NOTICE, "%d Article rejected, server flushed.", 436);
        } else if (que_article(c->host, c->addr, rec) != 0) {
            xfer_refused(c, "Failed to queue article.");
        } else {
            reply(c, 235, "Queued.");
            c->xfer_accepted++;
        }
        return;
    }
    if (!inspect_article(rec, nullptr, mysite.exclusions, mysite.distributions)) {
        xfer_refused(c, "Illegal header, xfer failed.");
        return;
    }
    process_control(rec);
    if (mail_moderator(rec, cfg.KORVANSMAILCALL) != 0) {
        xfer_refused(c, "Can't send article to moderator.");
        return;
    }
    if (store_article(rec) != 0) {
        xfer_refused(c, "Failed to store article.");
        return;
    }
    distrib_art(rec, 0);
    reply(c, 235, "Thanks.");
    c->xfer_accepted++;
}

void uwant(client_entry *c, int, char **argv)
{
    if (gethistart(argv[1], nullptr, 0) == 1)
        reply(c, 435, "Got it.");
    else
        reply(c, 219, "Ok");
}
