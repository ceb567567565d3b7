// Filing: the spool files of a record's filed groups (complete before they
// get their numbers, and in their groups' indexes as soon as they are), its
// history entry, and its overview line.
// Connection thread only; no lock is held here (the stores take their own).
#include "server/intake/filing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "newsdb/active.h"
#include "newsdb/history.h"
#include "newsdb/overfmt.h"
#include "newsdb/overview.h"
#include "newsdb/spool.h"
#include "server/cfg.h"
#include "server/words.h"
#include "support/dates.h"
#include "support/files.h"
#include "support/platform.h"
#include "support/sizes.h"
#include "support/test_hooks.h"

// A connection thread keeps its text buffer up to this size between files.
constexpr size_t SPOOL_TEXT_KEPT = 65536;

// The spool reference of the filed group i.
static spool_ref filed_ref(const article_record *rec, size_t i)
{
    return spool_ref{rec->filed[i].name, (long)rec->filed[i].number};
}

// Writes the spool file of filed group i, a stub when link; the bytes
// written, or -1 after logging "path: error". The text is made in this
// thread's buffer and goes out in one write; overline (nullptr: none) gets
// the overview line made from that text once it is written (its header
// read, its body's counts as the writer made them), and keep (nullptr: none)
// the text itself unless it is large, given in exchange for keep's old
// buffer.
static long write_spool_file(const article_record *rec, int i, int link, int xref,
                             std::string *overline, std::string *keep)
{
    spool_ref ref = filed_ref(rec, (size_t)i);
    thread_local std::string text;
    long n;
    int err = 0;
    size_t body_at = 0;
    article_counts body;
    try {
        n = article_text(rec, link, xref, &text, overline ? &body_at : nullptr, &body);
        err = n < 0 ? EINVAL : 0;
    } catch (const std::bad_alloc &) {
        n = -1;
        err = ENOMEM;
    }
    if (n >= 0)
        n = spool_write(ref, text);
    if (n >= 0 && overline) {
        char line[OVERLINE_SIZE];
        *overline = make_overline_text(text.data(), body_at, line, &body);
    }
    if (n >= 0 && keep && text.size() <= SPOOL_TEXT_KEPT)
        keep->swap(text);           // a large article's text is made again where needed
    if (text.capacity() > SPOOL_TEXT_KEPT)
        std::string().swap(text);   // a large article's buffer is not kept
    if (err) {
        std::string path;
        spool_path(ref, &path);
        if (err == ENOMEM)
            ksyslog(LOG_ERR, "Out of memory for the text of %s", path.c_str());
        ksyslog(LOG_ERR, "%s: %s", path.c_str(), strerror(err));
    }
    return n;
}

// Removes the spool files of the first count filed groups, and the stores
// forget them (a directory listed meanwhile may have seen them).
static void remove_spool_files(const article_record *rec, int count)
{
    for (int i = 0; i < count && (size_t)i < rec->filed.size(); i++) {
        spool_ref ref = filed_ref(rec, (size_t)i);
        std::string path;
        if (spool_path(ref, &path))
            removed_overview(ref.group.c_str(), ref.number, spool_removal::now_logged);
    }
}

void unfile_article(article_record *rec)
{
    remove_spool_files(rec, (int)rec->filed.size());
}

int file_article(article_record *rec)
{
    rec->first_written = -1;
    rec->filed_at = (long)time(nullptr);
    int link = 0;
    int nfiled = (int)rec->filed.size();
    int xref = nfiled > 1;
    int written = 0;
    rec->overline.clear();
    rec->feed_text.clear();
    for (int i = 0; i < nfiled; i++) {
        // The full copy's text gives the overview line, as the overview
        // store would build it from that file.
        // A full copy without Xref is what every site takes: it is kept.
        bool full = rec->first_written < 0;
        long n = write_spool_file(rec, i, link, xref, full ? &rec->overline : nullptr,
                                  full && !xref ? &rec->feed_text : nullptr);
        if (n < 0) {
            remove_spool_files(rec, i);   // a refused article leaves no files
            return -1;
        }
        if (rec->first_written < 0) {
            rec->size = (int32_t)n;
            rec->first_written = i;
            link = cfg.link_emulation != 0;
        }
        written++;
        // In its group's index at once: a reader may meet the file from now
        // on, and a process killed from now on leaves no file its group
        // does not count.
        filed_active(rec->filed[i].name.c_str(), (int32_t)rec->filed[i].number, rec->filed_at);
    }
    return written;
}

static constexpr size_t HEAD_TEXT_KEEP = 64 * 1024;

char *article_overline(const article_record *rec, char *buf)
{
    // The header as the full copy holds it (the link stubs lead to that
    // copy), and the counts of its body lines as that copy holds them.
    thread_local std::string text;
    article_head_text(rec, rec->filed.size() > 1, &text);
    text += '\n';
    article_tally body(true);
    for (uint32_t i = 0; i < rec->body.count; i++) {
        const char *line = linbuf_line(&rec->body, i);
        body.add_line(line, strlen(line));
    }
    article_counts counts = body.counts();
    make_overline_text(text.data(), text.size(), buf, &counts);
    // A huge header's room goes back with its article, not with the connection.
    if (text.capacity() > HEAD_TEXT_KEEP)
        std::string().swap(text);
    return buf;
}

void announce_article(const article_record *rec)
{
    if (rec->filed.empty())
        return;
    char made[OVERLINE_SIZE];
    const char *line = rec->overline.empty() ? article_overline(rec, made) : rec->overline.c_str();
    for (const filed_group &f : rec->filed)
        filed_overview(f.name.c_str(), f.number, line);
}

size_t pathlist_room(const char *msgid)
{
    // "%s %ld~%ld~%ld %ld %s": five separators, four numbers; the read keeps
    // room for the line feed and the NUL.
    size_t fixed = strlen(msgid ? msgid : "") + 5 + 4 * (size_t)HISTLINE_NUMBER + 2;
    return fixed < (size_t)HISTLINE_READ ? (size_t)HISTLINE_READ - fixed : 0;
}

size_t pathlist_entry_length(const std::string &group, bool first, int digits)
{
    return (first ? 0 : 1) + group.size() + 1 + (size_t)digits;
}

int build_pathlist(const article_record *rec, char *buf, size_t cap)
{
    size_t len = 0;
    int left_out = 0;
    if (cap > 0)
        buf[0] = '\0';
    int nfiled = (int)rec->filed.size();
    for (int i = 0; i < nfiled; i++) {
        std::string entry = (len ? "," : "") + spool_ref_text(filed_ref(rec, (size_t)i));
        size_t n = entry.size();
        if (n >= (size_t)PATH_SIZE + 16 || len + n + 1 > cap) {
            left_out = nfiled - i;
            break;
        }
        memcpy(buf + len, entry.c_str(), n + 1);
        len += n;
    }
    return left_out;
}

// The time of a Date or Expires value: what the inspection read of this
// text, else read now.
static long date_of(const char *value, const article_record::read_date &read)
{
    return value == read.text ? read.time : getadate(value);
}

int addhistart(article_record *rec)
{
    const char *msgid = rec->slots[H_MESSAGE_ID].value;
    if (!msgid)
        return -1;
    rec->arrival = rec->filed_at > 0 ? rec->filed_at : (long)time(nullptr);
    if (rec->slots[H_EXPIRES].value)
        rec->expires = date_of(rec->slots[H_EXPIRES].value, rec->expires_read);
    if (rec->slots[H_DATE].value)
        rec->date = date_of(rec->slots[H_DATE].value, rec->date_read);
    // The inspection filed the article only where the list has room.
    char list[HISTLINE_BUILD];
    list[0] = '\0';
    if (build_pathlist(rec, list, pathlist_room(msgid) + 1) > 0) {
        ksyslog(LOG_ERR, "History path list of %s too long", msgid);
        return -1;
    }
    long posted = rec->date ? rec->date : rec->arrival;
    if (rec->held_copy.empty())
        return history_add(msgid, rec->arrival, rec->expires, posted, rec->size, list);
    // The approved copy of a post held for its moderator takes the held
    // copy's entry, and the held copy leaves junk (and the reply group).
    if (history_replace(msgid, rec->held_copy.c_str(), rec->arrival, rec->expires, posted,
                        rec->size, list) != 0)
        return -1;
    std::vector<spool_ref> held;
    parse_path_list(rec->held_copy.c_str(), &held);
    for (const spool_ref &ref : held)   // its readers see it go at once
        removed_overview(ref.group.c_str(), ref.number, spool_removal::now_logged);
    return 0;
}
