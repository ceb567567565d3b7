// POST, IHAVE and UWANT: the commands through which articles enter the server.
// Each runs the intake pipeline of the connection's own article record in a
// fixed order (receive, parse, inspect, control, moderate, file, distribute)
// on the connection thread; the stores it reaches take their own locks.
#include "newsdb/history.h"
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/intake/intake_commands.h"
#include "server/modes.h"
#include "server/intake/ctlmsg.h"
#include "server/feeds/distrib.h"
#include "server/feeds/feeds.h"
#include "server/intake/filing.h"
#include "server/services/incoming.h"
#include "server/intake/inspect.h"
#include "server/intake/modmail.h"
#include "server/intake/reception.h"
#include "server/services/search.h"
#include "server/xlat.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"
#include <cctype>
#include <string.h>
#include <string>

static void reply(client_entry *c, int code, const char *text)
{
    SoStreamReply(c->sock, code, text);
}

static void post_refused(client_entry *c, const char *text)
{
    reply(c, 441, text);
    c->posts_rejected++;
}

// What the parse or the inspection found wrong, named for the reply.
static std::string refusal_of(const article_record *rec)
{
    return rec->refusal.empty() ? "illegal header" : rec->refusal;
}

// "Post failed, missing Subject header."
static void post_refused(client_entry *c, const article_record *rec)
{
    post_refused(c, ("Post failed, " + refusal_of(rec) + ".").c_str());
}

// A transfer refused with code: 437 when the same article would be refused
// again (the peer must not offer it anew), 436 when it may pass later.
static void xfer_refused(client_entry *c, int code, const char *text)
{
    reply(c, code, text);
    c->xfer_rejected++;
}

// "Missing Date header, xfer failed."
static void xfer_refused(client_entry *c, int code, const article_record *rec)
{
    std::string text = refusal_of(rec) + ", xfer failed.";
    text[0] = (char)toupper((unsigned char)text[0]);
    xfer_refused(c, code, text.c_str());
}

// Translates the Subject into the base character set, both the value the
// inspection reads and the received line that is written.
static void translate_subject(article_record *rec)
{
    if (rec->slots[H_SUBJECT].value)
        tran2bse(rec->slots[H_SUBJECT].value);
    for (header_field &f : rec->fields)
        if (f.slot == H_SUBJECT)
            tran2bse(strchr(f.text, ':') + 1);
}

// Articles that reception reads to their end and drops: the refusal of a
// post and of a transfer, and the log line (the host, then for the size the
// limit).
struct dropped_article {
    int result;
    const char *post_text;
    const char *xfer_text;
    const char *log_text;
};
static const dropped_article dropped_articles[] = {
    {RECEIVE_TOO_LARGE, "Post rejected, article too large.", "Article too large, xfer rejected.",
     "%s: Article larger than %ld bytes refused"},
    {RECEIVE_NUL, "Post rejected, NUL in article.", "NUL in article, xfer rejected.",
     "%s: Article with a NUL refused"},
    {RECEIVE_BARE_CR, "Post rejected, bare CR in header.", "Bare CR in header, xfer rejected.",
     "%s: Article with a bare CR in its header refused"},
};

// Reads header and body of the article that follows 335 or 340. 0 when the
// whole article was read, else the text of the refusal, with *permanent set
// when the article itself is at fault (an empty header, more bytes than the
// limit, a NUL, a bare CR in the header: then it was read to its end and
// nothing of it is kept) rather than the connection.
static const char *receive_article(client_entry *c, const char *signfile, bool posting,
                                   bool *permanent)
{
    article_record *rec = &c->article;
    const long limit = cfg.article_limit;
    long room = limit;
    int ended = 0;
    input_steps_out reading;
    int got = receive_header(c->buf, &rec->head, &ended, &room);
    if (got > 0)
        got = receive_block(c->buf, &rec->body, signfile, ended, &room);
    else if (got == 0 || got == -1) {
        *permanent = got == 0;
        return posting ? "Post failed receiving header." : "Xfer failed receiving header.";
    }
    for (const dropped_article &d : dropped_articles) {
        if (got == d.result) {
            *permanent = true;
            if (d.result == RECEIVE_TOO_LARGE)
                ksyslog(LOG_NOTICE, d.log_text, c->host, limit);
            else
                ksyslog(LOG_NOTICE, d.log_text, c->host);
            return posting ? d.post_text : d.xfer_text;
        }
    }
    *permanent = false;
    if (got < 0)
        return posting ? "Post failed receiving body." : "Xfer failed receiving body.";
    return nullptr;
}

// 1 when the message-id is known and no other copy is wanted: a post held
// for its moderator still waits for its approved copy.
static int have_article(const char *msgid)
{
    if (history_has(msgid) != 1)
        return 0;
    std::string held;
    return held_for_moderation(msgid, &held) ? 0 : 1;
}

// Resets the record once its command is done, on every path: the next
// article starts from a new record's state, and a large one gives its room back.
struct article_done {
    article_record *rec;
    ~article_done() { reset_article(rec); }
};

// 1 when the client may post to every newsgroup of the article.
static int may_post_groups(const client_entry *c, const article_record *rec)
{
    const char *read = c->perms.read_groups;
    const char *nopost = c->perms.nopost_groups;
    if (!read && !nopost)
        return 1;
    for (const char *group : rec->groups_list) {
        if (read && !ngmatch(group, read))
            return 0;
        if (nopost && ngmatch(group, nopost))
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

static void post(client_entry *c, int, char **)
{
    article_record *rec = &c->article;
    article_done done{rec};
    reply(c, 340, "Continue posting. Period on a line by itself to end.");

    std::string signfile = cfg_text(runtime_text::KORVANSIGNFILE);
    bool permanent;
    if (const char *why = receive_article(c, signfile.c_str(), true, &permanent)) {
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
        post_refused(c, rec);
        return;
    }
    if (servermode.load() != MODE_RUNNING) {
        post_refused(c, "Posts currently not accepted. Try later.");
        ksyslog(LOG_NOTICE, "%d Post rejected, server flushed.", 441);
        return;
    }
    char user[CLIENT_USER_SIZE];
    get_client_user(c, user);
    if (!inspect_article(rec, user, mysite.exclusions.items(), nullptr)) {
        post_refused(c, rec);
        return;
    }
    int force = cfg.force_followup;
    int ngroups = rec->groups_list.size();
    if (force != 0 && ngroups >= force && (rec->followups == 0 || rec->followups > 2)) {
        post_refused(c, "Post rejected, need 1 or 2 follow-ups.");
        ksyslog(LOG_NOTICE, "%s: Post rejected, %d crossposts, %d follow-ups", c->host,
                ngroups, rec->followups);
        return;
    }
    if (!may_post_groups(c, rec)) {
        post_refused(c, "Post failed, no permission.");
        ksyslog(LOG_DEBUG, "%s: No posting permission", c->host);
        return;
    }
    if (ngroups > 0 && strcmp(rec->groups_list[0], GREP_GROUP) == 0) {
        const char *subject = rec->slots[H_SUBJECT].value;
        std::string text = subject ? subject : "";
        const char *why = nullptr;
        if (start_grep(text.data(), rec->slots[H_FROM].value, c->perms.read_groups, &why) == 0) {
            reply(c, 240, "Grep command recognized.");
            c->posts_accepted++;
        } else {
            rec->refusal = why;
            post_refused(c, rec);
        }
        return;
    }
    process_control(rec);
    if (cfg.chartran_on == 1) {
        translate_subject(rec);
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

// An offered message-id that the inspection would refuse is answered 435 at
// once, before any article text: true when it was.
static bool refuse_offered_id(client_entry *c, const char *id)
{
    msgid_check offered = check_message_id(id);
    if (offered == MSGID_OK)
        return false;
    bool long_id = offered == MSGID_TOO_LONG;
    reply(c, 435, long_id ? "Message-ID too long." : "Bad Message-ID.");
    if (long_id)
        ksyslog(LOG_INFO, "%s: Message-ID too long (%zu characters)", c->host, strlen(id));
    else
        ksyslog(LOG_INFO, "%s: Bad Message-ID %s", c->host, id);
    return true;
}

static void ihave(client_entry *c, int, char **argv)
{
    article_record *rec = &c->article;
    article_done done{rec};
    if (refuse_offered_id(c, argv[1])) {
        c->xfer_refused++;
        return;
    }
    if (have_article(argv[1])) {
        reply(c, 435, "Got it.");
        if (debug_on(DEBUG_CMD))
            ksyslog(LOG_INFO, "%s: Got %s", c->host, argv[1]);
        c->xfer_refused++;
        return;
    }
    reply(c, 335, "Ok");
    bool permanent;
    if (const char *why = receive_article(c, nullptr, false, &permanent)) {
        xfer_refused(c, permanent ? 437 : 436, why);
        return;
    }
    if (!parse_header(rec)) {
        xfer_refused(c, 437, rec);
        return;
    }
    if (servermode.load() != MODE_RUNNING) {
        if (!cfg.queue_while_flushed) {
            xfer_refused(c, 436, "No articles currently accepted. Try later.");
            ksyslog(LOG_NOTICE, "%d Article rejected, server flushed.", 436);
        } else if (que_article(c->host, c->addr, rec) != 0) {
            xfer_refused(c, 436, "Failed to queue article.");
        } else {
            reply(c, 235, "Queued.");
            c->xfer_accepted++;
        }
        return;
    }
    // The offered id passed refuse_offered_id: the inspection need not check
    // a Message-ID header of the same text again.
    if (!inspect_article(rec, nullptr, mysite.exclusions.items(), mysite.distributions.items(),
                         argv[1])) {
        // Every refusal of the inspection meets the same article again, but
        // a duplicate of the offered message-id stored by another connection
        // since the offer was checked: offered again, it is answered 435.
        const char *id = rec->slots[H_MESSAGE_ID].value;
        bool raced = rec->duplicate && rec->held_copy.empty() && id && strcmp(id, argv[1]) == 0;
        xfer_refused(c, raced ? 436 : 437, rec);
        return;
    }
    process_control(rec);
    if (int rc = mail_moderator(rec, cfg.KORVANSMAILCALL); rc != 0) {
        // A group without a moderator address stays without one until the
        // mail paths change; a failing mail command may work later.
        xfer_refused(c, rc == MAIL_NO_ADDRESS ? 437 : 436, "Can't send article to moderator.");
        return;
    }
    if (store_article(rec) != 0) {
        xfer_refused(c, 436, "Failed to store article.");
        return;
    }
    distrib_art(rec, 0);
    reply(c, 235, "Thanks.");
    c->xfer_accepted++;
}

static void uwant(client_entry *c, int, char **argv)
{
    if (refuse_offered_id(c, argv[1]))
        return;
    if (have_article(argv[1]))
        reply(c, 435, "Got it.");
    else
        reply(c, 219, "Ok");
}

static const char USAGE_MSGID[] = " <message-id>";

static const command_entry transfer_rows[] = {
    {.name = "IHAVE", .min_args = 2, .max_args = 2, .demands = READ_AUTH | NEEDS_XFER,
     .handler = ihave, .usage = USAGE_MSGID},
    {.name = "POST", .min_args = 1, .max_args = 1, .demands = POST_AUTH | NEEDS_POST,
     .handler = post, .usage = ""},
    {.name = "UWANT", .min_args = 2, .max_args = 2, .demands = 0,
     .handler = uwant, .usage = USAGE_MSGID},
};
const command_rows transfer_commands{transfer_rows};
