// Site queues: one queue file per feed site under the spool directory,
// written and handed on under that site's own mutex (never two site
// mutexes, never another store's lock with one); a program site's queue is
// handed on entry by entry by its runner (programs.cpp). Called by
// distrib_art (send_to_site) and by the control channel (flush, drop).
#include "server/feeds/queues.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "newsdb/spool.h"
#include "server/article.h"
#include "server/cfg.h"
#include "server/feeds/feeds.h"
#include "server/feeds/programs.h"
#include "server/feeds/uucp.h"
#include "support/files.h"
#include "support/platform.h"

static const char BATCH_WORD[] = "rnews";

// A batch site and a program site (whose runner splits the file again) put
// the batch line before each article.
static bool framed(const site_entry *site)
{
    return site->batch || is_program_site(site);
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

// Opens the site's queue file for appending (counted with its length).
// 0, or -1 logged and dropped.
static int open_queue(site_entry *site)
{
    site->queue_file = xfopen(site->queue_path, "ab");
    if (!site->queue_file) {
        ksyslog(LOG_ERR, "Open %s: %s", site->queue_path, strerror(errno));
        site->dropped = 1;
        return -1;
    }
    struct stat st;
    bool known = fstat(fileno(site->queue_file), &st) == 0;
    long len = known ? (long)st.st_size : 0;
    site->queued_bytes = 0;
    site->queue_end = known ? len : -1;
    add_bytes(site, len);
    return 0;
}

// Drops what a failed entry left in a queue file: the stream's unwritten
// buffer and the bytes that reached the file after `before`.
static void cut_back(site_entry *site, off_t before)
{
    FILE *fp = site->queue_file;
    __fpurge(fp);
    clearerr(fp);
    site->queue_end = before;
    if (before >= 0 && ftruncate(fileno(fp), before) != 0) {
        ksyslog(LOG_ERR, "Truncate %s: %s", site->queue_path, strerror(errno));
        site->queue_end = -1;        // the next entry asks the file
    }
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

// An article's entry in a site's queue, made before the queue is locked, so
// that the senders of one site wait for each other only for its write: the
// article as the site takes it (or its info line), behind its batch line on
// a site whose queue is split at them again. An article larger than
// ENTRY_MADE_MAX is not copied: it is written from its record, under the lock.
struct queue_entry {
    std::string text;
    bool from_record = false;    // too large to copy: write the record itself
    long counted = 0;            // what it adds to queued_bytes
};

constexpr long ENTRY_MADE_MAX = 1L << 20;
// A connection thread keeps its entry buffer up to this size between articles.
constexpr size_t ENTRY_KEPT = 64 * 1024;

// The entry of art for site: false when the site takes nothing of it (an
// info line of an article that the site needs stored and that is not).
static bool make_entry(const site_entry *site, const article_record *art, queue_entry *e)
{
    e->text.clear();
    e->from_record = false;
    if (site->info_lines) {
        if (site->needs_local && art->first_written == -1) {
            if (debug_on(DEBUG_FEED))
                ksyslog(LOG_DEBUG, "Not a locally stored article for %s", site->name);
            return false;
        }
        if (debug_on(DEBUG_FEED))
            ksyslog(LOG_DEBUG, "Write '%s' for %s", site->wflags, site->name);
        std::string line;
        format_info_line(site, art, line);
        // A program site's runner finds each line by the batch line before it.
        if (is_program_site(site))
            e->text = "#! " + std::string(BATCH_WORD) + " " + std::to_string(line.size()) + "\n";
        e->text += line;
        e->counted = (long)line.size();
        return true;
    }
    // The text that filing kept is the site's; else it is written again here.
    const std::string &kept = art->feed_text;
    long size = kept.empty() ? article_size(art, 0) : (long)kept.size();
    e->counted = size;
    if (size > ENTRY_MADE_MAX) {
        e->from_record = true;
        return true;
    }
    thread_local std::string made;
    const std::string *body = &kept;
    if (kept.empty()) {
        article_text(art, 0, 0, &made);
        body = &made;
    }
    if (framed(site))
        e->text = "#! " + std::string(BATCH_WORD) + " " + std::to_string(body->size()) + "\n";
    e->text += *body;
    e->counted = (long)body->size();
    if (made.capacity() > ENTRY_KEPT)
        std::string().swap(made);
    return true;
}

// With the site's mutex held and its queue open: writes the entry whole and
// counts it, or, when that fails, leaves the queue file as it was. 0 with
// the file's new length in *end, or -1.
static int append_entry(site_entry *site, const article_record *art, const queue_entry &e,
                        off_t *end)
{
    FILE *fp = site->queue_file;
    // Everything before this entry was flushed: the file's length is where
    // the entry begins. A program site's queue is this server's alone,
    // written under the site's mutex, so the length kept is the file's;
    // another site's file may be cut by an outside program, so it is asked.
    off_t before = is_program_site(site) ? (off_t)site->queue_end : -1;
    struct stat st;
    if (before < 0 && fstat(fileno(fp), &st) == 0)
        before = st.st_size;
    bool ok;
    if (e.from_record) {
        long n = spew_article(fp, art, framed(site) ? BATCH_WORD : nullptr, 0, 0);
        ok = n == e.counted && fflush(fp) == 0;
        if (n > 0 && n != e.counted)
            errno = EIO;             // the batch line would not count what follows
    } else {
        // Straight to the file in one write: the stream holds nothing unwritten.
        ok = write_all(fileno(fp), e.text.data(), e.text.size()) == 0;
    }
    if (ok && !e.from_record && before >= 0) {
        *end = before + (off_t)e.text.size();
        site->queue_end = *end;
        add_bytes(site, e.counted);
        return 0;
    }
    if (ok && fstat(fileno(fp), &st) == 0) {
        *end = st.st_size;
        site->queue_end = *end;
        add_bytes(site, e.counted);
        return 0;
    }
    ksyslog(LOG_ERR, "Write %s: %s", site->queue_path, strerror(errno));
    // Nothing of a failed entry stays: the queue file keeps only whole entries.
    cut_back(site, before);
    return -1;
}

// This thread's entry, given back when it grew large.
static thread_local queue_entry thread_entry;

static void keep_entry_small()
{
    if (thread_entry.text.capacity() > ENTRY_KEPT)
        std::string().swap(thread_entry.text);
}

int write_info_line(site_entry *site, article_record *art)
{
    if (!site || !art || !site->queue_file || !site->info_lines)
        return -1;
    off_t end;
    int rc = make_entry(site, art, &thread_entry) ? append_entry(site, art, thread_entry, &end) : -1;
    keep_entry_small();
    return rc;
}

int write_site_article(site_entry *site, article_record *art)
{
    if (!site || !art || !site->queue_file)
        return -1;
    off_t end;
    int rc = make_entry(site, art, &thread_entry) ? append_entry(site, art, thread_entry, &end) : -1;
    keep_entry_small();
    return rc;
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
    if (is_program_site(site))
        return 0;                    // its runner hands each article on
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
        if (fclose(fp) != 0) {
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
    const char *out = site->outgoing_path ? site->outgoing_path : "";
    if (!path_exists(out) && xrename(site->queue_path, out) != 0) {
        ksyslog(LOG_ERR, "Rename %s %s: %s", site->queue_path, out, strerror(errno));
        site->dropped = 1;
        return -1;
    }
    std::string cmd = batch_command(site->parameter ? site->parameter : "", out);
    ksystem(cmd.c_str());            // waits; its exit status is not tested
    return 0;
}

// Sends the article to the site: its entry made first, then written under
// the site's mutex.
static int send_entry(site_entry *site, article_record *art, const queue_entry &entry)
{
    bool program = is_program_site(site);
    if (program)
        program_wait_for_room(site);
    mutex_lock lock(&site->mutex, SEND_SITE_TIMEOUT);
    if (!lock.ok())
        return -1;
    if (debug_on(DEBUG_FEED)) {
        const char *id = art->slots[H_MESSAGE_ID].value;
        ksyslog(LOG_DEBUG, "Send %s to %s", id ? id : "", site->name);
    }
    if (!site->queue_file && open_queue(site) != 0)
        return -1;
    // The runner takes up the file as it is before this entry (and may set a
    // damaged one aside, closing it).
    if (program && (program_runner_ready(site) != 0 ||
                    (!site->queue_file && open_queue(site) != 0)))
        return -1;
    off_t end = 0;
    int rc = append_entry(site, art, entry, &end);
    if (rc == 0 && program) {
        program_queued(site, end);
    } else if (rc == 0) {
        if (!site->batch)
            rc = flush_a_site(site);
        else if (site->batch_limit != 0 && site->queued_bytes > site->batch_limit)
            rc = flush_a_site(site);
    }
    return rc;
}

int send_to_site(site_entry *site, article_record *art)
{
    if (!site || !art)
        return -1;
    // An info line that would be refused opens no queue and starts no program.
    int rc = make_entry(site, art, &thread_entry) ? send_entry(site, art, thread_entry) : -1;
    keep_entry_small();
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

// A program site is flushed once the runs of what waited for it have ended
// (within deadline_ms): 0, or -1 with the site noted in *put_off while
// articles still wait.
static int flush_program(site_entry *site, unsigned long deadline_ms,
                         std::vector<put_off_site> *put_off)
{
    long waiting = program_flush(site, deadline_ms);
    if (waiting == 0)
        return 0;
    if (put_off)
        put_off->push_back({site, "", waiting});
    return -1;
}

int flush_site(site_entry *site, std::vector<put_off_site> *put_off)
{
    unsigned long deadline = ms_count() + PROGRAM_FLUSH_WAIT_MS;
    if (site && is_program_site(site))
        return flush_program(site, deadline, put_off);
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
        if (is_program_site(&sites[i])) {
            flush_program(&sites[i], deadline, put_off);
            continue;
        }
        mutex_lock lock(&sites[i].mutex, FLUSH_ALL_TIMEOUT);
        if (lock.ok())
            flush_noting(&sites[i], put_off);
    }
    return 0;
}

// Hands one site on under its mutex (when obtained) and marks it dropped; a
// program site's articles are all run first (within the flush's wait).
static void drop_one(site_entry *site, long timeout_ms)
{
    if (is_program_site(site))
        program_flush(site, ms_count() + PROGRAM_FLUSH_WAIT_MS);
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
