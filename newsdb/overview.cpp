// Overview store: the cache of the most recently used groups' overview lines
// and their ".overview" files under the overview root. Every node access holds
// overview_mutex; under it the active store and the directory cache are asked
// (lock order: overview, active, directory cache). Callers: XOVER, XHDR, XPAT,
// the overview synchroniser, the linger thread, the control channel, shutdown.
#include "newsdb/overview.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "newsdb/active.h"
#include "newsdb/dircache.h"
#include "newsdb/newsdir.h"
#include "newsdb/overfmt.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/textfile.h"

constexpr size_t NODE_NAME_MAX = 255;

static int node_count = 0;
static overview_node *head = nullptr;
static overview_node *tail = nullptr;
static int max_nodes = OVERCACHE_DEFAULT;
static char over_root[PATH_SIZE] = "news";
static char path_buf[PATH_SIZE];     // used only under overview_mutex
static mutex_handle overview_mutex = -1;
static int over_trace = 0;
static int cache_trace = 0;

// The group's overview file path in path_buf; NULL when the group is refused.
static const char *overview_path(const char *group)
{
    if (!group2path(path_buf, over_root, group))
        return nullptr;
    strcat(path_buf, "/.overview");    // group2path leaves room for it
    return path_buf;
}

// --- list handling ----------------------------------------------------------

static void unlink_node(overview_node *n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        head = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        tail = n->prev;
    n->next = n->prev = nullptr;
    node_count--;
}

static void push_head(overview_node *n)
{
    n->prev = nullptr;
    n->next = head;
    if (head)
        head->prev = n;
    head = n;
    if (!tail)
        tail = n;
    node_count++;
}

static void free_node(overview_node *n)
{
    for (size_t i = 0; i < n->lines.size(); i++)
        if (n->made[i])
            free(n->lines[i]);
    free(n->text);
    delete n;
}

// --- loading ----------------------------------------------------------------

// Fills the node's lines from the loaded text (lines point into it).
static void parse_overview_text(overview_node *n, const char *path)
{
    const char *group = n->name.c_str();
    int32_t i = 0;
    char *line = n->text;
    while (*line) {
        char *end = strchr(line, '\n');
        char *next = end ? end + 1 : line + strlen(line);
        if (end) {
            *end = '\0';
            if (end > line && end[-1] == '\r')
                end[-1] = '\0';
        }
        char *tab = strchr(line, '\t');
        if (!*line) {
            // empty line: ignored
        } else if (!tab) {
            if (cache_trace)
                ksyslog(LOG_DEBUG, "Missing tab in %s", path);
            n->dirty = true;
        } else {
            long v = strtol(line, nullptr, 10);
            if (v < n->numbers[i]) {
                if (cache_trace)
                    ksyslog(LOG_DEBUG, "Bad line in %s", path);
                n->dirty = true;
            } else {
                while (i < n->count && n->numbers[i] < v)
                    i++;
                if (i >= n->count) {
                    if (cache_trace)
                        ksyslog(LOG_DEBUG, "Too many lines in %s", path);
                    n->dirty = true;
                    return;
                }
                if (n->numbers[i] == v) {
                    n->lines[i] = tab + 1;
                } else if (cache_trace) {
                    ksyslog(LOG_DEBUG, "Article %s:%ld vanished", group, v);
                }
            }
        }
        line = next;
    }
}

overview_node *load_overbuff(const char *group)
{
    const char *path = strlen(group) <= NODE_NAME_MAX ? overview_path(group) : nullptr;
    if (!path) {
        ksyslog(LOG_NOTICE, "Illegal newsgroup %s", group);
        return nullptr;
    }
    int32_t *numbers = nullptr;
    int count = query_groupdir(group, &numbers);
    if (count < 0)
        return nullptr;    // lock time-out: no node, so nothing is written or removed
    overview_node *n = new overview_node;
    n->name = group;
    n->count = count;
    if (count == 0) {
        if (cache_trace)
            ksyslog(LOG_DEBUG, "Empty group %s", group);
        n->dirty = true;
        return n;
    }
    n->numbers.assign(numbers, numbers + count);
    free(numbers);
    n->lines.assign(count, nullptr);
    n->made.assign(count, 0);
    // A group without an overview file is the normal case before its first
    // XOVER: only a trace line, and load_file is not asked (it logs errors).
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !(n->text = load_file(path))) {
        if (cache_trace)
            ksyslog(LOG_DEBUG, "Can't load %s", path);
        return n;
    }
    if (cache_trace)
        ksyslog(LOG_DEBUG, "Load %s", path);
    parse_overview_text(n, path);
    return n;
}

// --- writing back -----------------------------------------------------------

int save_overview(overview_node *n)
{
    int rc = 0;
    if (n->dirty) {
        n->dirty = false;
        const char *path = overview_path(n->name.c_str());
        if (!path) {
            ksyslog(LOG_NOTICE, "Invalid group name: %s", n->name.c_str());
            rc = -1;
        } else {
            if (cache_trace)
                ksyslog(LOG_DEBUG, "%ste %s", n->count ? "Upda" : "Dele", path);
            // Written to a temporary name and renamed over the old file, so
            // that a failure or a crash half-way leaves the old file whole.
            std::string temp = std::string(path) + ".tmp";
            FILE *f = nullptr;
            bool failed = false;
            for (int32_t i = 0; i < n->count && !failed; i++) {
                if (!n->lines[i])
                    continue;
                if (!f) {
                    f = xfopen(temp.c_str(), "wb");
                    if (!f) {
                        ksyslog(LOG_ERR, "%s: %s", temp.c_str(), strerror(errno));
                        failed = true;
                        break;
                    }
                }
                if (fprintf(f, "%ld\t%s\n", (long)n->numbers[i], n->lines[i]) < 0)
                    failed = true;
            }
            if (f && fclose(f) != 0)
                failed = true;
            if (failed) {
                if (f)
                    ksyslog(LOG_ERR, "%s: %s", temp.c_str(), strerror(errno));
                unlink(temp.c_str());
                rc = -1;
            } else if (!f) {
                unlink(path);   // no line left
            } else if (rename(temp.c_str(), path) != 0) {
                ksyslog(LOG_ERR, "%s: %s", path, strerror(errno));
                unlink(temp.c_str());
                rc = -1;
            }
        }
    }
    free_node(n);
    return rc;
}

void flush_overcache()
{
    overview_node *n = head;
    while (n) {
        overview_node *next = n->next;
        save_overview(n);
        n = next;
    }
    node_count = 0;
    head = tail = nullptr;
}

// --- lookup -----------------------------------------------------------------

// The node still describes the group as the active store sees it.
static bool node_valid(const overview_node *n)
{
    int32_t count = 0, low = 0;
    if (!query_active(n->name.c_str(), &count, &low, nullptr))
        return false;
    if (count != n->count)
        return false;
    return count == 0 || low == n->numbers[0];
}

// Writes back the listed node n and puts a new one for the group at the head.
static overview_node *replace_node(overview_node *n, const char *group)
{
    unlink_node(n);
    save_overview(n);
    overview_node *fresh = load_overbuff(group);
    if (fresh)
        push_head(fresh);
    return fresh;
}

overview_node *fetch_overbuff(const char *group)
{
    if (head && head->name == group) {
        if (node_valid(head))
            return head;
        if (cache_trace)
            ksyslog(LOG_DEBUG, "Head resync %s", group);
        return replace_node(head, group);
    }
    for (overview_node *n = head ? head->next : nullptr; n; n = n->next) {
        if (n->name != group)
            continue;
        unlink_node(n);
        push_head(n);
        if (node_valid(n))
            return n;
        if (cache_trace)
            ksyslog(LOG_DEBUG, "Body resync %s", group);
        return replace_node(n, group);
    }
    overview_node *fresh = load_overbuff(group);
    if (!fresh)
        return nullptr;
    if (node_count >= max_nodes && tail) {
        overview_node *old = tail;
        unlink_node(old);
        save_overview(old);
    }
    push_head(fresh);
    return fresh;
}

int find_article_index(const overview_node *n, long number)
{
    int lo = 0, hi = n->count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (n->numbers[mid] == number)
            return mid;
        if (n->numbers[mid] < number)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// --- operations ---------------------------------------------------------------

void init_overcache(int ngroups, const char *overroot)
{
    if (cache_trace)
        ksyslog(LOG_DEBUG, "Overview cache for %d entries in %s", ngroups, overroot);
    snprintf(over_root, sizeof over_root, "%s", overroot ? overroot : "");
    if (ngroups > 0)
        max_nodes = ngroups;
}

int init_overview(const char *fmtfile, const char *newsdir, const char *overroot,
                  const char *missing, int ngroups)
{
    if (over_trace)
        ksyslog(LOG_DEBUG, "Init overview for %s", newsdir);
    overview_mutex = create_mutex();
    if (overview_mutex == -1)
        return -1;
    init_overcache(ngroups, overroot);
    init_overviewfmt(fmtfile, newsdir, missing, "(none)");
    return 0;
}

void exit_overview()
{
    if (overview_mutex == -1)
        return;
    flush_overview();
    destroy_mutex(overview_mutex);
    overview_mutex = -1;
}

int flush_overview()
{
    mutex_lock lock(&overview_mutex, FLUSH_OVERVIEW_TIMEOUT);
    if (!lock.ok())
        return -1;
    flush_overcache();
    return 0;
}

int get_overline(const char *group, long number, char *buf, int n)
{
    mutex_lock lock(&overview_mutex, GET_OVERLINE_TIMEOUT);
    if (!lock.ok())
        return -1;
    overview_node *node = fetch_overbuff(group);
    int i = node ? find_article_index(node, number) : -1;
    if (i < 0) {
        lock.release();
        if (over_trace)
            ksyslog(LOG_DEBUG, "No article %s:%ld", group, number);
        return -1;
    }
    int rc = 0;
    if (!node->lines[i]) {
        if (over_trace)
            ksyslog(LOG_DEBUG, "Fake overview %s:%ld", group, number);
        make_overline(group, number, buf);
        char *copy = strdup(buf);
        if (copy) {
            node->lines[i] = copy;
            node->made[i] = 1;
            node->dirty = true;
        }
        rc = 1;
    } else {
        snprintf(buf, OVERLINE_SIZE, "%s", node->lines[i]);
    }
    if (n > 0)
        extract_overitem(buf, n);
    return rc;
}

int debug_overview(int on)
{
    over_trace = on;
    debug_overviewfmt(on);
    debug_overcache(on);
    return on;
}

void debug_overcache(int on)
{
    cache_trace = on;
}

int overcache_count()
{
    return node_count;
}
