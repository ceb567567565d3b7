// Overview store: the cache of the most recently used groups' overview lines,
// the lines filed for groups not cached, and the ".overview" files. Every node
// access holds overview_mutex; under it the active store and the directory
// cache are asked and told (lock order: overview, active, directory cache).
// Callers: filing, range queries, synchroniser, linger, control, shutdown.
#include "newsdb/overview.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/dircache.h"
#include "newsdb/newsdir.h"
#include "newsdb/overfmt.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/test_hooks.h"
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

// Lines made at filing for groups without a node, kept until the group's node
// is made (they join it) or until they are appended to the group's file: when
// a group has many, when all together grow large, and at every flush.
struct pending_group {
    std::string text;                                // the lines, each ended by NUL
    std::vector<std::pair<int32_t, uint32_t>> lines; // article number, start in text
};
using pending_map = std::unordered_map<std::string, pending_group>;
static pending_map pending;
static size_t pending_bytes = 0;                     // text of all groups
constexpr size_t PENDING_GROUP_LINES = 1024;
constexpr size_t PENDING_BYTES_MAX = 8 << 20;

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
        if (!end || (end > line && !end[1])) {
            // The line feed that the loader adds ends it, so the file does
            // not: every line this store writes has its own, and this one is
            // what a killed append left. Its article's line is made again.
            if (cache_trace)
                ksyslog(LOG_DEBUG, "Unfinished last line in %s", path);
            n->dirty = true;
            return;
        }
        char *next = end + 1;
        *end = '\0';
        if (end > line && end[-1] == '\r')
            end[-1] = '\0';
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

// Frees the group's pending lines, or gives those of the node's articles to
// the node (an article that has a line from the file keeps it).
static void take_pending(const char *group, overview_node *n)
{
    auto it = pending.find(group);
    if (it == pending.end())
        return;
    pending_group &pg = it->second;
    for (const auto &[number, start] : pg.lines) {
        int i = n ? find_article_index(n, number) : -1;
        if (i < 0 || n->lines[i])
            continue;
        if (char *copy = strdup(pg.text.data() + start)) {
            n->lines[i] = copy;
            n->made[i] = 1;
            n->dirty = true;
        } else {
            ksyslog(LOG_ERR, "Out of memory for an overview line of %s", group);
        }
    }
    pending_bytes -= pg.text.size();
    pending.erase(it);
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
        take_pending(group, n);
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
    } else {
        if (cache_trace)
            ksyslog(LOG_DEBUG, "Load %s", path);
        parse_overview_text(n, path);
    }
    take_pending(group, n);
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

// An append that a killed process left unfinished is cut off, back to the
// end of the last whole line, so that no line is glued to it. 0, or -1 with
// errno set; st->st_size is then the file's size.
static int cut_unfinished_line(int fd, struct stat *st)
{
    long end = whole_lines_end(fd, (long)st->st_size);
    if (end < 0)
        return -1;
    if (end == st->st_size)
        return 0;
    if (ftruncate(fd, end) != 0)
        return -1;
    st->st_size = end;
    return 0;
}

// Appends the group's pending lines to its overview file, in article order,
// in one write (a failed one is cut off again, so the file never ends in a
// piece of a line), and frees them: 0, or -1 after a failure (logged; the
// lines are made again when asked for).
static int write_pending(pending_map::iterator it)
{
    pending_group &pg = it->second;
    std::sort(pg.lines.begin(), pg.lines.end());
    std::string text;
    text.reserve(pg.text.size() + 12 * pg.lines.size());
    for (const auto &[number, start] : pg.lines)
        text.append(std::to_string(number)).append(1, '\t').append(pg.text.data() + start).append(1, '\n');
    pending_bytes -= pg.text.size();
    const char *path = overview_path(it->first.c_str());
    int rc = -1, err = ENAMETOOLONG;
    if (path) {
        make_path_dirs(path);
        int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || cut_unfinished_line(fd, &st) != 0) {
            err = errno;
        } else {
            err = write_all(fd, text.data(), text.size()) == 0 ? 0 : errno;
            if (err && ftruncate(fd, st.st_size) != 0)
                ksyslog(LOG_ERR, "%s: %s", path, strerror(errno));
        }
        if (fd >= 0 && close(fd) != 0 && !err)
            err = errno;
        rc = err ? -1 : 0;
    }
    if (rc != 0)
        ksyslog(LOG_ERR, "%s: %s", path ? path : it->first.c_str(), strerror(err));
    else if (cache_trace)
        ksyslog(LOG_DEBUG, "Append %s", path);
    pending.erase(it);
    return rc;
}

static void write_all_pending()
{
    while (!pending.empty())
        write_pending(pending.begin());
}

void flush_overcache()
{
    write_all_pending();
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

// --- filed and removed articles -----------------------------------------------

// The cached node of the group, in place (filing is no reader's use).
static overview_node *find_node(const char *group)
{
    for (overview_node *n = head; n; n = n->next)
        if (n->name == group)
            return n;
    return nullptr;
}

// Index of the first article of the node not below number.
static int lower_index(const overview_node *n, long number)
{
    return (int)(std::lower_bound(n->numbers.begin(), n->numbers.end(), number,
                                  [](int32_t a, long b) { return a < b; }) -
                 n->numbers.begin());
}

// The node gains the article, with a copy of line when there is one.
static void node_insert(overview_node *n, int32_t number, const char *line)
{
    int i = n->count > 0 && n->numbers[n->count - 1] < number ? n->count : lower_index(n, number);
    char *copy = line ? strdup(line) : nullptr;
    if (line && !copy)
        ksyslog(LOG_ERR, "Out of memory for an overview line of %s", n->name.c_str());
    if (i < n->count && n->numbers[i] == number) {
        if (copy && !n->lines[i]) {
            n->lines[i] = copy;
            n->made[i] = 1;
            n->dirty = true;
        } else {
            free(copy);
        }
        return;
    }
    n->numbers.insert(n->numbers.begin() + i, number);
    n->lines.insert(n->lines.begin() + i, copy);
    n->made.insert(n->made.begin() + i, copy ? 1 : 0);
    n->count++;
    if (copy)
        n->dirty = true;
}

static void node_remove(overview_node *n, int32_t number)
{
    int i = find_article_index(n, number);
    if (i < 0)
        return;
    if (n->made[i])
        free(n->lines[i]);
    n->numbers.erase(n->numbers.begin() + i);
    n->lines.erase(n->lines.begin() + i);
    n->made.erase(n->made.begin() + i);
    n->count--;
    n->dirty = true;
}

// Keeps a line made at filing for a group without a node.
static void add_pending(const char *group, int32_t number, const char *line)
{
    if (strlen(group) > NODE_NAME_MAX)
        return;
    auto it = pending.try_emplace(group).first;
    pending_group &pg = it->second;
    size_t len = strlen(line) + 1;
    pg.lines.push_back({number, (uint32_t)pg.text.size()});
    pg.text.append(line, len);
    pending_bytes += len;
    if (pg.lines.size() >= PENDING_GROUP_LINES)
        write_pending(it);
    if (pending_bytes > PENDING_BYTES_MAX)
        write_all_pending();
}

static void drop_pending(const char *group, int32_t number)
{
    auto it = pending.find(group);
    if (it == pending.end())
        return;
    auto &v = it->second.lines;     // its text stays until the group's lines go
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i].first == number) {
            v.erase(v.begin() + (long)i);
            break;
        }
    }
    if (v.empty()) {
        pending_bytes -= it->second.text.size();
        pending.erase(it);
    }
}

// A filed article (line given or nullptr), or a removed one (unfiled: its
// filing was never told).
static int change_overview(const char *group, long number, bool filed, bool unfiled,
                           const char *line)
{
    int32_t num = (int32_t)number;
    auto tell_active = [&] {
        return filed ? filed_active(group, num)
                     : unfiled ? unfiled_active(group, num) : removed_active(group, num);
    };
    if (overview_mutex == -1)
        return tell_active();
    mutex_lock lock(&overview_mutex, filed ? FILED_OVERVIEW_TIMEOUT : REMOVED_OVERVIEW_TIMEOUT);
    if (!lock.ok())
        return -1;
    // The active store and the directory cache change while this lock is
    // held, so a reader never finds a node out of step with them.
    tell_active();
    overview_node *n = find_node(group);
    if (n && filed)
        node_insert(n, num, line);
    else if (n)
        node_remove(n, num);
    else if (filed && line)
        add_pending(group, num, line);
    else if (!filed)
        drop_pending(group, num);
    return 0;
}

int filed_overview(const char *group, long number, const char *line)
{
    return change_overview(group, number, true, false, line);
}

int removed_overview(const char *group, long number)
{
    return change_overview(group, number, false, false, nullptr);
}

int unfiled_overview(const char *group, long number)
{
    return change_overview(group, number, false, true, nullptr);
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

// The node's line of article i, made now when it has none; nullptr when it
// cannot be made. Caller holds the lock.
static const char *node_line(overview_node *node, int i)
{
    if (!node->lines[i]) {
        char buf[OVERLINE_SIZE];
        if (over_trace)
            ksyslog(LOG_DEBUG, "Fake overview %s:%ld", node->name.c_str(), (long)node->numbers[i]);
        make_overline(node->name.c_str(), node->numbers[i], buf);
        char *copy = strdup(buf);
        if (!copy) {
            ksyslog(LOG_ERR, "Out of memory for an overview line of %s", node->name.c_str());
            return nullptr;
        }
        node->lines[i] = copy;
        node->made[i] = 1;
        node->dirty = true;
    }
    return node->lines[i];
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
    int rc = node->lines[i] ? 0 : 1;
    const char *line = node_line(node, i);
    if (line)
        snprintf(buf, OVERLINE_SIZE, "%s", line);
    else
        make_overline(group, number, buf);
    if (n > 0)
        extract_overitem(buf, n);
    return rc;
}

int get_overrange(const char *group, long first, long last, int n, int max, overview_range *out)
{
    out->numbers.clear();
    out->starts.clear();
    out->text.clear();
    out->next = 0;
    mutex_lock lock(&overview_mutex, GET_OVERLINE_TIMEOUT);
    if (!lock.ok())
        return -1;
    overview_node *node = fetch_overbuff(group);
    if (!node)
        return -1;
    int i = lower_index(node, first);
    char field[OVERLINE_SIZE];
    for (; i < node->count && node->numbers[i] <= last; i++) {
        if ((int)out->numbers.size() >= max) {
            out->next = node->numbers[i];
            break;
        }
        const char *line = node_line(node, i);
        if (!line)
            continue;
        if (n > 0) {
            snprintf(field, sizeof field, "%s", line);
            extract_overitem(field, n);
            line = field;
        }
        out->numbers.push_back(node->numbers[i]);
        out->starts.push_back((uint32_t)out->text.size());
        out->text.append(line, strlen(line) + 1);
    }
    return (int)out->numbers.size();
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
