// Control commands that leave the server mode alone: run-time settings and
// debug switches, newsgroups, feed sites, checkpoint, cancel and history
// entries, the synchroniser, resources, listings and kicks. Run one at a time
// on the control thread; only the parameter command grabs the server, the
// others reach the stores through their own locked operations.
#include <ctype.h>
#include <limits.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/control/control.h"
#include "server/intake/ctlmsg.h"
#include "server/feeds/feeds.h"
#include "server/services/oversync.h"
#include "server/feeds/queues.h"
#include "support/platform.h"
#include "support/sostream.h"

// The group listing's reply buffer: "0 ", the longest group name the store
// hands out, a blank and the mode always fit.
constexpr size_t LIST_REPLY_SIZE = 275;
static_assert(LIST_REPLY_SIZE >= 2 + GROUPNAME_SIZE + 2, "group listing reply must fit");

static const char *arg_at(char **args, int i) { return args ? args[i] : nullptr; }

static bool has_control_chars(const char *s)
{
    for (; *s; s++)
        if (iscntrl((unsigned char)*s))
            return true;
    return false;
}

// The digits at *p, *p moved past them all: 0 with the value, or -1 when
// the number is above max (nothing is stored then).
static int take_number(const char **p, long max, long *out)
{
    long v = 0;
    bool over = false;
    for (; isdigit((unsigned char)**p); (*p)++) {
        int d = **p - '0';
        if (v > (max - d) / 10)
            over = true;
        else if (!over)
            v = v * 10 + d;
    }
    if (over)
        return -1;
    *out = v;
    return 0;
}

// A non-negative decimal number that is the whole text: 0 with the value,
// NOT_A_NUMBER, or OUT_OF_RANGE when it is above max.
enum { NOT_A_NUMBER = -1, OUT_OF_RANGE = -2 };
static int parse_decimal(const char *s, long max, long *out)
{
    if (!s || !isdigit((unsigned char)*s))
        return NOT_A_NUMBER;
    long v;
    int rc = take_number(&s, max, &v);
    if (*s)
        return NOT_A_NUMBER;
    if (rc != 0)
        return OUT_OF_RANGE;
    *out = v;
    return 0;
}

static const char NUMBER_OUT_OF_RANGE[] = "1 Number out of range";

const char *ctrl_not_implemented(char **, const char *) { return "1 Not implemented"; }

// --- Newsgroups ------------------------------------------------------------------

// The reply to a group change; a change made is written to the active file
// at once (a new file renamed into place), so that neither a crash nor the
// return to running, which reads the file again, takes back what was
// answered "0 OK".
static const char *group_reply(int rc)
{
    switch (rc) {
    case -1: return "1 Illegal character in newsgroup name";
    case 2: return "0 Group status unchanged";
    default: break;
    }
    save_active(cfg.KORVANACTIVEFILE, 0);
    return nullptr;
}

// The status letters that the active file holds (posting, no posting,
// moderated, in either case): any other would be written to the file, where
// its next reading finds a line it cannot take. The refusal names the
// letter, or nullptr when the status is known.
static const char *unknown_status(const char *status)
{
    if (strchr("ynm", tolower((unsigned char)status[0])))
        return nullptr;
    static std::string reply;
    reply = std::string("1 Unknown status ") + status[0] + " (y, n or m)";
    return reply.c_str();
}

// u group status: change the status of a group that exists.
const char *ctrl_change_group(char **args, const char *user)
{
    const char *name = arg_at(args, 0), *status = arg_at(args, 1);
    if (!name || !*name)
        return "1 Missing group name";
    if (!status || !*status)
        return "1 Missing status";
    if (user && has_control_chars(user))
        return "1 Illegal character in creator name";
    if (const char *refusal = unknown_status(status))
        return refusal;
    if (test_active(name) == 0)
        return "1 No such group";
    std::string copy = name;
    return group_reply(add_active(copy.data(), 0, 0, (unsigned char)status[0], user, nullptr));
}

// k group status [creator]: create a group, bring a removed one back or
// change its status.
const char *ctrl_newgroup(char **args, const char *)
{
    const char *name = arg_at(args, 0), *status = arg_at(args, 1), *creator = arg_at(args, 2);
    if (!name || !*name)
        return "1 Missing group name";
    if (!status || !*status)
        return "1 Missing status";
    if (creator && has_control_chars(creator))
        return "1 Illegal character in creator name";
    if (const char *refusal = unknown_status(status))
        return refusal;
    std::string copy = name;
    return group_reply(add_active(copy.data(), 1, 0, (unsigned char)status[0], creator,
                                  cfg.KORVANACTIVETIMES));
}

// p group: remove a group.
const char *ctrl_rmgroup(char **args, const char *user)
{
    const char *name = arg_at(args, 0);
    if (!name || !*name)
        return "1 Missing group name";
    if (user && has_control_chars(user))
        return "1 Illegal character in creator name";
    return del_active(name, user) == 0 ? group_reply(0) : "1 Group not found";
}

// --- Feed sites --------------------------------------------------------------------

// The site that the first argument names, or nullptr for all sites (no name,
// or an empty one); false when no site has that name. Logs what is done.
static bool named_site(char **args, const char *all_text, const char *one_fmt, site_entry **site)
{
    const char *name = arg_at(args, 0);
    *site = nullptr;
    if (!name || !*name) {
        ksyslog(LOG_NOTICE, "%s", all_text);
        return true;
    }
    if (!(*site = find_site(name)))
        return false;
    ksyslog(LOG_NOTICE, one_fmt, (*site)->name);
    return true;
}

// f [site]: a flush put off because a site's target is still there says so,
// in the log and in the reply, so that the administrator knows nothing moved.
const char *ctrl_flush_site(char **args, const char *)
{
    site_entry *site;
    if (!named_site(args, "Flush all sites", "Flush %s", &site))
        return "1 No such site";
    std::vector<put_off_site> put_off;
    flush_site(site, &put_off);
    if (put_off.empty())
        return nullptr;
    static std::string reply;
    std::string why;
    for (const put_off_site &p : put_off) {
        if (p.waiting > 0)
            why = std::to_string(p.waiting) + " article" + (p.waiting == 1 ? "" : "s") +
                  " still wait for its program";
        else
            why = p.target + " exists";
        ksyslog(LOG_NOTICE, "%s not flushed, %s", p.site->name, why.c_str());
    }
    if (site) {
        reply = "0 " + std::string(site->name) + " not flushed, " + why;
        return reply.c_str();
    }
    std::string targets, programs;
    for (const put_off_site &p : put_off)
        (p.waiting > 0 ? programs : targets) += std::string(" ") + p.site->name;
    reply = "0 Not flushed";
    if (!targets.empty())
        reply += ", target exists:" + targets;
    if (!programs.empty())
        reply += std::string(targets.empty() ? "," : ";") + " articles wait for a program:" +
                 programs;
    return reply.c_str();
}

const char *ctrl_drop_site(char **args, const char *)
{
    site_entry *site;
    if (!named_site(args, "Drop all sites", "Drop %s", &site))
        return "1 No such site";
    drop_site(site);
    return nullptr;
}

// --- Stores ------------------------------------------------------------------------

// g: force the active file out, reopen the history, empty the caches.
const char *ctrl_checkpoint(char **, const char *)
{
    if (servermode != MODE_RUNNING)
        return "1 Already flushed";
    save_active(cfg.KORVANACTIVEFILE, 1);
    if (reopen_history(cfg.KORVANHISTORY, 0) != 0)
        return "1 Open failed";
    flush_overview();
    flush_groupindex();
    return nullptr;
}

// Makes the history writable for one operation in the given mode: 0, or -1
// with the mode's state restored.
static int open_history_for(int mode)
{
    switch (mode) {
    case MODE_FLUSHED:
        if (reopen_history(cfg.KORVANHISTORY, 0) != 0) {
            reopen_history(cfg.KORVANHISTORY, 1);
            return -1;
        }
        return 0;
    case MODE_PAUSED:
    case MODE_THROTTLED:
        return init_history(cfg.KORVANHISTORY, 0) == 0 ? 0 : -1;
    default:
        return 0;
    }
}

// Puts the history back as the mode keeps it.
static void restore_history_for(int mode)
{
    switch (mode) {
    case MODE_FLUSHED: reopen_history(cfg.KORVANHISTORY, 1); break;
    case MODE_PAUSED:
    case MODE_THROTTLED: exit_history(); break;
    default: break;
    }
}

// c message-id: cancel the entry and remove the article's files.
const char *ctrl_cancel(char **args, const char *)
{
    const char *msgid = arg_at(args, 0);
    if (!msgid || !*msgid)
        return "1 Missing message-id";
    int mode = servermode;
    if (open_history_for(mode) != 0)
        return "1 Open failed";
    cancel_art(msgid);
    restore_history_for(mode);
    return nullptr;
}

// a message-id arrival expiry posted paths: store one history entry. The
// store refuses a malformed message-id or path list.
const char *ctrl_add_history(char **args, const char *)
{
    const char *msgid = arg_at(args, 0), *paths = arg_at(args, 4);
    long times[3];
    if (!msgid || !*msgid)
        return "1 Missing message-id";
    for (int i = 0; i < 3; i++) {
        int rc = parse_decimal(arg_at(args, i + 1), LONG_MAX, &times[i]);
        if (rc == OUT_OF_RANGE)
            return NUMBER_OUT_OF_RANGE;
        if (rc != 0)
            return "1 Bad time";
    }
    int mode = servermode;
    if (open_history_for(mode) != 0)
        return "1 Open failed";
    int rc = history_add(msgid, times[0], times[1], times[2], 0, paths ? paths : "");
    restore_history_for(mode);
    return rc == 0 ? nullptr : "1 Write failed";
}

// Y fast|normal|slow|stop
const char *ctrl_oversync_mode(char **args, const char *)
{
    const char *word = arg_at(args, 0);
    if (!word)
        return "1 bad mode";
    if (strcasecmp(word, "fast") == 0)
        init_oversync(1);
    else if (strcasecmp(word, "slow") == 0)
        init_oversync(-1);
    else if (strcasecmp(word, "normal") == 0)
        init_oversync(0);
    else if (strcasecmp(word, "stop") == 0)
        exit_oversync();
    else
        return "1 bad mode";
    return nullptr;
}

// --- Resources, listings, kicks -----------------------------------------------

// R memory|news|overview|history|sysload
const char *ctrl_resources(char **args, const char *)
{
    static char reply[CTRL_REPLY_SIZE];
    const char *word = arg_at(args, 0);
    if (!word)
        return "1 failed";
    if (strcasecmp(word, "sysload") == 0) {
        int load = system_load();
        if (load == -1)
            return "1 failed";
        snprintf(reply, sizeof reply, "0 %lu", (unsigned long)(load < 0 ? 0 : load));
        return reply;
    }
    long mb;
    if (strcasecmp(word, "memory") == 0)
        mb = mbytes_avail(nullptr);
    else if (strcasecmp(word, "news") == 0)
        mb = mbytes_avail(get_newsdir());
    else if (strcasecmp(word, "overview") == 0)
        mb = mbytes_avail(cfg.KORVANOVERDIR);
    else if (strcasecmp(word, "history") == 0)
        mb = mbytes_avail(cfg.KORVANHISTORY);
    else
        return "1 failed";
    if (mb == -1)
        return "1 failed";
    snprintf(reply, sizeof reply, "0 %lu MByte%s", (unsigned long)mb, mb == 1 ? "" : "s");
    return reply;
}

// Slot number of a listing request, -1 when it is not a decimal number.
static int slot_of(char **args)
{
    long n;
    if (parse_decimal(arg_at(args, 0), INT32_MAX, &n) != 0)
        return -1;
    return (int)n;
}

// "0 " and the listing's entry of the requested slot, or "1 not available".
static const char *entry_reply(char **args, int (*get)(int, std::string *))
{
    static std::string reply;
    std::string entry;
    int slot = slot_of(args);
    if (slot < 0 || get(slot, &entry) != 0)
        return "1 not available";
    reply = "0 " + entry;
    return reply.c_str();
}

const char *ctrl_host_entry(char **args, const char *) { return entry_reply(args, get_hostentry); }
const char *ctrl_user_entry(char **args, const char *) { return entry_reply(args, get_userentry); }

const char *ctrl_group_entry(char **args, const char *)
{
    static char reply[LIST_REPLY_SIZE];
    int slot = slot_of(args);
    if (slot < 0)
        return "1 not available";
    strcpy(reply, "0 ");
    switch (get_groupentry(slot, reply, sizeof reply)) {
    case 0: return reply;
    case 1: return "2 Go on";
    default: return "1 not available";
    }
}

// E host | user@host
const char *ctrl_kick(char **args, const char *)
{
    const char *who = arg_at(args, 0);
    if (!who || !*who)
        return "1 failed";
    std::string copy = who;
    return kick_entries(copy.data()) == 0 ? nullptr : "1 failed";
}

// --- Parameters --------------------------------------------------------------------

// Limits: letter and number items, one separator after each number. Every
// number is checked before any limit changes: one out of range refuses the
// whole value.
static const char *set_limits(const char *value)
{
    struct item {
        std::atomic<int32_t> *limit;
        const char *fmt;
        bool wide;
        int32_t v;
    };
    std::vector<item> items;
    for (const char *p = value; *p;) {
        char letter = *p++;
        item it{nullptr, nullptr, false, 0};
        switch (letter) {
        case 'c': it = {&cfg.max_connections, "Max clients: %d", false, 0}; break;
        case 't': it = {&cfg.max_threads, "Max threads: %d", false, 0}; break;
        case 's': it = {&cfg.max_load, "Max system load: %ld", true, 0}; break;
        case 'f': it = {&cfg.min_disk_mb, "Min diskspace: %ld", true, 0}; break;
        case 'm': it = {&cfg.min_core_mb, "Min available core: %ld", true, 0}; break;
        default: continue;                     // any other character is passed over
        }
        if (isdigit((unsigned char)*p)) {
            long v;
            if (take_number(&p, INT32_MAX, &v) != 0)
                return NUMBER_OUT_OF_RANGE;
            it.v = (int32_t)v;
            items.push_back(it);
        }
        // The separator after the number, or the character after a bare letter.
        if (*p)
            p++;
    }
    for (const item &it : items) {
        *it.limit = it.v;
        if (it.wide)
            ksyslog(LOG_INFO, it.fmt, (long)it.v);
        else
            ksyslog(LOG_INFO, it.fmt, (int)it.v);
    }
    return nullptr;
}

// The optional digit after a switch or debug letter: its value (the digit is
// consumed), or -1 when none follows. Any digit counts: 0 is one way, every
// other digit the other, as a lone letter is.
static int take_digit(const char **p)
{
    if (!isdigit((unsigned char)**p))
        return -1;
    return *(*p)++ - '0';
}

// Switches: a letter, then "0" on, any other digit or nothing off.
static void set_switches(const char *p)
{
    while (*p) {
        char letter = *p++;
        std::atomic<int32_t> *sw;
        const char *fmt, *on_word, *off_word;
        switch (letter) {
        case 'Q': sw = &cfg.auto_queue; fmt = "Automatic queue processing %sabled"; break;
        case 'l': sw = &cfg.link_emulation; fmt = "Linked file emulation o%s"; break;
        case 'q': sw = &cfg.queue_while_flushed; fmt = "Queueing %sabled"; break;
        case 'r': sw = &cfg.reply_group; fmt = "Local reply group %sabled"; break;
        default: continue;
        }
        if (letter == 'l') {
            on_word = "n";
            off_word = "ff";
        } else {
            on_word = "en";
            off_word = "dis";
        }
        int on = take_digit(&p) == 0;
        *sw = on;
        ksyslog(LOG_INFO, fmt, on ? on_word : off_word);
    }
}

// Debug letters: a letter, then "0" off, any other digit or nothing on; D dumps.
static void set_debug(const char *p)
{
    while (*p) {
        char letter = *p++;
        if (letter == 'D') {
            ksyslog(LOG_INFO, "Dumping environment");
            dump_cfg();
            continue;
        }
        int32_t bit = 0;
        const char *name = nullptr;
        switch (letter) {
        case 'c': bit = DEBUG_CMD; name = "Command"; break;
        case 'n': bit = DEBUG_N; name = "Accounting"; break;
        case 'f': bit = DEBUG_FEED; name = "Feed"; break;
        case 'P': bit = DEBUG_PERM; name = "Permission"; break;
        case 'm': bit = DEBUG_M; name = "Heap"; break;
        case 'd': bit = DEBUG_DUPE; name = "Dupe"; break;
        case 'j': bit = DEBUG_JUNK; name = "Junk"; break;
        case 't': bit = DEBUG_TELEGRAM; name = "Telegram"; break;
        case 'a': case 'h': case 'v': case 'r': case 's': break;
        default: continue;
        }
        int on = take_digit(&p) != 0;
        const char *word = on ? "on" : "off";
        if (bit) {
            if (on)
                cfg.debug_flags |= bit;
            else
                cfg.debug_flags &= ~bit;
            ksyslog(LOG_INFO, "%s debug %s", name, word);
            if (letter == 't')
                SoStreamDebug(on);
            continue;
        }
        switch (letter) {
        case 'a':
            debug_active(on);
            ksyslog(LOG_INFO, "Active debug %s", word);
            break;
        case 'h':
            debug_history(on);
            ksyslog(LOG_INFO, "History debug %s", word);
            break;
        case 'v':
            debug_overview(on);
            debug_oversync(on);
            ksyslog(LOG_INFO, "Overview debug %s", word);
            break;
        default:                               // r, s
            SoStreamDebug(on);
            break;
        }
    }
}

struct text_parameter {
    char letter;
    runtime_text setting;
    const char *log_fmt;
};

// Replaces a text setting whole; a value with control characters (it reaches
// headers and log lines) or longer than the field is refused.
static const char *set_text(const text_parameter &tp, const char *value)
{
    if (!value)
        return "1 Missing value";
    if (has_control_chars(value))
        return "1 Illegal character in value";
    if (cfg_set_text(tp.setting, value) != 0)
        return "1 Value too long";
    ksyslog(LOG_INFO, tp.log_fmt, value);
    return nullptr;
}

static const char *apply_parameter(const char *param, const char *value)
{
    static const text_parameter texts[] = {
        {'a', runtime_text::KORVANHOSTACCESSFILE, "Host access file: %s"},
        {'A', runtime_text::KORVANUSERACCESSFILE, "User access file: %s"},
        {'D', runtime_text::KORVANDISTRIBUTION, "Distribution: %s"},
        {'O', runtime_text::KORVANORGANIZATION, "Organization: %s"},
        {'S', runtime_text::KORVANSIGNFILE, "Signature file: %s"},
        {'t', runtime_text::KORVANTEMPDIR, "Temporary file dir: %s"},
        {'T', runtime_text::KORVANCHARTRANFILE, "Character translation file: %s"},
        {'u', runtime_text::KORVANLOGNAME, "Logged user: %s"},
    };
    if (!param || !*param)
        return "1 Unknown parameter";
    for (const text_parameter &tp : texts)
        if (tp.letter == param[0])
            return set_text(tp, value);
    long n;
    switch (param[0]) {
    case 'F':
    case 'Q':
        switch (parse_decimal(value, INT32_MAX, &n)) {
        case 0: break;
        case OUT_OF_RANGE: return NUMBER_OUT_OF_RANGE;
        default: return "1 Bad number";
        }
        if (param[0] == 'F') {
            cfg.force_followup = (int32_t)n;
            ksyslog(LOG_INFO, "Followup check: %d", (int)n);
        } else {
            cfg.quote_limit = (int32_t)n;
            ksyslog(LOG_INFO, "Quote check: %d lines", (int)n);
        }
        return nullptr;
    case 'l':
    case 'x':
    case 'd':
        if (!value)
            return "1 Missing value";
        if (param[0] == 'l')
            return set_limits(value);
        if (param[0] == 'x')
            set_switches(value);
        else
            set_debug(value);
        return nullptr;
    default:
        return "1 Unknown parameter";
    }
}

// l parameter value: change one setting with the server grabbed.
const char *ctrl_set_parameter(char **args, const char *)
{
    server_grab grab;
    return apply_parameter(arg_at(args, 0), arg_at(args, 1));
}
