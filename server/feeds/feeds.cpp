// Feed site table: reads the newsfeeds file (writing "newsfeeds.default" when
// it is missing) and parses each line into a site_entry. Built once by the
// start-up on the main thread; afterwards only queue state changes, under each
// entry's own mutex, so the table itself has no lock.
#include "server/feeds/feeds.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "server/cfg.h"
#include "server/feeds/programs.h"
#include "server/words.h"
#include "support/files.h"
#include "support/test_hooks.h"
#include "support/textfile.h"

site_entry *sites = nullptr;
int n_sites = 0;
site_entry mysite = {};

static string_list feed_lines = nullptr;   // the loaded lines; entries point into them

void free_site_entry(site_entry *e)
{
    free(e->parameter);
    free(e->outgoing_path);
    *e = site_entry{};
}

int is_me_line(const char *line)
{
    return line[0] == 'M' && line[1] == 'E' && (line[2] == ':' || line[2] == '/');
}

int site_name_ok(const char *name)
{
    return name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr &&
           strstr(name, "..") == nullptr;
}

// Leading decimal digits of s; no digits give 0, overflow the largest value.
static int32_t flag_number(const char *s)
{
    long n = 0;
    for (; isdigit((unsigned char)*s); s++) {
        n = n * 10 + (*s - '0');
        if (n > INT32_MAX) return INT32_MAX;
    }
    return (int32_t)n;
}

// Number after a flag letter, or dflt when the next character is no digit.
static int32_t flag_number_or(const char *rest, int32_t dflt)
{
    return isdigit((unsigned char)rest[0]) ? flag_number(rest) : dflt;
}

// ---- Flags ------------------------------------------------------------------

// What the flags of one line said beyond the entry's own fields, and why
// the line cannot be read.
struct flag_state {
    int had_I;
    int had_n;
    std::string *why;
};

// Sets *why to the reason a line cannot be read; returns -1.
static int cannot_read(std::string *why, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int cannot_read(std::string *why, const char *fmt, ...)
{
    char text[REPLY_BUFSIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    *why = text;
    return -1;
}

// A letter of the A, N and T flags and what it sets.
struct flag_letter {
    char letter;
    void (*set)(site_entry *e);
};

static const flag_letter a_letters[] = {
    {'d', [](site_entry *e) { e->need_distribution = 1; }},
    {'p', [](site_entry *e) { e->ignore_path = 1; }},
};
static const flag_letter n_letters[] = {
    {'m', [](site_entry *e) { e->moderated_only = 1; }},
    {'u', [](site_entry *e) { e->unmoderated_only = 1; }},
};
static const flag_letter t_letters[] = {
    {'b', [](site_entry *e) { e->batch = 1; }},
    {'c', [](site_entry *e) { e->batch = e->compress = 1; }},
    {'f', [](site_entry *e) { e->site_type = SITE_FILE; }},
    {'i', [](site_entry *e) { e->info_lines = 1; }},
    {'p', [](site_entry *e) { e->site_type = SITE_PROGRAM; }},
    {'U', [](site_entry *e) { e->site_type = SITE_FILE; e->uupc = 1; }},
};

// The kinds of flag. Each applies the rest of its word (after the letter):
// 0, or -1 with the reason for a bad flag.

// A flag of letters (A, N, T): every letter by its table; "Unknown flag"
// with the flag and the first letter not in it.
template <char Flag, const auto &Letters>
static int letters_flag(site_entry *e, const char *rest, flag_state *st)
{
    for (; *rest; rest++) {
        const flag_letter *row = nullptr;
        for (const flag_letter &l : Letters)
            if (l.letter == *rest)
                row = &l;
        if (!row)
            return cannot_read(st->why, "Unknown flag %c%c", Flag, *rest);
        row->set(e);
    }
    return 0;
}

// A number flag: the decimal number after the letter, or Default without one.
template <int32_t site_entry::*Field, int32_t Default>
static int number_flag(site_entry *e, const char *rest, flag_state *)
{
    e->*Field = flag_number_or(rest, Default);
    return 0;
}

// A flag that sets one field; the rest of its word is ignored.
template <int site_entry::*Field>
static int set_flag(site_entry *e, const char *, flag_state *)
{
    e->*Field = 1;
    return 0;
}

static int file_flag(site_entry *e, const char *, flag_state *)
{
    e->site_type = SITE_FILE;
    return 0;
}

// I and n make an info-line site; which W letters they leave is settled
// after all flags.
static int i_flag(site_entry *e, const char *, flag_state *st)
{
    e->info_lines = st->had_I = 1;
    return 0;
}

static int n_flag(site_entry *e, const char *, flag_state *st)
{
    e->info_lines = st->had_n = 1;
    return 0;
}

// U with an optional grade letter, which becomes part of the command file's
// name.
static int grade_flag(site_entry *e, const char *rest, flag_state *st)
{
    e->site_type = SITE_FILE;
    e->uupc = 1;
    if (!*rest)
        return 0;
    if (!isalnum((unsigned char)*rest))
        return cannot_read(st->why, "Unknown flag U%c", *rest);
    e->grade = *rest;
    return 0;
}

// W letters name the items of an info line; a later W word replaces the
// letters of an earlier one.
static int w_flag(site_entry *e, const char *rest, flag_state *st)
{
    size_t n = 0;
    for (; *rest; rest++) {
        if (n >= WFLAGS_SIZE - 1)
            return cannot_read(st->why, "Too many W flags");
        if (strchr("nfgG", *rest))
            e->needs_local = 1;
        else if (strchr("bmstDHNO", *rest))
            e->info_lines = 1;
        else
            return cannot_read(st->why, "Unknown flag W%c", *rest);
        e->wflags[n++] = *rest;
    }
    e->wflags[n] = '\0';
    return 0;
}

// A flag is named by the first character of its word.
struct flag_row {
    char letter;
    int (*apply)(site_entry *e, const char *rest, flag_state *st);
};

static const flag_row flag_table[] = {
    {'<', number_flag<&site_entry::max_size, 0>},
    {'A', letters_flag<'A', a_letters>},
    {'F', file_flag},
    {'f', file_flag},
    {'G', number_flag<&site_entry::max_groups, DEFAULT_MAX_GROUPS>},
    {'H', number_flag<&site_entry::max_hops, DEFAULT_MAX_HOPS>},
    {'I', i_flag},
    {'L', set_flag<&site_entry::local_only>},
    {'m', set_flag<&site_entry::moderated_only>},
    {'N', letters_flag<'N', n_letters>},
    {'n', n_flag},
    {'S', number_flag<&site_entry::batch_limit, DEFAULT_BATCH_LIMIT>},
    {'T', letters_flag<'T', t_letters>},
    {'u', set_flag<&site_entry::unmoderated_only>},
    {'U', grade_flag},
    {'W', w_flag},
};

// Applies one flag word by the table; 0, or -1 with the reason for a bad flag.
static int apply_flag(site_entry *e, const char *word, flag_state *st)
{
    for (const flag_row &row : flag_table)
        if (row.letter == word[0])
            return row.apply(e, word + 1, st);
    return cannot_read(st->why, "Unknown flag %c", word[0]);
}

// ---- Lines ------------------------------------------------------------------

static bool tracing()
{
    return debug_on(DEBUG_FEEDREAD);
}

// Joins the spool directory, a subdirectory and the name; -1 when too long.
static int spool_name(char *dest, size_t size, const char *sub, const char *name)
{
    int n = snprintf(dest, size, "%s/%s/%s", cfg.KORVANSPOOLDIR, sub, name);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

// Cuts the line at its first ":" and takes field 1: the name in lower case,
// its exclusions after a "/", and the queue path. *rest: field 2 on.
static int take_name(char *line, site_entry *e, char **rest, std::string *why)
{
    char *field2 = strchr(line, ':');
    if (!field2)
        return cannot_read(why, "Missing subscriptions in '%s'", line);
    *field2++ = '\0';
    for (char *p = line; *p; p++)
        *p = (char)tolower((unsigned char)*p);
    e->name = line;
    if (char *slash = strchr(line, '/')) {
        *slash++ = '\0';
        if (tracing())
            ksyslog(LOG_DEBUG, "Exclusions: '%s'", slash);
        split_words(slash, ',', &e->exclusions);
    }
    if (!site_name_ok(e->name))
        return cannot_read(why, "Bad site name '%s'", e->name);
    if (spool_name(e->queue_path, sizeof e->queue_path, "queue", e->name) < 0)
        return cannot_read(why, "Queue path too long for %s", e->name);
    *rest = field2;
    return 0;
}

// Cuts field 2 at the next ":" and takes the subscriptions and, after a "/",
// the distributions. *rest: field 3 on.
static int take_groups(char *field2, site_entry *e, char **rest, std::string *why)
{
    char *field3 = strchr(field2, ':');
    if (!field3)
        return cannot_read(why, "Missing flags in '%s'", e->name);
    *field3++ = '\0';
    if (char *slash = strchr(field2, '/')) {
        *slash++ = '\0';
        if (tracing())
            ksyslog(LOG_DEBUG, "Distributions: '%s'", slash);
        split_words(slash, ',', &e->distributions);
    }
    if (tracing())
        ksyslog(LOG_DEBUG, "Newsgroups: '%s'", field2);
    split_words(field2, ',', &e->subscriptions);
    *rest = field3;
    return 0;
}

// Cuts field 3 at the next ":" and applies its flags in order (empty words
// are skipped; the first bad flag ends the line). *param: field 4.
static int take_flags(char *field3, site_entry *e, flag_state *st, char **param)
{
    char *field4 = strchr(field3, ':');
    if (!field4)
        return cannot_read(st->why, "Missing parameters in '%s'", e->name);
    *field4++ = '\0';
    e->grade = 'C';
    if (tracing())
        ksyslog(LOG_DEBUG, "Flags: '%s'", field3);
    word_list flags;
    split_words(field3, ',', &flags);
    for (const char *flag : flags)
        if (*flag && apply_flag(e, flag, st) < 0)
            return -1;
    if (tracing())
        ksyslog(LOG_DEBUG, "All feed flags done");
    *param = field4;
    return 0;
}

// Field 4, when not empty, becomes the parameter.
static int take_parameter(const char *param, site_entry *e, std::string *why)
{
    if (!*param)
        return 0;
    if (!(e->parameter = strdup(param)))
        return cannot_read(why, "Out of memory for the parameter of %s", e->name);
    if (tracing())
        ksyslog(LOG_DEBUG, "Site parameter '%s'", param);
    return 0;
}

// The defaults that depend on all flags: the file type, and the W letters
// that I, n or no W word leave.
static void settle_defaults(site_entry *e, const flag_state &st)
{
    if (e->site_type == 0)
        e->site_type = SITE_FILE;
    if (st.had_I) {
        strcpy(e->wflags, "m");
    } else if (st.had_n) {
        strcpy(e->wflags, "fm");
        e->needs_local = 1;
    } else if (e->wflags[0] == '\0') {
        strcpy(e->wflags, "f");
        e->needs_local = 1;
    }
}

// A malloc'd spool path under sub for the site, or nullptr with the reason.
static char *outgoing_copy(const site_entry *e, std::string *why)
{
    char path[PATH_SIZE];
    char *copy = nullptr;
    if (spool_name(path, sizeof path, "outgoing", e->name) < 0 || !(copy = strdup(path)))
        cannot_read(why, "Outgoing path too long for %s", e->name);
    return copy;
}

// A file site with info lines writes to its outgoing file by default; one
// with a target file is a batch site.
static int check_file_site(site_entry *e, std::string *why)
{
    if (e->info_lines && !e->parameter && !(e->parameter = outgoing_copy(e, why)))
        return -1;
    if (e->parameter)
        e->batch = 1;
    return 0;
}

// A program site needs its command; a program batch site's command takes the
// outgoing path in its one "%s".
static int check_program_site(site_entry *e, std::string *why)
{
    if (!e->parameter)
        return cannot_read(why, "Missing parameter field");
    if (e->batch && strings_in_format(e->parameter) != 1)
        return cannot_read(why, "Missing string flag in parameter field");
    return (e->outgoing_path = outgoing_copy(e, why)) ? 0 : -1;
}

static int parse_fields(char *line, site_entry *e, std::string *why)
{
    bool me = is_me_line(line);
    flag_state st = {0, 0, why};
    char *field2 = nullptr, *field3 = nullptr, *param = nullptr;
    if (take_name(line, e, &field2, why) < 0 || take_groups(field2, e, &field3, why) < 0 ||
        take_flags(field3, e, &st, &param) < 0 || take_parameter(param, e, why) < 0)
        return -1;
    settle_defaults(e, st);
    if (me)
        return 0;                    // the local site needs no type checks
    return e->site_type == SITE_FILE ? check_file_site(e, why) : check_program_site(e, why);
}

int parse_site(char *line, site_entry *entry, std::string *why)
{
    if (tracing())
        ksyslog(LOG_DEBUG, "Parse '%s'", line);
    free_site_entry(entry);
    why->clear();
    if (parse_fields(line, entry, why) == 0)
        return 0;
    free_site_entry(entry);
    return -1;
}

// Writes "newsfeeds.default" in the current directory; 0 or -1 (logged).
static int write_default_newsfeeds()
{
    FILE *f = xfopen(NEWSFEEDS_DEFAULT, "wb");
    if (!f) {
        ksyslog(LOG_ERR, "%s: %s", NEWSFEEDS_DEFAULT, strerror(errno));
        return -1;
    }
    fputs("ME:*,!control,!control.*,!junk/!local::\n", f);
    if (cfg.NNTPNEIGHBOR[0])
        fprintf(f, "%s:/!local:L:\n", cfg.NNTPNEIGHBOR);
    else
        ksyslog(LOG_INFO, "No posting to the world");
    int bad = ferror(f) ? (errno ? errno : EIO) : 0;
    if (fclose(f) != 0 && !bad) bad = errno;
    if (bad) {
        ksyslog(LOG_ERR, "%s: %s", NEWSFEEDS_DEFAULT, strerror(bad));
        return -1;
    }
    return 0;
}

// The index of an earlier entry of the table with this name, or -1.
static int entry_named(const char *name)
{
    for (int i = 0; i < n_sites; i++)
        if (strcmp(sites[i].name, name) == 0) return i;
    return -1;
}

// A line that gives no site: logged with its place and why, and noted.
static void bad_site_line(const char *path, int number, const std::string &line,
                          const std::string &why, std::vector<std::string> *errors)
{
    char text[REPLY_BUFSIZE];
    snprintf(text, sizeof text, "Bad line in %s:%d: '%s': %s", path, number, line.c_str(),
             why.c_str());
    ksyslog(LOG_ERR, "%s", text);
    if (errors) errors->push_back(text);
}

int read_newsfeeds(const char *path, std::vector<std::string> *errors)
{
    struct stat sb;
    if (!path || !*path || stat(path, &sb) != 0) {
        if (write_default_newsfeeds() < 0) return -1;
        path = NEWSFEEDS_DEFAULT;
    }
    if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Reading %s", path);

    string_list lines = nullptr;
    std::vector<int> where;
    int count = load_textfile(path, &lines, &where);
    if (count <= 0) return 0;
    feed_lines = lines;

    sites = new (std::nothrow) site_entry[count]();
    if (!sites) {
        ksyslog(LOG_ERR, "Out of memory for %d sites", count);
        return 0;
    }
    if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Got room for %d sites", count);
    n_sites = 0;

    std::vector<int> site_line;   // the file line of each entry
    std::string why;
    for (int i = 0; i < count; i++) {
        char *line = lines[i];
        std::string text = line;  // the parse cuts the line
        if (is_me_line(line)) {
            // A failed line leaves mysite empty.
            if (parse_site(line, &mysite, &why) < 0)
                bad_site_line(path, where[i], text, why, errors);
            continue;
        }
        site_entry *e = &sites[n_sites];
        if (parse_site(line, e, &why) < 0) {
            bad_site_line(path, where[i], text, why, errors);
            continue;
        }
        // Two entries of one name would share a queue file.
        int first = entry_named(e->name);
        if (first >= 0) {
            bad_site_line(path, where[i], text,
                          "site " + std::string(e->name) + " given twice, first on line " +
                              std::to_string(site_line[(size_t)first]),
                          errors);
            free_site_entry(e);
            continue;
        }
        e->mutex = create_mutex();
        if (e->mutex == -1) {
            ksyslog(LOG_DEBUG, "Failed to create mutex %s", e->name);
            free_site_entry(e);
            continue;
        }
        site_line.push_back(where[i]);
        n_sites++;
    }
    return 0;
}

site_entry *find_site(const char *name)
{
    for (int i = 0; i < n_sites; i++)
        if (strcasecmp(sites[i].name, name) == 0) return &sites[i];
    return nullptr;
}

void free_feeds()
{
    end_program_runners();
    for (int i = 0; i < n_sites; i++) {
        if (sites[i].queue_file) fclose(sites[i].queue_file);
        destroy_mutex(sites[i].mutex);
        free_site_entry(&sites[i]);
    }
    delete[] sites;
    sites = nullptr;
    n_sites = 0;
    free_site_entry(&mysite);
    free_textfile(feed_lines);
    feed_lines = nullptr;
}
