// Feed site table: reads the newsfeeds file (writing "newsfeeds.default" when
// it is missing) and parses each line into a site_entry. Built once by the
// start-up on the main thread; afterwards only queue state changes, under each
// entry's own mutex, so the table itself has no lock.
#include "server/feeds/feeds.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "server/cfg.h"
#include "server/words.h"
#include "support/files.h"
#include "support/test_hooks.h"
#include "support/textfile.h"

site_entry *sites = nullptr;
int n_sites = 0;
site_entry mysite = {};

static string_list feed_lines = nullptr;   // the loaded lines; entries point into them

static void clear_entry(site_entry *e)
{
    memset(e, 0, sizeof *e);
}

static void free_entry_lists(site_entry *e)
{
    free(e->exclusions);
    free(e->distributions);
    free(e->subscriptions);
    free(e->parameter);
    free(e->outgoing_path);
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

struct flag_state {
    int had_I;
    int had_n;
};

// Applies one flag word; 0, or -1 after logging the bad flag.
static int apply_flag(site_entry *e, const char *word, flag_state *st)
{
    const char *rest = word + 1;
    switch (word[0]) {
    case '<':
        e->max_size = flag_number(rest);
        break;
    case 'A':
        for (; *rest; rest++) {
            if (*rest == 'd') e->need_distribution = 1;
            else if (*rest == 'p') e->ignore_path = 1;
            else { ksyslog(LOG_ERR, "Unknown flag A%c", *rest); return -1; }
        }
        break;
    case 'F':
    case 'f':
        e->site_type = SITE_FILE;
        break;
    case 'G':
        e->max_groups = flag_number_or(rest, DEFAULT_MAX_GROUPS);
        break;
    case 'H':
        e->max_hops = flag_number_or(rest, DEFAULT_MAX_HOPS);
        break;
    case 'I':
        e->info_lines = 1;
        st->had_I = 1;
        break;
    case 'L':
        e->local_only = 1;
        break;
    case 'm':
        e->moderated_only = 1;
        break;
    case 'N':
        for (; *rest; rest++) {
            if (*rest == 'm') e->moderated_only = 1;
            else if (*rest == 'u') e->unmoderated_only = 1;
            else { ksyslog(LOG_ERR, "Unknown flag N%c", *rest); return -1; }
        }
        break;
    case 'n':
        e->info_lines = 1;
        st->had_n = 1;
        break;
    case 'S':
        e->batch_limit = flag_number_or(rest, DEFAULT_BATCH_LIMIT);
        break;
    case 'T':
        for (; *rest; rest++) {
            switch (*rest) {
            case 'b': e->batch = 1; break;
            case 'c': e->batch = 1; e->compress = 1; break;
            case 'f': e->site_type = SITE_FILE; break;
            case 'i': e->info_lines = 1; break;
            case 'p': e->site_type = SITE_PROGRAM; break;
            case 'U': e->site_type = SITE_FILE; e->uupc = 1; break;
            default: ksyslog(LOG_ERR, "Unknown flag T%c", *rest); return -1;
            }
        }
        break;
    case 'u':
        e->unmoderated_only = 1;
        break;
    case 'U':
        e->site_type = SITE_FILE;
        e->uupc = 1;
        if (*rest) {
            // The grade becomes part of the command file's name.
            if (!isalnum((unsigned char)*rest)) {
                ksyslog(LOG_ERR, "Unknown flag U%c", *rest);
                return -1;
            }
            e->grade = *rest;
        }
        break;
    case 'W': {
        size_t n = 0;
        for (; *rest; rest++) {
            if (n >= WFLAGS_SIZE - 1) { ksyslog(LOG_ERR, "Too many W flags"); return -1; }
            if (strchr("nfgG", *rest)) e->needs_local = 1;
            else if (strchr("bmstDHNO", *rest)) e->info_lines = 1;
            else { ksyslog(LOG_ERR, "Unknown flag W%c", *rest); return -1; }
            e->wflags[n++] = *rest;
        }
        // A later W word replaces the letters of an earlier one.
        e->wflags[n] = '\0';
        break;
    }
    default:
        ksyslog(LOG_ERR, "Unknown flag %c", word[0]);
        return -1;
    }
    return 0;
}

// Joins the spool directory, a subdirectory and the name; -1 when too long.
static int spool_name(char *dest, size_t size, const char *sub, const char *name)
{
    int n = snprintf(dest, size, "%s/%s/%s", cfg.KORVANSPOOLDIR, sub, name);
    return n < 0 || (size_t)n >= size ? -1 : 0;
}

int parse_site(char *line, site_entry *entry)
{
    int me = is_me_line(line);
    if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Parse '%s'", line);
    clear_entry(entry);
    site_entry *e = entry;
    char outgoing[PATH_SIZE];
    flag_state st = {0, 0};

    char *field2 = strchr(line, ':');
    if (!field2) {
        ksyslog(LOG_ERR, "Missing subscriptions in '%s'", line);
        goto fail;
    }
    *field2++ = '\0';
    for (char *p = line; *p; p++) *p = (char)tolower((unsigned char)*p);
    e->name = line;
    if (char *slash = strchr(line, '/')) {
        *slash++ = '\0';
        if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Exclusions: '%s'", slash);
        if (!(e->exclusions = split_list(slash, ','))) goto fail;
    }
    if (!site_name_ok(e->name)) {
        ksyslog(LOG_ERR, "Bad site name '%s'", e->name);
        goto fail;
    }
    if (spool_name(e->queue_path, sizeof e->queue_path, "queue", e->name) < 0) {
        ksyslog(LOG_ERR, "Queue path too long for %s", e->name);
        goto fail;
    }

    {
        char *field3 = strchr(field2, ':');
        if (!field3) {
            ksyslog(LOG_ERR, "Missing flags in '%s'", e->name);
            goto fail;
        }
        *field3++ = '\0';
        if (char *slash = strchr(field2, '/')) {
            *slash++ = '\0';
            if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Distributions: '%s'", slash);
            if (!(e->distributions = split_list(slash, ','))) goto fail;
        }
        if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Newsgroups: '%s'", field2);
        if (!(e->subscriptions = split_list(field2, ','))) goto fail;

        char *param = strchr(field3, ':');
        if (!param) {
            ksyslog(LOG_ERR, "Missing parameters in '%s'", e->name);
            goto fail;
        }
        *param++ = '\0';
        e->grade = 'C';

        if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Flags: '%s'", field3);
        string_list flags = split_list(field3, ',');
        if (!flags) goto fail;
        int bad = 0;
        for (char **f = flags; *f && !bad; f++)
            if (**f) bad = apply_flag(e, *f, &st);
        free(flags);
        if (bad) goto fail;
        if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "All feed flags done");

        if (*param) {
            if (!(e->parameter = strdup(param))) {
                ksyslog(LOG_ERR, "Out of memory for the parameter of %s", e->name);
                goto fail;
            }
            if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Site parameter '%s'", param);
        }
    }
    if (e->site_type == 0) e->site_type = SITE_FILE;

    if (st.had_I) {
        strcpy(e->wflags, "m");
    } else if (st.had_n) {
        strcpy(e->wflags, "fm");
        e->needs_local = 1;
    } else if (e->wflags[0] == '\0') {
        strcpy(e->wflags, "f");
        e->needs_local = 1;
    }

    if (me) return 0;     // the local site needs no type checks

    if (e->site_type == SITE_FILE) {
        if (e->info_lines && !e->parameter) {
            if (spool_name(outgoing, sizeof outgoing, "outgoing", e->name) < 0 ||
                !(e->parameter = strdup(outgoing))) {
                ksyslog(LOG_ERR, "Outgoing path too long for %s", e->name);
                goto fail;
            }
        }
        if (e->parameter) e->batch = 1;
    } else {
        if (!e->parameter) {
            ksyslog(LOG_ERR, "Missing parameter field");
            goto fail;
        }
        if (e->batch && strings_in_format(e->parameter) != 1) {
            ksyslog(LOG_ERR, "Missing string flag in parameter field");
            goto fail;
        }
        if (spool_name(outgoing, sizeof outgoing, "outgoing", e->name) < 0 ||
            !(e->outgoing_path = strdup(outgoing))) {
            ksyslog(LOG_ERR, "Outgoing path too long for %s", e->name);
            goto fail;
        }
    }
    return 0;

fail:
    free_entry_lists(e);
    clear_entry(e);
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

// 1 when an earlier entry of the table has this name.
static int name_taken(const char *name)
{
    for (int i = 0; i < n_sites; i++)
        if (strcmp(sites[i].name, name) == 0) return 1;
    return 0;
}

int read_newsfeeds(const char *path)
{
    struct stat sb;
    if (!path || !*path || stat(path, &sb) != 0) {
        if (write_default_newsfeeds() < 0) return -1;
        path = NEWSFEEDS_DEFAULT;
    }
    if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Reading %s", path);

    string_list lines = nullptr;
    int count = load_textfile(path, &lines);
    if (count <= 0) return 0;
    feed_lines = lines;

    sites = (site_entry *)calloc((size_t)count, sizeof *sites);
    if (!sites) {
        ksyslog(LOG_ERR, "Out of memory for %d sites", count);
        return 0;
    }
    if (debug_on(DEBUG_FEEDREAD)) ksyslog(LOG_DEBUG, "Got room for %d sites", count);
    n_sites = 0;

    for (int i = 0; i < count; i++) {
        char *line = lines[i];
        if (is_me_line(line)) {
            free_entry_lists(&mysite);
            if (parse_site(line, &mysite) < 0) clear_entry(&mysite);
            continue;
        }
        site_entry *e = &sites[n_sites];
        if (parse_site(line, e) < 0) continue;
        // Two entries of one name would share a queue file.
        if (name_taken(e->name)) {
            ksyslog(LOG_ERR, "Site %s given twice, later line dropped", e->name);
            free_entry_lists(e);
            clear_entry(e);
            continue;
        }
        e->mutex = create_mutex();
        if (e->mutex == -1) {
            ksyslog(LOG_DEBUG, "Failed to create mutex %s", e->name);
            free_entry_lists(e);
            clear_entry(e);
            continue;
        }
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
    for (int i = 0; i < n_sites; i++) {
        if (sites[i].queue_file) {
            if (sites[i].site_type == SITE_PROGRAM && !sites[i].batch) kpclose(sites[i].queue_file);
            else fclose(sites[i].queue_file);
        }
        destroy_mutex(sites[i].mutex);
        free_entry_lists(&sites[i]);
    }
    free(sites);
    sites = nullptr;
    n_sites = 0;
    free_entry_lists(&mysite);
    clear_entry(&mysite);
    free_textfile(feed_lines);
    feed_lines = nullptr;
}
