// Article inspection: the header policy of posts and transfers (presence
// rules, Path loop check, newsgroup modes, control words, dates, sender,
// distribution, Message-ID and duplicates), the filing groups and Xref, and
// the group distribution table. Runs on the connection thread; the active
// store and the history take their own locks; the table is read-only after
// start-up; the Message-ID counter has its own small lock.
#include "server/intake/inspect.h"

#include <array>
#include <bit>
#include <charconv>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/history.h"
#include "server/cfg.h"
#include "server/intake/filing.h"
#include "server/intake/modmail.h"
#include "server/feeds/uucp.h"
#include "server/words.h"
#include "support/bytes.h"
#include "support/dates.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/split.h"
#include "support/test_hooks.h"
#include "support/textfile.h"

static long (*clock_fn)() = nullptr;

void set_inspect_clock(long (*now)())
{
    clock_fn = now;
}

static long inspect_now()
{
    return clock_fn ? clock_fn() : (long)time(nullptr);
}

// What split_words and a lower-casing of its copy give, in one pass over the
// text and without the array split_words takes from malloc: a lower-case copy of text
// cut at every separator (empty items kept; an empty or NULL text gives no
// items).
static void split_lowered(const char *text, char separator, word_list *list)
{
    if (!text)
        text = "";
    size_t len = strlen(text);
    list->clear();
    list->text.resize(len + 1);
    char *out = list->text.data();
    if (len > 0)
        list->ptrs.push_back(out);
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c == separator) {
            out[i] = '\0';
            list->ptrs.push_back(out + i + 1);
        } else {
            out[i] = (char)ascii_lower((unsigned char)c);
        }
    }
    out[len] = '\0';
    list->ptrs.push_back(nullptr);
}

// The bytes of a host name in a Path value (split_pathline's, in the C
// locale): letters, digits, ".", "-" and "_".
static constexpr auto path_name_chars = [] {
    std::array<bool, 256> t{};
    for (int ch = 0; ch < 256; ch++)
        t[ch] = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                ch == '.' || ch == '-' || ch == '_';
    return t;
}();

// What split_path_words and a lower-casing of its copy give, in one pass: the host
// names of a Path value, lower-cased, each ended by a NUL, no empty ones.
static void split_path_lowered(const char *text, word_list *list)
{
    size_t len = strlen(text);
    list->clear();
    // The names and their NULs never take more than the text and its NUL.
    list->text.resize(len + 1);
    char *out = list->text.data();
    const unsigned char *s = (const unsigned char *)text;
    while (*s) {
        if (!path_name_chars[*s]) {
            s++;
            continue;
        }
        list->ptrs.push_back(out);
        for (; path_name_chars[*s]; s++)
            *out++ = (char)ascii_lower(*s);
        *out++ = '\0';
    }
    list->ptrs.push_back(nullptr);
}

// strcasecmp(name, host) == 0 for a name already in lower case, in the C
// locale: most names differ from the first byte on.
static bool is_host(const char *name, const char *host)
{
    for (;; name++, host++) {
        if (*name != (char)ascii_lower((unsigned char)*host))
            return false;
        if (!*name)
            return true;
    }
}

// Sets the slot to first, the separator and second joined, as a new line of
// values.
static void set_joined(article_record *rec, int slot, const char *first, char separator,
                       const char *second)
{
    linbuf_add(&rec->values, first);
    rec->slots[slot].value = linbuf_append(&rec->values, second, separator);
}

// A value built by the inspection: stored as a new line of values, which
// never moves, and put into the slot. A std::string one is made of C strings
// and numbers: it holds no NUL, and its size is its length.
static void set_value(article_record *rec, int slot, const char *value)
{
    rec->slots[slot].value = linbuf_add(&rec->values, value);
}
static void set_value(article_record *rec, int slot, const std::string &value)
{
    rec->slots[slot].value = linbuf_add_n(&rec->values, value.data(), value.size());
}

// The refusal: why, for the reply (see article_record::refusal); false.
static bool refuse(article_record *rec, std::string why)
{
    rec->refusal = std::move(why);
    return false;
}

static const char *value_of(const article_record *rec, int slot)
{
    return rec->slots[slot].value;
}

// ---- Control words -------------------------------------------------------------

static const char *const known_controls[] = {
    "sendsys", "senduuname", "version", "checkgroups", "ihave", "sendme", "newgroup", "rmgroup",
};

int get_control_command(const char *text, char *word, int limit)
{
    while (is_blank(*text))
        text++;
    int len = 0;
    for (; text[len] && !is_blank(text[len]); len++) {
        if (len >= limit) {
            word[len] = '\0';
            ksyslog(LOG_INFO, "Control command too long");
            return -1;
        }
        word[len] = (char)tolower((unsigned char)text[len]);
    }
    word[len] = '\0';
    const char *rest = text + len;
    if (strcmp(word, "cancel") == 0) {
        while (is_blank(*rest))
            rest++;
        if (*rest == '<')
            return 1;
        ksyslog(LOG_INFO, "Missing or invalid message-id in cancel");
        return -1;
    }
    for (const char *known : known_controls)
        if (strcmp(word, known) == 0)
            return 1;
    ksyslog(LOG_ERR, "Unknown control message '%s'", word);
    return 0;
}

// ---- Distributions ---------------------------------------------------------------

struct groupdistrib_line {
    const char *pattern;
    const char *distribution;        // nullptr: a bad line, never tried
};

static string_list groupdistrib_text = nullptr;
static std::vector<groupdistrib_line> groupdistrib_table;
static int groupdistrib_count = 0;   // lines loaded; -1 unreadable

void free_groupdistrib()
{
    free_textfile(groupdistrib_text);
    groupdistrib_text = nullptr;
    groupdistrib_table.clear();
    groupdistrib_count = 0;
}

int read_groupdistrib(const char *path)
{
    free_groupdistrib();
    if (!path || !*path) {
        if (debug_on(DEBUG_DIST))
            ksyslog(LOG_DEBUG, "No group.distrib file found");
        return 0;
    }
    groupdistrib_count = load_textfile(path, &groupdistrib_text);
    for (int i = 0; i < groupdistrib_count; i++) {
        char *line = groupdistrib_text[i];
        char *blank = strchr(line, ' ');
        if (!blank)
            blank = strchr(line, '\t');
        groupdistrib_line entry = {line, nullptr};
        if (!blank) {
            ksyslog(LOG_ERR, "Bad line in %s: %s", path, line);
        } else {
            *blank++ = '\0';
            while (is_blank(*blank))
                blank++;
            entry.distribution = blank;
        }
        groupdistrib_table.push_back(entry);
    }
    return groupdistrib_count;
}

const char *get_groupdistrib(const char *const *groups)
{
    if (!groups)
        return nullptr;
    bool trace = debug_on(DEBUG_DIST);
    if (groupdistrib_count == 0) {
        for (; *groups; groups++) {
            if (strncmp(*groups, "local.", 6) == 0) {
                if (trace)
                    ksyslog(LOG_DEBUG, "%s is local by default", *groups);
                return "local";
            }
        }
        return nullptr;
    }
    long best = -1;
    long n = (long)groupdistrib_table.size();
    for (; *groups; groups++) {
        // Only a line later than the best so far can change the result.
        for (long i = n - 1; i > best; i--) {
            const groupdistrib_line &line = groupdistrib_table[i];
            if (!line.distribution)
                continue;
            if (wildmat(*groups, line.pattern)) {
                best = i;
                if (trace)
                    ksyslog(LOG_DEBUG, "Distribute %s to %s", *groups, line.distribution);
                break;
            }
            if (trace)
                ksyslog(LOG_DEBUG, "%s doesn't match %s", *groups, line.pattern);
        }
    }
    return best >= 0 ? groupdistrib_table[best].distribution : nullptr;
}

// ---- Filing groups -------------------------------------------------------------------

// Digits of the largest article number.
constexpr int ARTNUM_DIGITS = 10;

// True when an entry for name still fits the history path list after the
// groups filed so far, whatever number the group gives.
static bool pathlist_has_room(const article_record *rec, const char *name)
{
    size_t used = 0;
    for (size_t i = 0; i < rec->filed.size(); i++)
        used += pathlist_entry_length(rec->filed[i].name, i == 0,
                                      (int)std::to_string(rec->filed[i].number).size());
    size_t entry = pathlist_entry_length(name, rec->filed.empty(), ARTNUM_DIGITS);
    return used + entry <= pathlist_room(rec->slots[H_MESSAGE_ID].value);
}

int add_article_group(article_record *rec, const char *name)
{
    for (const filed_group &f : rec->filed)
        if (f.name == name)
            return -1;
    if (!pathlist_has_room(rec, name))
        return -2;
    int32_t number = inc_active(name);
    if (number == 0)
        return 0;
    rec->filed.push_back(filed_group{name, number});
    return 1;
}

// ---- Generated values --------------------------------------------------------------------

static const char *const day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Puts the two digits of n (0 to 99) at p; returns the end.
static char *two_digits(char *p, int n)
{
    *p++ = (char)('0' + n / 10);
    *p++ = (char)('0' + n % 10);
    return p;
}

// "%a, %d %b %Y %H:%M:%S GMT" with English names whatever the locale, into
// buf (GMT_DATE_SIZE bytes); returns buf.
constexpr int GMT_DATE_SIZE = 64;
static const char *gmt_date(long t, char *buf)
{
    time_t tt = (time_t)t;
    struct tm tm;
    bool known = gmtime_r(&tt, &tm) != nullptr;
    int year = known ? tm.tm_year + 1900 : -1;
    if (known && year >= 0 && year <= 9999) {
        // Every field has its width: put together without formatting.
        char *p = buf;
        memcpy(p, day_names[tm.tm_wday], 3);
        p += 3;
        *p++ = ',';
        *p++ = ' ';
        p = two_digits(p, tm.tm_mday);
        *p++ = ' ';
        memcpy(p, month_names[tm.tm_mon], 3);
        p += 3;
        *p++ = ' ';
        p = two_digits(two_digits(p, year / 100), year % 100);
        *p++ = ' ';
        p = two_digits(p, tm.tm_hour);
        *p++ = ':';
        p = two_digits(p, tm.tm_min);
        *p++ = ':';
        p = two_digits(p, tm.tm_sec);
        memcpy(p, " GMT", 5);
        return buf;
    }
    snprintf(buf, GMT_DATE_SIZE, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday],
             tm.tm_mday, month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    return buf;
}

// "<k1.01.TIME$SEQ@host>". The time never goes back (a thread that read the
// clock before another's newer second uses that second), posts within one
// second get a counter after the sequence id, and an id the history already
// holds (a restart within the second) is passed over: no two posts share one.
static const char *new_message_id(long now)
{
    // Made in a text of the thread's own, which keeps its room.
    static thread_local std::string made;
    static std::mutex lock;
    static long last_time = -1;
    static unsigned long counter = 0;
    char seq[JOB_ID_SIZE];
    job_id(cfg.KORVANSEQF, 0, seq);
    for (int attempt = 0;; attempt++) {
        unsigned long n;
        long t;
        {
            std::lock_guard<std::mutex> g(lock);
            if (now > last_time) {
                last_time = now;
                counter = 0;
            } else {
                counter++;
            }
            t = last_time;
            n = counter;
        }
        char when[RADIXPACK_SIZE];
        radixpack((uint32_t)t, when);
        char more[RADIXPACK_SIZE] = "";
        if (n > 0)
            radixpack((uint32_t)n, more);
        // Room for every part and its NUL: stpcpy puts them one after another.
        const char *host = cfg.KORVANHOSTNAME;
        made.resize(8 + strlen(version) + strlen(when) + strlen(seq) + strlen(more) + strlen(host));
        char *p = stpcpy(stpcpy(made.data(), "<k"), version);
        p = stpcpy(stpcpy(stpcpy(stpcpy(p, "."), when), "$"), seq);
        if (n > 0)
            p = stpcpy(stpcpy(p, "."), more);
        stpcpy(stpcpy(stpcpy(p, "@"), host), ">");
        if (attempt >= 100 || !history_has(made.c_str()))
            return made.c_str();
    }
}

// ---- Message-IDs ---------------------------------------------------------------------

msgid_check check_message_id(const char *id)
{
    if (!id || *id != '<')
        return MSGID_BAD;
    size_t len = strlen(id);
    // A longer one could not be asked for by a reader, nor always be stored.
    if (len > (size_t)MSGID_MAX)
        return MSGID_TOO_LONG;
    if (len < 3 || id[len - 1] != '>')
        return MSGID_BAD;
    // Angle brackets only around it: a ">" inside would end it early for
    // every reader and peer that looks for the first one.
    static constexpr auto refused = [] {
        std::array<bool, 256> t{};
        for (int ch = 0; ch <= ' '; ch++)
            t[ch] = true;
        t[0x7f] = t['<'] = t['>'] = true;
        return t;
    }();
    // Eight bytes at a time while eight are left, the rest one by one.
    size_t i = 1;
    for (; i + 8 < len; i += 8) {
        uint64_t w;
        memcpy(&w, id + i, 8);
        if (word_has_byte_below(w, 0x21) || word_has_byte(w, 0x7f) || word_has_byte(w, '<') ||
            word_has_byte(w, '>'))
            return MSGID_BAD;
    }
    for (; i + 1 < len; i++)
        if (refused[(unsigned char)id[i]])
            return MSGID_BAD;
    // An "@" with something on either side.
    bool at = len >= 5 && memchr(id + 2, '@', len - 4) != nullptr;
    return at ? MSGID_OK : MSGID_BAD;
}

// ---- The inspection --------------------------------------------------------------------

namespace {

struct inspection {
    article_record *rec;
    bool post;                       // a user name was given
    const char *user;
    const char *const *exclusions;
    const char *const *distributions;
    long now;
    const char *checked_id;          // found MSGID_OK by the caller, or nullptr
};

}

// Rows of hdkey as bits (bit i: row i).
static_assert(nhdkeys <= 32);

struct presence_rows {
    uint32_t of_slot[nhdkeys];       // the rows of each slot
    uint32_t acting[2];              // rows whose rule has something to do with an
                                     // absent header: [transfer], [post]
};

static const presence_rows &presence_table()
{
    static const presence_rows table = [] {
        presence_rows t{};
        for (int row = 0; row < nhdkeys; row++) {
            t.of_slot[hdkey[row].slot] |= 1u << row;
            if (hdkey[row].xfer_rule != RULE_REMOVE && hdkey[row].xfer_rule != RULE_OPTIONAL)
                t.acting[0] |= 1u << row;
            if (hdkey[row].post_rule != RULE_REMOVE && hdkey[row].post_rule != RULE_OPTIONAL)
                t.acting[1] |= 1u << row;
        }
        return t;
    }();
    return table;
}

// strip_blanks(value), without the call for a value that neither begins
// nor ends with a blank, as most do.
static char *without_blanks(char *value)
{
    if (is_blank(*value))
        return strip_blanks(value);
    size_t len = strlen(value);
    return len > 0 && is_blank(value[len - 1]) ? strip_blanks(value) : value;
}

static bool presence_rules(inspection &in)
{
    article_record *rec = in.rec;
    // The rows are taken from the last one down. A row whose header is absent
    // and whose rule removes or keeps it has nothing to do, and no row makes
    // an absent header present: only the others are visited.
    const presence_rows &table = presence_table();
    uint32_t rows = table.acting[in.post];
    for (int s = 0; s < nhdkeys; s++)
        if (rec->slots[s].value)
            rows |= table.of_slot[s];
    while (rows) {
        int row = 31 - std::countl_zero(rows);
        rows &= ~(1u << row);
        const header_key &key = hdkey[row];
        header_entry &slot = rec->slots[key.slot];
        int rule = in.post ? key.post_rule : key.xfer_rule;
        switch (rule) {
        case RULE_REMOVE:
            if (slot.value) {
                // A peer's Xref is in every article it feeds: traced only.
                // A transferred article keeps its other lines of these
                // headers as received (only the record forgets them), so
                // nothing is said of them.
                if (key.slot == H_XREF) {
                    if (debug_on(DEBUG_DIST))
                        ksyslog(LOG_DEBUG, "Removed %s: %s", key.name, slot.value);
                } else if (in.post) {
                    ksyslog(LOG_INFO, "Removed %s: %s", key.name, slot.value);
                }
                slot.value = nullptr;
            }
            break;
        case RULE_OPTIONAL:
            if (slot.value)
                slot.value = without_blanks(slot.value);
            break;
        case RULE_REQUIRED:
            if (slot.value)
                slot.value = without_blanks(slot.value);
            if (!slot.value || !*slot.value) {
                ksyslog(LOG_INFO, "Header '%s' missing in post", key.name);
                return refuse(rec, std::string("missing ") + key.name + " header");
            }
            break;
        case RULE_FORBIDDEN:
            if (slot.value) {
                ksyslog(LOG_INFO, "Header '%s' not accepted in post\n", key.name);
                return refuse(rec, std::string(key.name) + " header not accepted");
            }
            break;
        default:
            ksyslog(LOG_ERR, "Internal error inspecting post");
            return refuse(rec, "internal error");
        }
        // A value of only blanks is no value.
        if (slot.value && !*slot.value)
            slot.value = nullptr;
    }
    return true;
}

static void newsgroups_list(article_record *rec)
{
    split_lowered(value_of(rec, H_NEWSGROUPS), ',', &rec->groups_list);
    for (char *group : rec->groups_list) {
        char *dot = strrchr(group, '.');
        if (dot && strcmp(dot, ".ctl") == 0)
            *dot = '\0';
    }
}

static bool step_path(inspection &in)
{
    article_record *rec = in.rec;
    const char *pathhost = cfg.KORVANPATHHOST;
    const char *value = value_of(rec, H_PATH);
    if (!value) {
        set_joined(rec, H_PATH, pathhost, '!', cfg.KORVANPATHMASTER);
        rec->hops = 1;
        return true;
    }
    split_path_lowered(value, &rec->path_list);
    for (const char *host : rec->path_list) {
        rec->hops++;
        if (is_host(host, pathhost)) {
            ksyslog(LOG_INFO, "Found %s in path", pathhost);
            return refuse(rec, std::string("Path header holds ") + pathhost);
        }
        if (in.exclusions && in_list(host, in.exclusions)) {
            ksyslog(LOG_INFO, "Found %s in path", host);
            return refuse(rec, std::string("Path header holds ") + host);
        }
    }
    set_joined(rec, H_PATH, pathhost, '!', value);
    return true;
}

static bool step_newsgroups(inspection &in)
{
    article_record *rec = in.rec;
    int ngroups = rec->groups_list.size();
    if (ngroups == 0) {
        ksyslog(LOG_INFO, "Empty newsgroups header");
        return refuse(rec, "empty Newsgroups header");
    }
    rec->group_flags.resize(ngroups);
    rec->n_local = rec->n_moderated = 0;
    bool approved = value_of(rec, H_APPROVED) != nullptr;
    for (int i = 0; i < ngroups; i++) {
        char flag = (char)test_active(rec->groups_list[i]);
        if (flag == 'm') {
            rec->n_moderated++;
            if (approved)
                flag = 'y';
        } else if (flag == 'n' && !in.post) {
            flag = 'y';
        }
        if (flag == 'y')
            rec->n_local++;
        rec->group_flags[i] = flag;
    }
    if (in.post && rec->n_local == 0 && rec->n_moderated == 0) {
        ksyslog(LOG_INFO, "No local posts allowed in group(s)");
        return refuse(rec, "no group of the Newsgroups header takes posts");
    }
    return true;
}

static bool step_subject(inspection &in)
{
    article_record *rec = in.rec;
    const char *control = value_of(rec, H_CONTROL);
    if (!control)
        return true;
    if (get_control_command(control, rec->control_word, CONTROL_WORD_SIZE - 1) < 0)
        return refuse(rec, "bad control command in Control header");
    set_value(rec, H_SUBJECT, std::string("cmsg ") + control);
    return true;
}

static bool step_control(inspection &in)
{
    article_record *rec = in.rec;
    char *subject = rec->slots[H_SUBJECT].value;
    // The first byte tells most subjects from "cmsg " without the call.
    if (value_of(rec, H_CONTROL) || !subject || (*subject | 0x20) != 'c' ||
        strncasecmp(subject, "cmsg ", 5) != 0)
        return true;
    char *text = subject + 5;
    while (is_blank(*text))
        text++;
    if (get_control_command(text, rec->control_word, CONTROL_WORD_SIZE - 1) < 0)
        return refuse(rec, "bad control command in Subject header");
    // A bare "cmsg " names no command: the article stays an ordinary one.
    if (rec->control_word[0])
        rec->slots[H_CONTROL].value = text;
    return true;
}

static bool step_followup(inspection &in)
{
    article_record *rec = in.rec;
    const char *value = value_of(rec, H_FOLLOWUP_TO);
    if (!in.post || !value)
        return true;
    if (strcasecmp(value, "poster") == 0) {
        rec->followups = 1;
        return true;
    }
    word_list groups;
    split_lowered(value, ',', &groups);
    int valid = 0;
    for (const char *group : groups) {
        int mode = test_active(group);
        if (mode == 'm' || mode == 'y')
            valid++;
    }
    rec->followups = valid;
    if (valid == 0) {
        ksyslog(LOG_INFO, "Invalid followup group(s)");
        return refuse(rec, "no valid group in Followup-To header");
    }
    return true;
}

static bool step_date(inspection &in)
{
    article_record *rec = in.rec;
    const char *value = value_of(rec, H_DATE);
    if (value) {
        rec->date = getadate(value);
        rec->date_read = {value, rec->date};
        if (rec->date == 0) {
            ksyslog(LOG_INFO, "Can't parse header date '%s'", value);
        } else if (rec->date > in.now + 86400) {
            ksyslog(LOG_INFO, "Article posted in future '%s'", value);
            rec->date = 0;
        }
    }
    if (rec->date == 0) {
        rec->date = in.now;
        if (in.post) {
            char made[GMT_DATE_SIZE];
            set_value(rec, H_DATE, gmt_date(in.now, made));
            // The date made reads back as the time it was made from, within
            // the times a date may give.
            if (in.now > 0 && in.now <= INT32_MAX)
                rec->date_read = {rec->slots[H_DATE].value, in.now};
        }
    }
    return true;
}

// A setting copied into head, so that later changes of cfg never touch it.
static void default_from_setting(article_record *rec, int slot, const std::string &text)
{
    if (rec->slots[slot].value)
        return;
    if (!text.empty())
        set_value(rec, slot, text);
}

static bool step_sender(inspection &in)
{
    article_record *rec = in.rec;
    if (!in.post)
        return true;
    const char *from = value_of(rec, H_FROM);
    // get_originator cuts a copy, one of the thread's own that keeps its room.
    static thread_local std::string copy;
    copy.assign(from ? from : "");
    char *addr = nullptr;
    // The copy of a huge From (a folded header may take most of the
    // article's room) gives its room back, as add_unfolded's text does.
    struct shrink {
        std::string &s;
        ~shrink()
        {
            if (s.capacity() > KEEP_LIST_TEXT)
                std::string().swap(s);
        }
    } shrink_copy{copy};
    if (!from || get_originator(copy.data(), &addr, nullptr) != 0 || !addr || !*addr) {
        ksyslog(LOG_INFO, "Bad From line: %s", from ? from : "");
        return refuse(rec, "bad From header");
    }
    std::string sender;
    if (in.user && *in.user) {
        sender = std::string(in.user) + "@" + cfg.KORVANPATHHOST;
        rec->sender_verified = 1;
    } else {
        const char *at = strchr(addr, '@');
        sender.assign(addr, at ? (size_t)(at - addr) : strlen(addr));
        sender += "@";
        sender += rec->peer ? rec->peer : "";
    }
    set_value(rec, H_SENDER, sender);
    return true;
}

static bool step_distribution(inspection &in)
{
    article_record *rec = in.rec;
    if (in.post) {
        std::string setting = cfg_text(runtime_text::KORVANDISTRIBUTION);
        if (!setting.empty()) {
            set_value(rec, H_DISTRIBUTION, setting);
        } else {
            const char *dist = get_groupdistrib(rec->groups_list.items());
            if (dist)
                set_value(rec, H_DISTRIBUTION, dist);
        }
    }
    const char *value = value_of(rec, H_DISTRIBUTION);
    if (!value)
        return true;
    int n = split_words(value, ',', &rec->dist_list);
    // "world, local" names "local" too: blanks around an item are cut.
    for (int i = 0; i < n; i++)
        rec->dist_list.ptrs[i] = strip_blanks(rec->dist_list.ptrs[i]);
    if (in.post || !in.distributions)
        return true;
    for (const char *dist : rec->dist_list)
        if (want_distrib(in.distributions, dist))
            return true;
    ksyslog(LOG_INFO, "Unwanted distribution \"%s\"", value);
    return refuse(rec, "unwanted distribution in Distribution header");
}

static bool step_expires(inspection &in)
{
    article_record *rec = in.rec;
    const char *value = value_of(rec, H_EXPIRES);
    if (!value)
        return true;
    rec->expires = getadate(value);
    rec->expires_read = {value, rec->expires};
    if (rec->expires == 0) {
        ksyslog(LOG_INFO, "Can't parse expire date '%s'", value);
        if (in.post)
            rec->slots[H_EXPIRES].value = nullptr;
    }
    return true;
}

static bool step_message_id(inspection &in)
{
    article_record *rec = in.rec;
    const char *value = value_of(rec, H_MESSAGE_ID);
    if (!value) {
        set_value(rec, H_MESSAGE_ID, new_message_id(in.now));
        return true;
    }
    // The id the peer offered was checked before the article was read: the
    // same text needs no second check.
    bool checked = in.checked_id && strcmp(value, in.checked_id) == 0;
    switch (checked ? MSGID_OK : check_message_id(value)) {
    case MSGID_OK:
        break;
    case MSGID_TOO_LONG:
        ksyslog(LOG_INFO, "Message id too long (%zu characters): %.80s...", strlen(value), value);
        return refuse(rec, "Message-ID header too long");
    case MSGID_BAD:
        if (*value == '<')
            ksyslog(LOG_INFO, "Invalid message id %s", value);
        return refuse(rec, "bad Message-ID header");
    }
    if (history_has(value)) {
        // A post held for its moderator gives way to its approved copy.
        held_for_moderation(value, &rec->held_copy);
        if (!rec->held_copy.empty() && value_of(rec, H_APPROVED))
            return true;
        ksyslog(LOG_INFO, "Duplicate article rejected: '%s'", value);
        rec->duplicate = true;
        return refuse(rec, "duplicate Message-ID");
    }
    return true;
}

static bool step_mime(inspection &in)
{
    article_record *rec = in.rec;
    if (!in.post || rec->slots[H_MIME_VERSION].value || !*cfg.KORVANMIMEVERSION)
        return true;
    set_value(rec, H_MIME_VERSION, cfg.KORVANMIMEVERSION);
    default_from_setting(rec, H_CONTENT_TYPE, cfg.KORVANMIMETYPE);
    default_from_setting(rec, H_CONTENT_TRANSFER_ENCODING, cfg.KORVANMIMEENCODING);
    return true;
}

static bool step_organization(inspection &in)
{
    if (in.post)
        default_from_setting(in.rec, H_ORGANIZATION, cfg_text(runtime_text::KORVANORGANIZATION));
    return true;
}

static bool step_lines(inspection &in)
{
    // A post gets the count; a transfer passes on as it came.
    article_record *rec = in.rec;
    if (in.post && !rec->slots[H_LINES].value)
        set_value(rec, H_LINES, std::to_string(rec->body.count));
    return true;
}

static bool step_posting_host(inspection &in)
{
    article_record *rec = in.rec;
    if (in.post)
        set_value(rec, H_NNTP_POSTING_HOST, rec->peer ? rec->peer : "");
    return true;
}

// The steps run in the order of their slots, each after those it depends on
// (step_control, for one, reads the control word step_subject took).
static_assert(H_PATH < H_NEWSGROUPS && H_NEWSGROUPS < H_SUBJECT && H_SUBJECT < H_CONTROL &&
              H_CONTROL < H_FOLLOWUP_TO && H_FOLLOWUP_TO < H_DATE && H_DATE < H_ORGANIZATION &&
              H_ORGANIZATION < H_LINES && H_LINES < H_SENDER && H_SENDER < H_DISTRIBUTION &&
              H_DISTRIBUTION < H_EXPIRES && H_EXPIRES < H_MESSAGE_ID &&
              H_MESSAGE_ID < H_NNTP_POSTING_HOST && H_NNTP_POSTING_HOST < H_MIME_VERSION);

static bool slot_steps(inspection &in)
{
    return step_path(in) && step_newsgroups(in) && step_subject(in) && step_control(in) &&
           step_followup(in) && step_date(in) && step_organization(in) && step_lines(in) &&
           step_sender(in) && step_distribution(in) && step_expires(in) &&
           step_message_id(in) && step_posting_host(in) && step_mime(in);
}

static bool refers_to_us(const char *references)
{
    const char *host = cfg.KORVANHOSTNAME;
    size_t hlen = strlen(host);
    if (hlen == 0)
        return false;
    word_list ids;
    parsit(references, &ids);
    for (const char *id : ids) {
        const char *at = strrchr(id, '@');
        if (at && strncasecmp(at + 1, host, hlen) == 0)
            return true;
    }
    return false;
}

static void filing_groups(article_record *rec)
{
    if (rec->control_word[0]) {
        rec->special_group = std::string("control.") + rec->control_word;
        if (add_article_group(rec, rec->special_group.c_str()) == 0) {
            rec->special_group = "control";
            add_article_group(rec, rec->special_group.c_str());
        }
        return;
    }
    int left_out = 0;
    for (int i = 0; i < rec->groups_list.size(); i++) {
        if (rec->group_flags[i] != 'y')
            continue;
        const char *group = rec->groups_list[i];
        left_out += add_article_group(rec, strncmp(group, "to.", 3) == 0 ? "to" : group) == -2;
    }
    if (rec->filed.empty()) {
        if (debug_on(DEBUG_JUNK))
            ksyslog(LOG_DEBUG, "Junked %s, no valid groups", value_of(rec, H_MESSAGE_ID));
        rec->special_group = cfg.KORVANJUNKGROUP;
        if (!rec->special_group.empty())
            add_article_group(rec, rec->special_group.c_str());
    }
    const char *references = value_of(rec, H_REFERENCES);
    if (cfg.reply_group && references && refers_to_us(references))
        left_out += add_article_group(rec, "local.reference") == -2;
    // Filed only where its history entry can name it, so that a cancel
    // finds every copy.
    if (left_out > 0)
        ksyslog(LOG_NOTICE, "History path list of %s too long, %d group(s) left out",
                value_of(rec, H_MESSAGE_ID), left_out);
}

static void make_xref(article_record *rec)
{
    if (rec->filed.empty())
        return;
    // Built in a text of the thread's own that keeps its room from one
    // article to the next.
    static thread_local std::string xref;
    xref.assign(cfg.KORVANNODENAME);
    char number[24];
    for (const filed_group &f : rec->filed) {
        xref += ' ';
        xref += f.name;
        xref += ':';
        xref.append(number, std::to_chars(number, number + sizeof number, (unsigned long)f.number).ptr);
    }
    set_value(rec, H_XREF, xref);
}

int inspect_article(article_record *rec, const char *user, const char *const *exclusions,
                    const char *const *distributions, const char *checked_id)
{
    inspection in = {rec,           user != nullptr, user, exclusions, distributions,
                     inspect_now(), checked_id};
    rec->arrival = in.now;
    rec->post = in.post;
    if (!presence_rules(in))
        return 0;
    newsgroups_list(rec);
    if (!slot_steps(in))
        return 0;
    filing_groups(rec);
    make_xref(rec);
    return 1;
}
