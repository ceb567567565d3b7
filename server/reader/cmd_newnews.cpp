// NEWGROUPS (groups created since a time, from the creation times the active
// store keeps) and NEWNEWS (message-ids that arrived since a time, in arrival
// order: walked through the history, or, for patterns that name groups
// outright, gathered from those groups' indexes), with their
// distribution-list and pattern tests. No lock of its own: each copy of
// creation times, each history step and each index read locks inside the
// call. Run by dispatch.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/artspool.h"
#include "newsdb/groupindex.h"
#include "newsdb/history.h"
#include "newsdb/overfmt.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/conn/clientab.h"
#include "server/reader/reader_commands.h"
#include "server/reader/cmd_list.h"
#include "server/words.h"
#include "support/dates.h"
#include "support/lines.h"
#include "support/match.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/sostream.h"

constexpr int HISTLIST_MAX = 20;      // history entries of one line that are looked at

// Cuts "<dist,dist ...>" in place (at its first ">", commas made blanks) into
// a word list in *list (the list held before is emptied): the number of
// words, or -1 when text does not begin with "<" or holds no ">".
static int get_distlist(word_list *list, char *text)
{
    list->clear();
    char *end = strchr(text, '>');
    if (text[0] != '<' || !end)
        return -1;
    *end = '\0';
    for (char *s = text; *s; s++)
        if (*s == ',')
            *s = ' ';
    return arg_list(text + 1, list);
}

// Cuts the path list of a history line into at most 20 entries (pointers
// into text, ended by nullptr in entries[20 + 1]): the number stored.
static int get_histlist(char **entries, char *text)
{
    int n = 0;
    char *s = text;
    while (*s) {
        while (*s == ' ' || *s == '\t')
            s++;
        if (*s == '\n' || !*s)
            break;
        char *entry = s;
        s += strcspn(s, ",\n");
        if (n < HISTLIST_MAX)
            entries[n++] = entry;
        if (*s)
            *s++ = '\0';
    }
    entries[n] = nullptr;
    return n;
}

// The last match over all entries (group part only) and patterns decides: a
// "!" pattern that matches sets 0, any other that matches sets 1; result is
// the start value. No patterns: 1.
static int nglistmatch(int (*match)(const char *, const char *), int result, char **patterns,
                       int npatterns, char **entries, int nentries)
{
    if (npatterns == 0)
        return 1;
    for (int e = 0; e < nentries; e++) {
        char *colon = strchr(entries[e], ':');
        if (colon)
            *colon = '\0';
        for (int p = 0; p < npatterns; p++) {
            const char *pat = patterns[p];
            if (pat[0] == '!') {
                if (match(pat + 1, entries[e]))
                    result = 0;
            } else if (match(pat, entries[e])) {
                result = 1;
            }
        }
        if (colon)
            *colon = ':';
    }
    return result;
}

// 1 when word equals one of the distributions without regard to case.
static int in_dists(const char *word, size_t len, char **dists, int ndists)
{
    for (int i = 0; i < ndists; i++)
        if (strlen(dists[i]) == len && strncasecmp(dists[i], word, len) == 0)
            return 1;
    return 0;
}

// 1 when the article of the entries belongs to one of the distributions: by
// its Distribution header when it has one, else by the top-level names of
// its groups. The article file is that of the first entry.
static int distmatch(char **dists, int ndists, char **entries, int nentries)
{
    if (nentries == 0)
        return 0;
    spool_ref first;
    std::string path;
    if (!parse_spool_ref(entries[0], strlen(entries[0]), &first) || !spool_path(first, &path))
        return 0;
    FILE *art = spool_open(first);
    if (!art) {
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(errno));
        return 0;
    }
    // The Distribution value whole and unfolded (-1: the article has none).
    std::string value;
    int result = -1;
    if (get_headeritem(art, "Distribution", &value) == 0) {
        size_t vlen = strlen(value.c_str());
        while (vlen > 0 && (value[vlen - 1] == ' ' || value[vlen - 1] == '\t'))
            vlen--;
        result = in_dists(value.data(), vlen, dists, ndists);
    }
    fclose(art);
    if (result >= 0)
        return result;
    for (int e = 0; e < nentries; e++) {
        size_t top = strcspn(entries[e], ".:");
        if (in_dists(entries[e], top, dists, ndists))
            return 1;
    }
    return 0;
}

// Which refusal of the request time was met.
enum time_fault { TIME_OK, TIME_FORMAT, TIME_INVALID, TIME_DISTS };

// Reads date, time, optional "GMT" and optional distribution list from
// argv[at]: the time (GMT) in *t and the list in *dists/*ndists. A fault is
// answered; what it was is returned for the caller's log line.
static time_fault request_time(client_entry *c, int argc, char **argv, int at, long *t,
                               word_list *dists, int *ndists)
{
    *ndists = 0;
    // The date has a two-digit year or a four-digit one.
    size_t dlen = strlen(argv[at]);
    if ((dlen != 6 && dlen != 8) || strlen(argv[at + 1]) != 6) {
        SoStreamPrintf(c->sock, "%d Date/time must be in form [YY]YYMMDD HHMMSS.\r\n", 501);
        return TIME_FORMAT;
    }
    char stamp[15];
    memcpy(stamp, argv[at], dlen);
    memcpy(stamp + dlen, argv[at + 1], 6);
    stamp[dlen + 6] = '\0';
    *t = dtol(stamp);
    if (*t == -1) {
        SoStreamPrintf(c->sock, "%d Invalid date specification.\r\n", 501);
        return TIME_INVALID;
    }
    at += 2;
    // A time given as GMT is used as it stands.
    if (at < argc && strcasecmp(argv[at], "GMT") == 0)
        at++;
    else
        *t = local_to_gmt(*t);
    if (at < argc) {
        int n = get_distlist(dists, argv[at]);
        if (n < 0) {
            SoStreamPrintf(c->sock, "%d Bad distribution list: %s\r\n", 501, argv[at]);
            return TIME_DISTS;
        }
        *ndists = n;
    }
    return TIME_OK;
}

// Sends text up to its first blank (or whole) as one line, cut to fit one
// reply buffer but always ended by CR LF. -1 when it could not be sent.
static int send_word(int sock, const char *text)
{
    char line[REPLY_BUFSIZE];
    size_t len = strcspn(text, " ");
    if (len > sizeof line - 3)
        len = sizeof line - 3;
    memcpy(line, text, len);
    memcpy(line + len, "\r\n", 2);
    return SoStreamWrite(sock, line, len + 2);
}

// Whether a new group is listed for the connection: its read patterns and,
// with distributions, its top-level name (a group without a "." never).
static bool newgroup_wanted(client_entry *c, char *name, word_list &dists, int ndists)
{
    if (c->perms.read_groups && !ngmatch(name, c->perms.read_groups))
        return false;
    if (ndists == 0)
        return true;
    char *dot = strchr(name, '.');
    if (!dot)
        return false;
    *dot = '\0';
    bool wanted = in_list(name, dists);
    *dot = '.';
    return wanted;
}

static void newgroups(client_entry *c, int argc, char **argv)
{
    static const char *const faults[] = {
        nullptr, "%s: Date format error in newgroups command",
        "%s: Invalid date in newgroups command", "%s: Bad distribution list in newgroups command"};
    word_list dists;
    int ndists = 0;
    long since = 0;
    time_fault fault = request_time(c, argc, argv, 1, &since, &dists, &ndists);
    if (fault != TIME_OK) {
        if (debug_on(DEBUG_CMD))
            ksyslog(LOG_INFO, faults[fault], c->host);
        return;
    }
    SoStreamPrintf(c->sock, "%d New newsgroups since %s%s follow.\r\n", 231, argv[1], argv[2]);
    times_rows chunk;
    std::string block;
    bool sent = true;
    long pos = 0, next;
    for (; sent && (next = copy_times_rows(pos, since, LIST_CHUNK_ROWS, &chunk)) > pos; pos = next) {
        for (const times_row &r : chunk.rows) {
            char *name = chunk.text.data() + r.name;
            if (!newgroup_wanted(c, name, dists, ndists))
                continue;
            append_active_line(block, name, r.high, r.low, r.mode);
            if (send_block(c->sock, block, LIST_BLOCK_SIZE) < 0) {
                sent = false;
                break;
            }
        }
    }
    if (sent)
        send_block(c->sock, block, 0);
    SoStreamPuts(c->sock, ".\r\n");
}

// What NEWNEWS asks for: all groups or the client's patterns, and the
// distributions.
struct newnews_query {
    bool every;
    int nwords;
    char **dists;
    int ndists;
};

// Sends the message-id of one history line (cut in place) when the article
// is in a group the query and the client's permissions take and in one of
// its distributions: -1 when the reply could not be sent, else 0.
static int newnews_line(client_entry *c, const newnews_query &q, char *line)
{
    if (line[0] != '<')
        return 0;
    char *rest = line;
    for (int b = 0; rest && b < 3; b++) {
        rest = strchr(rest, ' ');
        if (rest)
            rest++;
    }
    if (!rest || *rest == '\r' || *rest == '\n' || *rest == '\0')
        return 0;
    // The entries cut the path list in place; the message-id before it stays.
    char *entries[HISTLIST_MAX + 1];
    int nentries = get_histlist(entries, rest);
    if (nentries == 0)
        return 0;
    if (!q.every && !nglistmatch(restreql, 0, c->newnews_words.items(), q.nwords, entries, nentries))
        return 0;
    if (c->perms.read_groups) {
        bool readable = false;
        for (int e = 0; e < nentries && !readable; e++) {
            char *colon = strchr(entries[e], ':');
            if (colon)
                *colon = '\0';
            readable = ngmatch(entries[e], c->perms.read_groups);
            if (colon)
                *colon = ':';
        }
        if (!readable)
            return 0;
    }
    if (q.ndists > 0 && !distmatch(q.dists, q.ndists, entries, nentries))
        return 0;
    return send_word(c->sock, line) < 0 ? -1 : 0;
}

// History lines NEWNEWS takes under one hold of the history lock.
constexpr int NEWNEWS_BATCH = 256;
// How far before the time a group's articles are looked at: articles are
// stored a little out of the order of their arrival times.
constexpr long ORDER_SLACK = 300;
// Articles gathered from group indexes at most; a query with more walks the
// history, which holds no more than a batch at a time.
constexpr size_t GATHER_MAX = 100000;

// The groups the patterns name outright, when every pattern that can take an
// article names a group without a "*" (a "!" pattern only leaves articles
// out): the articles the query takes all lie in those groups' indexes.
static bool named_groups(char **words, int n, std::vector<const char *> *groups)
{
    groups->clear();
    for (int i = 0; i < n; i++) {
        if (words[i][0] == '!')
            continue;
        if (strchr(words[i], '*'))
            return false;
        groups->push_back(words[i]);
    }
    return true;
}

// The message-ids of a group's articles numbered in numbers (ascending),
// from their overview lines, else from their files; appended to *ids.
static void group_msgids(const char *group, const std::vector<int32_t> &numbers,
                         std::vector<std::string> *ids)
{
    int field = overview_index("Message-ID");
    overview_range range;
    size_t k = 0;
    for (long from = numbers.front(); field > 0 && from != 0 && k < numbers.size(); from = range.next) {
        if (get_overrange(group, from, numbers.back(), field, 512, &range) < 0)
            break;
        for (size_t i = 0; i < range.numbers.size(); i++) {
            while (k < numbers.size() && numbers[k] < range.numbers[i])
                k++;
            if (k < numbers.size() && numbers[k] == range.numbers[i])
                ids->push_back(range.text.data() + range.starts[i]);
        }
    }
    if (field > 0)
        return;
    char msgid[MSGID_BUFSIZE];
    for (int32_t n : numbers)
        if (FILE *art = openartbynum(group, n, msgid)) {
            fclose(art);
            ids->push_back(msgid);
        }
}

// NEWNEWS of groups named outright: the history lines of the groups'
// articles since the time, gathered through the group indexes, in the
// history's order from the line that the time search finds (the lines the
// walk would read). false when there are more than GATHER_MAX (the caller
// walks the history instead); else true with the lines sent, or -1 in *sent
// when a reply could not be sent.
static bool newnews_gathered(client_entry *c, const newnews_query &q,
                             const std::vector<const char *> &groups, long since, int *sent)
{
    *sent = 0;
    char first[HISTLINE_READ];
    long after_first = history_first(since, first, sizeof first);
    if (after_first == -1)
        return true;                    // nothing arrived since
    std::string first_id(first, strcspn(first, " \t"));
    std::vector<std::string> ids;
    std::vector<int32_t> numbers;
    for (const char *group : groups) {
        if (groupindex_since(group, since - ORDER_SLACK, &numbers) < 0 || numbers.empty())
            continue;
        group_msgids(group, numbers, &ids);
        if (ids.size() > GATHER_MAX)
            return false;
    }
    std::vector<std::pair<long, std::string>> lines;
    char line[HISTLINE_READ];
    for (const std::string &id : ids) {
        long pos = history_line(id.c_str(), line, sizeof line);
        // A line that stands before the first one the walk would read is
        // not in its answer.
        if (pos >= 0 && (pos >= after_first || id == first_id))
            lines.emplace_back(pos, line);
    }
    std::sort(lines.begin(), lines.end());
    lines.erase(std::unique(lines.begin(), lines.end(),
                            [](const auto &a, const auto &b) { return a.first == b.first; }),
                lines.end());
    for (auto &[pos, text] : lines) {
        snprintf(line, sizeof line, "%s", text.c_str());
        if (newnews_line(c, q, line) < 0) {
            *sent = -1;
            break;
        }
    }
    return true;
}

static void newnews(client_entry *c, int argc, char **argv)
{
    static const char *const faults[] = {nullptr, "%s: Bad date in newnews command",
                                         "%s: Bad date in newnews command",
                                         "%s: Bad distribution list in newnews command"};
    newnews_query q{strcmp(argv[1], "*") == 0, 0, nullptr, 0};
    word_list dists;
    long since = 0;
    char line[HISTLINE_READ];
    std::string batch;
    time_fault fault;
    long pos;
    bool sending;
    std::vector<const char *> groups;
    int gathered = 0;
    if (!q.every) {
        q.nwords = get_nglist(&c->newnews_words, argv[1]);
        if (q.nwords == 0) {
            SoStreamPrintf(c->sock, "%d Bogus newsgroup specifier: %s\r\n", 501, argv[1]);
            ksyslog(LOG_INFO, "%s: Bad newsgroup in newnews command", c->host);
            goto done;
        }
    }
    fault = request_time(c, argc, argv, 2, &since, &dists, &q.ndists);
    if (fault != TIME_OK) {
        ksyslog(LOG_INFO, faults[fault], c->host);
        goto done;
    }
    q.dists = dists.items();
    SoStreamPrintf(c->sock, "%d New news by message id follows\r\n", 230);
    if (!q.every && named_groups(c->newnews_words.items(), q.nwords, &groups) &&
        newnews_gathered(c, q, groups, since, &gathered))
        goto end;
    // The first line by the time search, the rest in batches, each read
    // under one hold of the lock and sent after it is released.
    pos = history_first(since, line, HISTLINE_READ);
    sending = pos != -1 && newnews_line(c, q, line) == 0;
    while (sending && pos != -1) {
        batch.clear();
        pos = history_next_lines(pos, &batch, NEWNEWS_BATCH);
        for (size_t at = 0; sending && at < batch.size();) {
            size_t nl = batch.find('\n', at);
            size_t len = (nl == std::string::npos ? batch.size() : nl) - at;
            if (len >= sizeof line)
                len = sizeof line - 1;
            memcpy(line, batch.data() + at, len);
            line[len] = '\0';
            at = nl == std::string::npos ? batch.size() : nl + 1;
            sending = newnews_line(c, q, line) == 0;
        }
    }
end:
    SoStreamPuts(c->sock, ".\r\n");
done:;
}

static const command_entry newnews_rows[] = {
    {.name = "NEWGROUPS", .min_args = 3, .max_args = 5, .demands = READ_AUTH,
     .handler = newgroups, .usage = " [yy]yymmdd hhmmss [\"GMT\"] [<distributions>]"},
    {.name = "NEWNEWS", .min_args = 4, .max_args = 6, .demands = READ_AUTH | NEEDS_READ,
     .handler = newnews, .usage = " newsgroups [yy]yymmdd hhmmss [\"GMT\"] [<distributions>]"},
};
const command_rows newnews_commands{newnews_rows};
