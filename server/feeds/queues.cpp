// Site queues: one queue per feed site, a file under the spool directory or a
// pipe to the site's program, written and handed on under that site's own
// mutex (never two site mutexes, never another store's lock with one).
// Called by distrib_art (send_to_site) and by the control channel (flush, drop).
#include "server/feeds/queues.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "newsdb/spool.h"
#include "server/article.h"
#include "server/cfg.h"
#include "server/feeds/feeds.h"
#include "server/feeds/uucp.h"
#include "support/files.h"
#include "support/platform.h"

static const char BATCH_WORD[] = "rnews";

// A program site without batch writes into a pipe; every other site into its
// queue file.
static bool uses_pipe(const site_entry *site)
{
    return site->site_type == SITE_PROGRAM && !site->batch;
}

static void add_bytes(site_entry *site, long n)
{
    long total = (long)site->queued_bytes + (n > 0 ? n : 0);
    site->queued_bytes = total > INT32_MAX ? INT32_MAX : (int32_t)total;
}

static bool path_exists(const char *path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0;
}

// Opens the site's queue: the queue file for appending (counted with its
// length), or the pipe to the site's program. 0, or -1 logged and dropped.
static int open_queue(site_entry *site)
{
    if (uses_pipe(site)) {
        static std::once_flag sigpipe_once;
        std::call_once(sigpipe_once, ignore_sigpipe);
        site->queue_file = kpopen(site->parameter, "wb");
        if (!site->queue_file) {
            ksyslog(LOG_ERR, "%s failed", site->parameter ? site->parameter : "");
            site->dropped = 1;
            return -1;
        }
        site->queued_bytes = 0;
        return 0;
    }
    site->queue_file = xfopen(site->queue_path, "ab");
    if (!site->queue_file) {
        ksyslog(LOG_ERR, "Open %s: %s", site->queue_path, strerror(errno));
        site->dropped = 1;
        return -1;
    }
    struct stat st;
    long len = fstat(fileno(site->queue_file), &st) == 0 ? (long)st.st_size : 0;
    site->queued_bytes = 0;
    add_bytes(site, len);
    return 0;
}

// Closes the pipe of a program site after a failed write: the program has
// gone (or refuses input); the next article starts it again.
static void abandon_pipe(site_entry *site)
{
    __fpurge(site->queue_file);      // what is left of the entry is not sent
    kpclose(site->queue_file);
    site->queue_file = nullptr;
    site->queued_bytes = 0;
    site->dropped = 1;
}

// Drops what a failed entry left in a queue file: the stream's unwritten
// buffer and the bytes that reached the file after `before`.
static void cut_back(site_entry *site, off_t before)
{
    FILE *fp = site->queue_file;
    __fpurge(fp);
    clearerr(fp);
    if (before >= 0 && ftruncate(fileno(fp), before) != 0)
        ksyslog(LOG_ERR, "Truncate %s: %s", site->queue_path, strerror(errno));
}

static void append_number(std::string &out, long n)
{
    char num[24];
    snprintf(num, sizeof num, "%ld", n);
    out += num;
}

// The full copy's group and number (filed[first_written]), or false when the
// article has no stored file.
static bool first_stored(const article_record *art, const char **group, long *number)
{
    int first = art->first_written;
    if (first < 0 || (size_t)first >= art->filed.size())
        return false;
    *group = art->filed[first].name.c_str();
    *number = art->filed[first].number;
    return true;
}

// The H item: a line feed when the line is not empty, the header as the
// stored copy holds it (its Xref line first whenever it has one), and an
// empty line.
static void append_header_block(std::string &out, const article_record *art)
{
    if (!out.empty())
        out += '\n';
    std::string head;
    article_head_text(art, 1, &head);
    out += head;
    out += '\n';
}

// Names of the groups filed with a number, joined by ",".
static void append_filed_groups(std::string &item, const article_record *art)
{
    for (const filed_group &f : art->filed) {
        if (f.number == 0)
            continue;
        if (!item.empty())
            item += ',';
        item += f.name;
    }
}

// The item of one W letter other than H into item (empty: the letter adds
// nothing). "O" and unknown letters add nothing.
static void info_item(char letter, const article_record *art, std::string &item)
{
    item.clear();
    const char *group = nullptr;
    long number = 0;
    bool stored = first_stored(art, &group, &number);
    const char *value = nullptr;
    switch (letter) {
    case 'b': append_number(item, art->size); break;
    case 'f':
        if (stored)
            spool_path(spool_ref{group, number}, &item);
        break;
    case 'n':
        if (stored)
            item = spool_relpath(spool_ref{group, number});
        break;
    case 'g': value = group; break;
    case 'G': append_filed_groups(item, art); break;
    case 'm': value = art->slots[H_MESSAGE_ID].value; break;
    case 's': value = art->peer; break;
    case 't': append_number(item, art->arrival); break;
    case 'D': value = art->slots[H_DISTRIBUTION].value ? art->slots[H_DISTRIBUTION].value : "?"; break;
    case 'N': value = art->slots[H_NEWSGROUPS].value; break;
    default: break;
    }
    if (value)
        item = value;
}

void format_info_line(const site_entry *site, const article_record *art, std::string &out)
{
    out.clear();
    std::string item;
    bool after_header = false;   // the last thing written is an H block
    for (const char *w = site->wflags; *w; w++) {
        if (*w == 'H') {
            append_header_block(out, art);
            after_header = true;
            continue;
        }
        info_item(*w, art, item);
        if (item.empty())
            continue;
        if (!out.empty() && !after_header)
            out += ' ';
        out += item;
        after_header = false;
    }
    if (!after_header)
        out += '\n';
}

// A connection thread keeps its info line buffer up to this size between articles.
constexpr size_t INFO_LINE_KEPT = 64 * 1024;

// Writes the info line into the queue stream: the bytes written, -2 when the
// site needs a stored article and this one has none, -1 when the write failed.
static long put_info_line(site_entry *site, const article_record *art)
{
    if (site->needs_local && art->first_written == -1) {
        if (debug_on(DEBUG_FEED))
            ksyslog(LOG_DEBUG, "Not a locally stored article for %s", site->name);
        return -2;
    }
    if (debug_on(DEBUG_FEED))
        ksyslog(LOG_DEBUG, "Write '%s' for %s", site->wflags, site->name);
    thread_local std::string line;
    format_info_line(site, art, line);
    long put = fwrite(line.data(), 1, line.size(), site->queue_file) == line.size()
                   ? (long)line.size()
                   : -1;
    // A huge header's room (an H line) goes back with its article.
    if (line.capacity() > INFO_LINE_KEPT)
        std::string().swap(line);
    return put;
}

int write_info_line(site_entry *site, article_record *art)
{
    if (!site || !art || !site->queue_file)
        return -1;
    return put_info_line(site, art) >= 0 ? 0 : -1;
}

int write_site_article(site_entry *site, article_record *art)
{
    if (!site || !art || !site->queue_file)
        return -1;
    FILE *fp = site->queue_file;
    bool pipe = uses_pipe(site);
    // Everything before this entry was flushed: the file's length is where
    // the entry begins.
    off_t before = -1;
    struct stat st;
    if (!pipe && fstat(fileno(fp), &st) == 0)
        before = st.st_size;
    long n;
    if (site->info_lines) {
        n = put_info_line(site, art);
        if (n == -2)
            return -1;               // refused: nothing written
    } else {
        n = spew_article(fp, art, site->batch ? BATCH_WORD : nullptr, 0, 0);
        if (n == 0)
            n = -1;
    }
    const char *where = pipe ? site->parameter : site->queue_path;
    if (n < 0)
        ksyslog(LOG_ERR, "Write %s: %s", where, strerror(errno));
    else if (fflush(fp) != 0)
        ksyslog(LOG_ERR, "Flush %s: %s", where, strerror(errno));
    else {
        add_bytes(site, n);
        return 0;
    }
    // Nothing of a failed entry stays: the queue file keeps only whole
    // entries; a program that does not take its input is let go.
    if (pipe)
        abandon_pipe(site);
    else
        cut_back(site, before);
    return -1;
}

// A program batch command: parameter with the outgoing path in place of its
// "%s"; "%%" stands for one "%".
static std::string batch_command(const char *parameter, const char *path)
{
    std::string cmd;
    for (const char *p = parameter; *p; p++) {
        if (p[0] == '%' && p[1] == 's') {
            cmd += path;
            p++;
        } else if (p[0] == '%' && p[1] == '%') {
            cmd += '%';
            p++;
        } else {
            cmd += *p;
        }
    }
    return cmd;
}

int flush_a_site(site_entry *site, std::string *put_off)
{
    if (!site)
        return -1;
    if (site->queued_bytes == 0) {
        if (debug_on(DEBUG_FEED))
            ksyslog(LOG_DEBUG, "Nothing to flush for %s", site->name);
        return 0;
    }
    bool file_target = site->site_type == SITE_FILE && site->parameter;
    bool program_batch = site->site_type == SITE_PROGRAM && site->batch;
    if (site->batch && (file_target || program_batch)) {
        std::string target = file_target ? rename_target(site->queue_path, site->parameter)
                                         : std::string(site->outgoing_path ? site->outgoing_path : "");
        if (path_exists(target.c_str())) {
            if (debug_on(DEBUG_FEED))
                ksyslog(LOG_DEBUG, "%s not flushed, %s exists", site->name, target.c_str());
            if (put_off)
                *put_off = target;
            return 0;
        }
    }
    site->queued_bytes = 0;
    if (site->queue_file) {
        FILE *fp = site->queue_file;
        site->queue_file = nullptr;
        if (uses_pipe(site)) {
            int status = kpclose(fp);
            if (status != 0) {
                ksyslog(LOG_ERR, "%s: %s returns error", site->name, site->parameter);
                site->dropped = 1;
                return -1;
            }
        } else if (fclose(fp) != 0) {
            ksyslog(LOG_ERR, "Close %s: %s", site->name, strerror(errno));
            site->dropped = 1;
            return -1;
        }
    }
    if (site->site_type == SITE_FILE) {
        if (!site->parameter)
            return make_spool(site->queue_path, site->name, site->uupc, BATCH_WORD, site->grade,
                              site->compress);
        int rc = xrename(site->queue_path, site->parameter);
        if (rc != 0)
            ksyslog(LOG_ERR, "Rename %s %s: %s", site->queue_path, site->parameter, strerror(errno));
        return rc;
    }
    if (program_batch) {
        const char *out = site->outgoing_path ? site->outgoing_path : "";
        if (!path_exists(out) && xrename(site->queue_path, out) != 0) {
            ksyslog(LOG_ERR, "Rename %s %s: %s", site->queue_path, out, strerror(errno));
            site->dropped = 1;
            return -1;
        }
        std::string cmd = batch_command(site->parameter ? site->parameter : "", out);
        ksystem(cmd.c_str());        // waits; its exit status is not tested
    }
    return 0;
}

int send_to_site(site_entry *site, article_record *art)
{
    if (!site || !art)
        return -1;
    mutex_lock lock(&site->mutex, SEND_SITE_TIMEOUT);
    if (!lock.ok())
        return -1;
    if (debug_on(DEBUG_FEED)) {
        const char *id = art->slots[H_MESSAGE_ID].value;
        ksyslog(LOG_DEBUG, "Send %s to %s", id ? id : "", site->name);
    }
    // An info line that would be refused opens no queue and starts no program.
    if (site->info_lines && site->needs_local && art->first_written == -1 && !site->queue_file) {
        if (debug_on(DEBUG_FEED))
            ksyslog(LOG_DEBUG, "Not a locally stored article for %s", site->name);
        return -1;
    }
    if (!site->queue_file && open_queue(site) != 0)
        return -1;
    int rc = write_site_article(site, art);
    if (rc == 0) {
        if (!site->batch)
            rc = flush_a_site(site);
        else if (site->batch_limit != 0 && site->queued_bytes > site->batch_limit)
            rc = flush_a_site(site);
    }
    return rc;
}

// Hands one site on, noting it in *put_off when its target still exists.
static int flush_noting(site_entry *site, std::vector<put_off_site> *put_off)
{
    std::string target;
    int rc = flush_a_site(site, &target);
    if (put_off && !target.empty())
        put_off->push_back({site, target});
    return rc;
}

int flush_site(site_entry *site, std::vector<put_off_site> *put_off)
{
    if (site) {
        mutex_lock lock(&site->mutex, FLUSH_SITE_TIMEOUT);
        if (!lock.ok())
            return -1;
        int rc = flush_noting(site, put_off);
        if (rc == 0 && site->batch && debug_on(DEBUG_FEED))
            ksyslog(LOG_NOTICE, "%s flushed", site->name);
        return rc;
    }
    ksyslog(LOG_NOTICE, "Flushing all sites");
    for (int i = 0; i < n_sites; i++) {
        mutex_lock lock(&sites[i].mutex, FLUSH_ALL_TIMEOUT);
        if (lock.ok())
            flush_noting(&sites[i], put_off);
    }
    return 0;
}

// Hands one site on under its mutex (when obtained) and marks it dropped.
static void drop_one(site_entry *site, long timeout_ms)
{
    mutex_lock lock(&site->mutex, timeout_ms);
    if (lock.ok())
        flush_a_site(site);
    // Marked even when another thread still holds the queue.
    __atomic_store_n(&site->dropped, 1, __ATOMIC_RELAXED);
}

int drop_site(site_entry *site)
{
    if (site) {
        drop_one(site, DROP_SITE_TIMEOUT);
        ksyslog(LOG_NOTICE, "%s dropped", site->name);
        return 0;
    }
    ksyslog(LOG_NOTICE, "Dropping all sites");
    for (int i = 0; i < n_sites; i++)
        drop_one(&sites[i], DROP_ALL_TIMEOUT);
    return 0;
}

int close_site_queues()
{
    for (int i = 0; i < n_sites; i++) {
        site_entry *site = &sites[i];
        mutex_lock lock(&site->mutex, FLUSH_ALL_TIMEOUT);
        if (!lock.ok() || !site->queue_file)
            continue;
        FILE *fp = site->queue_file;
        site->queue_file = nullptr;
        site->queued_bytes = 0;
        if (uses_pipe(site))
            kpclose(fp);
        else if (fclose(fp) != 0)
            ksyslog(LOG_ERR, "Close %s: %s", site->name, strerror(errno));
    }
    return 0;
}
